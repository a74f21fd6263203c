#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/async/channel.hpp"
#include "common/io/datagram.hpp"
#include "common/traffic_totals.hpp"
#include "session/session.hpp"

// The table of UDP sessions of one runtime, keyed by where the datagrams come from (DatagramOrigin).
//
// The first datagram of an origin creates a session: a task routes it once (the dispatch gives an
// outbound datagram), then an uplink task sends every datagram of the origin through that outbound, each
// to its own destination, and a downlink task hands the replies to the inbound's reply channel. All
// datagrams of one origin share the outbound chosen for its first one. A sweep, started with the first
// session, ends sessions idle for UDP_SESSION_TIMEOUT whole seconds.
//
// A session ends in one of these ways, each of which removes its table entry: the sweep finds it idle;
// its dispatch fails; its downlink cannot receive any more or its inbound's reply channel is closed; its
// outbound's sending half is gone. The client's next datagram then starts a new session. Every session
// carries a unique id and its tasks change or remove the table entry only while it still carries their
// id, so the tasks of an ended session never touch a newer session of the same origin.
//
// Log target "tarn::app::nat_manager".
namespace tarn::app {

namespace asio = boost::asio;

class Dispatcher;

// One datagram on its way between an inbound and a session. From a client: `source` is the client,
// `destination` where it sent to. Back to a client: `source` is where the reply came from,
// `destination` the client's address (always an IP address).
struct NatPacket {
    std::vector<std::uint8_t> payload;
    SocksAddr source;
    SocksAddr destination;
};

using NatKey = DatagramOrigin;
using ClientSender = async::Sender<NatPacket>;

// The uplink channel of a session holds at most this many datagrams; later ones are dropped.
inline constexpr std::size_t kUplinkCapacity = 64;

struct NatSettings {
    using Clock = std::chrono::steady_clock;
    using Sleep = std::function<asio::awaitable<void>(Clock::duration)>;

    std::chrono::seconds timeout{30};         // idle time after which the sweep ends a session
    std::chrono::seconds check_interval{10};  // pause between two sweep passes
    std::size_t recv_buffer = 2048;           // the downlink's receive buffer, in bytes
    // The clock of the idle times, and the sweep's pause; a steady clock and timer when empty. Tests
    // drive them.
    std::function<Clock::time_point()> now;
    Sleep sleep;

    // UDP_SESSION_TIMEOUT, UDP_SESSION_TIMEOUT_CHECK_INTERVAL and DATAGRAM_BUFFER_SIZE.
    static NatSettings from_options();
};

class NatManager {
public:
    // Routes a new session: its outbound datagram, or an IoError.
    using Dispatch = std::function<asio::awaitable<AnyOutboundDatagram>(Session)>;

    // Sessions' tasks run on strands of `ex`. `totals` may be null (nothing is counted).
    NatManager(asio::any_io_executor ex, Dispatch dispatch, std::shared_ptr<TrafficTotals> totals,
               NatSettings settings = NatSettings::from_options());
    // New sessions are routed by the dispatcher's dispatch_datagram; replies are counted in its totals.
    NatManager(asio::any_io_executor ex, std::shared_ptr<const Dispatcher> dispatcher,
               NatSettings settings = NatSettings::from_options());
    ~NatManager();
    NatManager(const NatManager&) = delete;
    NatManager& operator=(const NatManager&) = delete;

    // Hands one datagram of `origin` to its session, creating the session first when there is none:
    // its Session is a copy of `sess` when given, else a new udp one from the origin's address to the
    // packet's destination with `inbound_tag`. A new session keeps a copy of `client_tx` for its replies.
    // Never waits: a datagram that finds 64 queued is dropped.
    void add_session(const Session* sess, const NatKey& origin, std::string_view inbound_tag,
                     const ClientSender& client_tx, NatPacket packet);

    // Queues one datagram on the session of `origin` without waiting, and counts it as activity. Logs
    // "no nat association found" and drops it when there is no session.
    void send(const NatKey& origin, NatPacket packet);

    // One sweep pass: ends every session idle for `timeout` whole seconds or more. The sweep task runs it
    // every `check_interval`; tests call it directly.
    void sweep_once();

    std::size_t size() const;
    bool contains(const NatKey& origin) const;

    struct Table;

private:
    asio::any_io_executor ex_;
    std::shared_ptr<Table> table_;
};

}  // namespace tarn::app
