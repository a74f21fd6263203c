#include "proxy/tun/stack.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "common/async/notify.hpp"
#include "common/async/tasks.hpp"
#include "common/io_error.hpp"
#include "log/log.hpp"
#include "proxy/tun/ip.hpp"

extern "C" {
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
}
#include "proxy/tun/lwip/port.h"

namespace tarn::proxy::tun {

namespace {

spdlog::logger& logger() {
    static auto& lg = log::get("tarn::proxy::tun::inbound");
    return lg;
}

// Every call into lwIP, from any thread, holds this lock; lwIP's callbacks run under it.
std::mutex g_lwip;
bool g_lwip_ready = false;
struct netif g_netif;
StackShared* g_current = nullptr;  // the stack that receives lwIP's output
std::size_t g_stacks = 0;          // stacks made and not yet destroyed

// The payload of lwIP's segments on a device that cuts large segments itself: an IP packet of it with
// its headers stays below 64 KiB (IPv6 and TCP options included), and its buffer in the largest block
// class of lwIP's memory.
constexpr std::uint16_t kLargeSegment = 63 * 1024;

// lwIP's own addresses, and the ranges the synthetic clients are taken from (never seen outside).
constexpr std::array<std::uint8_t, 4> kLocal4{100, 64, 0, 1};
constexpr std::uint32_t kPool4Base = (100u << 24) | (64u << 16);  // 100.64.0.0/10
constexpr std::uint32_t kPool4Size = 1u << 22;
constexpr std::array<std::uint8_t, 16> kLocal6{0xfd, 0x74, 0x72, 0x6e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

IpBytes local_ip(bool v6) {
    IpBytes b;
    b.v6 = v6;
    if (v6)
        std::memcpy(b.b.data(), kLocal6.data(), 16);
    else
        std::memcpy(b.b.data(), kLocal4.data(), 4);
    return b;
}

IpBytes from_lwip(const ip_addr_t& a) {
    IpBytes b;
    if (IP_IS_V6_VAL(a)) {
        b.v6 = true;
        std::memcpy(b.b.data(), ip_2_ip6(&a)->addr, 16);
    } else {
        std::memcpy(b.b.data(), &ip_2_ip4(&a)->addr, 4);
    }
    return b;
}

}  // namespace

struct Mapping {
    IpPort app;   // the application's address and port
    IpPort dest;  // what it dialled
    IpPort synth;
    // With device offloads: the segment size the application takes (the MSS of its SYN, as lwIP
    // bounded it), the size the device cuts lwIP's large segments of the flow into. 0 without.
    std::uint16_t wire_mss = 0;
    StackTcpStream::Flow* flow = nullptr;  // the flow while it has the control block (under g_lwip)
    bool released = false;                 // our side has let go of the control block (closed, or lwIP's error)
    std::optional<std::chrono::steady_clock::time_point> absent_since;
};

struct StackTcpStream::Flow {
    explicit Flow(const asio::any_io_executor& ex) : readable(ex), writable(ex) {}
    struct tcp_pcb* pcb = nullptr;  // null once closed or after lwIP's error callback
    std::deque<struct pbuf*> rx;    // received segments, not yet read
    std::size_t rx_offset = 0;      // bytes of rx.front() already read
    bool eof = false;
    bool failed = false;
    bool closed = false;            // failed as a connection that ended normally (every byte acknowledged)
    std::uint32_t acked = 0;        // the application's last acknowledgement (lwIP's lastack) while pcb lives
    std::uint32_t written = 0;      // the sequence number after the last byte written (lwIP's snd_lbb)
    std::uint64_t acked_bytes = 0;  // bytes of data the application acknowledged
    std::shared_ptr<Mapping> mapping;
    async::Notify readable;
    async::Notify writable;
};
using Flow = StackTcpStream::Flow;

struct StackShared {
    StackShared(const asio::any_io_executor& e, StackOptions o)
        : ex(e), opt(std::move(o)), accept_ready(e), udp_ready(e), out_ready(e) {}

    TunStack* owner = nullptr;
    asio::any_io_executor ex;
    StackOptions opt;

    // Under g_lwip:
    std::map<std::pair<IpPort, IpPort>, std::shared_ptr<Mapping>> forward;  // (app, dest)
    std::map<IpPort, std::shared_ptr<Mapping>> reverse;                     // synthetic client
    std::uint32_t next_synth = 0;
    struct tcp_pcb* listen_pcb = nullptr;
    std::uint16_t listen_port = 0;
    std::deque<AcceptedTcp> accepted;
    async::Notify accept_ready;

