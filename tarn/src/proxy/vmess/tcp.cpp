/*
 * Sets up the VMess client side of one connection: it parses the user id and the cipher setting,
 * draws the session's random keys, encodes the request header, and builds a sealing body cipher
 * from the request key and IV and an opening one from the response key and IV. Only then does it
 * write the header through a holding wrapper and return the body stream. Every setting failure
 * throws IoError other before anything is written. The TCP handler is a thin caller of open_vmess
 * with Command::Tcp, and connect_addr points at the proxy server over TCP.
 */
#include "proxy/vmess/tcp.hpp"

#include <boost/asio/this_coro.hpp>

#include "common/io/held_header.hpp"
#include "common/io_error.hpp"
#include "proxy/vmess/stream.hpp"

namespace tarn::proxy::vmess {

asio::awaitable<std::unique_ptr<VmessStream>> open_vmess(const SocksAddr& destination, AnyStream stream,
                                                         const std::string& uuid, const std::string& security,
                                                         Command command) {
    auto id = parse_uuid(uuid);
    if (!id) throw IoError::other(id.error());
    RequestHeader header{.address = destination.clone(), .command = command, .uuid = *id};
    auto sec = header_security(security);
    if (!sec) throw IoError::other(sec.error());
    header.security = *sec;
    const auto made = ClientSession::make();
    if (!made) throw IoError::other("new client session failed: " + made.error());
    const ClientSession& session = *made;
    std::vector<std::uint8_t> request;
    if (auto r = header.encode(request, session); !r)
        throw IoError::other("encode request header failed: " + r.error());
    using Mode = crypto::AeadCipher::Mode;
    // The body ciphers take the security text as given, while the header carries the numeric code
    // that header_security derived from it.
    auto enc = BodyCipher::make(security, session.request_key, session.request_iv, Mode::Seal);
    if (!enc) throw IoError::other("new encryptor failed: " + enc.error());
    auto dec = BodyCipher::make(security, session.response_key, session.response_iv, Mode::Open);
    if (!dec) throw IoError::other("new decryptor failed: " + dec.error());
    // The stream is checked only after every setting, so a bad uuid or cipher reports its own
    // message even when no stream came.
    if (!stream) throw IoError::other("invalid input");
    // The header leaves with the first chunk, in one write.
    auto ex = co_await asio::this_coro::executor;
    AnyStream held = io::hold_header(std::move(stream), ex);
    co_await held->write_all(request);
    // The opener gets the whole session because the server's response header is checked against
    // the response key, IV and V on the first read.
    co_return std::make_unique<VmessStream>(std::move(held), ChunkSealer(std::move(*enc), session.request_iv),
                                            ChunkOpener(std::move(*dec), session));
}

std::optional<OutboundConnect> VmessTcpHandler::connect_addr() const {
    return OutboundConnect::proxy(Network::Tcp, address_, port_);
}

asio::awaitable<AnyStream> VmessTcpHandler::handle(const Session& sess, AnyStream stream) const {
    // The returned unique_ptr converts to AnyStream on return.
    auto s = co_await open_vmess(sess.destination, std::move(stream), uuid_, security_, Command::Tcp);
    co_return s;
}

}  // namespace tarn::proxy::vmess
