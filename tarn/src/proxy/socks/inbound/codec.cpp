/*
 * Decodes the SOCKS5 greeting and request from a buffer and encodes the method and success
 * replies. Each parser checks fields in the order the bytes arrive. It returns NeedMore with the
 * least length the message is now known to have, Invalid with an error, or Complete with the bytes
 * consumed. A caller fills the buffer up to need and asks again.
 */
#include "proxy/socks/inbound/codec.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "common/utf8.hpp"

namespace tarn::proxy::socks::inbound {

namespace {

GreetingParse greeting_need(std::size_t n) {
    GreetingParse r;
    r.need = n;
    return r;
}

GreetingParse greeting_invalid(IoError e) {
    GreetingParse r;
    r.status = ParseStatus::Invalid;
    r.error = std::move(e);
    return r;
}

RequestParse request_need(std::size_t n) {
    RequestParse r;
    r.need = n;
    return r;
}

RequestParse request_invalid(IoError e) {
    RequestParse r;
    r.status = ParseStatus::Invalid;
    r.error = std::move(e);
    return r;
}

IoError unknown_version(std::uint8_t v) {
    return IoError::other(fmt::format("unknown socks version {}", v));
}

std::uint16_t be16(const std::uint8_t* p) {
    // Big-endian: the bytes 0x1F 0x90 give port 8080.
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

}  // namespace

GreetingParse parse_greeting(std::span<const std::uint8_t> buf) {
    if (buf.size() < 2) return greeting_need(2);
    if (buf[0] != kVersion) return greeting_invalid(unknown_version(buf[0]));
    const std::size_t nmethods = buf[1];
    // With no methods nothing could be selected, so this fails before any method byte is awaited.
    if (nmethods == 0) return greeting_invalid(IoError::other("no socks5 authentication method specified"));
    const std::size_t total = 2 + nmethods;
    // NMETHODS 3 means 5 bytes; with 4 in hand the answer is NeedMore 5.
    if (buf.size() < total) return greeting_need(total);

    GreetingParse r;
    r.status = ParseStatus::Complete;
    r.consumed = total;
    // Only whether 0x00 is among the methods matters; the scan stops at the first one.
    for (std::size_t i = 2; i < total; ++i) {
        if (buf[i] == kMethodNoAuth) {
            r.no_auth_offered = true;
            break;
        }
    }
    return r;
}

RequestParse parse_request(std::span<const std::uint8_t> buf) {
    // VER, CMD, RSV arrive together and are judged in the order VER, RSV, CMD.
    if (buf.size() < 3) return request_need(3);
    if (buf[0] != kVersion) return request_invalid(unknown_version(buf[0]));
    if (buf[2] != 0) return request_invalid(IoError::other("non-zero socks5 reserved field"));
    const std::uint8_t cmd = buf[1];
    if (cmd != static_cast<std::uint8_t>(Command::Connect) && cmd != static_cast<std::uint8_t>(Command::UdpAssociate)) {
        return request_invalid(IoError::other(fmt::format("unsupported socks5 cmd {}", cmd)));
    }
    // The total length depends on ATYP, so until the fourth byte arrives 4 is all that can be
    // asked for.
    if (buf.size() < 4) return request_need(4);

    const std::uint8_t atyp = buf[3];
    std::size_t total = 0;
    switch (atyp) {
        // Header 4, IPv4 address 4, port 2: 10 bytes. The IPv6 form below is 22.
        case 0x01: total = 4 + 4 + 2; break;
        case 0x04: total = 4 + 16 + 2; break;
        case 0x03: {
            // The length byte decides the total length, so it must arrive before anything longer
            // can be asked for.
            if (buf.size() < 5) return request_need(5);
            const std::size_t len = buf[4];
            // The name is judged as soon as it is whole, before its port arrives.
            if (buf.size() < 5 + len) return request_need(5 + len);
            std::string_view name(reinterpret_cast<const char*>(buf.data() + 5), len);
            if (!is_utf8(name)) return request_invalid(session::invalid_domain_error());
            if (auto err = session::domain_error(name)) return request_invalid(std::move(*err));
            total = 5 + len + 2;
            break;
        }
        // Every other ATYP, 0x02 included, is refused as soon as the fourth byte is there.
        default: return request_invalid(session::invalid_address_type_error());
    }
    if (buf.size() < total) return request_need(total);

    RequestParse r;
    r.status = ParseStatus::Complete;
    r.consumed = total;
    r.command = static_cast<Command>(cmd);
    // Every address form ends in a two-byte port, so the port is read from the last two bytes of
    // the total.
    const std::uint16_t port = be16(buf.data() + total - 2);
    if (atyp == 0x01) {
        boost::asio::ip::address_v4::bytes_type a{buf[4], buf[5], buf[6], buf[7]};
        r.destination = SocksAddr(SocketAddr(boost::asio::ip::address_v4(a), port));
    } else if (atyp == 0x04) {
        boost::asio::ip::address_v6::bytes_type a{};
        for (std::size_t i = 0; i < 16; ++i) a[i] = buf[4 + i];
        r.destination = SocksAddr(SocketAddr(boost::asio::ip::address_v6(a), port));
    } else {
        // The length byte was already checked above, so the name is copied here without further
        // checks.
        const std::size_t len = buf[4];
        r.destination = SocksAddr::domain(std::string(reinterpret_cast<const char*>(buf.data() + 5), len), port);
    }
    return r;
}

// A greeting without 0x00 gets 0xFF, telling the client that no method is acceptable.
std::array<std::uint8_t, 2> method_reply(bool accepted) {
    return {kVersion, accepted ? kMethodNoAuth : kMethodNoAcceptable};
}

std::vector<std::uint8_t> success_reply(const SocketAddr& bound) {
    std::vector<std::uint8_t> out{kVersion, 0x00, 0x00};
    // The reserve covers the longest address form: ATYP 1, IPv6 address 16 and port 2 make 19
    // bytes.
    out.reserve(3 + 19);
    SocksAddr(bound).write_buf(out, SocksAddrWireType::PortLast);
    return out;
}

}  // namespace tarn::proxy::socks::inbound
