// The SOCKS5 UDP road in one process: the conf text's DNS client, router and outbounds, the
// dispatcher, the NAT table and the SOCKS5 listener's TCP and UDP runners on one loopback port, used
// by a SOCKS5 UDP client written here against dnsmasq, a socat UDP echo and an echo of the test's own.
// Everything listens on 127.0.0.1 with system-picked ports; names resolve through the conf's [Host]
// section only.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatcher/dispatcher.hpp"
#include "app/dns_client/dns_client.hpp"
#include "app/dns_client/dns_resolver.hpp"
#include "app/dns_client/dns_test_support.hpp"
#include "app/inbound/accept_loop.hpp"
#include "app/inbound/network_listener.hpp"
#include "app/nat_manager/nat_manager.hpp"
#include "app/outbound/manager.hpp"
#include "app/router/router.hpp"
#include "app/stat_manager/stat_manager.hpp"
#include "config/conf/config.hpp"
#include "option/option.hpp"
#include "proxy/socks/inbound/udp.hpp"
#include "proxy/socks/inbound/udp_codec.hpp"
#include "support/log_capture.hpp"
#include "support/socat_udp_echo.hpp"
#include "support/test_support.hpp"

namespace tarn::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

constexpr auto kReplyLimit = 20s;

// Answers every datagram with the same bytes, on a thread of its own.
class ThreadEcho {
public:
    ThreadEcho() : socket_(tarn::test::loopback_udp_socket(io_)) {
        asio::co_spawn(io_, serve(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~ThreadEcho() {
        io_.stop();
        thread_.join();
    }
    SocketAddr addr() const { return from_udp(socket_.local_endpoint()); }

private:
    asio::awaitable<void> serve() {
        std::vector<std::uint8_t> buf(65536);
        for (;;) {
            udp::endpoint from;
            auto [ec, n] =
                co_await socket_.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            co_await socket_.async_send_to(asio::buffer(buf.data(), n), from, asio::as_tuple(asio::use_awaitable));
        }
    }

    asio::io_context io_;
    udp::socket socket_;
    std::thread thread_;
};

// A TCP server that accepts and then says nothing: a SOCKS5 server whose UDP ASSOCIATE never ends.
class SilentServer {
public:
    SilentServer() : acceptor_(tarn::test::loopback_acceptor(io_)) {
        asio::co_spawn(io_, serve(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~SilentServer() {
        io_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    asio::awaitable<void> serve() {
        for (;;) {
            auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            held_.push_back(std::move(s));
        }
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::vector<tcp::socket> held_;
    std::thread thread_;
};

// The core's pieces, built from the conf text as the runtime builds them, with the SOCKS5 listener's
// two runners on one system-picked port. The core runs on four threads.
class Core {
public:
    explicit Core(std::uint16_t silent_port) {
        const std::string text = R"([General]
dns-server = 127.0.0.1
socks-interface = 127.0.0.1
socks-port = 1080
[Proxy]
Direct = direct
Silent = socks, 127.0.0.1, )" + std::to_string(silent_port) +
                                 R"(
[Rule]
DOMAIN, burst.test, Silent
FINAL, Direct
[Host]
echo.test = 127.0.0.1
)";
        auto cfg = config::conf::to_internal(config::conf::from_lines(config::conf::split_lines(text)));
        if (!cfg) throw std::runtime_error("conf: " + cfg.error().message);
        auto dns = DnsClient::create(&cfg->dns());
        if (!dns) throw std::runtime_error("dns: " + dns.error());
        dns_ = std::make_shared<Snapshot<DnsClient>>(*dns);
        router_ = std::make_shared<Snapshot<Router>>(
            std::make_shared<const Router>(&cfg->router(), std::make_shared<const SnapshotDomainResolver>(dns_)));
        auto outbounds = OutboundManager::create(cfg->outbounds(), dns_->load());
        if (!outbounds) throw std::runtime_error("outbounds: " + outbounds.error());
        outbounds_ = std::make_shared<Snapshot<OutboundManager>>(*outbounds);
        dispatcher_ =
            std::make_shared<const Dispatcher>(outbounds_, router_, dns_, std::make_shared<StatManager>(), totals_);
        nat_ = std::make_shared<NatManager>(io_.get_executor(), dispatcher_);

        const auto& in = cfg->inbounds(0);
        tag_ = in.tag();
        auto handler = proxy::socks::inbound::make_socks_inbound_handler(in.tag());
        NetworkInboundListener listener{in.address(), static_cast<std::uint16_t>(in.port()), handler, dispatcher_,
                                        nat_};
        auto addr = listener.socket_addr();
        if (!addr) throw std::runtime_error(addr.error());
        // One port for both runners, as the listeners use it: picked by the TCP bind, taken by the UDP one
        // (another process may hold it for UDP; then pick again).
        for (int attempt = 0;; ++attempt) {
            addr->port(0);
            auto acceptor = network_listener::bind_tcp(io_.get_executor(), *addr);
            if (!acceptor) throw std::runtime_error(acceptor.error().message());
            addr->port(acceptor->local_endpoint().port());
            auto socket = network_listener::bind_udp(io_.get_executor(), *addr);
            if (!socket) {
                if (attempt < 8) continue;
                throw std::runtime_error(socket.error().message());
            }
            socks_ = *addr;
            asio::co_spawn(io_, network_listener::serve_tcp(std::move(*acceptor), handler, dispatcher_, nat_),
                           asio::detached);
            asio::co_spawn(io_, network_listener::serve_udp(std::move(*socket), handler, dispatcher_, nat_),
                           asio::detached);
            break;
        }
        for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~Core() {
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
        // Then as the runtime ends: sessions still under way (a link whose end has not reached the core
        // yet, on a loaded machine) are cancelled and awaited before the context goes, rather than left
        // suspended holding one another.
        tarn::test::end_tasks(io_);
    }

    const SocketAddr& socks() const { return socks_; }
    const std::string& tag() const { return tag_; }
    const TrafficTotals& totals() const { return *totals_; }
    const NatManager& nat() const { return *nat_; }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::shared_ptr<TrafficTotals> totals_ = std::make_shared<TrafficTotals>();
    std::shared_ptr<Snapshot<DnsClient>> dns_;
    std::shared_ptr<Snapshot<Router>> router_;
    std::shared_ptr<Snapshot<OutboundManager>> outbounds_;
    std::shared_ptr<const Dispatcher> dispatcher_;
    std::shared_ptr<NatManager> nat_;
    SocketAddr socks_;
    std::string tag_;
    std::vector<std::thread> threads_;
};

// A SOCKS5 UDP client (RFC 1928): a control connection with UDP ASSOCIATE, and a UDP socket that sends
// to the relay the reply names, each datagram behind the UDP request header. Blocking calls with time
// limits, from the test's threads.
class SocksUdpClient {
public:
    explicit SocksUdpClient(const SocketAddr& socks) : control_(io_), udp_(io_) {
        control_.connect(socks);
        const Bytes greeting{0x05, 0x01, 0x00};
        asio::write(control_, asio::buffer(greeting));
        Bytes method(2);
        asio::read(control_, asio::buffer(method));
        if (method != Bytes{0x05, 0x00}) throw std::runtime_error("method refused");
        const Bytes associate{0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
        asio::write(control_, asio::buffer(associate));
        Bytes reply(10);
        asio::read(control_, asio::buffer(reply));
        if (reply[0] != 0x05 || reply[1] != 0x00 || reply[3] != 0x01) throw std::runtime_error("associate refused");
        auto relay = SocksAddr::read_from(std::span<const std::uint8_t>(reply).subspan(3));
        if (!relay || !relay->is_ip()) throw std::runtime_error("bad relay address");
        relay_ = to_udp(relay->ip());
        udp_.open(udp::v4());
        udp_.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    }

    ~SocksUdpClient() {
        if (control_.is_open()) close_control();
    }

    udp::endpoint local() const { return udp_.local_endpoint(); }
    // Ends the association.
    void close_control() {
        control_.close();
        ++closed_;
    }
    // How many clients of this process have closed their control connection so far.
    static std::size_t closed() { return closed_.load(); }

    void send(const SocksAddr& target, const Bytes& payload) {
        Bytes d;
        proxy::socks::inbound::write_udp_header(d, target);
        d.insert(d.end(), payload.begin(), payload.end());
        udp_.send_to(asio::buffer(d), relay_);
    }

    // The next datagram from the relay, its header read: where the reply came from and its payload.
    std::optional<std::pair<SocksAddr, Bytes>> receive(std::chrono::milliseconds limit = kReplyLimit) {
        pollfd p{udp_.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
        Bytes buf(65536);
        udp::endpoint from;
        buf.resize(udp_.receive_from(asio::buffer(buf), from));
        if (from != relay_) return std::nullopt;
        auto h = proxy::socks::inbound::parse_udp_header(buf);
        if (!h) return std::nullopt;
        return std::make_pair(h->address, Bytes(buf.begin() + static_cast<std::ptrdiff_t>(h->size), buf.end()));
    }

private:
    asio::io_context io_;
    tcp::socket control_;
    udp::socket udp_;
    udp::endpoint relay_;
    static inline std::atomic<std::size_t> closed_{0};
};

// A DNS query for an A record of `name`, with id 0x4242.
Bytes dns_query(const std::string& name) {
    Bytes q{0x42, 0x42, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    std::size_t start = 0;
    while (start <= name.size()) {
        auto dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        q.push_back(static_cast<std::uint8_t>(dot - start));
        q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                 name.begin() + static_cast<std::ptrdiff_t>(dot));
        start = dot + 1;
    }
    q.insert(q.end(), {0x00, 0x00, 0x01, 0x00, 0x01});
    return q;
}

Bytes bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

class SocksUdpRoad : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        log_ = &tarn::test::LogCapture::get();
        silent_ = new SilentServer();
        echo_ = new tarn::test::SocatUdpEcho();
        core_ = new Core(silent_->port());
    }
    static void TearDownTestSuite() {
        delete burst_client_;
        delete core_;
        delete echo_;
        delete silent_;
    }

    // Waits until the log written after `mark` holds `needle` `count` times.
    static bool wait_for(std::size_t mark, std::string_view needle, std::size_t count = 1,
                         std::chrono::seconds limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const std::string text = log_->text_since(mark);
            std::size_t n = 0;
            for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
            if (n >= count) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(10ms);
        }
    }
    static std::string client_text(const SocksUdpClient& c) { return tarn::to_string(from_udp(c.local())); }
    // Waits until the core has seen the end of every association whose client closed its control
    // connection (the line names no client; an earlier test's end may reach the log during a later one).
    static bool wait_for_association_ends() {
        return wait_for(0, "udp association end: ", SocksUdpClient::closed());
    }

    static tarn::test::LogCapture* log_;
    static SilentServer* silent_;
    static tarn::test::SocatUdpEcho* echo_;
    static Core* core_;
    static SocksUdpClient* burst_client_;
};

tarn::test::LogCapture* SocksUdpRoad::log_ = nullptr;
SilentServer* SocksUdpRoad::silent_ = nullptr;
tarn::test::SocatUdpEcho* SocksUdpRoad::echo_ = nullptr;
Core* SocksUdpRoad::core_ = nullptr;
SocksUdpClient* SocksUdpRoad::burst_client_ = nullptr;

TEST_F(SocksUdpRoad, DnsAndEchoAnswersComeBackFramedWithTheirSource) {
    ASSERT_TRUE(log_->active());
    app::test::Dnsmasq dnsmasq({"--address=/example.test/10.1.2.3"});
    const auto mark = log_->mark();
    SocksUdpClient client(core_->socks());
    const std::uint64_t download_before = core_->totals().download.load();

    // A DNS query to dnsmasq: the answer comes back from dnsmasq's address.
    const SocksAddr dns_server(dnsmasq.addr());
    client.send(dns_server, dns_query("example.test"));
    auto answer = client.receive();
    ASSERT_TRUE(answer) << log_->text_since(mark);
    EXPECT_EQ(answer->first, dns_server);
    const Bytes& a = answer->second;
    ASSERT_GE(a.size(), 16u);
    EXPECT_EQ(a[0], 0x42);
    EXPECT_EQ(a[1], 0x42);
    EXPECT_EQ(a[3] & 0x0f, 0);         // no error
    EXPECT_EQ((a[6] << 8) | a[7], 1);  // one answer
    EXPECT_EQ(Bytes(a.end() - 4, a.end()), (Bytes{10, 1, 2, 3}));

    // The same session carries datagrams to the socat echo, by address and by a name of the [Host]
    // section; a reply to a name is reported as coming from that name.
    const SocksAddr echo_ip(SocketAddr(asio::ip::make_address("127.0.0.1"), echo_->port()));
    const SocksAddr echo_name = SocksAddr::domain("echo.test", echo_->port());
    client.send(echo_ip, bytes("hello"));
    auto hello = client.receive();
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->first, echo_ip);
    EXPECT_EQ(hello->second, bytes("hello"));
    client.send(echo_name, bytes("by name"));
    auto by_name = client.receive();
    ASSERT_TRUE(by_name);
    EXPECT_EQ(by_name->first, echo_ip);  // the session was routed by its first datagram, to an address
    EXPECT_EQ(by_name->second, bytes("by name"));
    // An empty datagram is one like any other (socat takes it for an end, so it goes to our own echo).
    ThreadEcho own_echo;
    client.send(SocksAddr(own_echo.addr()), bytes(""));
    auto empty = client.receive();
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->first, SocksAddr(own_echo.addr()));
    EXPECT_TRUE(empty->second.empty());

    EXPECT_GE(core_->totals().download.load() - download_before, a.size() + 5 + 7);
    const std::string client_addr = client_text(client);
    EXPECT_TRUE(wait_for(mark, "[DEBUG] added udp session " + client_addr + " -> " + dns_server.to_string() + " ("));
    EXPECT_TRUE(wait_for(mark, "[INFO] [OK] [udp] [" + core_->tag() + "] [Direct] ["));
    EXPECT_EQ(log_->text_since(mark).find("added udp session " + client_addr, 0),
              log_->text_since(mark).rfind("added udp session " + client_addr));  // one session
}

TEST_F(SocksUdpRoad, OnlyClientsWithAnOpenAssociationAreServed) {
    const auto mark = log_->mark();
    auto client = std::make_unique<SocksUdpClient>(core_->socks());
    const SocksAddr echo_ip(SocketAddr(asio::ip::make_address("127.0.0.1"), echo_->port()));
    client->send(echo_ip, bytes("while associated"));
    ASSERT_TRUE(client->receive());

    // A socket that never associated.
    asio::io_context io;
    udp::socket stranger(io, udp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
    Bytes d;
    proxy::socks::inbound::write_udp_header(d, echo_ip);
    stranger.send_to(asio::buffer(d), to_udp(core_->socks()));
    EXPECT_TRUE(wait_for(mark, "[DEBUG] Warning when receiving datagram: dropped a datagram from " +
                                   tarn::to_string(from_udp(stranger.local_endpoint())) +
                                   " without a udp association"));

    // The association ends with its control connection.
    const std::string client_addr = client_text(*client);
    ASSERT_TRUE(wait_for_association_ends());
    client->close_control();
    ASSERT_TRUE(wait_for_association_ends());
    client->send(echo_ip, bytes("after"));
    EXPECT_TRUE(wait_for(mark, "dropped a datagram from " + client_addr + " without a udp association"));
}

// While a session's dispatch still runs (its outbound's SOCKS5 server never answers), its datagrams wait
// in the uplink queue; the 65th and every later one are dropped (of 70 sent, 6). That session stays in
// the table for the suite's life, so its client keeps its port as long: a later client given the same
// port would land in it.
TEST_F(SocksUdpRoad, ABurstBeyondSixtyFourWaitingDatagramsIsDropped) {
    const auto mark = log_->mark();
    ASSERT_EQ(burst_client_, nullptr);
    burst_client_ = new SocksUdpClient(core_->socks());
    SocksUdpClient& client = *burst_client_;
    const SocksAddr target = SocksAddr::domain("burst.test", 9);
    for (int i = 0; i < 70; ++i) client.send(target, bytes("burst " + std::to_string(i)));
    EXPECT_TRUE(wait_for(mark, "[DEBUG] send uplink packet failed no available capacity", 6)) << log_->text_since(mark);
    EXPECT_TRUE(wait_for(mark, "[DEBUG] added udp session " + client_text(client) + " -> burst.test:9 ("));
}

// 100 clients, 16 at a time, each sending 100 datagrams of sizes from 0 to the most a 2 KiB buffer
// takes, each waiting for its echo: every echo comes back whole and byte-exact, from the echo's address.
TEST_F(SocksUdpRoad, HundredClientsGetEveryEchoByteExact) {
    ThreadEcho echo;
    const SocksAddr target(echo.addr());
    constexpr int kClients = 100;
    constexpr int kDatagrams = 100;
    constexpr std::size_t kLargest = 2048 - 10;  // the inbound's buffer less the IPv4 header
    std::atomic<int> next{0};
    std::atomic<int> failures{0};
    std::mutex failure_lock;
    std::string first_failure;
    auto fail = [&](const std::string& what) {
        std::lock_guard g(failure_lock);
        if (failures++ == 0) first_failure = what;
    };
    auto worker = [&] {
        for (int c = next++; c < kClients; c = next++) {
            try {
                SocksUdpClient client(core_->socks());
                std::mt19937 rng(static_cast<unsigned>(c));
                for (int i = 0; i < kDatagrams; ++i) {
                    std::size_t size = rng() % (kLargest + 1);
                    if (i == 0) size = 0;
                    if (i == 1) size = kLargest;
                    Bytes payload(size);
                    for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
                    client.send(target, payload);
                    auto got = client.receive();
                    if (!got) {
                        fail("client " + std::to_string(c) + " datagram " + std::to_string(i) + ": no echo");
                        break;
                    }
                    if (got->first != target || got->second != payload) {
                        fail("client " + std::to_string(c) + " datagram " + std::to_string(i) + ": echo differs");
                        break;
                    }
                }
            } catch (const std::exception& e) {
                fail("client " + std::to_string(c) + ": " + e.what());
            }
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) threads.emplace_back(worker);
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0) << first_failure;
}

// Under its own ctest entry with UDP_SESSION_TIMEOUT=2 and UDP_SESSION_TIMEOUT_CHECK_INTERVAL=1: an
// idle session is swept, and the client's next datagram starts a new one.
TEST_F(SocksUdpRoad, IdleSessionsAreSwept) {
    if (option::UDP_SESSION_TIMEOUT() != 2) GTEST_SKIP() << "runs under its own ctest entry";
    const auto mark = log_->mark();
    SocksUdpClient client(core_->socks());
    const SocksAddr echo_ip(SocketAddr(asio::ip::make_address("127.0.0.1"), echo_->port()));
    client.send(echo_ip, bytes("first"));
    ASSERT_TRUE(client.receive());
    const std::string client_addr = client_text(client);
    EXPECT_TRUE(wait_for(mark, "[DEBUG] added udp session " + client_addr + " -> " + echo_ip.to_string() + " ("));
    EXPECT_TRUE(wait_for(mark, "[DEBUG] udp session " + client_addr + " ended"));
    EXPECT_TRUE(wait_for(mark, "[TRACE] removed 1 nat sessions, remaining "));

    client.send(echo_ip, bytes("again"));
    auto again = client.receive();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->second, bytes("again"));
    EXPECT_TRUE(wait_for(mark, "[DEBUG] added udp session " + client_addr + " -> ", 2));
}

}  // namespace
}  // namespace tarn::app
