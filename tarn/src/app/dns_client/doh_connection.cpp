/*
 * Performs one DNS-over-HTTPS request over a TCP stream that is already connected. It wraps the
 * stream in TLS for the checked server name, then drives a DohExchange. It alternately writes the
 * exchange's pending HTTP/2 output and feeds it what the server sends, until the exchange is
 * finished, the peer closes or input fails. The exchange's result then decides between returning
 * the answer bytes and throwing IoError.
 */
#include "app/dns_client/doh_connection.hpp"

#include <array>

#include "app/dns_client/doh_exchange.hpp"
#include "common/io_error.hpp"
#include "proxy/tls/pem.hpp"

namespace tarn::app::dns_client {

namespace asio = boost::asio;

[[nodiscard]] std::expected<proxy::tls::SharedTlsClientConfig, std::string> make_doh_tls_config() {
    auto config = proxy::tls::make_client_config({"h2"}, std::nullopt);
    if (!config) return std::unexpected(config.error().message());
    return std::move(*config);
}

asio::awaitable<std::vector<std::uint8_t>> doh_request(const proxy::tls::SharedTlsClientConfig& tls, AnyStream tcp,
                                                       std::string server_name, std::string authority,
                                                       std::span<const std::uint8_t> query) {
    const std::string name = proxy::tls::checked_dns_name(server_name);
    if (name.empty()) throw IoError(IoErrorKind::InvalidInput, "invalid dnsname");
    AnyStream stream = co_await proxy::tls::connect(tls, name, std::move(tcp));

    auto exchange = DohExchange::start(authority, query);
    if (!exchange) throw IoError::other(std::move(exchange.error()));
    auto& ex = **exchange;
    std::array<std::uint8_t, 16384> buf;
    for (;;) {
        // Every frame the session has queued (settings, request headers, body, acknowledgements)
        // is written before the flush, because output() returns an empty span once nothing is
        // left.
        for (;;) {
            auto out = ex.output();
            if (!out) throw IoError(IoErrorKind::InvalidData, std::move(out.error()));
            if (out->empty()) break;
            co_await stream->write_all(*out);
        }
        co_await stream->flush();
        // This is checked only after the flush, so frames queued by the last input still reach the
        // server before the loop stops.
        if (ex.finished()) break;
        const std::size_t n = co_await stream->read(buf);
        if (n == 0) {
            ex.closed();
            break;
        }
        // An input failure has already been recorded in the exchange, so the loop just stops and
        // result() below reports it.
        if (auto r = ex.input(std::span<const std::uint8_t>(buf.data(), n)); !r) break;
    }
    auto body = ex.result();
    if (!body) throw IoError(IoErrorKind::InvalidData, std::move(body.error()));
    co_return std::move(*body);
}

}  // namespace tarn::app::dns_client
