#include "proxy/handler.hpp"

#include "common/io_error.hpp"

namespace tarn::proxy {

std::shared_ptr<const OutboundHandler> OutboundHandler::create(std::string tag,
                                                               std::unique_ptr<OutboundStreamHandler> tcp,
                                                               std::unique_ptr<OutboundDatagramHandler> udp,
                                                               TermColor color) {
    return std::make_shared<const OutboundHandler>(Private{}, std::move(tag), std::move(tcp), std::move(udp), color);
}

const OutboundStreamHandler& OutboundHandler::stream() const {
    if (!tcp_) throw IoError::other("no tcp handler");
    return *tcp_;
}

const OutboundDatagramHandler& OutboundHandler::datagram() const {
    if (!udp_) throw IoError::other("no udp handler");
    return *udp_;
}

}  // namespace tarn::proxy