    std::mutex udp_lock;
    std::deque<StackDatagram> udp_queue;
    bool udp_open = false;
    async::Notify udp_ready;

    // Packets for the device (under g_lwip), taken as a whole by the pump; beyond opt.output_limit bytes
    // new ones are dropped, as a full transmit queue would (TCP sends them again).
    PacketQueue out_queue;
    async::Notify out_ready;  // the queue is no longer empty
    // With device offloads: the last queued packet while later segments of its flow may be appended to
    // it (flow null otherwise); its view has the addresses the application sees.
    struct Tail {
        const Mapping* flow = nullptr;
        TransportView view;
        std::uint32_t next_seq = 0;
        std::uint16_t gso_size = 0;
        bool merged = false;    // segments were appended: lengths and checksums are still to be set
        std::uint8_t push = 0;  // the PSH flag of the segments appended
    } tail;

    std::chrono::steady_clock::time_point now() const {
        return opt.clock ? opt.clock() : std::chrono::steady_clock::now();
    }

    std::shared_ptr<Mapping> new_mapping(const IpPort& app, const IpPort& dest);
    // Room at the end of the output queue for a packet of `len` bytes; empty when the queue is full.
    std::span<std::uint8_t> out_push(std::size_t len);
    void emit(const struct pbuf* p);
    bool merge_segment(std::span<const std::uint8_t> in, const TransportView& v, const Mapping& m);
    void close_tail();
    void input_tcp(std::span<std::uint8_t> packet, const TransportView& v, Checksum checksum);
    bool input_udp(std::span<std::uint8_t> packet, const TransportView& v, Checksum checksum);
    void sweep();
};

namespace {

// --- lwIP callbacks (all run under g_lwip) --------------------------------------------------------

void flow_err(void* arg, err_t err) {
    auto* f = static_cast<Flow*>(arg);
    if (!f) return;
    f->pcb = nullptr;  // lwIP has freed it
    if (f->mapping) f->mapping->flow = nullptr;
    f->failed = true;
    f->closed = err == ERR_CLSD;  // both ends closed, ours acknowledged: lwIP is done with the flow
    if (f->mapping) f->mapping->released = true;
    f->readable.notify();
    f->writable.notify();
}

err_t flow_recv(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t) {
    auto* f = static_cast<Flow*>(arg);
    if (!f) {
        if (p) {
            tcp_recved(pcb, p->tot_len);
            pbuf_free(p);
        }
        return ERR_OK;
    }
    if (!p)
        f->eof = true;
    else
        f->rx.push_back(p);
    f->readable.notify();
    return ERR_OK;
}

// Called for acknowledgements of data only (neither the SYN's nor the FIN's).
err_t flow_sent(void* arg, struct tcp_pcb* pcb, u16_t len) {
    if (auto* f = static_cast<Flow*>(arg)) {
        f->acked = pcb->lastack;
        f->acked_bytes += len;
        f->writable.notify();
    }
    return ERR_OK;
}

err_t on_accept(void* arg, struct tcp_pcb* newpcb, err_t err) {
    auto* s = static_cast<StackShared*>(arg);
    if (err != ERR_OK || !newpcb || !s) return ERR_VAL;
    const IpPort synth{from_lwip(newpcb->remote_ip), newpcb->remote_port};
    auto it = s->reverse.find(synth);
    if (it == s->reverse.end() || s->accepted.size() >= s->opt.accept_backlog) {
        tcp_abort(newpcb);
        return ERR_ABRT;
    }
    auto flow = std::make_shared<Flow>(s->ex);
    flow->pcb = newpcb;
    flow->acked = newpcb->lastack;
    flow->written = newpcb->snd_lbb;
    flow->mapping = it->second;
    it->second->flow = flow.get();
    tcp_arg(newpcb, flow.get());
    tcp_recv(newpcb, flow_recv);
    tcp_sent(newpcb, flow_sent);
    tcp_err(newpcb, flow_err);
    tcp_nagle_disable(newpcb);
    if (s->opt.device_offload) {
        // lwIP sends segments as large as the device takes, which cuts them to the application's segment
        // size: a bulk download costs lwIP a segment (its records, its walk of the unacknowledged ones on
        // every output) per 63 KiB, not per 1460 bytes. lwIP sets the first congestion window from it.
        it->second->wire_mss = newpcb->mss;
        newpcb->mss = kLargeSegment;
    }
    s->accepted.push_back(AcceptedTcp{std::make_unique<StackTcpStream>(s->owner->shared_from_this(), std::move(flow)),
                                      to_socket_addr(it->second->app), to_socket_addr(it->second->dest)});
    s->accept_ready.notify();
    return ERR_OK;
}

err_t emit_pbuf(struct pbuf* p) {
    if (g_current && p) g_current->emit(p);
    return ERR_OK;
}

err_t output4(struct netif*, struct pbuf* p, const ip4_addr_t*) {
    return emit_pbuf(p);
}

err_t output6(struct netif*, struct pbuf* p, const ip6_addr_t*) {
    return emit_pbuf(p);
}

err_t netif_setup(struct netif* n) {
    n->name[0] = 't';
    n->name[1] = 'n';
    n->output = output4;
    n->output_ip6 = output6;
    n->mtu = 1500;
    return ERR_OK;
}

// Once per process, under g_lwip.
void init_lwip() {
    if (g_lwip_ready) return;
    lwip_init();
    ip4_addr_t addr, mask, gw;
    IP4_ADDR(&addr, kLocal4[0], kLocal4[1], kLocal4[2], kLocal4[3]);
    IP4_ADDR(&mask, 255, 192, 0, 0);
    IP4_ADDR(&gw, 0, 0, 0, 0);
    netif_add(&g_netif, &addr, &mask, &gw, nullptr, netif_setup, ip_input);
    ip6_addr_t a6;
    std::memcpy(a6.addr, kLocal6.data(), 16);
    ip6_addr_clear_zone(&a6);
    netif_ip6_addr_set(&g_netif, 0, &a6);
    netif_ip6_addr_set_state(&g_netif, 0, IP6_ADDR_PREFERRED);
    netif_set_default(&g_netif);
    netif_set_link_up(&g_netif);
    netif_set_up(&g_netif);
    g_lwip_ready = true;
}

// A flow's segment that the application's window does not take while nothing is in flight would wait
// for lwIP's persist timer (seconds) before lwIP cuts it to the window: it is cut now and sent. A
// segment never waits for the congestion window, which is at least one of them. lwIP's cut gives the
// second part the segment's FIN and PSH but leaves them on the first as well: a FIN there would end the
// application's stream at the cut and lose every byte after it, so it is taken off. Called wherever a
// head segment may come to exceed the window (an input, a write, a shutdown, lwIP's timers), so that
// lwIP's own cut, in its persist timer, never comes. Under g_lwip, outside lwIP's input.
void fit_window(struct tcp_pcb* pcb) {
    struct tcp_seg* head = pcb->unsent;
    if (!head || pcb->unacked || pcb->snd_wnd == 0 || head->len <= pcb->snd_wnd) return;
    if (tcp_split_unsent_seg(pcb, static_cast<u16_t>(pcb->snd_wnd)) != ERR_OK || !head->next) return;
    TCPH_UNSET_FLAG(head->tcphdr, TCPH_FLAGS(head->next->tcphdr) & (TCP_FIN | TCP_PSH));
    tcp_output(pcb);
}

// Whether a read of the flow returns without waiting: received bytes, the end or a failure are
// there. Under g_lwip.
bool readable(const Flow& f) {
    return !f.rx.empty() || f.eof || f.failed;
}

void free_rx(Flow& f) {
    for (auto* p : f.rx) pbuf_free(p);
    f.rx.clear();
    f.rx_offset = 0;
}

// Takes a flow's control block from it, so that no callback of it reaches us any more; null when the
// flow has none. Under g_lwip.
struct tcp_pcb* detach_pcb(Flow& f) {
    struct tcp_pcb* pcb = f.pcb;
    if (f.mapping) f.mapping->flow = nullptr;
    if (pcb) {
        f.pcb = nullptr;
        tcp_arg(pcb, nullptr);
        tcp_recv(pcb, nullptr);
        tcp_sent(pcb, nullptr);
        tcp_err(pcb, nullptr);
    }
    return pcb;
}

// Lets go of a flow's control block: lwIP finishes the connection on its own (or resets it when unread
// data remains). Under g_lwip.
void release_flow(Flow& f) {
    if (struct tcp_pcb* pcb = detach_pcb(f)) {
        if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
    }
    if (f.mapping) f.mapping->released = true;
    free_rx(f);
}

// Resets a flow's connection (the application reads a reset) and lets go of its control block. Under
// g_lwip.
void abort_flow(Flow& f) {
    if (struct tcp_pcb* pcb = detach_pcb(f)) {
        tcp_abort(pcb);  // sends the RST; the mapping still translates it
    }
    if (f.mapping) f.mapping->released = true;
    free_rx(f);
}

}  // namespace

std::shared_ptr<Mapping> StackShared::new_mapping(const IpPort& app, const IpPort& dest) {
    auto m = std::make_shared<Mapping>();
    m->app = app;
    m->dest = dest;
    m->synth.port = app.port;
    m->synth.ip.v6 = app.ip.v6;
    for (int attempt = 0; attempt < 64; ++attempt) {
        const std::uint32_t n = next_synth++;
        if (app.ip.v6) {
            std::memcpy(m->synth.ip.b.data(), kLocal6.data(), 8);
            const std::uint32_t host = n % 0xfffffff0u + 2;  // never the stack's own ::1
            for (int i = 0; i < 4; ++i) m->synth.ip.b[12 + i] = static_cast<std::uint8_t>(host >> (24 - 8 * i));
        } else {
            const std::uint32_t host = kPool4Base + 2 + n % (kPool4Size - 3);  // not .0, .1, the broadcast
            for (int i = 0; i < 4; ++i) m->synth.ip.b[i] = static_cast<std::uint8_t>(host >> (24 - 8 * i));
        }
        if (!reverse.contains(m->synth)) {
            reverse.emplace(m->synth, m);
            forward[{app, dest}] = m;
            return m;
        }
    }
    return nullptr;
}

void StackShared::close_tail() {
    if (!tail.flow) return;
    if (tail.merged) grow_tcp_packet(out_queue.back(), tail.view, tail.push);
    tail = Tail{};
}

std::span<std::uint8_t> StackShared::out_push(std::size_t len) {
    close_tail();
    if (out_queue.bytes() + len > opt.output_limit) return {};
    if (out_queue.empty()) out_ready.notify();
    return out_queue.push(len);
}

void StackShared::emit(const struct pbuf* p) {
    // lwIP hands over every packet in one buffer (LWIP_NETIF_TX_SINGLE_PBUF).
    if (p->len != p->tot_len) return;
    const std::span<const std::uint8_t> in(static_cast<const std::uint8_t*>(p->payload), p->len);
    TransportView v;
    if (parse_transport(in, v) != ParseResult::Ok || v.protocol != kProtoTcp || v.src.port != listen_port) return;
    auto it = reverse.find(v.dst);
    if (it == reverse.end()) return;
    const Mapping& m = *it->second;
    if (opt.device_offload && merge_segment(in, v, m)) return;

    auto packet = out_push(in.size());
    if (packet.empty()) return;
    std::memcpy(packet.data(), in.data(), in.size());
    rewrite_tcp(packet, v, m.dest, m.app);
    if (!opt.device_offload) return;
    // The device completes the checksum; lwIP left the field empty.
    v.src = m.dest;
    v.dst = m.app;
    set_partial_tcp_checksum(packet, v);
    const std::size_t headers = v.l4_offset + v.tcp_header_len;
    Offload& o = out_queue.offload(out_queue.size() - 1);
    o.csum_start = static_cast<std::uint16_t>(v.l4_offset);
    o.hdr_len = static_cast<std::uint16_t>(headers);
    o.v6 = v.v6;
    const std::size_t payload = in.size() - headers;
    const bool data = payload > 0 && (v.tcp_flags & ~(kTcpAck | kTcpPsh)) == 0 && (v.tcp_flags & kTcpAck) &&
                      v.l4_offset == (v.v6 ? 40u : 20u);
    const auto next_seq = v.seq + static_cast<std::uint32_t>(payload);
    if (m.wire_mss > 0) {
        // lwIP's segments of the flow are cut by the device at the application's segment size: one larger
        // than that goes out as a large one, and later segments may continue any of them.
        if (payload > m.wire_mss) o.gso_size = m.wire_mss;
        if (data) tail = Tail{&m, v, next_seq, m.wire_mss, false, 0};
        return;
    }
    // A data segment that later segments of the flow may continue.
    if (data && !(v.tcp_flags & kTcpPsh)) tail = Tail{&m, v, next_seq, static_cast<std::uint16_t>(payload), false, 0};
}

// Appends a data segment of the flow to the last queued packet when it continues it: the next sequence
// number, the same acknowledgment, window and header length, up to the largest packet. The packet says
// the segment size the kernel splits it into again, if it ever must (gso_size): the first segment's,
// when no later one may be larger and a shorter one or one with PSH ends the packet; for a flow whose
// segments the device cuts anyway, the application's, whatever the sizes of the segments joined. Its
// lengths and checksums are set once, when it ends (close_tail). Under g_lwip.
bool StackShared::merge_segment(std::span<const std::uint8_t> in, const TransportView& v, const Mapping& m) {
    if (tail.flow != &m) return false;
    const std::size_t headers = v.l4_offset + v.tcp_header_len;
    const std::size_t payload = in.size() - headers;
    const std::size_t last = out_queue.back().size();
    const bool cut = m.wire_mss > 0;
    if ((v.tcp_flags & ~(kTcpAck | kTcpPsh)) != 0 || !(v.tcp_flags & kTcpAck) || payload == 0 ||
        (!cut && payload > tail.gso_size) || v.seq != tail.next_seq || v.ack != tail.view.ack ||
        v.window != tail.view.window || v.l4_offset != tail.view.l4_offset ||
        v.tcp_header_len != tail.view.tcp_header_len || last + payload > kMaxLargePacket ||
        out_queue.bytes() + payload > opt.output_limit) {
        return false;
    }
    std::memcpy(out_queue.extend_back(payload).data(), in.data() + headers, payload);
    if (last + payload - headers > tail.gso_size) out_queue.offload(out_queue.size() - 1).gso_size = tail.gso_size;
    tail.merged = true;
    tail.push |= v.tcp_flags & kTcpPsh;
    tail.next_seq += static_cast<std::uint32_t>(payload);
    if (!cut && (payload < tail.gso_size || tail.push)) close_tail();
    return true;
}

// Drops the mappings whose connection lwIP no longer knows, after the linger. Under g_lwip.
void StackShared::sweep() {
    std::set<IpPort> live;
    for (auto* list : {tcp_active_pcbs, tcp_tw_pcbs}) {
        for (struct tcp_pcb* p = list; p; p = p->next) live.insert(IpPort{from_lwip(p->remote_ip), p->remote_port});
    }
    const auto t = now();
    for (auto it = reverse.begin(); it != reverse.end();) {
        auto& m = *it->second;
        if (live.contains(it->first)) {
            m.absent_since.reset();
        } else if (!m.absent_since) {
            m.absent_since = t;
        } else if (t - *m.absent_since >= opt.linger) {
            m.released = true;
            if (tail.flow == &m) close_tail();
            auto f = forward.find({m.app, m.dest});
            if (f != forward.end() && f->second.get() == &m) forward.erase(f);
            it = reverse.erase(it);
            continue;
        }
        ++it;
    }
}

// --- TunStack -----------------------------------------------------------------------------------

TunStack::TunStack(const asio::any_io_executor& ex, StackOptions options)
    : shared_(std::make_unique<StackShared>(ex, std::move(options))) {
    shared_->owner = this;
}

std::shared_ptr<TunStack> TunStack::create(const asio::any_io_executor& ex, StackOptions options) {
    const bool timer = options.start_timer;
    std::shared_ptr<TunStack> stack(new TunStack(ex, std::move(options)));
    {
        std::lock_guard g(g_lwip);
        init_lwip();
        ++g_stacks;
        g_current = stack->shared_.get();
        // lwIP leaves TCP checksums to a device that completes them.
        NETIF_SET_CHECKSUM_CTRL(&g_netif, stack->shared_->opt.device_offload
                                              ? NETIF_CHECKSUM_ENABLE_ALL & ~NETIF_CHECKSUM_GEN_TCP
                                              : NETIF_CHECKSUM_ENABLE_ALL);
        auto& s = *stack->shared_;
        struct tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
        if (pcb && tcp_bind(pcb, IP_ANY_TYPE, 0) == ERR_OK) {
            err_t err = ERR_OK;
            s.listen_port = pcb->local_port;
            s.listen_pcb = tcp_listen_with_backlog_and_err(pcb, 255, &err);
            if (!s.listen_pcb) tcp_abort(pcb);
        } else if (pcb) {
            tcp_abort(pcb);
        }
        if (s.listen_pcb) {
            tcp_arg(s.listen_pcb, &s);
            tcp_accept(s.listen_pcb, on_accept);
        } else {
            logger().error("the packet stack could not listen for TCP connections");
        }
    }
    if (timer) {
        // A task of the runtime, so that its tear-down ends it with the others.
        std::weak_ptr<TunStack> weak = stack;
        async::spawn(ex, [](std::weak_ptr<TunStack> weak) -> asio::awaitable<void> {
            asio::steady_timer t(co_await asio::this_coro::executor);
            for (;;) {
                {
                    auto s = weak.lock();
                    if (!s) co_return;
                    s->tick();
                }
                t.expires_after(std::chrono::milliseconds(250));
                co_await t.async_wait(asio::use_awaitable);
            }
        }(weak));
    }
    return stack;
}

TunStack::~TunStack() {
    std::deque<AcceptedTcp> left;
    {
        std::lock_guard g(g_lwip);
        if (g_current == shared_.get()) g_current = nullptr;
        if (shared_->listen_pcb) {
            tcp_arg(shared_->listen_pcb, nullptr);
            tcp_accept(shared_->listen_pcb, nullptr);
            tcp_close(shared_->listen_pcb);
            shared_->listen_pcb = nullptr;
        }
        left.swap(shared_->accepted);
    }
    left.clear();  // their flows give lwIP's buffers back first
    // The blocks lwIP's memory kept for the traffic go back with the last stack.
    std::lock_guard g(g_lwip);
    if (--g_stacks == 0) tarn_lwip_release_kept();
}

const asio::any_io_executor& TunStack::executor() const {
    return shared_->ex;
}

// A UDP datagram for the UDP socket; false when it was not queued. Under g_lwip.
bool StackShared::input_udp(std::span<std::uint8_t> packet, const TransportView& v, Checksum checksum) {
    if (checksum == Checksum::Unchecked && !udp_checksum_ok(packet, v)) return false;
    StackDatagram d;
    const auto payload = packet.subspan(v.l4_offset + 8, v.l4_len - 8);
    d.payload.assign(payload.begin(), payload.end());
    d.source = to_socket_addr(v.src);
    d.destination = to_socket_addr(v.dst);
    std::lock_guard g(udp_lock);
    if (!udp_open || udp_queue.size() >= opt.udp_backlog) return false;
    udp_queue.push_back(std::move(d));
    return true;
}

// A TCP segment into lwIP, its addresses rewritten for the flow's mapping. lwIP checks its checksum
// unless the device has (or, for a packet of this machine, left it to be completed). Under g_lwip.
void StackShared::input_tcp(std::span<std::uint8_t> packet, const TransportView& v, Checksum checksum) {
    if (packet.size() > 0xffff) return;  // no IP packet is longer; lwIP's buffers count in 16 bits
    if (!listen_pcb || g_current != this) return;
    std::shared_ptr<Mapping> m;
    if (auto it = forward.find({v.src, v.dst}); it != forward.end()) m = it->second;
    const bool fresh_syn = (v.tcp_flags & (kTcpSyn | kTcpAck | kTcpRst)) == kTcpSyn;
    if (fresh_syn && (!m || m->released)) m = new_mapping(v.src, v.dst);  // a reused port gets a new one
    if (!m) return;
    rewrite_tcp(packet, v, m->synth, IpPort{local_ip(v.v6), listen_port});
    struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
    if (!p) return;
    if (pbuf_take(p, packet.data(), static_cast<u16_t>(packet.size())) != ERR_OK) {
        pbuf_free(p);
        return;
    }
    const u16_t flags = g_netif.chksum_flags;
    if (checksum != Checksum::Unchecked) g_netif.chksum_flags = flags & ~NETIF_CHECKSUM_CHECK_TCP;
    ip_input(p, &g_netif);  // takes the buffer in every case
    g_netif.chksum_flags = flags;
    if (m->flow && m->flow->pcb) fit_window(m->flow->pcb);
}

void TunStack::input(std::span<std::uint8_t> packet, Checksum checksum) {
    const InputPacket one[] = {{packet, checksum}};
    input_batch(one);
}

void TunStack::input_batch(std::span<const InputPacket> packets) {
    auto& s = *shared_;
    bool datagrams = false;
    {
        std::lock_guard g(g_lwip);
        for (const auto& packet : packets) {
            TransportView v;
            const auto r = parse_transport(packet.bytes, v);
            if (r == ParseResult::Fragment) {
                logger().debug("dropped an IP fragment from the TUN device ({} bytes)", packet.bytes.size());
            } else if (r != ParseResult::Ok) {
                continue;
            } else if (v.protocol == kProtoUdp) {
                datagrams = s.input_udp(packet.bytes, v, packet.checksum) || datagrams;
            } else {
                s.input_tcp(packet.bytes, v, packet.checksum);
            }
        }
    }
    if (datagrams) s.udp_ready.notify();
}

bool TunStack::take_output(PacketQueue& into) {
    into.clear();
    std::lock_guard g(g_lwip);
    shared_->close_tail();
    into.swap(shared_->out_queue);
    return !into.empty();
}

asio::awaitable<void> TunStack::wait_output() {
    for (;;) {
        {
            std::lock_guard g(g_lwip);
            if (!shared_->out_queue.empty()) co_return;
        }
        co_await shared_->out_ready.wait();
    }
}

void TunStack::tick() {
    std::lock_guard g(g_lwip);
    sys_check_timeouts();
    // A retransmission may have put a segment larger than the window back at the head.
    for (struct tcp_pcb* p = tcp_active_pcbs; p; p = p->next) fit_window(p);
    shared_->sweep();
}

std::size_t TunStack::mapping_count() const {
    std::lock_guard g(g_lwip);
    return shared_->reverse.size();
}

// --- listener and UDP socket ----------------------------------------------------------------------

StackTcpListener::StackTcpListener(std::shared_ptr<TunStack> stack) : stack_(std::move(stack)) {}

StackTcpListener::~StackTcpListener() {
    // Connections accepted but never taken are closed (outside the lock: their drop takes it).
    std::deque<AcceptedTcp> left;
    {
        std::lock_guard g(g_lwip);
        left.swap(stack_->shared().accepted);
    }
}

std::optional<AcceptedTcp> StackTcpListener::try_next() {
    std::lock_guard g(g_lwip);
    auto& q = stack_->shared().accepted;
    if (q.empty()) return std::nullopt;
    AcceptedTcp a = std::move(q.front());
    q.pop_front();
    return a;
}

asio::awaitable<AcceptedTcp> StackTcpListener::next() {
    for (;;) {
        if (auto a = try_next()) co_return std::move(*a);
        co_await stack_->shared().accept_ready.wait();
    }
}

StackUdpSocket::StackUdpSocket(std::shared_ptr<TunStack> stack) : stack_(std::move(stack)) {
    std::lock_guard g(stack_->shared().udp_lock);
    stack_->shared().udp_open = true;
}

StackUdpSocket::~StackUdpSocket() {
    std::lock_guard g(stack_->shared().udp_lock);
    stack_->shared().udp_open = false;
    stack_->shared().udp_queue.clear();
}

std::optional<StackDatagram> StackUdpSocket::try_receive() {
    auto& s = stack_->shared();
    std::lock_guard g(s.udp_lock);
    if (s.udp_queue.empty()) return std::nullopt;
    StackDatagram d = std::move(s.udp_queue.front());
    s.udp_queue.pop_front();
    return d;
}

asio::awaitable<StackDatagram> StackUdpSocket::receive() {
    for (;;) {
        if (auto d = try_receive()) co_return std::move(*d);
        co_await stack_->shared().udp_ready.wait();
    }
}

void StackUdpSocket::send_to(std::span<const std::uint8_t> payload, const SocketAddr& source,
                             const SocketAddr& destination) {
    sender().send_to(payload, source, destination);
}

void StackUdpSender::send_to(std::span<const std::uint8_t> payload, const SocketAddr& source,
                             const SocketAddr& destination) const {
    const IpPort src = from_socket_addr(source);
    const IpPort dst = from_socket_addr(destination);
    const std::size_t len = udp_packet_len(src, dst, payload.size());
    if (len == 0) throw IoError(IoErrorKind::InvalidInput, "invalid input");
    std::lock_guard g(g_lwip);
    auto packet = stack_->shared().out_push(len);
    if (!packet.empty()) write_udp(packet, src, dst, payload);
}

// --- TCP stream -----------------------------------------------------------------------------------

StackTcpStream::StackTcpStream(std::shared_ptr<TunStack> stack, std::shared_ptr<Flow> flow)
    : stack_(std::move(stack)), flow_(std::move(flow)) {}

StackTcpStream::~StackTcpStream() {
    std::lock_guard g(g_lwip);
    release_flow(*flow_);
}

asio::awaitable<std::size_t> StackTcpStream::read(MutableBytes buf) {
    if (buf.empty()) co_return 0;
    for (;;) {
        {
            std::lock_guard g(g_lwip);
            auto& f = *flow_;
            std::size_t n = 0;
            while (n < buf.size() && !f.rx.empty()) {
                struct pbuf* p = f.rx.front();
                const std::size_t left = p->tot_len - f.rx_offset;
                const std::size_t take = std::min(left, buf.size() - n);
                pbuf_copy_partial(p, buf.data() + n, static_cast<u16_t>(take), static_cast<u16_t>(f.rx_offset));
                n += take;
                if (take == left) {
                    pbuf_free(p);
                    f.rx.pop_front();
                    f.rx_offset = 0;
                } else {
                    f.rx_offset += take;
                }
            }
            if (n > 0) {
                for (std::size_t left = n; f.pcb && left > 0;) {
                    const auto chunk = static_cast<u16_t>(std::min<std::size_t>(left, 0xffff));
                    tcp_recved(f.pcb, chunk);
                    left -= chunk;
                }
                co_return n;
            }
            if (f.eof) co_return 0;
            if (f.failed) throw IoError(IoErrorKind::BrokenPipe, "broken pipe");
        }
        co_await flow_->readable.wait();
    }
}

bool StackTcpStream::read_ready() noexcept {
    std::lock_guard g(g_lwip);
    return readable(*flow_);
}

asio::awaitable<void> StackTcpStream::wait_readable() {
    while (!read_ready()) co_await flow_->readable.wait();
}

asio::awaitable<std::size_t> StackTcpStream::write(ConstBytes buf) {
    if (buf.empty()) co_return 0;
    for (;;) {
        {
            std::lock_guard g(g_lwip);
            auto& f = *flow_;
            if (f.failed || !f.pcb) throw IoError(IoErrorKind::BrokenPipe, "broken pipe");
            // As much as the send buffer takes, in pieces lwIP can count (64 KiB), then one output: lwIP
            // walks its whole queue of unacknowledged segments on every output.
            std::size_t done = 0;
            while (done < buf.size()) {
                const std::size_t room = tcp_sndbuf(f.pcb);
                if (room == 0 || tcp_sndqueuelen(f.pcb) >= TCP_SND_QUEUELEN) break;
                const auto n = static_cast<u16_t>(std::min<std::size_t>({buf.size() - done, room, 0xffff}));
                const u8_t more = done + n < buf.size() ? TCP_WRITE_FLAG_MORE : 0;  // PSH on the last piece only
                const err_t err = tcp_write(f.pcb, buf.data() + done, n, TCP_WRITE_FLAG_COPY | more);
                if (err == ERR_MEM) break;
                if (err != ERR_OK) {
                    if (done > 0) break;
                    throw IoError(IoErrorKind::BrokenPipe, "broken pipe");
                }
                done += n;
            }
            if (done > 0) {
                f.written = f.pcb->snd_lbb;
                tcp_output(f.pcb);
                fit_window(f.pcb);
                co_return done;
            }
        }
        co_await flow_->writable.wait();
    }
}

std::optional<std::uint64_t> StackTcpStream::write_mark() noexcept {
    std::lock_guard g(g_lwip);
    const auto& f = *flow_;
    return f.written;
}

std::optional<std::uint64_t> StackTcpStream::write_progress() noexcept {
    std::lock_guard g(g_lwip);
    return flow_->acked_bytes;
}

std::expected<bool, IoError> StackTcpStream::delivered(std::uint64_t mark) {
    std::lock_guard g(g_lwip);
    auto& f = *flow_;
    // Read from the control block while it lives: no callback tells of the acknowledgement of the
    // SYN-ACK (the flow is accepted before it is processed) or of the FIN.
    if (f.pcb) f.acked = f.pcb->lastack;
    // Sequence numbers wrap: compared as the distance from the mark.
    if (static_cast<std::int32_t>(f.acked - static_cast<std::uint32_t>(mark)) >= 0 || f.closed) return true;
    if (!f.failed) return false;
    return std::unexpected(IoError(IoErrorKind::ConnectionReset, "connection reset by peer"));
}

asio::awaitable<void> StackTcpStream::shutdown() {
    std::lock_guard g(g_lwip);
    if (flow_->pcb && !flow_->failed && tcp_shutdown(flow_->pcb, 0, 1) == ERR_OK && flow_->pcb) fit_window(flow_->pcb);
    co_return;
}

asio::awaitable<void> StackTcpStream::wait_delivery() {
    co_await flow_->writable.wait();
}

asio::awaitable<void> StackTcpStream::abort() {
    using namespace asio::experimental::awaitable_operators;
    using Clock = std::chrono::steady_clock;
    // What lwIP holds unsent or unacknowledged goes first; each acknowledgement wakes the writable
    // signal (as does lwIP's error, after which there is nothing left to reset).
    asio::steady_timer limit(stack_->executor());
    limit.expires_at(Clock::now() + kAbortDrainLimit);
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    try {
        while (cs.cancelled() == asio::cancellation_type::none) {
            {
                std::lock_guard g(g_lwip);
                auto& f = *flow_;
                if (!f.pcb || f.failed || (f.pcb->unsent == nullptr && f.pcb->unacked == nullptr)) break;
            }
            auto woke = co_await (flow_->writable.wait() || limit.async_wait(asio::use_awaitable));
            if (woke.index() == 1) break;
        }
    } catch (...) {
        // Cancelled: the reset goes out at once
    }
    std::lock_guard g(g_lwip);
    abort_flow(*flow_);
}

}  // namespace tarn::proxy::tun
