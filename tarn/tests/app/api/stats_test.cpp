/*
 * Checks the statistics renderers and access helpers of the control API against byte-exact
 * expected output. One fixture of three counter snapshots feeds both the JSON record list and the
 * HTML page, so the same links pass through two escapers. JSON escapes quotes and control bytes
 * but leaves markup and non-ASCII as they are; the page escapes markup and quotes but passes
 * control bytes through. Further tests pin the escapers alone, the local date under a changed TZ,
 * the daily password check with and without a key, and the byte-size formatter.
 */
#include "app/api/stats.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace tarn::app::api_server {
namespace {

// make_address throws on a string that is not an IP literal, so every call here must pass one.
SocketAddr sock(const char* ip, std::uint16_t port) {
    return {boost::asio::ip::make_address(ip), port};
}

// Three links: an active TCP one to a domain, an active UDP one with a forwarded source, and a
// finished one whose tags hold markup and quotes.
std::vector<CounterSnapshot> fixture() {
    // Fields not set here keep their defaults, which is why the second link reports 0 received
    // bytes and the first link has no completion flags set.
    std::vector<CounterSnapshot> v(3);
    v[0].sess.network = Network::Tcp;
    v[0].sess.inbound_tag = "socks";
    v[0].sess.source = sock("127.0.0.1", 50000);
    v[0].sess.destination = SocksAddr::domain("example.test", 443);
    v[0].sess.outbound_tag = "Direct";
    v[0].bytes_sent = 1536;
    v[0].bytes_recvd = 1048575;

    v[1].sess.network = Network::Udp;
    v[1].sess.inbound_tag = "in\"1\\\n\x01";
    v[1].sess.forwarded_source = boost::asio::ip::make_address("10.0.0.7");
    v[1].sess.source = sock("::1", 53000);
    v[1].sess.destination = SocksAddr(sock("1.2.3.4", 53));
    v[1].sess.outbound_tag = "Prüfung";
    // 2^53+1 is the smallest positive integer a double cannot hold exactly, so the JSON must print
    // the integer unchanged; as a size it is 8 pb.
    v[1].bytes_sent = 9007199254740993ULL;
    v[1].send_completed = true;

    v[2].sess.network = Network::Tcp;
    v[2].sess.inbound_tag = "socks";
    v[2].sess.forwarded_source = boost::asio::ip::make_address("fe80::1");
    v[2].sess.source = sock("127.0.0.1", 50001);
    v[2].sess.destination = SocksAddr(sock("2001:db8::1", 80));
    v[2].sess.outbound_tag = "<img src=x onerror=alert(1)>&'";
    v[2].bytes_sent = 1024;
    v[2].bytes_recvd = 5000000;
    v[2].send_completed = true;
    v[2].recv_completed = true;
    return v;
}

TEST(StatRecords, JsonOfThreeCounters) {
    EXPECT_EQ(reply_stat_records({}), "[]");
    EXPECT_EQ(
        reply_stat_records(fixture()),
        R"([{"network":"tcp","inbound_tag":"socks","forwarded_source":null,"source":"127.0.0.1:50000",)"
        R"("destination":"example.test:443","outbound_tag":"Direct","bytes_sent":1536,"bytes_recvd":1048575,)"
        R"("send_completed":false,"recv_completed":false},)"
        R"({"network":"udp","inbound_tag":"in\"1\\\n\u0001","forwarded_source":"10.0.0.7","source":"[::1]:53000",)"
        R"("destination":"1.2.3.4:53","outbound_tag":"Prüfung","bytes_sent":9007199254740993,"bytes_recvd":0,)"
        R"("send_completed":true,"recv_completed":false},)"
        R"({"network":"tcp","inbound_tag":"socks","forwarded_source":"fe80::1","source":"127.0.0.1:50001",)"
        R"("destination":"[2001:db8::1]:80","outbound_tag":"<img src=x onerror=alert(1)>&'","bytes_sent":1024,)"
        R"("bytes_recvd":5000000,"send_completed":true,"recv_completed":true}])");
}

