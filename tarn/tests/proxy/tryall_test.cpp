// The try-all outbound: the first actor that succeeds serves the session, the error when none does,
// the attempts that never start or are abandoned, and each actor's own transport.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "app/dns_client/dns_client.hpp"
#include "fake_actors.hpp"
#include "proxy/tryall/tcp.hpp"
#include "proxy/tryall/udp.hpp"
#include "support/test_support.hpp"

namespace tarn::proxy {
namespace {

namespace asio = boost::asio;
using tarn::test::run_coro;
using test::fake_actor;
using test::FakePartSpec;
using test::label_of;

using Actors = std::vector<AnyOutboundHandler>;

// Connects nothing (so an attempt goes straight to handle); fails with `fail` when given.
FakePartSpec unconnected(std::optional<std::string> fail = std::nullopt) {
    FakePartSpec s;
    s.fail = std::move(fail);
    return s;
}

std::string run_stream(asio::io_context& io, const OutboundStreamHandler& part) {
    try {
        auto out = run_coro(io, part.handle(Session(), nullptr));
        return label_of(out);
    } catch (const IoError& e) {
        return "error: " + e.message();
    }
}

TEST(TryAllOutbound, FirstSuccessWins) {
    struct Case {
        const char* name;
        std::vector<std::optional<std::string>> failures;  // per actor a..: its error, or success
        std::string result;
    };
    const Case cases[] = {
        {"the first fails, the second serves", {"a down", std::nullopt}, "b(none)"},
        {"both succeed: the first", {std::nullopt, std::nullopt}, "a(none)"},
        {"a drop among them fails alone", {"dropped", "b down", std::nullopt}, "c(none)"},
        {"all fail: the last error", {"a down", "b down"}, "error: all outbound attempts failed, last error: b down"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto j = std::make_shared<std::vector<std::string>>();
        Actors actors;
        std::vector<std::string> called;
        for (std::size_t i = 0; i < c.failures.size(); ++i) {
            const std::string name(1, static_cast<char>('a' + i));
            actors.push_back(fake_actor(name, j, unconnected(c.failures[i]), unconnected(c.failures[i])));
        }
        tryall::TcpHandler tcp(actors, app::DnsClient::make({}), 0);
        EXPECT_EQ(tcp.connect_addr(), std::nullopt);
        EXPECT_TRUE(tcp.dials_own_connection());
        EXPECT_EQ(run_stream(io, tcp), c.result);

        tryall::UdpHandler udp(actors, app::DnsClient::make({}), 0);
        EXPECT_EQ(udp.connect_addr(), std::nullopt);
        EXPECT_EQ(udp.transport_type(), DatagramTransportType::Unknown);
        EXPECT_TRUE(udp.dials_own_connection(OutboundTransportKind::Datagram));
        std::string udp_result;
        try {
            auto out = run_coro(io, udp.handle(Session(), std::nullopt));
            udp_result = label_of(out);
        } catch (const IoError& e) {
            udp_result = "error: " + e.message();
        }
        EXPECT_EQ(udp_result, c.result);
    }
}

// A stream part scripted by the test: it waits until `gate` is cancelled (when there is one), then
// cancels `opens` (when there is one), then fails or hands back a stream. `alive` is true while a
// handle is in progress.
struct Script {
    std::shared_ptr<asio::steady_timer> gate;
    std::shared_ptr<asio::steady_timer> opens;
    std::optional<std::string> fail;
    std::shared_ptr<bool> alive = std::make_shared<bool>(false);
    std::shared_ptr<int> calls = std::make_shared<int>(0);
};

class ScriptedPart final : public OutboundStreamHandler {
public:
    ScriptedPart(std::string name, Script s) : name_(std::move(name)), s_(std::move(s)) {}
    std::optional<OutboundConnect> connect_addr() const override { return std::nullopt; }
    asio::awaitable<AnyStream> handle(const Session&, AnyStream) const override {
        ++*s_.calls;
        *s_.alive = true;
        struct Clear {
            std::shared_ptr<bool> alive;
            ~Clear() { *alive = false; }
        } clear{s_.alive};
        if (s_.gate) co_await s_.gate->async_wait(asio::as_tuple(asio::use_awaitable));
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        if (s_.opens) s_.opens->cancel();
        if (s_.fail) throw IoError::other(*s_.fail);
        co_return std::make_unique<test::LabelStream>(name_);
    }

private:
    std::string name_;
    Script s_;
};

AnyOutboundHandler scripted(const std::string& name, Script s) {
    return OutboundHandler::create(name, std::make_unique<ScriptedPart>(name, std::move(s)), nullptr,
                                   TermColor::Named::Magenta);
}

std::shared_ptr<asio::steady_timer> never(asio::io_context& io) {
    return std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
}

TEST(TryAllOutbound, TheLastErrorIsTheOneThatCameLast) {
    asio::io_context io;
    // a waits until b has failed, so a fails last though it started first.
    auto gate = never(io);
    Script a;
    a.gate = gate;
    a.fail = "a down";
    Script b;
    b.opens = gate;
    b.fail = "b down";
    tryall::TcpHandler tcp({scripted("a", a), scripted("b", b)}, app::DnsClient::make({}), 0);
    EXPECT_EQ(run_stream(io, tcp), "error: all outbound attempts failed, last error: a down");
}

TEST(TryAllOutbound, AFastFirstActorKeepsTheOthersFromStarting) {
    asio::io_context io;
    Script a;
    Script b;
    Script c;
    // An hour between attempts: a handle that waited for the later ones would never end.
    tryall::TcpHandler tcp({scripted("a", a), scripted("b", b), scripted("c", c)}, app::DnsClient::make({}), 3'600'000);
    EXPECT_EQ(run_stream(io, tcp), "a");
    EXPECT_EQ(*b.calls + *c.calls, 0);
}

TEST(TryAllOutbound, AttemptsStillRunningAreAbandoned) {
    asio::io_context io;
    Script slow;
    slow.gate = never(io);
    Script fast;
    tryall::TcpHandler tcp({scripted("slow", slow), scripted("fast", fast)}, app::DnsClient::make({}), 0);
    EXPECT_EQ(run_stream(io, tcp), "fast");
    EXPECT_EQ(*slow.calls, 1);
    EXPECT_FALSE(*slow.alive);
}

TEST(TryAllOutbound, EachActorConnectsItsOwnTransport) {
    asio::io_context io;
    auto acceptor = tarn::test::loopback_acceptor(io);
    const auto port = acceptor.local_endpoint().port();
    // A port nobody listens on: the acceptor's, once closed.
    std::uint16_t closed_port = 0;
    {
        auto gone = tarn::test::loopback_acceptor(io);
        closed_port = gone.local_endpoint().port();
    }
    auto j = std::make_shared<std::vector<std::string>>();
    auto refused = fake_actor("r", j, test::proxy_tcp("127.0.0.1", closed_port), {});
    auto listening = fake_actor("l", j, test::proxy_tcp("127.0.0.1", port), {});

    tryall::TcpHandler both({refused, listening}, app::DnsClient::make({}), 0);
    // The listening actor's handle got a real stream (not a label) from its own connect.
    EXPECT_EQ(run_stream(io, both), "l(?)");
    ASSERT_EQ(j->size(), 1u);
    EXPECT_EQ(j->front().rfind("l tcp to ", 0), 0u) << j->front();

    tryall::TcpHandler none_listens({refused}, app::DnsClient::make({}), 0);
    const std::string err = run_stream(io, none_listens);
    EXPECT_EQ(err.rfind("error: all outbound attempts failed, last error: ", 0), 0u) << err;
}

}  // namespace
}  // namespace tarn::proxy
