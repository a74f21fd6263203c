/*
 * Implements the destination address and the per-connection records. A SocksAddr holds either an
 * IP socket address or a Domain, and every method branches on which one it holds. It is built from
 * text (try_from, try_domain) or from SOCKS5-layout bytes (read_from), written in either wire
 * layout (write_buf, whose byte count wire_size gives) and printed for logs. Session::clone sends
 * its destination through SocksAddr::clone, and DatagramOrigin gets the hash that keys UDP flows.
 */
#include "session/session.hpp"

#include "common/log_text.hpp"
#include "common/utf8.hpp"
#include "option/option.hpp"

namespace tarn {

std::string_view to_string(Network n) {
    // Any value other than Tcp prints as "udp".
    return n == Network::Tcp ? "tcp" : "udp";
}

std::string_view to_string(SniffedProtocol p) {
    switch (p) {
        case SniffedProtocol::Http: return "http";
        case SniffedProtocol::Tls: return "tls";
        case SniffedProtocol::Other: break;
    }
    // A value outside the three enumerators also falls out of the switch and prints as "other".
    return "other";
}

namespace session {
IoError invalid_domain_error() {
    return IoError::other("invalid domain");
}
IoError invalid_address_type_error() {
    return IoError::other("invalid address type");
}
std::optional<IoError> domain_error(std::string_view name) {
    // The NUL test runs first, so a name with both a NUL and bad UTF-8 reports the NUL.
    if (name.find('\0') != std::string_view::npos) return IoError::other("invalid domain: NUL byte in name");
    if (auto err = check_utf8(name)) return IoError::other("invalid domain: " + err->to_string());
    return std::nullopt;
}
}  // namespace session

std::expected<SocksAddr, IoError> SocksAddr::try_from(std::string text, std::uint16_t port) {
    // An IP literal is taken before the length test, so "::1" becomes Ip. The text is tested only
    // for being an IP literal and for its length.
    if (auto ip = parse_ip(text)) return SocksAddr(SocketAddr(*ip, port));
    // 255 is the most that the one-byte length field of the wire form can hold.
    if (text.size() >= 256) return std::unexpected(IoError::other("domain too long"));
    return SocksAddr(Domain{std::move(text), port});
}

std::expected<SocksAddr, IoError> SocksAddr::try_domain(std::string name, std::uint16_t port) {
    if (auto err = session::domain_error(name)) return std::unexpected(std::move(*err));
    if (name.size() >= 256) return std::unexpected(IoError::other("domain too long"));
    return SocksAddr(Domain{std::move(name), port});
}

std::expected<SocksAddr, IoError> SocksAddr::read_from(std::span<const std::uint8_t> b) {
    const auto insufficient = [] { return std::unexpected(IoError::other("insufficient bytes")); };
    const std::size_t n = b.size();
    if (n == 0) return insufficient();
    switch (b[0]) {
        case 1: {
            // Type 1 needs a type byte, 4 address bytes and 2 port bytes.
            if (n < 7) return insufficient();
            boost::asio::ip::address_v4::bytes_type a{b[1], b[2], b[3], b[4]};
            // The port is big-endian: the bytes 0x1F 0x90 give 8080.
            auto port = static_cast<std::uint16_t>(b[5] << 8 | b[6]);
            return SocksAddr(SocketAddr(boost::asio::ip::address_v4(a), port));
        }
        case 3: {
            // The length byte itself must be present before it is read.
            if (n < 2) return insufficient();
            const std::size_t len = b[1];
            // Type byte, length byte, name and 2 port bytes: an 11-byte name needs 15 bytes in
            // all.
            if (n < len + 4) return insufficient();
            std::string_view name(reinterpret_cast<const char*>(b.data() + 2), len);
            if (auto err = check_utf8(name)) {
                return std::unexpected(IoError::other("invalid domain: " + err->to_string()));
            }
            auto port = static_cast<std::uint16_t>(b[2 + len] << 8 | b[3 + len]);
            return SocksAddr(Domain{std::string(name), port});
        }
        case 4: {
            // One type byte, 16 address bytes and 2 port bytes.
            if (n < 19) return insufficient();
            boost::asio::ip::address_v6::bytes_type a;
            std::copy(b.begin() + 1, b.begin() + 17, a.begin());
            auto port = static_cast<std::uint16_t>(b[17] << 8 | b[18]);
            return SocksAddr(SocketAddr(boost::asio::ip::address_v6(a), port));
        }
        // Type 2 and every other type byte are refused.
        default: return std::unexpected(session::invalid_address_type_error());
    }
}

std::size_t SocksAddr::wire_size() const {
    // The type byte, the length byte and 2 port bytes surround the name. IPv4 takes 1+4+2 bytes
    // and IPv6 takes 1+16+2.
    if (is_domain()) return 4 + domain().name.size();
    return ip().address().is_v4() ? 7 : 19;
}

void SocksAddr::write_buf(std::vector<std::uint8_t>& out, SocksAddrWireType layout) const {
    const bool port_first = layout == SocksAddrWireType::PortFirst;
    const std::uint16_t p = port();
    auto put_port = [&] {
        out.push_back(static_cast<std::uint8_t>(p >> 8));
        out.push_back(static_cast<std::uint8_t>(p & 0xff));
    };
    // Only one of the two put_port calls runs: the port goes first in PortFirst and after the
    // address in PortLast.
    if (port_first) put_port();
    if (is_domain()) {
        const auto& name = domain().name;
        // A domain is type 3 in PortLast and 2 in PortFirst. IPv4 is 1 in both layouts, and IPv6
        // is 4 or 3.
        out.push_back(port_first ? 2 : 3);
        // A domain built here never exceeds 255 bytes; cut defensively rather than write a wrong length.
        const std::size_t len = std::min<std::size_t>(name.size(), 255);
        out.push_back(static_cast<std::uint8_t>(len));
        out.insert(out.end(), name.begin(), name.begin() + static_cast<std::ptrdiff_t>(len));
    } else if (ip().address().is_v4()) {
        out.push_back(1);
        auto a = ip().address().to_v4().to_bytes();
        out.insert(out.end(), a.begin(), a.end());
    } else {
        out.push_back(port_first ? 3 : 4);
        auto a = ip().address().to_v6().to_bytes();
        out.insert(out.end(), a.begin(), a.end());
    }
    if (!port_first) put_port();
}

std::string SocksAddr::host() const {
    if (is_domain()) return domain().name;
    return ip().address().to_string();
}

std::string SocksAddr::to_string() const {
    if (is_domain()) {
        // Names come from clients and sniffed bytes; this form is for log lines and error texts.
        std::string out = escape_log_text(domain().name);
        out += ':';
        out += std::to_string(domain().port);
        return out;
    }
    return tarn::to_string(ip());
}

SocksAddr SocksAddr::clone() const {
    if (is_ip()) return *this;
    // A name that try_from refuses (256 bytes or more) is copied as it stands rather than lost.
    auto r = try_from(domain().name, domain().port);
    return r ? std::move(*r) : *this;
}

Session::Session()
    : source(option::UNSPECIFIED_BIND_ADDR()),
      local_addr(option::UNSPECIFIED_BIND_ADDR()),
      destination(option::UNSPECIFIED_BIND_ADDR()) {}

Session Session::clone() const {
    Session s = *this;
    // All fields are copied first; then the destination is replaced, so a Domain that spells an IP
    // literal comes out as Ip.
    s.destination = destination.clone();
    return s;
}

std::string DatagramOrigin::to_string() const {
    std::string out = tarn::to_string(address);
    // For example "[::1]:53(stream-7)"; without an id, only the address is printed.
    if (stream_id) out += "(stream-" + std::to_string(*stream_id) + ")";
    return out;
}

}  // namespace tarn

std::size_t std::hash<tarn::DatagramOrigin>::operator()(const tarn::DatagramOrigin& o) const noexcept {
    std::size_t h = std::hash<tarn::SocketAddr>()(o.address);
    // Absent and present ids hash apart (an id of 0 is not the absence of one).
    const std::size_t id = o.stream_id ? std::hash<std::uint64_t>()(*o.stream_id) + 1 : 0;
    // The id hash is folded into the address hash together with shifted copies of h.
    return h ^ (id + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}
