#include "proxy/vless/tcp.hpp"

#include <array>
#include <boost/asio/this_coro.hpp>

#include "common/io/held_header.hpp"
#include "common/io/wrapped_stream.hpp"
#include "proxy/dial.hpp"

namespace tarn::proxy::vless {

namespace {

// Checks the server's 2-byte response on the first read, then passes everything through.
class VlessStream final : public io::WrappedStream {
public:
    explicit VlessStream(AnyStream inner) : WrappedStream(std::move(inner)) {}

    asio::awaitable<std::size_t> read(MutableBytes buf) override {
        if (!checked_) {
            while (got_ < head_.size()) {
                // A cancelled read leaves the count as it was; the next read goes on from there.
                const std::size_t n = co_await inner_->read(MutableBytes(head_.data() + got_, head_.size() - got_));
                if (n == 0) throw IoError(IoErrorKind::UnexpectedEof, "early eof");
                got_ += n;
            }
            check_response(head_[0], head_[1]);
            checked_ = true;
        }
        const std::size_t n = co_await inner_->read(buf);
        co_return n;
    }
    asio::awaitable<std::size_t> write(ConstBytes buf) override {
        const std::size_t n = co_await inner_->write(buf);
        co_return n;
    }
    // No vectored write of its own: write_vectored writes the first slice that is not empty, and
    // is_write_vectored is false, so callers write slice by slice.
    asio::awaitable<void> shutdown() override { co_await inner_->shutdown(); }
    // Until the response header is checked, a read has it to take first (it may end or fail there);
    // then bytes pass unchanged and the inner stream tells.
    bool waits_readable() const noexcept override { return checked_ && inner_->waits_readable(); }
    asio::awaitable<void> wait_readable() override {
        if (checked_) co_await inner_->wait_readable();
    }
    bool read_ready() noexcept override { return !checked_ || inner_->read_ready(); }

private:
    std::array<std::uint8_t, 2> head_{};
    std::size_t got_ = 0;
    bool checked_ = false;
};

}  // namespace

asio::awaitable<AnyStream> open_vless(const SocksAddr& destination, AnyStream stream, const std::string& uuid,
                                      Command command, const ResolverPtr& dns, const std::string& address,
                                      std::uint16_t port) {
    auto id = parse_uuid(uuid);
    if (!id) throw IoError::other(id.error());
    const auto request = make_request(*id, command, destination);
    if (!stream) {
        if (!dns) throw IoError::other("no resolver to dial the vless server");
        stream = co_await new_tcp_stream(dns, address, port);
    }
    // The header leaves with the first payload (or packet), in one write.
    auto ex = co_await asio::this_coro::executor;
    AnyStream held = io::hold_header(std::move(stream), ex);
    co_await held->write_all(request);
    co_return held;
}

std::optional<OutboundConnect> VlessTcpHandler::connect_addr() const {
    return OutboundConnect::proxy(Network::Tcp, address_, port_);
}

asio::awaitable<AnyStream> VlessTcpHandler::handle(const Session& sess, AnyStream stream) const {
    auto s = co_await open_vless(sess.destination, std::move(stream), uuid_, Command::Tcp, dns_, address_, port_);
    co_return std::make_unique<VlessStream>(std::move(s));
}

}  // namespace tarn::proxy::vless
