#include "proxy/tls/tcp.hpp"

#include "log/log.hpp"
#include "proxy/tls/pem.hpp"

namespace tarn::proxy::tls {

namespace {

spdlog::logger& logger() {
    static auto& lg = log::get("tarn::proxy::tls::outbound::tcp");
    return lg;
}

// A name for the log line: control bytes shown as \xNN, since a destination name may come from a peer.
std::string printable(std::string_view name) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(name.size());
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f || c == '\\') {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

std::expected<std::unique_ptr<TlsTcpHandler>, IoError> TlsTcpHandler::create(
    std::string server_name, const std::vector<std::string>& alpn, const std::optional<std::string>& certificate_file) {
    auto config = make_client_config(alpn, certificate_file);
    if (!config) return std::unexpected(config.error());
    return std::unique_ptr<TlsTcpHandler>(new TlsTcpHandler(std::move(server_name), std::move(*config)));
}

std::optional<OutboundConnect> TlsTcpHandler::connect_addr() const {
    return OutboundConnect::next();
}

asio::awaitable<AnyStream> TlsTcpHandler::handle(const Session& sess, AnyStream stream) const {
    const std::string name = server_name_.empty() ? sess.destination.host() : server_name_;
    if (logger().should_log(spdlog::level::trace)) logger().trace("wrapping tls with name {}", printable(name));
    if (!stream) throw IoError::other("invalid tls input");
    const std::string dns_name = checked_dns_name(name);
    if (dns_name.empty()) throw IoError(IoErrorKind::InvalidInput, "invalid dnsname");
    // Sessions are resumed per name and server address (in a chain, the next actor's).
    auto tls = co_await connect(config_, dns_name, std::move(stream), sess.destination.to_string());
    co_return tls;
}

}  // namespace tarn::proxy::tls
