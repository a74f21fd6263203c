/*
 * Implements the plain UDP datagram objects over a non-blocking socket. receive_whole and
 * send_whole try a non-blocking recvmsg or sendto, and wait for readiness between tries. Each
 * split() moves the socket into a shared_ptr held by both halves, so it is closed only when both
 * are gone. The outbound halves report replies either as the session's domain destination or as
 * the sender's unmapped address, and they look up domain targets through the DNS client on every
 * send. The inbound halves report the sender as the origin and send to the destination they are
 * given.
 */
#include "proxy/datagram.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "common/io_error.hpp"
#include "proxy/bind.hpp"
#include "proxy/resolver.hpp"

namespace tarn::proxy {

namespace {

using asio::ip::udp;
using SharedSocket = std::shared_ptr<udp::socket>;

// Turns an errno value into an error code, so it can be reported through IoError::from like asio's
// own errors.
boost::system::error_code os_error(int e) {
    return {e, boost::system::system_category()};
}

// The length of one received datagram and the endpoint it came from.
struct Received {
    std::size_t len;
    udp::endpoint from;
};

// Waits for one whole datagram. Throws DatagramRecvError: Warning for a datagram longer than `buf`
// (dropped), Fatal for a failed receive.
asio::awaitable<Received> receive_whole(udp::socket& socket, MutableBytes buf) {
    // Each pass tries one non-blocking receive. On EAGAIN it waits for readability and tries
    // again, because readiness alone does not promise that a datagram is still there.
    for (;;) {
        udp::endpoint from;
        iovec iov{buf.data(), buf.size()};
        msghdr msg{};
        // The kernel writes the sender's address straight into the endpoint's storage; capacity
        // bounds how much it may write.
        msg.msg_name = from.data();
        msg.msg_namelen = static_cast<socklen_t>(from.capacity());
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        // With MSG_TRUNC the call returns the datagram's real length, so a longer one is seen.
        const ssize_t n = ::recvmsg(socket.native_handle(), &msg, MSG_DONTWAIT | MSG_TRUNC);
        if (n >= 0) {
            // The endpoint is shrunk to the address length the kernel reported, so it matches the
            // sender's family.
            from.resize(msg.msg_namelen);
            const auto len = static_cast<std::size_t>(n);
            // Example: a 2000-byte datagram into a 1500-byte buffer makes recvmsg return 2000.
            // This is a Warning, and that datagram is already consumed, so the next call reads the
            // next datagram.
            if (len > buf.size() || (msg.msg_flags & MSG_TRUNC) != 0) {
                throw DatagramRecvError::warning(
                    IoError(IoErrorKind::InvalidData,
                            fmt::format("dropped a datagram of {} bytes, larger than the receive buffer of {} bytes",
                                        len, buf.size())));
            }
            co_return Received{len, from};
        }
        const int e = errno;
        // An interrupted call has received nothing, so it is retried at once.
        if (e == EINTR) continue;
        if (e != EAGAIN && e != EWOULDBLOCK) throw DatagramRecvError::fatal(IoError::from(os_error(e)));
        // The wait's error comes back as a tuple, so it is turned into a Fatal error here instead
        // of escaping as an exception.
        auto [ec] = co_await socket.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
        if (ec) throw DatagramRecvError::fatal(IoError::from(ec));
    }
}

// Sends one datagram; throws IoError.
asio::awaitable<std::size_t> send_whole(udp::socket& socket, ConstBytes payload, const udp::endpoint& to) {
    for (;;) {
        // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE; MSG_DONTWAIT keeps the call from
        // blocking the loop.
        const ssize_t n = ::sendto(socket.native_handle(), payload.data(), payload.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                   to.data(), static_cast<socklen_t>(to.size()));
        // The kernel's byte count is returned as it is.
        if (n >= 0) co_return static_cast<std::size_t>(n);
        const int e = errno;
        if (e == EINTR) continue;
        if (e != EAGAIN && e != EWOULDBLOCK) throw IoError::from(os_error(e));
        // Only EAGAIN or EWOULDBLOCK gets here: the send waits until the socket is writable, then
        // loops to try again.
        auto [ec] = co_await socket.async_wait(udp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
        if (ec) throw IoError::from(ec);
    }
}

class SimpleOutboundRecvHalf final : public OutboundDatagramRecvHalf {
public:
    SimpleOutboundRecvHalf(SharedSocket socket, std::optional<SocksAddr> destination)
        : socket_(std::move(socket)), destination_(std::move(destination)) {}

    asio::awaitable<DatagramRecv> recv_from(MutableBytes buf) override {
        auto r = co_await receive_whole(*socket_, buf);
        // With a domain destination, every reply is reported as coming from it, whatever address
        // actually sent it.
        if (destination_) co_return DatagramRecv{r.len, *destination_};
        co_return DatagramRecv{r.len, SocksAddr(unmap_v4(from_udp(r.from)))};
    }

private:
    SharedSocket socket_;
    std::optional<SocksAddr> destination_;
};

class SimpleOutboundSendHalf final : public OutboundDatagramSendHalf {
public:
    SimpleOutboundSendHalf(SharedSocket socket, ResolverPtr dns)
        : socket_(std::move(socket)), dns_(std::move(dns)), v6_(is_v6_socket(socket_->native_handle())) {}

    asio::awaitable<std::size_t> send_to(ConstBytes payload, const SocksAddr& target) override {
        if (target.is_ip()) co_return co_await send_whole(*socket_, payload, endpoint_for_socket(target.ip(), v6_));

        const auto& domain = target.domain();
        std::vector<IpAddr> ips;
        try {
            // The name is looked up on each send, and lookup errors are rewrapped with the name in
            // the message.
            ips = co_await dns_->lookup(domain.name);
        } catch (const IoError& e) {
            throw IoError::other(fmt::format("lookup {} failed: {}", domain.name, e.message()));
        }
        if (ips.empty()) throw IoError(IoErrorKind::InvalidInput, "could not resolve to any address");
        // Only the first address the DNS client returns is used; the others are not tried.
        co_return co_await send_whole(*socket_, payload,
                                      endpoint_for_socket(SocketAddr(ips.front(), domain.port), v6_));
    }

    // close does nothing itself; the shared socket closes when the last half holding it is
    // destroyed.
    asio::awaitable<void> close() override { co_return; }

private:
    SharedSocket socket_;
    ResolverPtr dns_;
    bool v6_;
};

class SimpleInboundRecvHalf final : public InboundDatagramRecvHalf {
public:
    explicit SimpleInboundRecvHalf(SharedSocket socket) : socket_(std::move(socket)) {}

    asio::awaitable<InboundDatagramRecv> recv_from(MutableBytes buf) override {
        auto r = co_await receive_whole(*socket_, buf);
        // The destination is reported as the IPv4 any address and port 0, and the origin carries
        // no stream id.
        co_return InboundDatagramRecv{r.len, DatagramOrigin{from_udp(r.from), std::nullopt},
                                      SocksAddr(SocketAddr(asio::ip::address_v4::any(), 0))};
    }

private:
    SharedSocket socket_;
};

class SimpleInboundSendHalf final : public InboundDatagramSendHalf {
public:
    explicit SimpleInboundSendHalf(SharedSocket socket) : socket_(std::move(socket)) {}

    asio::awaitable<std::size_t> send_to(ConstBytes payload, const SocksAddr&, const SocketAddr& destination) override {
        // The SocksAddr argument is ignored; the datagram goes to `destination` as given.
        co_return co_await send_whole(*socket_, payload, to_udp(destination));
    }

    asio::awaitable<void> close() override { co_return; }

private:
    SharedSocket socket_;
};

}  // namespace

// IPv4 addresses, and IPv6 addresses that carry no IPv4 address, come back unchanged.
SocketAddr unmap_v4(const SocketAddr& addr) {
    const IpAddr ip = addr.address();
    if (!ip.is_v6()) return addr;
    const auto v6 = ip.to_v6();
    if (v6.is_v4_mapped()) return {asio::ip::make_address_v4(asio::ip::v4_mapped, v6), addr.port()};
    const auto b = v6.to_bytes();
    bool compatible = true;
    for (int i = 0; i < 12; ++i) compatible = compatible && b[i] == 0;
    // :: and ::1 are the unspecified and the loopback address, not IPv4 addresses.
    if (compatible && !(b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] <= 1)) {
        return {asio::ip::address_v4({b[12], b[13], b[14], b[15]}), addr.port()};
    }
    return addr;
}

OutboundDatagramHalves SimpleOutboundDatagram::split() && {
    // The socket moves into a shared_ptr so both halves own it; split consumes the object, which
    // keeps no socket afterwards.
    auto socket = std::make_shared<udp::socket>(std::move(socket_));
    return {std::make_unique<SimpleOutboundRecvHalf>(socket, std::move(destination_)),
            std::make_unique<SimpleOutboundSendHalf>(socket, std::move(dns_))};
}

InboundDatagramHalves SimpleInboundDatagram::split() && {
    auto socket = std::make_shared<udp::socket>(std::move(socket_));
    return {std::make_unique<SimpleInboundRecvHalf>(socket), std::make_unique<SimpleInboundSendHalf>(socket)};
}

OwnedFd SimpleInboundDatagram::into_std() && {
    boost::system::error_code ec;
    // release hands the descriptor over to the caller, and asio stops managing it.
    const int fd = socket_.release(ec);
    if (ec) {
        // If releasing fails, the socket is closed before throwing, so the descriptor is neither
        // leaked nor left half-owned.
        socket_.close(ec);
        throw IoError::from(ec);
    }
    return OwnedFd(fd);
}

}  // namespace tarn::proxy
