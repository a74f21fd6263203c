#include "common/io/tcp_stream.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <optional>

#include "common/io/tcp_info.hpp"
#include "common/io_error.hpp"

namespace tarn::io {

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A read or write that the socket can serve at once is served in the call, without the round through
// the event loop that a completed asynchronous operation takes (its handler is queued behind every
// other ready one, and the loop polls the kernel once more before it runs). So that a busy link cannot
// keep the loop's thread to itself, every kFairnessTurn-th such call goes the asynchronous way.
constexpr unsigned kFairnessTurn = 32;

bool may_finish_at_once() {
    thread_local unsigned calls = 0;
    return ++calls % kFairnessTurn != 0;
}

// One non-blocking recv/send/sendmsg (`call`, which returns what the system call does), tried again
// after an interruption: the byte count, or nullopt when the socket cannot serve it yet.
template <typename Call>
std::optional<std::size_t> at_once(Call call) {
    for (;;) {
        const ssize_t n = call();
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
        throw IoError::from_errno(errno);
    }
}

}  // namespace

asio::awaitable<std::size_t> TcpStream::read(MutableBytes buf) {
    if (buf.empty()) co_return 0;
    if (may_finish_at_once()) {
        // When nothing is there yet, wait for the bytes, then take them (the reactor reports the edge of
        // their arrival, which comes after the try on this loop's thread).
        const auto recv = [&] { return ::recv(socket_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT); };
        for (;;) {
            if (const auto got = at_once(recv)) co_return *got;
            auto [wait_ec] = co_await socket_.async_wait(asio::socket_base::wait_read, kTuple);
            if (wait_ec) throw IoError::from(wait_ec);
        }
    }
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
    if (ec == asio::error::eof) co_return 0;
    if (ec) throw IoError::from(ec);
    co_return n;
}

asio::awaitable<std::size_t> TcpStream::write(ConstBytes buf) {
    if (buf.empty()) co_return 0;
    if (may_finish_at_once()) {
        const auto send = [&] {
            return ::send(socket_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        };
        for (;;) {
            if (const auto sent = at_once(send)) co_return *sent;
            auto [wait_ec] = co_await socket_.async_wait(asio::socket_base::wait_write, kTuple);
            if (wait_ec) throw IoError::from(wait_ec);
        }
    }
    auto [ec, n] = co_await socket_.async_write_some(asio::buffer(buf.data(), buf.size()), kTuple);
    if (ec) throw IoError::from(ec);
    co_return n;
}

asio::awaitable<std::size_t> TcpStream::write_vectored(std::span<const ConstBytes> bufs) {
    // One sendmsg for up to 16 slices (more are left for the next call, as a short write would be).
    std::array<asio::const_buffer, 16> seq;
    std::size_t count = 0;
    for (const auto& b : bufs) {
        if (count == seq.size()) break;
        if (!b.empty()) seq[count++] = asio::const_buffer(b.data(), b.size());
    }
    if (count == 0) co_return 0;
    if (may_finish_at_once()) {
        std::array<iovec, 16> iov;
        for (std::size_t i = 0; i < count; ++i) {
            iov[i].iov_base = const_cast<void*>(seq[i].data());
            iov[i].iov_len = seq[i].size();
        }
        msghdr msg{};
        msg.msg_iov = iov.data();
        msg.msg_iovlen = count;
        const auto sendmsg = [&] { return ::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL); };
        for (;;) {
            if (const auto sent = at_once(sendmsg)) co_return *sent;
            auto [wait_ec] = co_await socket_.async_wait(asio::socket_base::wait_write, kTuple);
            if (wait_ec) throw IoError::from(wait_ec);
        }
    }
    auto [ec, n] = co_await socket_.async_write_some(std::span<const asio::const_buffer>(seq.data(), count), kTuple);
    if (ec) throw IoError::from(ec);
    co_return n;
}

bool TcpStream::read_ready() noexcept {
    // poll(2), not a peek: a peek that meets a reset takes the socket's error with it, and the read
    // after it would see a clean end. A failure of the poll itself is left for the read to meet.
    pollfd p{socket_.native_handle(), POLLIN | POLLRDHUP, 0};
    for (;;) {
        const int n = ::poll(&p, 1, 0);
        if (n != 0 && !(n < 0 && errno == EINTR)) return true;
        if (n == 0) return false;
    }
}

asio::awaitable<void> TcpStream::wait_readable() {
    // A look first: the reactor reports edges, so a wait alone would miss bytes (or the end) that are
    // there already. (An asynchronous peek would not do: one that finds the end makes the reactor skip
    // the next read's first try.) A look after the wait too: the reactor may hand it an edge it saw
    // before a read took those bytes, and a caller that was told the socket is readable would hold a
    // buffer in a read that waits. A failure of the wait is left for the read.
    while (!read_ready()) {
        auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_read, kTuple);
        if (ec) co_return;
    }
}

std::optional<std::uint64_t> TcpStream::write_progress() noexcept {
    return tcp_bytes_acked(socket_.native_handle());
}

std::optional<std::uint64_t> TcpStream::write_mark() noexcept {
    return tcp_write_end(socket_.native_handle());
}

