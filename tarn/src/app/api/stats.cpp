/*
 * Turns counter snapshots into the statistics replies and checks the password that guards them.
 * reply_stat_records writes a compact JSON array and stat_page an HTML page with a summary and a
 * table. Both share the helpers that print addresses and escape text taken from a link. The
 * password comes from the local date and the API_STATS_KEY option, as MD5 hex or HMAC-SHA256 hex,
 * and is compared in constant time against the one given.
 */
#include "app/api/stats.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <chrono>
#include <set>

#include "option/option.hpp"

namespace tarn::app::api_server {

namespace {

// An IP address as text; a non-zero IPv6 scope id follows as "%" and its number.
std::string ip_text(const IpAddr& ip) {
    // The scope id is cleared on a copy and then appended as a number, so fe80::1 with scope id 3
    // prints as "fe80::1%3".
    if (!ip.is_v6() || ip.to_v6().scope_id() == 0) return ip.to_string();
    auto v6 = ip.to_v6();
    const unsigned long scope = v6.scope_id();
    v6.scope_id(0);
    return fmt::format("{}%{}", v6.to_string(), scope);
}

std::string socket_text(const SocketAddr& a) {
    const auto ip = a.address();
    if (ip.is_v6()) return fmt::format("[{}]:{}", ip_text(ip), a.port());
    return fmt::format("{}:{}", ip_text(ip), a.port());
}

// An IP destination is printed like a source; a domain destination uses its own text.
std::string destination_text(const SocksAddr& d) {
    return d.is_ip() ? socket_text(d.ip()) : d.to_string();
}

// The page up to the summary: fixed bytes (the backslashes of the table line are part of it).
constexpr std::string_view kHead =
    "<html>\n"
    "<head><style>\n"
    "table, th, td {\n"
    "  border: 1px solid black;\n"
    "  border-collapse: collapse;\n"
    "  text-align: right;\n"
    "  padding: 4;\n"
    "  font-size: small;\n"
    "}\n"
    ".highlight {\n"
    "  font-weight: bold;\n"
    "}\n"
    "</style></head>\n"
    "<table style=\\\"border=4px solid\\\">\n"
    "        ";
// The byte count is pinned, so any edit to the fixed head fails to compile until the count is
// updated.
static_assert(kHead.size() == 245);

constexpr std::string_view kHeaderRow =
    "<tr><td>Network</td><td>Inbound</td><td>Forwarded</td><td>Source</td><td>Destination</td>"
    "<td>Outbound</td><td>SentBytes</td><td>RecvdBytes</td><td>SendFin</td><td>RecvFin</td></tr>";
static_assert(kHeaderRow.size() == 180);

constexpr std::string_view kTail = "</table></html>";

std::string_view bool_text(bool b) {
    return b ? "true" : "false";
}

// Without leading zeros, byte 0x0A prints as "A" rather than "0A", which is why the MD5 password
// varies in length.
std::string hex_upper(const unsigned char* p, std::size_t n, bool leading_zero) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += leading_zero ? fmt::format("{:02X}", p[i]) : fmt::format("{:X}", p[i]);
    return out;
}

}  // namespace

std::string json_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += fmt::format("\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string reply_stat_records(const std::vector<CounterSnapshot>& counters) {
    std::string out = "[";
    for (std::size_t i = 0; i < counters.size(); ++i) {
        const auto& c = counters[i];
        const auto& s = c.sess;
        // A comma goes before every object but the first, so an empty list gives "[]".
        if (i) out += ',';
        out += fmt::format(
            R"({{"network":{},"inbound_tag":{},"forwarded_source":{},"source":{},"destination":{},)"
            R"("outbound_tag":{},"bytes_sent":{},"bytes_recvd":{},"send_completed":{},"recv_completed":{}}})",
            json_string(to_string(s.network)), json_string(s.inbound_tag),
            s.forwarded_source ? json_string(ip_text(*s.forwarded_source)) : std::string("null"),
            json_string(socket_text(s.source)), json_string(destination_text(s.destination)),
            json_string(s.outbound_tag), c.bytes_sent, c.bytes_recvd, bool_text(c.send_completed),
            bool_text(c.recv_completed));
    }
    out += ']';
    return out;
}

