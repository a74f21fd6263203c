/*
 * Checks the handler records that pair an optional stream part with an optional datagram part. An
 * outbound record built by create answers for the parts it was given and throws an IoError of kind
 * other when asked for a missing one. OutboundConnect values are compared by kind and payload. An
 * inbound record forwards a session and stream to its part, or throws when that part is absent.
 */
#include "proxy/handler.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>

#include "common/io_error.hpp"
#include "proxy/inbound.hpp"
#include "support/memory_stream.hpp"
#include "support/test_support.hpp"
#include "test_handlers.hpp"

namespace tarn::proxy {
namespace {

using tarn::test::run_coro;

// Turns a thrown IoError into "kind: message" so expected failures compare as plain strings;
// returns "(no error)" when f finishes normally, and lets any other exception escape.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const IoError& e) {
        return std::string(to_string(e.kind())) + ": " + e.message();
    }
    return "(no error)";
}

TEST(OutboundHandlerRecord, AnswersForThePartsItHas) {
    auto both = OutboundHandler::create("both", std::make_unique<test::StreamPart>(OutboundConnect::direct()),
                                        std::make_unique<test::DatagramPart>(OutboundConnect::direct()),
                                        TermColor::Named::Green);
    EXPECT_EQ(both->tag(), "both");
    EXPECT_EQ(both->color(), TermColor(TermColor::Named::Green));
    EXPECT_EQ(both->stream().connect_addr(), OutboundConnect::direct());
    EXPECT_EQ(both->datagram().transport_type(), DatagramTransportType::Unreliable);

    auto udp_only = OutboundHandler::create("u", nullptr, std::make_unique<test::DatagramPart>(std::nullopt),
                                            TermColor::Named::Magenta);
    // A missing part can be asked for two ways: stream() throws, while stream_part() just returns
    // nullptr, so callers can test for the part without catching.
    EXPECT_EQ(error_of([&] { udp_only->stream(); }), "other: no tcp handler");
    EXPECT_EQ(udp_only->stream_part(), nullptr);
    EXPECT_NE(udp_only->datagram_part(), nullptr);

    auto tcp_only = OutboundHandler::create("t", std::make_unique<test::StreamPart>(std::nullopt), nullptr,
                                            TermColor::rgb(1, 2, 3));
    EXPECT_EQ(error_of([&] { tcp_only->datagram(); }), "other: no udp handler");
    // The color given at creation is kept as is, whether named or built from RGB values.
    EXPECT_EQ(tcp_only->color(), TermColor::rgb(1, 2, 3));
}

TEST(OutboundConnect, ComparesByVariantAndPayload) {
    EXPECT_EQ(OutboundConnect::proxy(Network::Udp, "a.test", 1), OutboundConnect::proxy(Network::Udp, "a.test", 1));
    EXPECT_NE(OutboundConnect::proxy(Network::Udp, "a.test", 1), OutboundConnect::proxy(Network::Tcp, "a.test", 1));
    // Parts with no payload still differ by kind, so direct and next are never equal.
    EXPECT_NE(OutboundConnect::direct(), OutboundConnect::next());
    EXPECT_TRUE(OutboundConnect::next().is_next());
}

// An inbound part that hands the stream back as it came.
class EchoInbound final : public InboundStreamHandler {
public:
    // Moves both arguments into the result, so the test can see that the session given to the
    // record reaches the part unchanged.
    asio::awaitable<InboundTransport> handle(Session sess, AnyStream stream) const override {
        co_return InboundStreamItem{std::move(stream), std::move(sess)};
    }
};

TEST(InboundHandlerRecord, PassesToItsPartsOrFails) {
    asio::io_context io;
    auto tcp_only = InboundHandler::create("socks", std::make_shared<EchoInbound>(), nullptr);
    EXPECT_TRUE(tcp_only->has_tcp());
    EXPECT_FALSE(tcp_only->has_udp());
    EXPECT_EQ(tcp_only->tag(), "socks");

    auto pair = tarn::test::memory_stream_pair(io.get_executor());
    Session sess;
    sess.inbound_tag = "socks";
    // The record passes the session to its part unchanged; the echo hands it back, so the inbound
    // tag read below is the one set above.
    auto out = run_coro(io, tcp_only->handle_stream(sess, std::move(pair.a)));
    ASSERT_TRUE(std::holds_alternative<InboundStreamItem>(out));
    EXPECT_EQ(std::get<InboundStreamItem>(out).session.inbound_tag, "socks");
    EXPECT_TRUE(std::get<InboundStreamItem>(out).stream);

    // The inbound messages spell the part names in capitals ("UDP", "TCP"), while the outbound
    // ones above use lower case; these strings are matched exactly.
    EXPECT_EQ(error_of([&] { run_coro(io, tcp_only->handle_datagram(nullptr)); }), "other: no UDP handler");
    auto none = InboundHandler::create("none", nullptr, nullptr);
    // The record throws for the missing part before any stream is used, so a null stream is enough
    // here.
    EXPECT_EQ(error_of([&] { run_coro(io, none->handle_stream(Session(), nullptr)); }), "other: no TCP handler");
}

}  // namespace
}  // namespace tarn::proxy
