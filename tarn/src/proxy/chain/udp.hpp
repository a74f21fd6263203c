#pragma once

#include <optional>
#include <string>
#include <vector>

#include "proxy/chain/tcp.hpp"
#include "proxy/handler.hpp"

namespace tarn::proxy::chain {

// The datagram part of "chain". It keeps two slots, a stream and a datagram; the caller's transport
// fills one of them. The actors run on a stream for as long as a later actor needs a stream (stream-
// carried protocols get the stream the hops before them built); from the position where every
// remaining actor carries datagrams over a socket, their datagram parts take over (each gets the
// datagram the one before it built). The datagram in the slot after the last actor is the result.
//
// As for the stream part, an actor after the first that dials its own connection given what it would
// be handed (the SOCKS5 association) fails the session, naming it, before any hop is handled; so does
// a chain that would end without a datagram ("no datagram") or an actor without the part it needs
// ("no tcp handler").
class UdpHandler final : public OutboundDatagramHandler {
public:
    UdpHandler(std::string tag, std::vector<AnyOutboundHandler> actors, Resolution resolution = Resolution::AsBuilt)
        : tag_(std::move(tag)), actors_(std::move(actors)), resolution_(resolution) {}

    // What the first hop needs connected (datagram_next_connect_addr from position 0).
    std::optional<OutboundConnect> connect_addr() const override;
    // The first actor's datagram part's type; Unknown without one or without actors.
    DatagramTransportType transport_type() const override;
    asio::awaitable<AnyOutboundDatagram> handle(const Session& sess,
                                                std::optional<OutboundTransport> transport) const override;
    // As TcpHandler::actor_for, resolving each actor through its datagram part when it has one.
    AnyOutboundHandler actor_for(const Session& sess) const override;
    // Whether the first hop, handed `given`, dials its own connection.
    bool dials_own_connection(OutboundTransportKind given) const override;

private:
    std::string tag_;
    std::vector<AnyOutboundHandler> actors_;
    Resolution resolution_;
};

}  // namespace tarn::proxy::chain
