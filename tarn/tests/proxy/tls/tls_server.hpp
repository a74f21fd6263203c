#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A TLS server for the client tests, on 127.0.0.1 and a port the system picked, run on the test's
// io_context. It serves one connection at a time with the library's own server (not the client under
// test) and records what the client sent.
namespace tarn::test::tls {

enum class ServerMode {
    Echo,          // echoes every byte; at the client's end it sends close_notify and closes
    SendAndClose,  // sends `payload` and closes the TCP connection without close_notify
};

struct ServerSeen {
    std::string sni;                        // the server name indication, empty when none
    std::vector<std::string> alpn_offered;  // the client's ALPN list, in its order
    bool handshake_done = false;
    bool resumed = false;      // the handshake resumed a session of an earlier connection
    bool clean_close = false;  // the client ended with close_notify
    std::uint64_t echoed = 0;  // bytes echoed
};

class TlsServer {
public:
    // `chain` and `key`: PEM files of the certificate chain to present and its key. `alpn_choice`: the
    // protocol to select when offered (none when empty). `tls12`: TLS 1.2 at most.
    TlsServer(boost::asio::io_context& io, const std::string& chain, const std::string& key, ServerMode mode,
              std::string payload = {}, std::string alpn_choice = {}, bool tls12 = false);
    ~TlsServer();

    std::uint16_t port() const;
    // What the last connection showed; valid once it has ended.
    const ServerSeen& seen() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace tarn::test::tls
