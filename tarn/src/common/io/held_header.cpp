#include "common/io/held_header.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <vector>

#include "common/io/wrapped_stream.hpp"
#include "common/io_error.hpp"

namespace tarn::io {

namespace {

using Clock = std::chrono::steady_clock;

// The most payload bytes copied behind the header into one buffer, for an inner stream that writes
// one buffer at a time (TLS, WebSocket): a VMess chunk or a relay buffer's first read fits whole.
constexpr std::size_t kMaxJoin = 64 * 1024;

class HeldHeaderStream final : public WrappedStream {
public:
    HeldHeaderStream(AnyStream inner, const asio::any_io_executor& ex, Clock::duration grace)
        : WrappedStream(std::move(inner)), gate_(ex), grace_(grace) {}

    asio::awaitable<std::size_t> read(MutableBytes buf) override {
        if (state_ == State::Held) {
            // The server answers nothing before it has the header: give the first payload a moment to
            // come and carry it.
            gate_.expires_after(grace_);
            co_await wait_gate();
            if (state_ == State::Held) co_await send_held();
        }
        const std::size_t n = co_await inner_->read(buf);
        co_return n;
    }

    asio::awaitable<std::size_t> write(ConstBytes buf) override {
        if (buf.empty()) co_return 0;
        if (state_ == State::Fresh) {
            held_.assign(buf.begin(), buf.end());
            state_ = State::Held;
            co_return buf.size();
        }
        co_await settled();
        if (state_ == State::Held) {
            const std::size_t taken = co_await send_with(buf);
            co_return taken;
        }
        const std::size_t n = co_await inner_->write(buf);
        co_return n;
    }

    asio::awaitable<std::size_t> write_vectored(std::span<const ConstBytes> bufs) override {
        if (state_ != State::Passing) {
            const std::size_t n = co_await ProxyStream::write_vectored(bufs);
            co_return n;
        }
        const std::size_t n = co_await inner_->write_vectored(bufs);
        co_return n;
    }
    bool is_write_vectored() const noexcept override { return inner_->is_write_vectored(); }

    asio::awaitable<void> flush() override {
        co_await send_now();
        co_await inner_->flush();
    }

    asio::awaitable<void> shutdown() override {
        co_await send_now();
        co_await inner_->shutdown();
    }

    TcpStream* plain_tcp() noexcept override { return state_ == State::Passing ? inner_->plain_tcp() : nullptr; }
    // While the header is held, only a read sends it: a caller waiting for readable bytes would wait
    // for an answer to a header not yet sent.
    bool waits_readable() const noexcept override { return state_ == State::Passing && inner_->waits_readable(); }
    asio::awaitable<void> wait_readable() override {
        if (state_ == State::Passing) co_await inner_->wait_readable();
    }
    bool read_ready() noexcept override { return state_ != State::Passing || inner_->read_ready(); }

private:
    enum class State : std::uint8_t {
        Fresh,    // nothing written yet
        Held,     // the header waits in held_
        Sending,  // a read or a write is sending it
        Passing,  // it is out (or its send failed): everything goes straight to inner_
    };

    // Ends a send of the header, also when it fails: what waits for it goes on (a failed inner stream
    // fails them in turn).
    struct SendEnd {
        HeldHeaderStream* s;
        ~SendEnd() {
            s->state_ = State::Passing;
            std::vector<std::uint8_t>().swap(s->held_);
            s->gate_.cancel();
        }
    };

    // Waits until the gate's expiry or until the other side wakes it; a cancellation of the caller
    // throws.
    asio::awaitable<void> wait_gate() {
        auto [ec] = co_await gate_.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ec;
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) throw IoError(IoErrorKind::Cancelled, "cancelled");
    }

    // Waits while the other side sends the header.
    asio::awaitable<void> settled() {
        while (state_ == State::Sending) {
            gate_.expires_at(Clock::time_point::max());
            co_await wait_gate();
        }
    }

    // Sends the header now if it is still held; waits for a send in progress.
    asio::awaitable<void> send_now() {
        co_await settled();
        if (state_ == State::Held) co_await send_held();
    }

    asio::awaitable<void> send_held() {
        state_ = State::Sending;
        SendEnd end{this};
        co_await inner_->write_all(held_);
    }

    // The header and the front of `buf` in one write; returns the bytes of `buf` taken.
    asio::awaitable<std::size_t> send_with(ConstBytes buf) {
        state_ = State::Sending;
        SendEnd end{this};
        if (inner_->is_write_vectored()) {
            const std::array<ConstBytes, 2> parts{ConstBytes(held_), buf};
            co_await inner_->write_all_vectored(parts);
            co_return buf.size();
        }
        const std::size_t taken = std::min(buf.size(), kMaxJoin);
        held_.insert(held_.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(taken));
        co_await inner_->write_all(held_);
        co_return taken;
    }

    std::vector<std::uint8_t> held_;
    State state_ = State::Fresh;
    asio::steady_timer gate_;  // the read's wait for a write, or a write's wait for the read's send
    Clock::duration grace_;
};

}  // namespace

AnyStream hold_header(AnyStream inner, const asio::any_io_executor& ex, Clock::duration grace) {
    return std::make_unique<HeldHeaderStream>(std::move(inner), ex, grace);
}

}  // namespace tarn::io
