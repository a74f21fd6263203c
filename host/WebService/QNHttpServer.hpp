#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace tarn::host {

class QNRoutes;

// The control interface's HTTP/1.1 server on "localhost" (127.0.0.1, and ::1 where the machine has it),
// on an io_context and thread of its own. It refuses requests whose Host is not its own or that come
// from a web page (403), answers paths and methods that are not routes with 404, and collects bodies
// up to kBodyLimit (413 beyond it). Refusals are {"error":true,"reason":"<reason phrase>"}.
class QNHttpServer {
public:
    static constexpr std::size_t kBodyLimit = 50u * 1024u * 1024u;  // "50mb"

    // `routes` must outlive the server. Port 0 picks a free port (tests); the command line never
    // passes 0.
    QNHttpServer(const QNRoutes& routes, std::uint16_t port);
    ~QNHttpServer();
    QNHttpServer(const QNHttpServer&) = delete;
    QNHttpServer& operator=(const QNHttpServer&) = delete;

    // Binds and starts serving; the error describes what failed ("bind 127.0.0.1:8080: Address already
    // in use").
    [[nodiscard]] std::expected<void, std::string> start();
    // The port it listens on (after start()).
    std::uint16_t port() const;
    // Stops serving and joins the server's thread. The io_context itself lives until the destructor, so
    // work posted to it from other threads meanwhile is harmless.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarn::host