constexpr std::string_view kHead =
    "<html>\n<head><style>\ntable, th, td {\n  border: 1px solid black;\n  border-collapse: collapse;\n"
    "  text-align: right;\n  padding: 4;\n  font-size: small;\n}\n.highlight {\n  font-weight: bold;\n}\n"
    "</style></head>\n<table style=\\\"border=4px solid\\\">\n        ";
constexpr std::string_view kHeaderRow =
    "<tr><td>Network</td><td>Inbound</td><td>Forwarded</td><td>Source</td><td>Destination</td><td>Outbound</td>"
    "<td>SentBytes</td><td>RecvdBytes</td><td>SendFin</td><td>RecvFin</td></tr>";

TEST(StatPage, HtmlOfThreeCounters) {
    // A link counts as active until both completion flags are set, so the first two links are
    // active and the third is not. The two active links have two distinct source addresses, and
    // only the second has a forwarded source. 1048575 is below 1 mb, so it stays in kb and rounds
    // to 1024.00; 5000000 divided by 1048576 gives 4.77mb.
    const std::string want =
        std::string(kHead) + "Total 3<br>Active 2<br>Active Source 2<br>Active Forwarded Source 1<br><br>" +
        std::string(kHeaderRow) +
        "<tr><td>tcp</td><td>socks</td><td>None</td><td>127.0.0.1:50000</td><td>example.test:443</td>"
        "<td>Direct</td><td>1.50kb</td><td>1024.00kb</td><td>false</td><td>false</td></tr>"
        "<tr><td>udp</td><td>in&quot;1\\\n\x01</td><td>10.0.0.7</td><td>[::1]:53000</td><td>1.2.3.4:53</td>"
        "<td>Prüfung</td><td>8.00pb</td><td>0.00byte</td><td>true</td><td>false</td></tr>"
        "<tr><td>tcp</td><td>socks</td><td>fe80::1</td><td>127.0.0.1:50001</td><td>[2001:db8::1]:80</td>"
        "<td>&lt;img src=x onerror=alert(1)&gt;&amp;&#39;</td><td>1.00kb</td><td>4.77mb</td><td>true</td>"
        "<td>true</td></tr>"
        "</table></html>";
    EXPECT_EQ(stat_page(fixture()), want);
    EXPECT_EQ(kHead.size(), 245u);
    // With no snapshots every count is zero and the table holds only the header row.
    EXPECT_EQ(stat_page({}), std::string(kHead) +
                                 "Total 0<br>Active 0<br>Active Source 0<br>Active Forwarded Source 0<br><br>" +
                                 std::string(kHeaderRow) + "</table></html>");
}

TEST(StatPage, ActiveSourcesCountAddressesOnly) {
    // Default snapshots have no completion flags, so all three are active. Ports are ignored and
    // an IPv4-mapped IPv6 address differs from its IPv4 form, which gives two sources.
    std::vector<CounterSnapshot> v(3);
    v[0].sess.source = sock("192.0.2.1", 1);
    v[1].sess.source = sock("192.0.2.1", 2);         // same address, other port
    v[2].sess.source = sock("::ffff:192.0.2.1", 1);  // an IPv6 address is another address
    EXPECT_NE(stat_page(v).find("Active 3<br>Active Source 2<br>"), std::string::npos);
}

