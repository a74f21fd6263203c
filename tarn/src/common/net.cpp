/*
 * Formats socket addresses as text and parses them back. parse_ip hands a NUL-terminated copy of
 * the text to inet_pton. parse_socket_addr splits host from port, using the brackets or the last
 * colon, then checks the port and passes the host to parse_ip.
 */
#include "common/net.hpp"

#include <arpa/inet.h>

#include <charconv>

namespace tarn {

std::string to_string(const SocketAddr& addr) {
    std::string out;
    const auto ip = addr.address();
    // IPv6 goes in brackets so that its own colons can be told apart from the port's: [::1]:443.
    if (ip.is_v6()) {
        out += '[';
        out += ip.to_string();
        out += ']';
    } else {
        out += ip.to_string();
    }
    out += ':';
    out += std::to_string(addr.port());
    return out;
}

std::optional<IpAddr> parse_ip(std::string_view text) {
    // inet_pton reads a C string: a NUL inside the text would end it early and make a literal of its
    // first part ("127.0.0.1\0.example" is no address).
    if (text.empty() || text.size() > 45 || text.find('\0') != std::string_view::npos) return std::nullopt;
    // 45 characters is the longest textual IPv6 address (one with a dotted IPv4 tail), plus one
    // byte for the NUL.
    char buf[46];
    text.copy(buf, text.size());
    buf[text.size()] = '\0';
    // Text with no colon can only be IPv4.
    if (text.find(':') == std::string_view::npos) {
        // inet_pton takes only the strict dotted-decimal form with four parts.
        unsigned char b[4];
        if (inet_pton(AF_INET, buf, b) != 1) return std::nullopt;
        return IpAddr(boost::asio::ip::address_v4({b[0], b[1], b[2], b[3]}));
    }
    boost::asio::ip::address_v6::bytes_type b6;
    if (inet_pton(AF_INET6, buf, b6.data()) != 1) return std::nullopt;
    return IpAddr(boost::asio::ip::address_v6(b6));
}

std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
    std::string_view host, port;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        // The ']' must be followed by ':' and a port: "[::1]" and "[::1]x80" are both rejected.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        if (host.find(':') == std::string_view::npos) return std::nullopt;
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        // An IPv6 address without brackets, such as "::1:80", is rejected because its port could
        // not be told apart.
        if (host.find(':') != std::string_view::npos) return std::nullopt;
    }
    // Five digits at most means from_chars cannot overflow unsigned. Signs are not digits for an
    // unsigned parse, so "-1" fails. Port 0 is accepted.
    if (port.empty() || port.size() > 5) return std::nullopt;
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The end-pointer check rejects trailing characters: "80x" fails.
    if (ec != std::errc() || ptr != port.data() + port.size() || value > 65535) return std::nullopt;
    auto ip = parse_ip(host);
    if (!ip) return std::nullopt;
    return SocketAddr(*ip, static_cast<unsigned short>(value));
}

}  // namespace tarn