std::expected<bool, IoError> TcpStream::delivered(std::uint64_t mark) {
    const int fd = socket_.native_handle();
    const auto state = tcp_ack_state(fd);
    if (!state || state->acked >= mark) return true;
    if (!state->over) return false;
    // Reset (or closed) short of the mark: the error the socket kept, if a read has not taken it.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err == 0) err = ECONNRESET;
    return std::unexpected(IoError::from_errno(err));
}

// With this side's end not sent, a wait for delivery sleeps: 1 ms at first, twice as long each time
// up to kOpenWriteLook (see wait_delivery).
constexpr auto kFirstOpenWriteLook = std::chrono::milliseconds(1);
constexpr auto kOpenWriteLook = std::chrono::milliseconds(100);

// An epoll set that holds only the socket, for edges only: it is readable once the socket was woken
// since the set was last emptied. The runtime's reactor would not do: it registers a descriptor anew at
// every wait, which reports a socket that is writable for good at once, again and again.
struct TcpStream::DeliveryWatch {
    explicit DeliveryWatch(const asio::any_io_executor& ex) : set(ex) {}
    asio::posix::stream_descriptor set;                // invalid when no set could be made
    bool set_tried = false;                            // the set was made (or could not be)
    std::chrono::steady_clock::duration open_sleep{};  // the last sleep with this side's end not sent
};

TcpStream::TcpStream(asio::ip::tcp::socket socket) noexcept : socket_(std::move(socket)) {}

TcpStream::~TcpStream() = default;

asio::awaitable<void> TcpStream::wait_delivery() {
    if (!watch_) watch_ = std::make_unique<DeliveryWatch>(socket_.get_executor());
    if (tcp_write_open(socket_.native_handle()).value_or(false)) {
        // This side's end has not gone out (the stream over the socket ended without it: a WebSocket
        // has no half-close). The system then wakes nobody when the peer acknowledges the last bytes
        // (only for room freed in a full send queue and for changes of the connection's state), so a
        // short sleep stands in for that news, and the caller looks.
        auto& sleep = watch_->open_sleep;
        sleep = sleep == std::chrono::steady_clock::duration::zero()
                    ? std::chrono::steady_clock::duration(kFirstOpenWriteLook)
                    : std::min<std::chrono::steady_clock::duration>(sleep * 2, kOpenWriteLook);
        asio::steady_timer t(socket_.get_executor(), sleep);
        auto [ec] = co_await t.async_wait(kTuple);
        (void)ec;
        co_return;
    }
    if (!watch_->set_tried) {
        watch_->set_tried = true;
        const int set = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLOUT | EPOLLET;
        if (set >= 0 && ::epoll_ctl(set, EPOLL_CTL_ADD, socket_.native_handle(), &ev) == 0) {
            boost::system::error_code ec;
            watch_->set.assign(set, ec);
            if (ec) ::close(set);
        } else if (set >= 0) {
            ::close(set);
        }
    }
    if (!watch_->set.is_open()) {
        // No set (out of descriptors): a short sleep stands in for the news.
        asio::steady_timer t(socket_.get_executor(), std::chrono::milliseconds(100));
        auto [ec] = co_await t.async_wait(kTuple);
        (void)ec;
        co_return;
    }
    auto [ec] = co_await watch_->set.async_wait(asio::posix::stream_descriptor::wait_read, kTuple);
    (void)ec;  // a failure is left for delivered()
    // Empties the set: the next wait waits for the next wake-up (the first one returns at once, as
    // the socket was writable when it joined the set).
    epoll_event ev{};
    while (::epoll_wait(watch_->set.native_handle(), &ev, 1, 0) > 0) {
    }
}

asio::awaitable<void> TcpStream::shutdown() {
    boost::system::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) throw IoError::from(ec);
    co_return;
}

asio::awaitable<void> TcpStream::abort() {
    if (!socket_.is_open()) co_return;
    // The kernel tells no one when its queue has drained: it is looked at again and again, soon at
    // first (on a quick path it drains within a round trip), then every few tens of milliseconds. A
    // connection that is over keeps the count of what it had queued: nothing more will reach its peer.
    using Clock = std::chrono::steady_clock;
    constexpr std::chrono::milliseconds kLongestStep{40};
    const auto until = Clock::now() + kAbortDrainLimit;
    const int fd = socket_.native_handle();
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    asio::steady_timer timer(socket_.get_executor());
    std::chrono::milliseconds step{1};
    try {
        while (cs.cancelled() == asio::cancellation_type::none) {
            const auto queued = tcp_bytes_unacked(fd);
            const auto state = tcp_ack_state(fd);
            const auto now = Clock::now();
            if (!queued || *queued == 0 || !state || state->over || now >= until) break;
            timer.expires_at(std::min(now + step, until));
            auto [ec] = co_await timer.async_wait(kTuple);
            if (ec) break;  // cancelled: the reset goes out at once
            step = std::min(step * 2, kLongestStep);
        }
    } catch (...) {
        // The task was cancelled before the wait began: the reset goes out at once as well
    }
    boost::system::error_code ec;
    socket_.set_option(asio::socket_base::linger(true, 0), ec);
    socket_.close(ec);
}

}  // namespace tarn::io