TEST(Escaping, ByteExact) {
    struct Case {
        std::string_view in, html, json;
    } cases[] = {
        {"", "", R"("")"},
        {"plain tag", "plain tag", R"("plain tag")"},
        {"<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;", R"("<img src=x onerror=alert(1)>")"},
        {"a&b\"c'd", "a&amp;b&quot;c&#39;d", R"("a&b\"c'd")"},
        {"&lt;", "&amp;lt;", R"("&lt;")"},
        {"\b\t\n\f\r\x1f\\", "\b\t\n\f\r\x1f\\", R"("\b\t\n\f\r\u001f\\")"},
        {"日本/é", "日本/é", R"("日本/é")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(html_escape(c.in), c.html);
        EXPECT_EQ(json_string(c.in), c.json);
    }
}

// The process's time zone for one test, restored afterwards. The change is not announced with tzset:
// the date of a running process has to follow a zone that changes under it.
class TimeZone {
public:
    // old_ stays empty when TZ was unset, and the destructor then removes TZ instead of restoring
    // it.
    explicit TimeZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
    }
    ~TimeZone() {
        // tzset after restoring resets the C library's zone state, so later tests do not inherit
        // the zone set here.
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    std::optional<std::string> old_;
};

constexpr std::time_t kMarch1 = 1772323200;  // 2026-03-01T00:00:00Z

// POSIX TZ offsets count hours west of UTC, so XXX-1 is one hour ahead and XXX+5 five behind. Half
// an hour before midnight UTC is therefore the previous day under UTC0 but the next day under
// XXX-1.
TEST(Access, LocalDateFollowsClockAndZone) {
    struct Case {
        const char* tz;
        std::time_t t;
        const char* date;
    } cases[] = {
        {"UTC0", kMarch1 - 1, "2026-02-28"},
        {"UTC0", kMarch1, "2026-03-01"},
        {"UTC0", kMarch1 - 1800, "2026-02-28"},
        {"XXX-1", kMarch1 - 1800, "2026-03-01"},  // one hour east: already the next day
        {"XXX+5", kMarch1 + 3600, "2026-02-28"},  // five hours west: still the day before
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tz);
        TimeZone zone(c.tz);
        EXPECT_EQ(local_date(c.t), c.date);
    }
}

TEST(Access, PasswordOfTheDate) {
    // MD5 form: upper-case hex, no leading zero per byte (0x0A and 0x0E give "A" and "E").
    const std::string md5 = "C228A34E4D80B7A1DD4D19DD243468";
    // The keyed form has 64 digits, two for each of 32 bytes, so no byte loses a zero.
    const std::string hmac = "A721AC98EB3DA73A44EE8DB2B19795C5A5ECFB03AC9126704AD0F67BBB42DF0C";
    EXPECT_EQ(expected_password("2026-03-01", ""), md5);
    EXPECT_EQ(expected_password("2026-03-01", "k3y"), hmac);

    struct Case {
        std::string password;
        std::string_view date, key;
        bool granted;
    } cases[] = {
        {md5, "2026-03-01", "", true},
        {md5, "2026-02-28", "", false},  // the day before's password is another
        {"c228a34e4d80b7a1dd4d19dd243468", "2026-03-01", "", false},
        {md5 + " ", "2026-03-01", "", false},
        {md5 + "\n", "2026-03-01", "", false},
        {"", "2026-03-01", "", false},
        {md5, "2026-03-01", "k3y", false},  // with a key the date's MD5 form is refused
        {hmac, "2026-03-01", "k3y", true},
        {hmac, "2026-03-01", "other", false},
        {hmac, "2026-02-28", "k3y", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password + " " + std::string(c.date) + " " + std::string(c.key));
        EXPECT_EQ(check_access(c.password, c.date, c.key), c.granted);
    }
    // The leading-zero form differs whenever a byte is below 16, and is refused.
    EXPECT_FALSE(check_access("C2280A340E4D80B7A1DD4D19DD243468", "2026-03-01", ""));
}

TEST(FormatBytes, WorkedValues) {
    struct Case {
        std::uint64_t n;
        const char* text;
    } cases[] = {{0, "0.00byte"},        {1023, "1023.00byte"}, {1024, "1.00kb"},          {1152, "1.12kb"},
                 {1048575, "1024.00kb"}, {1048576, "1.00mb"},   {1ULL << 60, "1024.00pb"}, {~0ULL, "16384.00pb"}};
    // 1152 is 1.125 kb and prints as 1.12. pb is the largest unit, so 2^60 gives 1024.00pb and the
    // maximum 64-bit value rounds to 16384.00pb.
    for (const auto& c : cases) EXPECT_EQ(format_bytes(c.n), c.text) << c.n;
}

}  // namespace
}  // namespace tarn::app::api_server
