#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace tarn::test {

// A socat UDP echo on 127.0.0.1 and a free port: every datagram comes back, whole, from the port it was
// sent to (each one is answered by a child of its own). The destructor ends socat and its children.
class SocatUdpEcho {
public:
    SocatUdpEcho();
    ~SocatUdpEcho();
    SocatUdpEcho(const SocatUdpEcho&) = delete;
    SocatUdpEcho& operator=(const SocatUdpEcho&) = delete;

    std::uint16_t port() const { return port_; }

private:
    bool start();
    void read_log(int fd);
    void stop();

    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    std::thread reader_;
    bool ready_seen_ = false;  // reader thread only
    std::mutex mutex_;
    std::condition_variable cv_;
    bool ready_ = false;
    bool log_closed_ = false;
};

}  // namespace tarn::test
