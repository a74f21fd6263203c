#include "proxy/bind.hpp"

#include <net/if.h>
#include <netinet/in.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <limits>
#include <optional>

#include "common/io_error.hpp"
#include "log/log.hpp"
#include "option/option.hpp"

namespace tarn::proxy {

namespace {

using asio::ip::tcp;
using asio::ip::udp;

spdlog::logger& logger() {
    static auto& lg = log::get("tarn::proxy");
    return lg;
}

constexpr std::string_view kDefaultBindList = "0.0.0.0,::";

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

std::optional<SocketAddr> parse_bind_entry(std::string_view piece) {
    const auto pct = piece.find('%');
    if (pct == std::string_view::npos) {
        auto ip = parse_ip(piece);
        if (!ip) return std::nullopt;
        return SocketAddr(*ip, 0);
    }
    if (piece.find('%', pct + 1) != std::string_view::npos) return std::nullopt;
    auto ip = parse_ip(piece.substr(0, pct));
    if (!ip || !ip->is_v6()) return std::nullopt;
    auto scope = option::parse_unsigned(piece.substr(pct + 1));
    if (!scope || *scope > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    auto v6 = ip->to_v6();
    v6.scope_id(static_cast<unsigned long>(*scope));
    return SocketAddr(IpAddr(v6), 0);
}

boost::system::error_code last_os_error() {
    return {errno, boost::system::system_category()};
}

// A socket that connects after its bind asks the kernel to choose the port at connect(), per
// destination, instead of at bind(), once per local address: otherwise every outbound connection holds a
// port of the ephemeral range to itself and connects fail with "Address already in use" long before the
// range is used up. A socket used unconnected keeps the port its bind gives.
void defer_port_choice(int fd) {
    const int on = 1;
    // An old kernel without the option still binds as before.
    (void)::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof(on));
}

boost::system::error_code bind_to(int fd, const SocketAddr& local) {
    if (::bind(fd, local.data(), static_cast<socklen_t>(local.size())) != 0) return last_os_error();
    return {};
}

// Binds by the rules of bind_socket; the socket's own family decides nothing, the indicator does.
void bind_fd(int fd, const SocketAddr& indicator, bool connects) {
    auto& lg = logger();
    if (connects) defer_port_choice(fd);
    const IpAddr ind = indicator.address();
    if (ind.is_v6() && ind.to_v6() == asio::ip::address_v6::loopback()) {
        if (auto ec = bind_to(fd, SocketAddr(asio::ip::address_v6::loopback(), 0))) throw IoError::from(ec);
        lg.trace("socket bind loopback v6");
        return;
    }
    if (ind.is_v4() && ind.to_v4().to_bytes()[0] == 127) {
        if (auto ec = bind_to(fd, SocketAddr(asio::ip::address_v4::loopback(), 0))) throw IoError::from(ec);
        lg.trace("socket bind loopback v4");
        return;
    }

    std::optional<IoError> last;
    for (const auto& entry : bind_addresses()) {
        if (entry.is_address()) {
            const SocketAddr& local = entry.address();
            if (local.address().is_v6() != ind.is_v6()) continue;
            if (auto ec = bind_to(fd, local)) {
                last = IoError::from(ec);
                continue;
            }
            lg.trace("socket bind {}", tarn::to_string(local));
            return;
        }
        const std::string& name = entry.interface_name();
        if (::if_nametoindex(name.c_str()) == 0) {
            last = IoError::from(last_os_error());
            continue;
        }
        if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.data(), static_cast<socklen_t>(name.size())) != 0) {
            last = IoError::from(last_os_error());
            continue;
        }
        lg.trace("socket bind {}", name);
        return;
    }
    if (last) throw std::move(*last);
    throw IoError(IoErrorKind::InvalidInput, "could not bind to any address or interface");
}

bool is_loopback(const IpAddr& ip) {
    if (ip.is_v4()) return ip.to_v4().to_bytes()[0] == 127;
    return ip.to_v6() == asio::ip::address_v6::loopback();
}

udp::socket open_udp(const asio::any_io_executor& ex, bool v6) {
    udp::socket socket(ex);
    boost::system::error_code ec;
    socket.open(v6 ? udp::v6() : udp::v4(), ec);
    if (ec) throw IoError::from(ec);
    if (v6) {
        // IPv4 peers are reached at their IPv4-mapped addresses, whatever the system's default is.
        socket.set_option(asio::ip::v6_only(false), ec);
        if (ec) throw IoError::from(ec);
    }
    socket.non_blocking(true, ec);
    if (ec) throw IoError::from(ec);
    return socket;
}

}  // namespace

std::vector<BindAddress> parse_bind_addresses(std::string_view text) {
    std::vector<BindAddress> out;
    std::size_t start = 0;
    for (;;) {
        const auto comma = text.find(',', start);
        const auto piece =
            trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (auto addr = parse_bind_entry(piece)) {
            out.push_back(BindAddress{*addr});
        } else {
            out.push_back(BindAddress{BindAddress::Interface{std::string(piece)}});
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

std::vector<BindAddress> bind_addresses() {
    // OUTBOUND_INTERFACE gives the default itself when the variable is unset or not UTF-8.
    const std::string text = option::OUTBOUND_INTERFACE();
    return parse_bind_addresses(text);
}

void bind_socket(tcp::socket& socket, const SocketAddr& indicator) {
    bind_fd(socket.native_handle(), indicator, true);
}

void bind_socket(udp::socket& socket, const SocketAddr& indicator) {
    bind_fd(socket.native_handle(), indicator, false);
}

namespace {

udp::socket outbound_udp_socket(const asio::any_io_executor& ex, const SocketAddr& indicator, bool connects) {
    const bool v6 = option::ENABLE_IPV6() || indicator.address().is_v6();
    udp::socket socket = open_udp(ex, v6);
    SocketAddr bind_indicator = indicator;
    if (is_loopback(indicator.address()) || option::ENABLE_IPV6()) {
        bind_indicator = option::UNSPECIFIED_BIND_ADDR();
        // The indicator picks the bind list's entries by family, so it must be of the socket's family
        // (an IPv6 client on the loopback while the unspecified address is IPv4, or the reverse).
        if (bind_indicator.address().is_v6() != v6) {
            bind_indicator = SocketAddr(v6 ? IpAddr(asio::ip::address_v6::any()) : IpAddr(asio::ip::address_v4::any()),
                                        bind_indicator.port());
        }
    }
    bind_fd(socket.native_handle(), bind_indicator, connects);
    return socket;
}

}  // namespace

asio::awaitable<udp::socket> new_udp_socket(SocketAddr indicator) {
    co_return outbound_udp_socket(co_await asio::this_coro::executor, indicator, false);
}

asio::awaitable<udp::socket> new_udp_socket_for_peer(SocketAddr peer) {
    auto ex = co_await asio::this_coro::executor;
    if (!is_loopback(peer.address())) co_return outbound_udp_socket(ex, peer, true);
    udp::socket socket = open_udp(ex, peer.address().is_v6());
    bind_fd(socket.native_handle(), peer, true);
    co_return socket;
}

bool is_v6_socket(int fd) {
    int domain = 0;
    socklen_t len = sizeof(domain);
    return ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_INET6;
}

udp::endpoint endpoint_for_socket(const SocketAddr& target, bool socket_is_v6) {
    if (socket_is_v6 && target.address().is_v4()) {
        return {asio::ip::make_address_v6(asio::ip::v4_mapped, target.address().to_v4()), target.port()};
    }
    return to_udp(target);
}

}  // namespace tarn::proxy
