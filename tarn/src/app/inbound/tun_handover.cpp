#include "app/inbound/tun_handover.hpp"

#include <boost/asio/this_coro.hpp>
#include <exception>
#include <optional>
#include <utility>

#include "app/dispatcher/dispatcher.hpp"
#include "app/fake_dns/fake_dns.hpp"
#include "app/nat_manager/nat_manager.hpp"
#include "common/async/tasks.hpp"
#include "common/io_error.hpp"
#include "common/log_text.hpp"
#include "log/log.hpp"

namespace tarn::app::tun_handover {

using proxy::tun::AcceptedTcp;
using proxy::tun::StackDatagram;
using proxy::tun::StackLoops;
using proxy::tun::StackTcpListener;
using proxy::tun::StackUdpSender;
using proxy::tun::StackUdpSocket;
using proxy::tun::TunInbound;

namespace {

constexpr std::uint16_t kDnsPort = 53;
constexpr std::uint16_t kHttpsPort = 443;

spdlog::logger& logger() {
    static auto& lg = log::get("tarn::proxy::tun::inbound");
    return lg;
}

// The domain a fake address stands for. `fake` says whether the address lies in the pool at all.
struct FakeLookup {
    bool fake = false;
    std::optional<std::string> domain;
};

FakeLookup look_up_fake(const FakeDns& pool, const IpAddr& ip) {
    if (!FakeDns::is_fake_ip(ip)) return {};
    return {true, pool.query_domain(ip)};
}

}  // namespace

asio::awaitable<void> accept_tcp(std::unique_ptr<StackTcpListener> listener, std::string tag, DispatchStream dispatch,
                                 std::shared_ptr<FakeDns> fake_dns) {
    // Every connection gets a strand of its own, not the runner's.
    const auto base = async::unwrap_strand(co_await asio::this_coro::executor);
    for (;;) {
        auto conn = co_await listener->next();
        async::spawn(base, handle_tcp_stream(std::move(conn), tag, dispatch, fake_dns),
                     async::log_failure(logger(), "tun task"));
    }
}

asio::awaitable<void> handle_tcp_stream(AcceptedTcp conn, std::string tag, DispatchStream dispatch,
                                        std::shared_ptr<FakeDns> fake_dns) {
    Session sess;
    sess.network = Network::Tcp;
    sess.source = conn.source;
    sess.local_addr = conn.destination;
    sess.destination = SocksAddr(conn.destination);
    sess.inbound_tag = std::move(tag);

    const auto found = look_up_fake(*fake_dns, conn.destination.address());
    if (found.domain) {
        // The name is the application's question as it came: one a destination cannot be (a NUL byte,
        // not UTF-8, too long for the protocols' length byte) is refused, never cut or passed on.
        auto dest = SocksAddr::try_domain(std::move(*found.domain), conn.destination.port());
        if (!dest) {
            logger().debug("Domain of this fake IP refused: {}: {}, connection is rejected.",
                           conn.destination.address().to_string(), dest.error().message());
            co_return;
        }
        sess.destination = std::move(*dest);
    } else if (found.fake && conn.destination.port() != kHttpsPort) {
        logger().debug("No paired domain found for this fake IP: {}, connection is rejected.",
                       conn.destination.address().to_string());
        co_return;  // the stream goes with this frame: the connection is closed
    }
    try {
        co_await dispatch(std::move(sess), std::move(conn.stream));
    } catch (const IoError& e) {
        // One connection's I/O failure ends that connection; it is no fault of the inbound.
        if (!is_cancellation(e)) logger().debug("tun task ended: {}", log_text(e.what()));
    }
}

asio::awaitable<void> send_downlink(async::Receiver<NatPacket> replies, std::shared_ptr<FakeDns> fake_dns,
                                    StackUdpSender send) {
    auto& lg = logger();
    for (;;) {
        auto packet = co_await replies.receive();
        if (!packet) co_return;  // no sender left: the UDP loop and every NAT session have ended

        SocketAddr source;
        if (packet->source.is_domain()) {
            const auto& d = packet->source.domain();
            auto ip = fake_dns->query_fake_ip(d.name);
            if (!ip) {
                lg.warn("Received datagram with source address {}:{} without paired fake IP found.", log_text(d.name),
                        d.port);
                continue;
            }
            source = SocketAddr(*ip, d.port);
        } else {
            source = packet->source.ip();
        }
        // The NAT table addresses every reply to the application's socket address.
        if (!packet->destination.is_ip()) continue;
        try {
            send.send_to(packet->payload, source, packet->destination.ip());
        } catch (const IoError& e) {
            lg.warn("A packet failed to send to the netstack: {}", e.what());
        }
    }
}

asio::awaitable<void> handle_udp(std::unique_ptr<StackUdpSocket> socket, std::string tag,
                                 std::shared_ptr<NatManager> nat_manager, std::shared_ptr<FakeDns> fake_dns) {
    auto& lg = logger();
    const auto base = async::unwrap_strand(co_await asio::this_coro::executor);
    auto [client_tx, client_rx] = async::channel<NatPacket>(base, kDownlinkCapacity);
    async::spawn(base, send_downlink(std::move(client_rx), fake_dns, socket->sender()),
                 async::log_failure(logger(), "tun task"));

    for (;;) {
        // The stack's UDP socket never fails a receive: it hands out what the stack parsed and checked.
        StackDatagram d = co_await socket->receive();

        if (d.destination.port() == kDnsPort) {
            auto answer = fake_dns->generate_fake_response(d.payload);
            if (answer) {
                try {
                    // From the server the application asked, so its resolver takes the answer.
                    socket->send_to(*answer, d.destination, d.source);
                } catch (const IoError& e) {
                    lg.warn("A packet failed to send to the netstack: {}", e.what());
                }
                continue;
            }
            lg.trace("generate fake ip failed: {}", log_text(answer.error()));
        }

        SocksAddr destination(d.destination);
        const auto found = look_up_fake(*fake_dns, d.destination.address());
        if (found.domain) {
            auto dest = SocksAddr::try_domain(std::move(*found.domain), d.destination.port());
            if (!dest) {
                lg.debug("Domain of this fake IP refused: {}: {}, datagram is rejected.",
                         d.destination.address().to_string(), dest.error().message());
                continue;
            }
            destination = std::move(*dest);
        } else if (found.fake) {
            lg.debug("No paired domain found for this fake IP: {}, datagram is rejected.",
                     d.destination.address().to_string());
            continue;
        }
        if (!nat_manager) continue;  // a runner built without a NAT table serves no UDP
        const DatagramOrigin origin{d.source, std::nullopt};
        nat_manager->add_session(nullptr, origin, tag, client_tx,
                                 NatPacket{std::move(d.payload), SocksAddr(d.source), std::move(destination)});
    }
}

asio::awaitable<void> run_inbound(TunInbound inbound, std::shared_ptr<const Dispatcher> dispatcher,
                                  std::shared_ptr<NatManager> nat_manager) {
    auto pool = std::make_shared<FakeDns>(inbound.mode == proxy::tun::FakeDnsMode::Include ? FakeDnsMode::Include
                                                                                           : FakeDnsMode::Exclude);
    for (auto& f : inbound.filters) pool->add_filter(std::move(f));
    inbound.filters.clear();

    DispatchStream dispatch;
    if (auto d = std::move(dispatcher)) {
        dispatch = [d](Session sess, AnyStream stream) {
            return d->dispatch_stream(std::move(sess), std::move(stream));
        };
    } else {
        dispatch = [](Session, AnyStream) -> asio::awaitable<void> { co_return; };
    }
    auto nat = std::move(nat_manager);
    const std::string tag = inbound.tag;
    StackLoops loops{
        [tag, dispatch, pool](std::unique_ptr<StackTcpListener> l) {
            return accept_tcp(std::move(l), tag, dispatch, pool);
        },
        [tag, nat, pool](std::unique_ptr<StackUdpSocket> s) { return handle_udp(std::move(s), tag, nat, pool); },
    };
    co_await proxy::tun::run(std::move(inbound), std::move(loops));
}

}  // namespace tarn::app::tun_handover
