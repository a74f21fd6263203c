#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/io_error.hpp"
#include "common/net.hpp"

namespace tarn {

enum class Network : std::uint8_t { Tcp = 0, Udp = 1 };
std::string_view to_string(Network n);

enum class SniffedProtocol : std::uint8_t { Http = 0, Tls = 1, Other = 2 };
std::string_view to_string(SniffedProtocol p);

// The two wire layouts of an address. PortLast is the SOCKS5 layout (types 1, 3, 4);
// PortFirst puts the port in front and numbers the types 1, 2, 3.
//
//   PortLast:  | type | addr (4 / 1+len / 16) | port (2) |
//   PortFirst: | port (2) | type | addr (4 / 1+len / 16) |
enum class SocksAddrWireType : std::uint8_t { PortFirst = 0, PortLast = 1 };

// A destination: an IP socket address, or a domain name (at most 255 bytes) with a port.
class SocksAddr {
public:
    struct Domain {
        std::string name;
        std::uint16_t port;
        bool operator==(const Domain&) const = default;
    };

    SocksAddr() : v_(SocketAddr()) {}
    SocksAddr(const SocketAddr& ip) : v_(ip) {}  // NOLINT: an IP address is a destination
    static SocksAddr domain(std::string name, std::uint16_t port) { return SocksAddr(Domain{std::move(name), port}); }

    // An IPv4 or IPv6 literal (no brackets) gives Ip; anything else of at most 255 bytes a Domain;
    // longer text fails with "domain too long".
    [[nodiscard]] static std::expected<SocksAddr, IoError> try_from(std::string text, std::uint16_t port);
    [[nodiscard]] static std::expected<SocksAddr, IoError> try_from_ref(std::string_view text, std::uint16_t port) {
        return try_from(std::string(text), port);
    }
    // A name taken from outside as it stands (a Domain even when it spells an IP address), refused with
    // session::domain_error's text or "domain too long" (256 bytes or more); never cut.
    [[nodiscard]] static std::expected<SocksAddr, IoError> try_domain(std::string name, std::uint16_t port);

    // Reads one PortLast address from the start of the buffer; bytes after it are not looked at.
    [[nodiscard]] static std::expected<SocksAddr, IoError> read_from(std::span<const std::uint8_t> bytes);

    // Appends the wire form in the chosen layout.
    void write_buf(std::vector<std::uint8_t>& out, SocksAddrWireType layout) const;
    // Bytes of the wire form (the same in both layouts).
    std::size_t wire_size() const;

    bool is_ip() const { return std::holds_alternative<SocketAddr>(v_); }
    bool is_domain() const { return std::holds_alternative<Domain>(v_); }
    const SocketAddr& ip() const { return std::get<SocketAddr>(v_); }
    const Domain& domain() const { return std::get<Domain>(v_); }
    std::uint16_t port() const { return is_ip() ? ip().port() : domain().port; }

    // The domain name, or the IP address without brackets and port.
    std::string host() const;
    // "a.b:8080", "1.2.3.4:80", "[::1]:443".
    std::string to_string() const;
    // A deep copy; a Domain is rebuilt with try_from, so a name that is an IP literal becomes Ip.
    SocksAddr clone() const;

    bool operator==(const SocksAddr&) const = default;

private:
    explicit SocksAddr(Domain d) : v_(std::move(d)) {}
    std::variant<SocketAddr, Domain> v_;
};

namespace session {
IoError invalid_domain_error();        // "invalid domain"
IoError invalid_address_type_error();  // "invalid address type"
// Why a domain name from a client or a TUN application cannot be a destination: one holding a NUL byte
// ("invalid domain: NUL byte in name") would be cut short by every C-string interface after it (address
// parsing, name resolution) and reach a different place than the one it was routed as; a name must be
// UTF-8 ("invalid domain: " and the UTF-8 error).
std::optional<IoError> domain_error(std::string_view name);
}  // namespace session

// The record of one TCP connection or UDP flow, moved from stage to stage.
struct Session {
    Session();  // defaults: tcp, addresses UNSPECIFIED_BIND_ADDR, protocol other

    Network network = Network::Tcp;
    SocketAddr source;
    SocketAddr local_addr;
    SocksAddr destination;
    std::string inbound_tag;
    std::string outbound_tag;
    std::optional<std::uint64_t> stream_id;
    std::unordered_map<std::string, std::string> attrs;
    std::optional<IpAddr> forwarded_source;
    SniffedProtocol protocol = SniffedProtocol::Other;
    bool new_connection = false;

    // A deep copy whose destination is copied with SocksAddr::clone.
    Session clone() const;
};

// Where a UDP datagram came from, and the key of every UDP flow: the client's socket address and, for
// flows that share one client address, a stream id. Equal only when both fields are, including whether a
// stream id is present.
struct DatagramOrigin {
    SocketAddr address;
    std::optional<std::uint64_t> stream_id;

    bool operator==(const DatagramOrigin&) const = default;
    // "1.2.3.4:5353", "[::1]:53(stream-7)".
    std::string to_string() const;
};

}  // namespace tarn

template <>
struct std::hash<tarn::DatagramOrigin> {
    std::size_t operator()(const tarn::DatagramOrigin& o) const noexcept;
};
