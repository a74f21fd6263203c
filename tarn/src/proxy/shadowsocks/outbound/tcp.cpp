#include "proxy/shadowsocks/outbound/tcp.hpp"

#include <boost/asio/this_coro.hpp>
#include <vector>

#include "common/io/held_header.hpp"
#include "common/io_error.hpp"
#include "proxy/shadowsocks/shadow/stream.hpp"

namespace tarn::proxy::shadowsocks {

IoError cipher_error(const std::string& lookup_error) {
    return IoError::other("create AEAD cipher failed: " + lookup_error);
}

ShadowsocksTcpHandler::ShadowsocksTcpHandler(std::string address, std::string method, std::string password,
                                             std::uint16_t port)
    : address_(std::move(address)), method_(std::move(method)), port_(port), key_(CipherKey::make(method_, password)) {}

std::optional<OutboundConnect> ShadowsocksTcpHandler::connect_addr() const {
    return OutboundConnect::proxy(Network::Tcp, address_, port_);
}

asio::awaitable<AnyStream> ShadowsocksTcpHandler::handle(const Session& sess, AnyStream stream) const {
    if (!stream) throw IoError::other("invalid input");
    if (!key_) throw cipher_error(key_.error());
    // The salt and the destination's chunk leave with the first payload's chunks, in one write.
    auto ex = co_await asio::this_coro::executor;
    auto ss = std::make_unique<ShadowsocksStream>(io::hold_header(std::move(stream), ex), *key_);
    std::vector<std::uint8_t> header;
    header.reserve(sess.destination.wire_size());
    sess.destination.write_buf(header, SocksAddrWireType::PortLast);
    // The destination fills a chunk of its own (it is far below a chunk's limit), so it never shares a
    // chunk with the session's bytes.
    co_await ss->write_all(ConstBytes(header));
    co_return ss;
}

}  // namespace tarn::proxy::shadowsocks
