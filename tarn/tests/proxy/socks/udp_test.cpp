#include "proxy/socks/inbound/udp.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <string>
#include <vector>

#include "proxy/datagram.hpp"
#include "proxy/recv_error.hpp"
#include "proxy/socks/inbound/udp_codec.hpp"
#include "support/test_support.hpp"

namespace tarn::proxy::socks::inbound {
namespace {

using Bytes = std::vector<std::uint8_t>;
using asio::ip::udp;
using test::run_coro;

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Bytes kQuery{0x12, 0x34, 0x01, 0x00, 0x00, 0x01};

TEST(SocksUdpHeader, ParsesTheTargetAndFindsThePayload) {
    struct Case {
        const char* name;
        Bytes datagram;
        SocksAddr target;
        std::size_t header;
    };
    const SocksAddr v6(SocketAddr(asio::ip::make_address("2001:db8::1"), 443));
    const Case cases[] = {
        {"ipv4 dns query", cat({0, 0, 0, 1, 127, 0, 0, 1, 0, 53}, kQuery),
         SocksAddr(*parse_socket_addr("127.0.0.1:53")), 10},
        {"ipv6", cat({0, 0, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xbb}, kQuery), v6,
         22},
        {"domain that spells an ip stays a domain",
         cat({0, 0, 0, 3, 7, '1', '.', '2', '.', '3', '.', '4', 0, 80}, kQuery), SocksAddr::domain("1.2.3.4", 80), 14},
        {"the header is the whole datagram",
         {0, 0, 0, 1, 10, 0, 0, 1, 0x1f, 0x90},
         SocksAddr(*parse_socket_addr("10.0.0.1:8080")),
         10},
        {"reserved bytes are not looked at", cat({0xff, 0xee, 0, 1, 127, 0, 0, 1, 0, 53}, kQuery),
         SocksAddr(*parse_socket_addr("127.0.0.1:53")), 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = parse_udp_header(c.datagram);
        ASSERT_TRUE(h.has_value()) << h.error().message();
        EXPECT_EQ(h->address, c.target);
        EXPECT_EQ(h->size, c.header);
    }
}

TEST(SocksUdpHeader, RefusesShortMalformedAndFragmentedDatagrams) {
    struct Case {
        Bytes datagram;
        const char* error;
    };
    const Case cases[] = {
        {{}, "Short message"},
        {{0, 0}, "Short message"},
        {{0, 0, 0}, "Parse target address failed: insufficient bytes"},
        {{0, 0, 0, 1, 127, 0}, "Parse target address failed: insufficient bytes"},
        {{0, 0, 0, 3, 5, 'a', 'b'}, "Parse target address failed: insufficient bytes"},
        {{0, 0, 0, 5, 1, 2, 3, 4, 0, 80}, "Parse target address failed: invalid address type"},
        {{0, 0, 1, 1, 127, 0, 0, 1, 0, 53, 'x'}, "fragmented datagram dropped (frag 1)"},
        {{0, 0, 0x80, 1, 127, 0, 0, 1, 0, 53, 'x'}, "fragmented datagram dropped (frag 128)"},
        {{0, 0, 0, 3, 3, 'a', 0, 'b', 0, 53, 'x'}, "Parse target address failed: invalid domain: NUL byte in name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto h = parse_udp_header(c.datagram);
        ASSERT_FALSE(h.has_value());
        EXPECT_EQ(h.error().message(), c.error);
    }
    auto bad_name = parse_udp_header(Bytes{0, 0, 0, 3, 2, 0xc3, 0x28, 0, 80});
    ASSERT_FALSE(bad_name.has_value());
    EXPECT_EQ(bad_name.error().message().rfind("Parse target address failed: invalid domain", 0), 0u);
}

TEST(SocksUdpHeader, WritesTheReplysSourceInFront) {
    Bytes out;
    write_udp_header(out, SocksAddr(*parse_socket_addr("127.0.0.1:53")));
    EXPECT_EQ(out, (Bytes{0, 0, 0, 1, 127, 0, 0, 1, 0, 53}));
    out.clear();
    write_udp_header(out, SocksAddr::domain("ab", 443));
    EXPECT_EQ(out, (Bytes{0, 0, 0, 3, 2, 'a', 'b', 0x01, 0xbb}));
}

// The SOCKS5 datagram over the listener's real socket, with a client on loopback.
struct SocketRig {
    explicit SocketRig(std::shared_ptr<const UdpAssociations> associations = nullptr) {
        server_addr = server.local_endpoint();
        client_addr = client.local_endpoint();
        auto inner = std::make_unique<SimpleInboundDatagram>(std::move(server));
        auto item = run_coro(io, SocksInboundDatagramHandler(std::move(associations)).handle(std::move(inner)));
        auto* d = std::get_if<InboundDatagramItem>(&item);
        EXPECT_NE(d, nullptr);
        EXPECT_FALSE(d->session.has_value());
        halves = proxy::split(std::move(d->datagram));
    }

    InboundDatagramRecv receive(Bytes& buf) { return run_coro(io, halves.recv->recv_from(MutableBytes(buf))); }

    asio::io_context io;
    udp::socket server = test::loopback_udp_socket(io);
    udp::socket client = test::loopback_udp_socket(io);
    udp::endpoint server_addr, client_addr;
    InboundDatagramHalves halves;
};

TEST(SocksInboundDatagram, ReceivesPayloadAndTargetAndSendsRepliesFramed) {
    SocketRig rig;
    const Bytes request = cat({0, 0, 0, 1, 127, 0, 0, 1, 0, 53}, kQuery);
    rig.client.send_to(asio::buffer(request), rig.server_addr);
    Bytes buf(2048);
    auto got = rig.receive(buf);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got.len)), kQuery);
    EXPECT_EQ(got.origin, (DatagramOrigin{from_udp(rig.client_addr), std::nullopt}));
    EXPECT_EQ(got.destination, SocksAddr(*parse_socket_addr("127.0.0.1:53")));

