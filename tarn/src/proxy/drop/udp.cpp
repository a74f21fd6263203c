#include "proxy/drop/udp.hpp"

#include "common/io_error.hpp"

namespace tarn::proxy::drop {

asio::awaitable<AnyOutboundDatagram> UdpHandler::handle(const Session&, std::optional<OutboundTransport>) const {
    throw IoError::other("dropped");
    co_return nullptr;  // makes this a coroutine, so the error reaches the awaiting caller
}

}  // namespace tarn::proxy::drop
