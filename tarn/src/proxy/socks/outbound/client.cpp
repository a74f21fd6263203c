/*
 * Runs the client side of a SOCKS5 negotiation over a stream. greet sends the fixed greeting and
 * checks the 2-byte method choice. Each negotiate function then sends its request and calls
 * read_reply, which reads only as many bytes as decode_reply says the reply still needs. Any
 * IoError thrown along the way is rethrown with kind other.
 */
#include "proxy/socks/outbound/client.hpp"

#include <array>
#include <cstdint>
#include <span>

#include "common/io_error.hpp"
#include "proxy/socks/outbound/codec.hpp"

namespace tarn::proxy::socks::outbound {

namespace {

// Reads one reply, asking the decoder how many bytes it still needs, so no byte after it is taken.
asio::awaitable<SocksAddr> read_reply(ProxyStream& stream) {
    // Sized for the longest reply: 4 fixed bytes, a length byte, a 255-byte name and the port, 262
    // bytes in all.
    std::array<std::uint8_t, 4 + 1 + 255 + 2> buf{};
    std::size_t have = 0;
    for (;;) {
        // Example with a name reply: 0 bytes gives NeedMore 4; after reading 4, type 3 gives
        // NeedMore 5; after reading the length byte 11, the total is 4+1+11+2=18, so 13 more bytes
        // are read, and then the reply is Done.
        auto r = decode_reply(std::span<const std::uint8_t>(buf.data(), have));
        if (auto* done = std::get_if<ReplyDone>(&r)) co_return std::move(done->bound);
        if (auto* err = std::get_if<IoError>(&r)) throw std::move(*err);
        const std::size_t total = std::get<ReplyNeedMore>(r).total;
        // Reads only the gap up to `total`, so no byte of the session that follows is consumed.
        co_await stream.read_exact(MutableBytes(buf.data() + have, total - have));
        have = total;
    }
}

asio::awaitable<void> greet(ProxyStream& stream) {
    co_await stream.write_all(kGreeting);
    // The greeting must be flushed before waiting for the reply, or it could stay buffered while
    // this side waits.
    co_await stream.flush();
    std::array<std::uint8_t, 2> reply{};
    co_await stream.read_exact(reply);
    if (auto ok = check_method_reply(reply[0], reply[1]); !ok) throw std::move(ok.error());
}

// Every failure of the negotiation is of kind other; an I/O error keeps its text.
[[noreturn]] void rethrow_as_other(const IoError& e) {
    // An error of kind other is rethrown as it is; any other kind is replaced by an error of kind
    // other that keeps only the message.
    if (e.kind() == IoErrorKind::Other) throw e;
    throw IoError::other(e.message());
}

}  // namespace

asio::awaitable<SocksAddr> negotiate_connect(ProxyStream& stream, const SocksAddr& destination) {
    try {
        co_await greet(stream);
        const auto request = connect_request(destination);
        co_await stream.write_all(request);
        co_await stream.flush();
        co_return co_await read_reply(stream);
    } catch (const IoError& e) {
        rethrow_as_other(e);
    }
}

asio::awaitable<SocksAddr> negotiate_associate(ProxyStream& stream) {
    try {
        co_await greet(stream);
        co_await stream.write_all(kUdpAssociate);
        co_await stream.flush();
        co_return co_await read_reply(stream);
    } catch (const IoError& e) {
        rethrow_as_other(e);
    }
}

}  // namespace tarn::proxy::socks::outbound