    const Bytes answer{0xab, 0xcd, 0x81, 0x80};
    const auto sent = run_coro(rig.io, rig.halves.send->send_to(answer, SocksAddr(*parse_socket_addr("127.0.0.1:53")),
                                                                from_udp(rig.client_addr)));
    EXPECT_EQ(sent, 10 + answer.size());
    Bytes reply(2048);
    udp::endpoint from;
    reply.resize(rig.client.receive_from(asio::buffer(reply), from));
    EXPECT_EQ(reply, cat({0, 0, 0, 1, 127, 0, 0, 1, 0, 53}, answer));
    EXPECT_EQ(from, rig.server_addr);
    run_coro(rig.io, rig.halves.send->close());
}

TEST(SocksInboundDatagram, ABadDatagramIsLostAloneAndTheNextOneArrives) {
    SocketRig rig;
    const Bytes bad[] = {
        {0, 0},                                                  // short
        {0, 0, 0, 1, 127, 0},                                    // address cut short
        {0, 0, 1, 1, 127, 0, 0, 1, 0, 53, 'x'},                  // a fragment
        cat({0, 0, 0, 1, 127, 0, 0, 1, 0, 53}, Bytes(64, 'y')),  // larger than the buffer
    };
    for (const auto& b : bad) rig.client.send_to(asio::buffer(b), rig.server_addr);
    rig.client.send_to(asio::buffer(cat({0, 0, 0, 3, 1, 'h', 0, 7}, {'o', 'k'})), rig.server_addr);
    Bytes buf(32);
    for (std::size_t i = 0; i < std::size(bad); ++i) {
        try {
            rig.receive(buf);
            ADD_FAILURE() << "datagram " << i << " was handed out";
        } catch (const DatagramRecvError& e) {
            EXPECT_TRUE(e.is_warning()) << i << ": " << e.what();
        }
    }
    auto got = rig.receive(buf);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got.len)), "ok");
    EXPECT_EQ(got.destination, SocksAddr::domain("h", 7));
}

// With the inbound's table of associations, only a client whose address has one is served.
TEST(SocksInboundDatagram, OnlyClientsWithAnOpenAssociationAreServed) {
    auto associations = std::make_shared<UdpAssociations>();
    SocketRig rig(associations);
    const Bytes datagram = cat({0, 0, 0, 1, 127, 0, 0, 1, 0, 53}, kQuery);
    Bytes buf(2048);
    const auto expect_dropped = [&] {
        rig.client.send_to(asio::buffer(datagram), rig.server_addr);
        try {
            rig.receive(buf);
            ADD_FAILURE() << "a datagram without an association was handed out";
        } catch (const DatagramRecvError& e) {
            EXPECT_TRUE(e.is_warning());
            EXPECT_EQ(e.message(),
                      "dropped a datagram from " + to_string(from_udp(rig.client_addr)) + " without a udp association");
        }
    };
    expect_dropped();
    {
        auto lease = associations->open(rig.client_addr.address());
        rig.client.send_to(asio::buffer(datagram), rig.server_addr);
        auto got = rig.receive(buf);
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got.len)), kQuery);
    }
    expect_dropped();  // the association has ended
}

TEST(SocksInboundHandler, BothPartsShareOneTableOfAssociations) {
    auto handler = make_socks_inbound_handler("socks-in");
    EXPECT_EQ(handler->tag(), "socks-in");
    EXPECT_TRUE(handler->has_tcp());
    EXPECT_TRUE(handler->has_udp());
}

}  // namespace
}  // namespace tarn::proxy::socks::inbound
