/*
 * Returns a given datagram socket unchanged and refuses every other kind of transport.
 */
#include "proxy/direct/udp.hpp"

#include "common/io_error.hpp"

namespace tarn::proxy::direct {

asio::awaitable<AnyOutboundDatagram> UdpHandler::handle(const Session&,
                                                        std::optional<OutboundTransport> transport) const {
    if (transport) {
        // Only a non-empty datagram alternative is moved out; a stream or an empty socket falls
        // through to the throw.
        if (auto* d = std::get_if<AnyOutboundDatagram>(&*transport); d && *d) co_return std::move(*d);
    }
    throw IoError::other("invalid input");  // a given stream is released with `transport`
}

}  // namespace tarn::proxy::direct
