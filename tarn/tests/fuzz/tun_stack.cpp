// Fuzzes the packet stack's input path as the device feeds it: raw packets (with whatever the device
// claims about their checksums), packets whose checksums are made right (so they get through to lwIP
// after the address rewriting), handshakes on addresses taken from the input, and the stream operations
// of accepted connections (read, write, shutdown, drop) in any order with lwIP's timers between them.
// lwIP ends the process on a failed internal assertion, so a control block handed to lwIP after its
// error callback or after close shows up as a crash here. The stack runs as for a device with offloads
// (large segments both ways): every packet it emits must be a whole TCP or UDP packet, a joined one no
// larger than a device takes and longer than its segment size.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "proxy/tun/ip.hpp"
#include "proxy/tun/stack.hpp"

using namespace tarn::proxy::tun;
namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

namespace {

struct Harness {
    asio::io_context io;
    std::shared_ptr<TunStack> stack;
    std::unique_ptr<StackTcpListener> listener;
    std::unique_ptr<StackUdpSocket> udp;
    std::vector<AcceptedTcp> flows;
    Bytes last_synack;
    PacketQueue out;

    Harness() {
        StackOptions o;
        o.start_timer = false;
        o.linger = std::chrono::milliseconds(0);
        o.device_offload = true;
        stack = TunStack::create(io.get_executor(), o);
        listener = std::make_unique<StackTcpListener>(stack);
        udp = std::make_unique<StackUdpSocket>(stack);
    }

    void drain() {
        stack->take_output(out);
        for (std::size_t i = 0; i < out.size(); ++i) {
            const auto p = out.packet(i);
            TransportView v;
            if (parse_transport(p, v) != ParseResult::Ok || p.size() > kMaxLargePacket) std::abort();
            const Offload& o = out.offload(i);
            if (o.csum_start != 0 && (v.protocol != kProtoTcp || o.csum_start != v.l4_offset)) std::abort();
            if (o.gso_size != 0 && p.size() - o.hdr_len <= o.gso_size) std::abort();
            if (v.protocol == kProtoTcp && (v.tcp_flags & (kTcpSyn | kTcpAck)) == (kTcpSyn | kTcpAck))
                last_synack.assign(p.begin(), p.end());
        }
        while (udp->try_receive()) {
        }
    }

