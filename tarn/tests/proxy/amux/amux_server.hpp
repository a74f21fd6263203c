#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/io/stream.hpp"

// An amux server for the tests (the core is only ever the client): it decodes the client's frames and,
// per stream, echoes the data or forwards it to a fixed TCP backend, with knobs for the failures a client
// must survive. It serves a plain TCP connection, TLS, WebSocket, or WebSocket inside TLS, on loopback;
// or, for unit tests, any stream it is handed. It is a library for in-process tests and a program
// (amux_test_server) for the end-to-end scripts.
namespace tarn::test::amux {

struct ServerOptions {
    // Where each stream is forwarded (host, port); none: each stream is echoed.
    std::optional<std::pair<std::string, std::uint16_t>> forward;
    // Echo mode: answer a stream's first data with its echo and the server's Fin at once; later data of
    // the stream is taken and not answered.
    bool fin_first = false;
    // Answer the first frame of each connection with this frame type (which is none) and nothing else.
    std::optional<std::uint8_t> bad_frame_type;
    // Close the connection once this many frames came from the client (0: never).
    std::size_t close_after_frames = 0;
    // Wait this long before each reply frame.
    std::chrono::milliseconds reply_delay{0};
    // TLS with this certificate chain and key (PEM files) when both are set.
    std::string tls_chain;
    std::string tls_key;
    // WebSocket on this request path when set (inside TLS when that is set too); binary messages carry
    // the frames.
    std::string ws_path;
};

// One frame from a client.
struct FrameSeen {
    std::size_t connection = 0;  // 1 for the first connection
    bool fin = false;
    std::uint16_t stream_id = 0;
    std::size_t length = 0;
    bool operator==(const FrameSeen&) const = default;
};

// What the server saw, shared by its connections.
class Journal {
public:
    // Called with each line the server logs ("connection 1", "stream 4660 on connection 1", ...).
    std::function<void(const std::string&)> on_line;

    std::size_t new_connection();
    void frame(const FrameSeen& f);
    void line(const std::string& text);

    std::size_t connections() const;
    std::vector<FrameSeen> frames() const;
    // Ids of the streams each connection carried, in the order they opened.
    std::vector<std::uint16_t> streams(std::size_t connection) const;

private:
    mutable std::mutex lock_;
    std::size_t connections_ = 0;
    std::vector<FrameSeen> frames_;
    std::vector<std::pair<std::size_t, std::uint16_t>> streams_;
};

// Serves one amux connection over `conn` until the client closes it (or close_after_frames).
boost::asio::awaitable<void> serve_connection(AnyStream conn, ServerOptions options, std::shared_ptr<Journal> journal);

// A listening server on 127.0.0.1 (port 0: one the system picks), run on `io`.
class Server {
public:
    Server(boost::asio::io_context& io, ServerOptions options, std::uint16_t port = 0);
    ~Server();
    std::uint16_t port() const;
    const std::shared_ptr<Journal>& journal() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace tarn::test::amux
