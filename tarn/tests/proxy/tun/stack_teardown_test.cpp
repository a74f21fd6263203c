// The runner over a packet socket pair standing in for the device, with 100 connections open in
// tasks of their own, and then the tear-down of the context with all of them still waiting: every
// stream still points into lwIP and must be closed before the stack goes. Built with the address and
// undefined-behaviour sanitizers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>

#include "proxy/tun/inbound.hpp"
#include "proxy/tun/ip.hpp"

namespace tarn::proxy::tun {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the low 16 bits of v big-endian at b[at] and b[at + 1]; any higher bits are dropped, so
// 32-bit sequence and acknowledgement numbers are written below as two halves.
void put16(Bytes& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}

Bytes syn_or_ack(std::uint8_t last_octet, std::uint16_t sport, std::uint32_t seq, std::uint32_t ack,
                 std::uint8_t flags) {
    Bytes p(40);
    p[0] = 0x45;
    put16(p, 2, 40);
    p[8] = 64;
    p[9] = kProtoTcp;
    const std::uint8_t src[4] = {10, 0, 0, 2}, dst[4] = {198, 51, 100, last_octet};
    std::memcpy(p.data() + 12, src, 4);
    std::memcpy(p.data() + 16, dst, 4);
    // The header checksum is summed over the 20 header bytes while its own field is still zero,
    // after every other header field is set.
    put16(p, 10, static_cast<std::uint16_t>(~checksum_fold(checksum_add(0, std::span(p).first(20)))));
    put16(p, 20, sport);
    put16(p, 22, 80);
    put16(p, 24, seq >> 16);
    put16(p, 26, seq & 0xffff);
    put16(p, 28, ack >> 16);
    put16(p, 30, ack & 0xffff);
    p[32] = 5 << 4;
    p[33] = flags;
    put16(p, 34, 65535);
    // The pseudo-header sum is the two addresses at bytes 12 to 19, the protocol, and a TCP length
    // of 20 (header only); the TCP checksum field is still zero when the segment is added to it.
    std::uint32_t sum = checksum_add(0, std::span(p).subspan(12, 8)) + kProtoTcp + 20;
    put16(p, 36, static_cast<std::uint16_t>(~checksum_fold(checksum_add(sum, std::span(p).subspan(20)))));
    return p;
}

TEST(StackTeardown, HundredOpenFlowsThenTheContextGoes) {
    int sv[2];
    // SOCK_SEQPACKET keeps packet boundaries, so each send is exactly one IP packet for the device
    // end sv[0]. Non-blocking makes recv on sv[1] fail at once while no reply is queued.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
    int accepted = 0;
    {
        asio::io_context io;
        auto dev = PacketDevice::open(TunDevice::adopt(sv[0], PacketInfo::None), io.get_executor());
        ASSERT_TRUE(dev.has_value());
        TunInbound inbound{{}, FakeDnsMode::Exclude, "tun", std::move(*dev)};
        StackLoops loops;
        // Each accepted flow gets a reader that only stops at an end or an error; neither comes in
        // this test, so all 100 readers are still suspended when the context is destroyed.
        loops.accept_tcp = [&accepted](std::unique_ptr<StackTcpListener> l) -> asio::awaitable<void> {
            for (;;) {
                auto a = co_await l->next();
                ++accepted;
                asio::co_spawn(
                    co_await asio::this_coro::executor,
                    [](AcceptedTcp acc) -> asio::awaitable<void> {
                        std::uint8_t buf[512];
                        while (co_await acc.stream->read(buf) > 0) {
                        }
                    }(std::move(a)),
                    asio::detached);
            }
        };
        loops.handle_udp = [](std::unique_ptr<StackUdpSocket> u) -> asio::awaitable<void> {
            for (;;) co_await u->receive();
        };
        asio::co_spawn(io, run(std::move(inbound), std::move(loops)), asio::detached);

        for (int i = 0; i < 100; ++i) {
            const auto sport = static_cast<std::uint16_t>(20000 + i);
            Bytes syn = syn_or_ack(static_cast<std::uint8_t>(i), sport, 1000, 0, kTcpSyn);
            ASSERT_EQ(::send(sv[1], syn.data(), syn.size(), 0), static_cast<ssize_t>(syn.size()));
            Bytes got(2048);
            ssize_t n = -1;
            // Runs at most one handler per try, for up to 1000 tries of 10 ms each, until the
            // SYN-ACK can be received.
            for (int spin = 0; spin < 1000 && n < 0; ++spin) {
                io.run_one_for(std::chrono::milliseconds(10));
                n = ::recv(sv[1], got.data(), got.size(), 0);
            }
            ASSERT_GE(n, 40);
            got.resize(static_cast<std::size_t>(n));
            TransportView v;
            ASSERT_EQ(parse_transport(got, v), ParseResult::Ok);
            const std::uint8_t* t = got.data() + v.l4_offset;
            // Bytes 4 to 7 of the TCP header hold the stack's initial sequence number; seq 1001
            // (1000 plus the SYN) and ack isn + 1 complete the handshake.
            const std::uint32_t isn = (std::uint32_t{t[4]} << 24) | (t[5] << 16) | (t[6] << 8) | t[7];
            Bytes ack = syn_or_ack(static_cast<std::uint8_t>(i), sport, 1001, isn + 1, kTcpAck);
            ASSERT_EQ(::send(sv[1], ack.data(), ack.size(), 0), static_cast<ssize_t>(ack.size()));
        }
        // Accepts are handed to the loop on the executor, so the context keeps running until all
        // 100 flows are counted.
        for (int spin = 0; spin < 1000 && accepted < 100; ++spin) io.run_one_for(std::chrono::milliseconds(10));
        EXPECT_EQ(accepted, 100);
    }  // the context goes with 100 flows, the pumps and the loops all waiting
    ::close(sv[1]);
}

}  // namespace
}  // namespace tarn::proxy::tun
