// The select outbound's parts: what they answer for the selected actor, and how a session is resolved
// to one concrete actor that serves both its transport and its protocol.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "common/io_error.hpp"
#include "proxy/select/tcp.hpp"
#include "proxy/select/udp.hpp"
#include "support/memory_stream.hpp"
#include "support/test_support.hpp"
#include "test_handlers.hpp"

namespace tarn::proxy {
namespace {

namespace asio = boost::asio;
using tarn::test::run_coro;

// A stream part that names itself in what it connects and what it hands back.
class NamedStreamPart final : public OutboundStreamHandler {
public:
    explicit NamedStreamPart(std::string name) : name_(std::move(name)) {}
    std::optional<OutboundConnect> connect_addr() const override {
        return OutboundConnect::proxy(Network::Tcp, name_, 1);
    }
    asio::awaitable<AnyStream> handle(const Session&, AnyStream stream) const override {
        if (!stream) throw IoError::other("handled by " + name_);
        co_return stream;
    }

private:
    std::string name_;
};

AnyOutboundHandler stream_actor(const std::string& tag) {
    return OutboundHandler::create(tag, std::make_unique<NamedStreamPart>(tag), nullptr, TermColor::Named::Magenta);
}

struct Select {
    std::shared_ptr<select::SelectedCell> cell = std::make_shared<select::SelectedCell>(0);
    AnyOutboundHandler handler;
    Select(const std::string& tag, std::vector<AnyOutboundHandler> actors) {
        handler =
            OutboundHandler::create(tag, std::make_unique<select::TcpHandler>(actors, cell),
                                    std::make_unique<select::UdpHandler>(actors, cell), TermColor::Named::Magenta);
    }
};

TEST(SelectOutbound, AnswersForTheSelectedActor) {
    auto udp_only = OutboundHandler::create(
        "u", nullptr, std::make_unique<test::DatagramPart>(OutboundConnect::proxy(Network::Udp, "u.example", 5)),
        TermColor::Named::Magenta);
    auto tcp_only = stream_actor("t");
    auto neither = OutboundHandler::create("n", nullptr, nullptr, TermColor::Named::Magenta);
    Select sel("sel", {tcp_only, udp_only, neither});

    struct Case {
        std::size_t index;
        std::optional<OutboundConnect> stream_connect;
        std::optional<OutboundConnect> datagram_connect;
        DatagramTransportType transport;
    };
    const Case cases[] = {
        // A part the actor lacks is answered with its other part's value.
        {0, OutboundConnect::proxy(Network::Tcp, "t", 1), OutboundConnect::proxy(Network::Tcp, "t", 1),
         DatagramTransportType::Unknown},
        {1, OutboundConnect::proxy(Network::Udp, "u.example", 5), OutboundConnect::proxy(Network::Udp, "u.example", 5),
         DatagramTransportType::Unreliable},
        {2, std::nullopt, std::nullopt, DatagramTransportType::Unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        sel.cell->store(c.index);
        EXPECT_EQ(sel.handler->stream().connect_addr(), c.stream_connect);
        EXPECT_EQ(sel.handler->datagram().connect_addr(), c.datagram_connect);
        EXPECT_EQ(sel.handler->datagram().transport_type(), c.transport);
    }
}

TEST(SelectOutbound, HandleGoesToTheSelectedActor) {
    asio::io_context io;
    auto udp_only = OutboundHandler::create("u", nullptr, std::make_unique<test::DatagramPart>(std::nullopt),
                                            TermColor::Named::Magenta);
    Select sel("sel", {stream_actor("a"), stream_actor("b"), udp_only});
    const Session sess;
    auto error_of = [&](asio::awaitable<AnyStream> aw) -> std::string {
        try {
            run_coro(io, std::move(aw));
        } catch (const IoError& e) {
            return e.message();
        }
        return "(no error)";
    };
    EXPECT_EQ(error_of(sel.handler->stream().handle(sess, nullptr)), "handled by a");
    sel.cell->store(1);
    EXPECT_EQ(error_of(sel.handler->stream().handle(sess, nullptr)), "handled by b");
    sel.cell->store(2);
    auto pair = tarn::test::memory_stream_pair(io.get_executor());
    auto probe = pair.probe_a;
    EXPECT_EQ(error_of(sel.handler->stream().handle(sess, std::move(pair.a))), "no tcp handler");
    EXPECT_TRUE(probe->dropped);
}

TEST(SelectOutbound, ASessionIsResolvedOnceToOneActor) {
    auto a = stream_actor("a");
    auto b = stream_actor("b");
    Select inner("inner", {a, b});
    Select outer("outer", {inner.handler, a});
    const Session sess;

    // A concrete outbound resolves to itself.
    EXPECT_EQ(resolve_stream_handler(a, sess), a);
    EXPECT_EQ(resolve_datagram_handler(a, sess), a);
    // Through both selectors to the actor the inner one names.
    inner.cell->store(1);
    auto chosen = resolve_stream_handler(outer.handler, sess);
    EXPECT_EQ(chosen, b);
    EXPECT_EQ(resolve_datagram_handler(outer.handler, sess), b);

    // The session keeps its actor when the selection changes afterwards: what it connects and what
    // handles its bytes both come from b.
    inner.cell->store(0);
    outer.cell->store(1);
    EXPECT_EQ(chosen->stream().connect_addr(), OutboundConnect::proxy(Network::Tcp, "b", 1));
    EXPECT_EQ(resolve_stream_handler(outer.handler, sess), a);  // a new session sees the new choice
}

}  // namespace
}  // namespace tarn::proxy