std::string stat_page(const std::vector<CounterSnapshot>& counters) {
    std::size_t active = 0;
    std::set<IpAddr> sources;  // addresses only: ports and scope ids do not count
    std::set<IpAddr> forwarded;
    for (const auto& c : counters) {
        // A link counts as active until both of its directions have completed.
        if (c.send_completed && c.recv_completed) continue;
        ++active;
        auto ip = c.sess.source.address();
        // With the scope cleared, fe80::1%2 and fe80::1%3 count as one source.
        if (ip.is_v6()) {
            auto v6 = ip.to_v6();
            v6.scope_id(0);
            ip = v6;
        }
        sources.insert(ip);
        if (c.sess.forwarded_source) forwarded.insert(*c.sess.forwarded_source);
    }
    std::string page(kHead);
    page += fmt::format("Total {}<br>Active {}<br>Active Source {}<br>Active Forwarded Source {}<br><br>",
                        counters.size(), active, sources.size(), forwarded.size());
    page += kHeaderRow;
    for (const auto& c : counters) {
        const auto& s = c.sess;
        page += "<tr><td>";
        page += to_string(s.network);
        page += "</td><td>";
        page += html_escape(s.inbound_tag);
        page += "</td><td>";
        // The page shows "None" where the JSON list has null.
        page += s.forwarded_source ? html_escape(ip_text(*s.forwarded_source)) : std::string("None");
        page += "</td><td>";
        page += html_escape(socket_text(s.source));
        page += "</td><td>";
        page += html_escape(destination_text(s.destination));
        page += "</td><td>";
        page += html_escape(s.outbound_tag);
        // The page shows byte counts in readable form, while the JSON list gives raw numbers.
        page += fmt::format("</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>", format_bytes(c.bytes_sent),
                            format_bytes(c.bytes_recvd), bool_text(c.send_completed), bool_text(c.recv_completed));
    }
    page += kTail;
    return page;
}

std::string format_bytes(std::uint64_t count) {
    return format_byte_count(count);
}

std::string local_date(std::time_t t) {
    // localtime_r reads the time zone once per process; tzset reads it again (TZ, /etc/localtime), so a
    // running core follows a change of the machine's zone.
    ::tzset();
    std::tm tm{};
    // A time that cannot be converted gives an empty date.
    if (!::localtime_r(&t, &tm)) return {};
    std::array<char, 32> buf{};
    // strftime returns 0 when the text does not fit, but a ten-character date fits the 32-byte
    // buffer.
    const std::size_t n = std::strftime(buf.data(), buf.size(), "%Y-%m-%d", &tm);
    return std::string(buf.data(), n);
}

std::string expected_password(std::string_view date, std::string_view key) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    // An empty key selects the MD5 form of the password.
    if (key.empty()) {
        // A failed digest gives an empty password, and check_access refuses an empty one for any
        // input.
        if (EVP_Digest(date.data(), date.size(), md.data(), &len, EVP_md5(), nullptr) != 1) return {};
        return hex_upper(md.data(), len, false);
    }
    // The key length is passed as an int, as this HMAC call takes it.
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(date.data()), date.size(), md.data(), &len)) {
        return {};
    }
    return hex_upper(md.data(), len, true);
}

bool check_access(std::string password, std::string_view date, std::string_view key) {
    const std::string expected = expected_password(date, key);
    // The length of the expected text is no secret (16 to 32, or 64 characters); the bytes are
    // compared in constant time.
    bool ok = !expected.empty() && password.size() == expected.size() &&
              CRYPTO_memcmp(password.data(), expected.data(), expected.size()) == 0;
    // The copy of the password taken by value is wiped before returning, whether it matched or
    // not.
    OPENSSL_cleanse(password.data(), password.size());
    return ok;
}

bool check_access(std::string password) {
    // The date is read at each call, so the password changes at local midnight.
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    return check_access(std::move(password), local_date(now), option::API_STATS_KEY());
}

}  // namespace tarn::app::api_server
