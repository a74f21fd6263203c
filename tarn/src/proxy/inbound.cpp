/*
 * Builds InboundHandler records and forwards a stream or datagram to the matching part's handle,
 * throwing IoError when the inbound lacks that part.
 */
#include "proxy/inbound.hpp"

#include "common/io_error.hpp"

namespace tarn::proxy {

std::shared_ptr<const InboundHandler> InboundHandler::create(std::string tag,
                                                             std::shared_ptr<const InboundStreamHandler> tcp,
                                                             std::shared_ptr<const InboundDatagramHandler> udp) {
    return std::make_shared<const InboundHandler>(Private{}, std::move(tag), std::move(tcp), std::move(udp));
}

asio::awaitable<InboundTransport> InboundHandler::handle_stream(Session sess, AnyStream stream) const {
    if (!tcp_) throw IoError::other("no TCP handler");
    // The session and stream move into the part, so the record keeps nothing of the connection.
    co_return co_await tcp_->handle(std::move(sess), std::move(stream));
}

asio::awaitable<InboundTransport> InboundHandler::handle_datagram(AnyInboundDatagram datagram) const {
    if (!udp_) throw IoError::other("no UDP handler");
    co_return co_await udp_->handle(std::move(datagram));
}

}  // namespace tarn::proxy
