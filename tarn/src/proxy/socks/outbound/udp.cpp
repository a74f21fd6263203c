#include "proxy/socks/outbound/udp.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "common/async/timeout.hpp"
#include "common/io/tcp_stream.hpp"
#include "common/io_error.hpp"
#include "proxy/bind.hpp"
#include "proxy/datagram.hpp"
#include "proxy/dial.hpp"
#include "proxy/recv_error.hpp"
#include "proxy/resolver.hpp"
#include "proxy/socks/outbound/client.hpp"
#include "proxy/socks/outbound/codec.hpp"

namespace tarn::proxy::socks::outbound {

namespace {

using asio::ip::udp;

// Socket failures of the halves are of kind other with the system's text.
IoError socket_error(int e) {
    return IoError::other(boost::system::error_code(e, boost::system::system_category()).message());
}
IoError socket_error(const boost::system::error_code& ec) {
    return IoError::other(ec.message());
}

// What the two halves share; released with the last of them, which closes the control connection and
// so ends the association at the server.
struct Association {
    udp::socket socket;
    SocksAddr relay;
    AnyStream control;
};

class RecvHalf final : public OutboundDatagramRecvHalf {
public:
    explicit RecvHalf(std::shared_ptr<Association> assoc) : assoc_(std::move(assoc)) {}

    asio::awaitable<DatagramRecv> recv_from(MutableBytes buf) override {
        // Room for the longest header in front of a payload as long as the caller's buffer: a longer
        // datagram cannot carry a payload that fits, whatever its header. The buffer is kept between
        // calls (the caller's buffer size does not change from call to call).
        const std::size_t room = buf.size() + kMaxUdpHeader;
        if (scratch_.size() < room) scratch_.resize(room);
        auto& socket = assoc_->socket;
        for (;;) {
            // MSG_TRUNC makes the call return the datagram's real length, so a longer one is seen.
            const ssize_t n = ::recv(socket.native_handle(), scratch_.data(), room, MSG_DONTWAIT | MSG_TRUNC);
            if (n >= 0) co_return deliver(static_cast<std::size_t>(n), room, buf);
            const int e = errno;
            if (e == EINTR) continue;
            if (e != EAGAIN && e != EWOULDBLOCK) throw DatagramRecvError::fatal(socket_error(e));
            auto [ec] = co_await socket.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
            if (ec) throw DatagramRecvError::fatal(socket_error(ec));
        }
    }

private:
    DatagramRecv deliver(std::size_t len, std::size_t room, MutableBytes buf) const {
        if (len > room) throw too_long(len - std::min(len, kMaxUdpHeader), buf.size());
        auto header = decode_udp_header(std::span<const std::uint8_t>(scratch_.data(), len));
        if (!header) throw DatagramRecvError::warning(std::move(header.error()));
        const std::size_t payload = len - header->size;
        if (payload > buf.size()) throw too_long(payload, buf.size());
        if (payload > 0) std::memcpy(buf.data(), scratch_.data() + header->size, payload);
        return DatagramRecv{payload, std::move(header->address)};
    }

    static DatagramRecvError too_long(std::size_t payload, std::size_t room) {
        return DatagramRecvError::warning(IoError(
            IoErrorKind::InvalidData,
            fmt::format(
                "dropped a datagram whose payload of at least {} bytes is larger than the receive buffer of {} bytes",
                payload, room)));
    }

    std::shared_ptr<Association> assoc_;
    std::vector<std::uint8_t> scratch_;
};

class SendHalf final : public OutboundDatagramSendHalf {
public:
    explicit SendHalf(std::shared_ptr<Association> assoc) : assoc_(std::move(assoc)) {}

