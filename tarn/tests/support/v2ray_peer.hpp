#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/peer_process.hpp"
#include "support/test_support.hpp"

// v2ray run by a test as the server end of a proxy protocol: one inbound on a free loopback port and a
// freedom outbound (it connects wherever the client asks, which in the tests is a loopback peer).
namespace tarn::test {

inline constexpr const char* kV2ray = "/usr/bin/v2ray";

class V2rayPeer {
public:
    // `inbound` holds the members of the inbound object other than "listen" and "port", for example
    // R"("protocol": "vless", "settings": {...}, "streamSettings": {...})". `env` are extra NAME=VALUE
    // entries of v2ray's environment. Throws std::runtime_error when v2ray does not come up.
    explicit V2rayPeer(const std::string& inbound, const std::vector<std::string>& env = {});
    std::uint16_t port() const { return port_; }
    std::string output() { return process_->output(); }

private:
    TempDir dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<LoggedProcess> process_;
};

}  // namespace tarn::test