    // Starts an operation, lets it run as far as it can, then cancels what still waits.
    template <typename T>
    void poll(asio::awaitable<T> op) {
        asio::cancellation_signal sig;
        asio::co_spawn(io, std::move(op), asio::bind_cancellation_slot(sig.slot(), [](std::exception_ptr, auto...) {}));
        io.restart();
        io.poll();
        sig.emit(asio::cancellation_type::terminal);
        io.restart();
        io.poll();
    }
};

void put16(Bytes& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}

// Makes the IPv4 header checksum and the TCP/UDP checksum of a parsed packet right.
void fix_checksums(Bytes& p) {
    TransportView v;
    if (parse_transport(p, v) != ParseResult::Ok) return;
    if (!v.v6) {
        put16(p, 10, 0);
        put16(p, 10, static_cast<std::uint16_t>(~checksum_fold(checksum_add(0, std::span(p).first(v.l4_offset)))));
    }
    const std::size_t at = v.l4_offset + (v.protocol == kProtoTcp ? 16 : 6);
    put16(p, at, 0);
    std::uint32_t sum = checksum_add(0, std::span(v.src.ip.b.data(), v.src.ip.size()));
    sum = checksum_add(sum, std::span(v.dst.ip.b.data(), v.dst.ip.size()));
    sum += v.protocol + static_cast<std::uint32_t>(v.l4_len);
    sum = checksum_add(sum, std::span(p).subspan(v.l4_offset, v.l4_len));
    put16(p, at, static_cast<std::uint16_t>(~checksum_fold(sum)));
}

// A TCP packet between two addresses taken from `in` (family by its first byte).
Bytes tcp_from(std::span<const std::uint8_t> in, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags) {
    const bool v6 = !in.empty() && (in[0] & 1);
    const std::size_t alen = v6 ? 16 : 4, hl = v6 ? 40 : 20;
    Bytes p(hl + 20);
    std::size_t k = 1;
    auto next = [&]() -> std::uint8_t { return k < in.size() ? in[k++] : 0; };
    if (v6) {
        p[0] = 0x60;
        put16(p, 4, 20);
        p[6] = kProtoTcp;
        p[7] = 64;
    } else {
        p[0] = 0x45;
        put16(p, 2, static_cast<std::uint32_t>(p.size()));
        p[8] = 64;
        p[9] = kProtoTcp;
    }
    const std::size_t src = v6 ? 8 : 12, dst = v6 ? 24 : 16;
    for (std::size_t i = 0; i < alen; ++i) p[src + i] = next();
    for (std::size_t i = 0; i < alen; ++i) p[dst + i] = next();
    p[hl] = next();
    p[hl + 1] = next();
    p[hl + 2] = next();
    p[hl + 3] = next();
    put16(p, hl + 4, seq >> 16);
    put16(p, hl + 6, seq & 0xffff);
    put16(p, hl + 8, ack >> 16);
    put16(p, hl + 10, ack & 0xffff);
    p[hl + 12] = 5 << 4;
    p[hl + 13] = flags;
    put16(p, hl + 14, 65535);
    fix_checksums(p);
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness* h = new Harness();  // lwIP is process-wide: one stack for the whole run
    std::span<const std::uint8_t> in(data, size);
    Bytes handshake_addrs;
    while (in.size() >= 3) {
        const std::uint8_t op = in[0] % 10;
        const std::size_t len = std::min<std::size_t>(in.size() - 3, (std::size_t{in[1]} << 8) | in[2]);
        Bytes arg(in.begin() + 3, in.begin() + 3 + static_cast<std::ptrdiff_t>(len));
        in = in.subspan(3 + len);
        switch (op) {
            case 0:  // a raw packet, its checksum unchecked, checked by the kernel, or partial
                h->stack->input(arg, static_cast<Checksum>(len % 3));
                break;
            case 1:  // a packet whose checksums hold
                fix_checksums(arg);
                h->stack->input(arg);
                break;
            case 2: {  // a SYN between addresses from the input
                handshake_addrs = arg;
                Bytes p = tcp_from(arg, 1000, 0, kTcpSyn);
                h->stack->input(p);
                break;
            }
            case 3: {  // the ACK of the last SYN-ACK, with flags from the input
                if (h->last_synack.size() < 40) break;
                TransportView v;
                if (parse_transport(h->last_synack, v) != ParseResult::Ok) break;
                const std::uint8_t* t = h->last_synack.data() + v.l4_offset;
                const std::uint32_t isn = (std::uint32_t{t[4]} << 24) | (t[5] << 16) | (t[6] << 8) | t[7];
                Bytes p = tcp_from(handshake_addrs, 1001, isn + 1, arg.empty() ? kTcpAck : (arg[0] | kTcpAck));
                h->stack->input(p);
                break;
            }
            case 4:
                while (auto a = h->listener->try_next()) h->flows.push_back(std::move(*a));
                break;
            case 5:
            case 6:
            case 7:
            case 8: {
                if (h->flows.empty()) break;
                const std::size_t i = (arg.empty() ? 0 : arg[0]) % h->flows.size();
                auto& s = *h->flows[i].stream;
                if (op == 5) {
                    static std::uint8_t buf[4096];
                    h->poll(s.read(std::span<std::uint8_t>(buf, 1 + len % sizeof buf)));
                } else if (op == 6) {
                    if (!arg.empty()) h->poll(s.write(arg));
                } else if (op == 7) {
                    h->poll(s.shutdown());
                } else {
                    h->flows.erase(h->flows.begin() + static_cast<std::ptrdiff_t>(i));
                }
                break;
            }
            case 9: h->stack->tick(); break;
        }
        h->drain();
    }
    // Keep the flows of one input from piling up across the run.
    if (h->flows.size() > 64) h->flows.clear();
    return 0;
}
