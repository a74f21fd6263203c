/*
 * Runs the datagram side of a socket-bound inbound. handle_inbound_datagram splits the datagram
 * into a receive half and a send half, and makes a bounded reply channel. It spawns send_downlink
 * on the channel's receiver and the send half. It then receives client datagrams into one reused
 * buffer and hands each one to the NAT manager, with a copy of the channel's sender. Replies that
 * NAT sessions push into that channel go out through send_downlink, which closes the send half
 * once no sender copy is left.
 */
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/inbound/network_listener.hpp"
#include "common/async/tasks.hpp"
#include "log/log.hpp"
#include "option/option.hpp"
#include "proxy/recv_error.hpp"

namespace tarn::app::network_listener {

namespace {

// Replies waiting for the socket; a session's downlink waits for room, so no reply is lost here.
constexpr std::size_t kReplyChannelCapacity = 100;

spdlog::logger& logger() {
    static auto& lg = log::get("tarn::app::inbound::network_listener");
    return lg;
}

}  // namespace

asio::awaitable<void> send_downlink(async::Receiver<NatPacket> replies, proxy::AnyInboundDatagramSendHalf send) {
    auto& lg = logger();
    for (;;) {
        std::optional<NatPacket> packet;
        try {
            packet = co_await replies.receive();
        } catch (const std::exception&) {
            co_return;  // cancelled: the runtime is going away
        }
        // An empty optional means every Sender copy is gone (this loop's and every session's), so
        // the loop falls through to closing the send half.
        if (!packet) break;
        // A reply can only be sent to the client's IP endpoint, so a reply whose destination is a
        // domain is dropped and the loop moves to the next one.
        if (!packet->destination.is_ip()) {
            lg.debug("Send datagram failed: no client address for a reply from {}", packet->source.to_string());
            continue;
        }
        try {
            // The packet's source is the address the reply appears to come from, and its
            // destination is the client; a throw here loses only this one reply.
            co_await send->send_to(ConstBytes(packet->payload.data(), packet->payload.size()), packet->source,
                                   packet->destination.ip());
        } catch (const std::exception& e) {
            lg.debug("Send datagram failed: {}", e.what());
        }
    }
    try {
        co_await send->close();
    } catch (const std::exception& e) {
        lg.debug("Failed to close inbound datagram: {}", e.what());
    }
}

asio::awaitable<void> handle_inbound_datagram(std::string inbound_tag, proxy::AnyInboundDatagram datagram,
                                              std::optional<Session> sess, std::shared_ptr<NatManager> nat_manager) {
    auto& lg = logger();
    // A null datagram has nothing to split, so the task just ends.
    if (!datagram) co_return;
    if (!nat_manager) {
        lg.debug("datagrams of inbound [{}] are not served: no nat table", inbound_tag);
        co_return;
    }
    auto halves = proxy::split(std::move(datagram));
    auto ex = co_await asio::this_coro::executor;
    // client_tx stays in this frame and a copy goes into every new session, so the reply task
    // keeps running while this loop or any session still holds a sender.
    auto [client_tx, client_rx] = async::channel<NatPacket>(ex, kReplyChannelCapacity);
    async::spawn(ex, send_downlink(std::move(client_rx), std::move(halves.send)),
                 async::log_failure(logger(), "inbound reply task"));

    // One buffer is reused for every receive, and each packet copies out only the bytes it
    // received.
    std::vector<std::uint8_t> buf(option::datagram_buffer_bytes());
    // The pointer aims into sess, which lives in this frame for the whole loop; a null pointer
    // lets the NAT manager build the Session from the origin and the destination.
    const Session* session = sess ? &*sess : nullptr;
    for (;;) {
        proxy::InboundDatagramRecv got;
        std::optional<std::string> err;
        bool lost_one = false;
        try {
            got = co_await halves.recv->recv_from(MutableBytes(buf.data(), buf.size()));
        } catch (const proxy::DatagramRecvError& e) {
            err = e.what();
            lost_one = e.is_warning();
        } catch (const std::exception& e) {
            err = e.what();
        }
        if (err) {
            if (lost_one) {
                lg.debug("Warning when receiving datagram: {}", *err);
                continue;
            }
            lg.debug("Fatal error when receiving datagram: {}", *err);
            co_return;  // the reply task goes on until the sessions' copies of client_tx are gone
        }
        // Clamps the reported length to the buffer: if len says 70000 and buf holds 65536, only
        // 65536 bytes are copied.
        const std::size_t n = got.len <= buf.size() ? got.len : buf.size();
        NatPacket packet{std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)),
                         SocksAddr(got.origin.address), std::move(got.destination)};
        // The NAT table is keyed by got.origin. A known origin only queues the packet, while a new
        // one creates a session with this tag and reply sender.
        nat_manager->add_session(session, got.origin, inbound_tag, client_tx, std::move(packet));
    }
}

}  // namespace tarn::app::network_listener