    asio::awaitable<std::size_t> send_to(ConstBytes payload, const SocksAddr& target) override {
        if (target.is_domain()) {
            throw IoError::other("socks outbound does not support sending UDP packets to domain address");
        }
        std::array<std::uint8_t, 22> header{};
        const std::size_t header_len = write_udp_header(header, target.ip());
        // Header and payload leave as one datagram from two slices: the payload is not copied.
        std::array<iovec, 2> iov{iovec{header.data(), header_len},
                                 iovec{const_cast<std::uint8_t*>(payload.data()), payload.size()}};
        msghdr msg{};
        msg.msg_iov = iov.data();
        msg.msg_iovlen = iov.size();
        auto& socket = assoc_->socket;
        for (;;) {
            const ssize_t n = ::sendmsg(socket.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
            // A datagram is sent whole or not at all: the count is the header's and the payload's.
            if (n >= 0) co_return static_cast<std::size_t>(n);
            const int e = errno;
            if (e == EINTR) continue;
            if (e != EAGAIN && e != EWOULDBLOCK) throw socket_error(e);
            auto [ec] = co_await socket.async_wait(udp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
            if (ec) throw socket_error(ec);
        }
    }

    asio::awaitable<void> close() override { co_return; }

private:
    std::shared_ptr<Association> assoc_;
};

// The address the control connection reached: the server's own address.
std::optional<IpAddr> peer_address(ProxyStream& control) {
    auto* tcp = dynamic_cast<io::TcpStream*>(&control);
    if (tcp == nullptr) return std::nullopt;
    boost::system::error_code ec;
    auto ep = tcp->socket().remote_endpoint(ec);
    if (ec) return std::nullopt;
    return unmap_v4(ep).address();
}

}  // namespace

std::optional<OutboundConnect> SocksOutboundDatagramHandler::connect_addr() const {
    return OutboundConnect::proxy(Network::Udp, address_, port_);
}

asio::awaitable<AnyOutboundDatagram> SocksOutboundDatagramHandler::handle(
    const Session&, std::optional<OutboundTransport> transport) const {
    // The association brings its own socket; the one the caller opened is not needed.
    transport.reset();
    if (!dns_) throw IoError::other("no dns client");

    AnyStream control = co_await new_tcp_stream(dns_, address_, port_);
    SocksAddr relay = co_await async::handshake_within(negotiate_associate(*control), "socks5");

    IpAddr server;
    if (auto peer = peer_address(*control)) {
        server = *peer;
    } else {
        auto ips = co_await dns_->lookup(address_);
        server = ips.front();
    }
    const auto targets = co_await resolve_relay(relay, server);

    std::optional<IoError> last;
    if (targets.empty()) throw IoError(IoErrorKind::InvalidInput, "could not resolve to any address");
    for (const auto& target : targets) {
        udp::socket socket = co_await new_udp_socket_for_peer(target);
        boost::system::error_code ec;
        socket.connect(endpoint_for_socket(target, is_v6_socket(socket.native_handle())), ec);
        if (!ec) {
            co_return std::make_unique<SocksOutboundDatagram>(std::move(socket), std::move(relay), std::move(control));
        }
        last = IoError::from(ec, fmt::format("connect to relay {} failed: ", to_string(target)));
    }
    throw *last;
}

asio::awaitable<std::vector<SocketAddr>> resolve_relay(const SocksAddr& relay, const IpAddr& server) {
    if (relay.is_ip()) {
        const auto& ip = relay.ip();
        if (ip.address().is_unspecified()) co_return std::vector<SocketAddr>{SocketAddr(server, ip.port())};
        co_return std::vector<SocketAddr>{ip};
    }
    const auto& d = relay.domain();
    // A NUL would end the name early for the system's resolver, which would then look up another name.
    if (d.name.find('\0') != std::string::npos) throw IoError::other("invalid relay name");
    if (auto ip = parse_ip(d.name)) co_return std::vector<SocketAddr>{SocketAddr(*ip, d.port)};

    udp::resolver resolver(co_await asio::this_coro::executor);
    const std::string service = std::to_string(d.port);
    auto [ec, results] = co_await resolver.async_resolve(d.name, service, udp::resolver::numeric_service,
                                                         asio::as_tuple(asio::use_awaitable));
    if (ec) throw IoError::from(ec, fmt::format("lookup {} failed: ", d.name));
    std::vector<SocketAddr> out;
    for (const auto& entry : results) out.push_back(from_udp(entry.endpoint()));
    if (out.empty()) throw IoError(IoErrorKind::InvalidInput, "could not resolve to any address");
    co_return out;
}

SocksOutboundDatagram::SocksOutboundDatagram(asio::ip::udp::socket socket, SocksAddr relay, AnyStream control)
    : socket_(std::move(socket)), relay_(std::move(relay)), control_(std::move(control)) {}

OutboundDatagramHalves SocksOutboundDatagram::split() && {
    auto assoc = std::make_shared<Association>(Association{std::move(socket_), std::move(relay_), std::move(control_)});
    return {std::make_unique<RecvHalf>(assoc), std::make_unique<SendHalf>(std::move(assoc))};
}

}  // namespace tarn::proxy::socks::outbound
