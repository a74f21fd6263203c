#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "proxy/handler.hpp"
#include "proxy/resolver.hpp"

namespace tarn::proxy::tryall {

// The datagram part of "tryall": as the stream part (TcpHandler), with each attempt connecting its
// actor's datagram transport (connect_datagram_outbound) and running its datagram part; the first
// outbound datagram wins.
class UdpHandler final : public OutboundDatagramHandler {
public:
    // `actors` is not empty.
    UdpHandler(std::vector<AnyOutboundHandler> actors, ResolverPtr dns,
               std::uint32_t delay_base)
        : actors_(std::move(actors)), dns_(std::move(dns)), delay_base_(delay_base) {}

    std::optional<OutboundConnect> connect_addr() const override { return std::nullopt; }
    DatagramTransportType transport_type() const override { return DatagramTransportType::Unknown; }
    // A transport given all the same is held unused until the handle completes. Errors as for the
    // stream part.
    asio::awaitable<AnyOutboundDatagram> handle(const Session& sess,
                                                std::optional<OutboundTransport> transport) const override;
    bool dials_own_connection(OutboundTransportKind) const override { return true; }

private:
    std::vector<AnyOutboundHandler> actors_;
    ResolverPtr dns_;
    std::uint32_t delay_base_;
};

}  // namespace tarn::proxy::tryall
