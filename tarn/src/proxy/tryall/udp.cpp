/*
 * Runs connect_and_handle_datagram for each actor as one first_success attempt, spaced by
 * delay_base, and returns the first outbound datagram won. The unused incoming transport is
 * released only after that, so a failed race leaves it to the frame.
 */
#include "proxy/tryall/udp.hpp"

#include "proxy/connect.hpp"
#include "proxy/tryall/race.hpp"

namespace tarn::proxy::tryall {

asio::awaitable<AnyOutboundDatagram> UdpHandler::handle(const Session& sess,
                                                        std::optional<OutboundTransport> transport) const {
    auto make = [&](std::size_t i) { return connect_and_handle_datagram(sess, dns_, actors_[i]); };
    AnyOutboundDatagram out = co_await first_success<AnyOutboundDatagram>(actors_.size(), delay_base_, make);
    transport.reset();
    co_return out;
}

}  // namespace tarn::proxy::tryall
