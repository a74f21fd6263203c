#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/async/abort.hpp"
#include "proxy/amux/connector.hpp"
#include "proxy/handler.hpp"
#include "proxy/resolver.hpp"

// The stream part of an "amux" outbound: each session gets a stream of one of the outbound's
// multiplexed connections to its amux server. Existing connections are asked first, in the order they
// were made; when none gives a stream, a new connection is dialled, carried through the outbound's
// actors (for example TLS, then WebSocket; none: the TCP connection itself) and made a connector of. A
// monitor task, started by the first session, drops every 20 seconds the connectors that will give no
// more streams and have none left. The outbound has no datagram part.
namespace tarn::proxy::amux {

class AmuxTcpHandler final : public OutboundStreamHandler {
public:
    // The limits of every connection; 0 stands for the defaults of a proxy line without them.
    static constexpr std::size_t kDefaultMaxAccepts = 8;
    static constexpr std::size_t kDefaultConcurrency = 2;

    AmuxTcpHandler(std::string address, std::uint16_t port, std::vector<AnyOutboundHandler> actors,
                   std::size_t max_accepts, std::size_t concurrency, ResolverPtr dns, ConnectorOptions options = {});
    ~AmuxTcpHandler() override;

    // None: it dials its own connections.
    std::optional<OutboundConnect> connect_addr() const override { return std::nullopt; }
    bool dials_own_connection() const override { return true; }

    // A stream of a pooled connection; the session's own destination is not used (the stream carries
    // whatever the outbound after this one in a chain writes), and a given stream is dropped. A session
    // marked new_connection skips the pool. Throws IoError: the dial's, an actor's or the server
    // address's error unchanged, "no tcp handler" for an actor without a stream part, other "new
    // stream failed" when a new connection gives no stream.
    asio::awaitable<AnyStream> handle(const Session& sess, AnyStream stream) const override;

    // Stops the monitor task; the outbound manager keeps it to stop the task at a reload.
    async::AbortHandle monitor_abort_handle() const { return monitor_.second; }

    std::size_t max_accepts() const noexcept { return max_accepts_; }
    std::size_t concurrency() const noexcept { return concurrency_; }
    // Connectors in the pool now.
    std::size_t connector_count() const;

    struct Pool;

private:
    std::string address_;
    std::uint16_t port_;
    std::vector<AnyOutboundHandler> actors_;
    std::size_t max_accepts_;
    std::size_t concurrency_;
    ResolverPtr dns_;
    ConnectorOptions options_;
    std::shared_ptr<Pool> pool_;
    std::pair<async::AbortableTask, async::AbortHandle> monitor_;  // made with the handler, started by a session
};

}  // namespace tarn::proxy::amux
