#include "app/nat_manager/nat_manager.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "app/dispatcher/dispatcher.hpp"
#include "common/async/oneshot.hpp"
#include "common/async/tasks.hpp"
#include "common/log_text.hpp"
#include "log/log.hpp"
#include "option/option.hpp"
#include "proxy/recv_error.hpp"

namespace tarn::app {

namespace {

using Clock = NatSettings::Clock;

spdlog::logger& logger() {
    static auto& lg = log::get("tarn::app::nat_manager");
    return lg;
}

// Starts a task on `ex` later, never inside the caller (add_session spawns while it holds the table's
// lock); the runtime's tear-down cancels it and waits for its end.
void spawn_later(const asio::any_io_executor& ex, asio::awaitable<void> task) {
    async::spawn(ex, std::move(task), async::log_failure(logger(), "nat task"));
}

// Whether the task whose cancellation state this is has been asked to stop (the sweep's abort, or the
// runtime's tear-down). The state is read once, at the start of a task: awaiting anything in a task
// that has been cancelled throws, a helper coroutine that would read it included.
bool cancelled(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

NatSettings NatSettings::from_options() {
    NatSettings s;
    s.timeout = option::seconds_of(option::UDP_SESSION_TIMEOUT());
    s.check_interval = option::seconds_of(option::UDP_SESSION_TIMEOUT_CHECK_INTERVAL());
    s.recv_buffer = option::datagram_buffer_bytes();
    return s;
}

// The session table and what every session's tasks share. Its lock is held only for lookups and
// changes of the map, never across a wait.
struct NatManager::Table {
    struct Entry {
        std::uint64_t id = 0;  // unique per session, never reused
        async::Sender<NatPacket> uplink_tx;
        std::optional<async::OneshotSender<bool>> abort_tx;
        Clock::time_point last_active;
    };

    Table(asio::any_io_executor e, Dispatch d, std::shared_ptr<TrafficTotals> t, NatSettings s)
        : ex(std::move(e)), dispatch(std::move(d)), totals(std::move(t)), settings(std::move(s)) {}

    Clock::time_point now() const { return settings.now ? settings.now() : Clock::now(); }

    // Queues one packet on the session; the caller holds `lock`.
    void send_locked(Entry& entry, NatPacket packet) {
        if (!entry.uplink_tx.try_send(std::move(packet))) {
            logger().debug("send uplink packet failed {}",
                           entry.uplink_tx.is_closed() ? "channel closed" : "no available capacity");
        }
        entry.last_active = now();
    }

    // Removes the entry of `key` if it is still the session `id`. The entry is released after the lock.
    void remove_if_own(const NatKey& key, std::uint64_t id) {
        std::optional<Entry> gone;
        {
            std::lock_guard g(lock);
            auto it = sessions.find(key);
            if (it == sessions.end() || it->second.id != id) return;
            gone.emplace(std::move(it->second));
            sessions.erase(it);
        }
    }

    // Counts a reply as activity of the session `id`, if it is still in the table.
    void touch_if_own(const NatKey& key, std::uint64_t id) {
        std::lock_guard g(lock);
        auto it = sessions.find(key);
        if (it != sessions.end() && it->second.id == id) it->second.last_active = now();
    }

    void sweep_once() {
        auto& lg = logger();
        std::vector<Entry> removed;
        std::size_t remaining = 0;
        {
            std::lock_guard g(lock);
            const auto at = now();
            for (auto it = sessions.begin(); it != sessions.end();) {
                const auto idle = std::chrono::duration_cast<std::chrono::seconds>(at - it->second.last_active);
                if (idle < settings.timeout) {
                    ++it;
                    continue;
                }
                const std::string key = it->first.to_string();
                auto& entry = it->second;
                if (entry.abort_tx && !std::exchange(entry.abort_tx, std::nullopt)->send(true)) {
                    lg.debug("failed to send abort signal on session {}: {}", key, true);
                }
                lg.debug("udp session {} ended", key);
                removed.push_back(std::move(entry));
                it = sessions.erase(it);
            }
            remaining = sessions.size();
        }
        if (!removed.empty()) lg.trace("removed {} nat sessions, remaining {} sessions", removed.size(), remaining);
    }

    const asio::any_io_executor ex;
    const Dispatch dispatch;
    const std::shared_ptr<TrafficTotals> totals;
    const NatSettings settings;

    mutable std::mutex lock;
    std::unordered_map<NatKey, Entry> sessions;
    std::uint64_t next_id = 1;
    bool sweep_started = false;
};

namespace {

using Table = NatManager::Table;
using namespace asio::experimental::awaitable_operators;

// Receives the replies of the session and hands them to the inbound's reply channel. It ends after a
// failed receive or when the reply channel is closed, and then removes the session; it also ends, with
// nothing logged, when it is cancelled because the session left the table.
asio::awaitable<void> downlink_task(std::weak_ptr<Table> weak, NatKey key, std::uint64_t id,
                                    AnyOutboundDatagramRecvHalf recv, ClientSender client_tx) {
    auto& lg = logger();
    const auto stop = co_await asio::this_coro::cancellation_state;
    const std::string key_text = key.to_string();
    const SocksAddr client(key.address);
    std::shared_ptr<TrafficTotals> totals;
    std::size_t recv_buffer = 0;
    {
        auto t = weak.lock();
        if (!t) co_return;
        totals = t->totals;
        recv_buffer = t->settings.recv_buffer;
    }
    std::vector<std::uint8_t> buf(recv_buffer);
    for (;;) {
        if (cancelled(stop)) co_return;
        DatagramRecv got;
        std::optional<std::string> err;
        bool lost_one = false;
        try {
            got = co_await recv->recv_from(MutableBytes(buf.data(), buf.size()));
        } catch (const proxy::DatagramRecvError& e) {
            err = e.what();
            lost_one = e.is_warning();
        } catch (const std::exception& e) {
            err = e.what();
        }
        if (err) {
            if (cancelled(stop)) co_return;
            if (lost_one) {
                // One datagram lost (too large, malformed, undecryptable); the next one may be fine.
                lg.debug("Dropped downlink packet on session {}: {}", key_text, log_text(*err));
                continue;
            }
            lg.debug("Failed to receive downlink packets on session {}: {}", key_text, log_text(*err));
            break;
        }
        const std::size_t n = got.len <= buf.size() ? got.len : buf.size();
        if (totals) {
            totals->download.fetch_add(n, std::memory_order_relaxed);
            totals->total.fetch_add(n, std::memory_order_relaxed);
        }
        const bool dns_reply = got.from.port() == 53;
        NatPacket packet{std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)), got.from,
                         client};
        bool delivered = false;
        try {
            delivered = co_await client_tx.send(std::move(packet));
        } catch (const std::exception&) {
            co_return;  // only a cancellation interrupts the wait for room
        }
        if (!delivered) {
            lg.debug("Failed to send downlink packets on session {} to {}: {}", key_text, got.from.to_string(),
                     "channel closed");
            break;
        }
        // A DNS answer usually ends its exchange: it does not keep the session alive.
        if (!dns_reply) {
            if (auto t = weak.lock()) t->touch_if_own(key, id);
        }
    }
    if (auto t = weak.lock()) t->remove_if_own(key, id);
}

// Waits until the session is aborted by the sweep or leaves the table (the sender is dropped).
asio::awaitable<void> abort_waiter(async::OneshotReceiver<bool> abort_rx) {
    try {
        (void)co_await abort_rx.receive();
    } catch (const std::exception&) {
        // cancelled because the downlink ended first
    }
}

// The downlink, stopped as soon as the abort waiter returns (and the waiter stopped when the downlink
// ends first).
asio::awaitable<void> downlink_until_abort(std::weak_ptr<Table> t, NatKey key, std::uint64_t id,
                                           AnyOutboundDatagramRecvHalf recv, ClientSender client_tx,
                                           async::OneshotReceiver<bool> abort_rx) {
    co_await (downlink_task(std::move(t), std::move(key), id, std::move(recv), std::move(client_tx)) ||
              abort_waiter(std::move(abort_rx)));
}

// Sends the client's datagrams through the outbound, each to its own destination, until the session
// leaves the table (its queue is drained first). A failure that loses one datagram is logged and the
// next one is sent; a failure that means the outbound is gone ends the session.
asio::awaitable<void> uplink_task(std::weak_ptr<Table> weak, NatKey key, std::uint64_t id,
                                  async::Receiver<NatPacket> uplink_rx, AnyOutboundDatagramSendHalf send) {
    auto& lg = logger();
    const std::string key_text = key.to_string();
    for (;;) {
        std::optional<NatPacket> packet;
        try {
            packet = co_await uplink_rx.receive();
        } catch (const std::exception&) {
            co_return;  // the runtime is going away
        }
        if (!packet) break;
        std::optional<IoError> err;
        try {
            co_await send->send_to(ConstBytes(packet->payload.data(), packet->payload.size()), packet->destination);
        } catch (const IoError& e) {
            err = e;
        } catch (const std::exception& e) {
            err = IoError(IoErrorKind::BrokenPipe, e.what());
        }
        if (!err) continue;
        // The error may quote the client's destination name (to_string escapes it already).
        lg.debug("Failed to send uplink packets on session {} to {}: {}", key_text, packet->destination.to_string(),
                 log_text(err->message()));
        if (send_error_ends_transport(*err)) {
            uplink_rx.close();
            if (auto t = weak.lock()) t->remove_if_own(key, id);
            break;
        }
    }
    try {
        co_await send->close();
    } catch (const std::exception& e) {
        lg.debug("Failed to close outbound datagram {}: {}", key_text, e.what());
    }
}

// Routes the session once, then starts its downlink (with the abort waiter beside it) and its uplink.
asio::awaitable<void> session_task(std::weak_ptr<Table> weak, Session sess, NatKey key, std::uint64_t id,
                                   ClientSender client_tx, async::OneshotReceiver<bool> abort_rx,
                                   async::Receiver<NatPacket> uplink_rx) {
    NatManager::Dispatch dispatch;
    {
        auto t = weak.lock();
        if (!t) co_return;  // the table is gone: so is the session
        dispatch = t->dispatch;
    }
    AnyOutboundDatagram datagram;
    std::optional<std::string> err;
    try {
        datagram = co_await dispatch(std::move(sess));
        if (!datagram) err = "no outbound datagram";
    } catch (const std::exception& e) {
        err = e.what();
    }
    if (err) {
        logger().debug("dispatch {} failed: {}", key.to_string(), log_text(*err));
        if (auto t = weak.lock()) t->remove_if_own(key, id);
        co_return;  // queued datagrams go with the uplink receiver
    }
    auto halves = split(std::move(datagram));
    // Both run on the session's strand.
    auto strand = co_await asio::this_coro::executor;
    spawn_later(strand,
                downlink_until_abort(weak, key, id, std::move(halves.recv), std::move(client_tx), std::move(abort_rx)));
    spawn_later(strand, uplink_task(std::move(weak), std::move(key), id, std::move(uplink_rx), std::move(halves.send)));
}

asio::awaitable<void> sweep_task(std::weak_ptr<Table> weak) {
    const auto stop = co_await asio::this_coro::cancellation_state;
    for (;;) {
        NatSettings::Sleep sleep;
        Clock::duration interval;
        {
            auto t = weak.lock();
            if (!t) co_return;
            t->sweep_once();
            sleep = t->settings.sleep;
            interval = t->settings.check_interval;
        }
        std::exception_ptr failed;
        try {
            if (sleep) {
                co_await sleep(interval);
            } else {
                asio::steady_timer timer(co_await asio::this_coro::executor, interval);
                co_await timer.async_wait(asio::use_awaitable);
            }
        } catch (...) {
            failed = std::current_exception();
        }
        if (failed) {
            // A pause ends early when the runtime is torn down: the sweep ends with it, quietly.
            if (cancelled(stop)) co_return;
            std::rethrow_exception(failed);
        }
    }
}

}  // namespace

NatManager::NatManager(asio::any_io_executor ex, Dispatch dispatch, std::shared_ptr<TrafficTotals> totals,
                       NatSettings settings)
    : ex_(ex),
      table_(std::make_shared<Table>(std::move(ex), std::move(dispatch), std::move(totals), std::move(settings))) {}

NatManager::NatManager(asio::any_io_executor ex, std::shared_ptr<const Dispatcher> dispatcher, NatSettings settings)
    : NatManager(
          std::move(ex), [dispatcher](Session sess) { return dispatcher->dispatch_datagram(std::move(sess)); },
          dispatcher->traffic_totals(), std::move(settings)) {}

NatManager::~NatManager() = default;

void NatManager::add_session(const Session* sess, const NatKey& origin, std::string_view inbound_tag,
                             const ClientSender& client_tx, NatPacket packet) {
    auto& t = *table_;
    std::lock_guard g(t.lock);
    if (auto it = t.sessions.find(origin); it != t.sessions.end()) {
        t.send_locked(it->second, std::move(packet));
        return;
    }

    Session session;
    if (sess) {
        session = *sess;
    } else {
        session.network = Network::Udp;
        session.source = origin.address;
        session.destination = packet.destination;
        session.inbound_tag = std::string(inbound_tag);
    }

    // The sweep starts with the first session of the runtime; its first pass waits for this lock.
    if (!t.sweep_started) {
        t.sweep_started = true;
        spawn_later(ex_, sweep_task(std::weak_ptr<Table>(table_)));
    }

    auto strand = asio::make_strand(ex_);
    auto [uplink_tx, uplink_rx] = async::channel<NatPacket>(strand, kUplinkCapacity);
    auto [abort_tx, abort_rx] = async::oneshot<bool>(strand);
    const std::uint64_t id = t.next_id++;
    auto [it, inserted] =
        t.sessions.emplace(origin, Table::Entry{id, std::move(uplink_tx), std::move(abort_tx), t.now()});
    (void)inserted;
    spawn_later(strand, session_task(std::weak_ptr<Table>(table_), std::move(session), origin, id, client_tx,
                                     std::move(abort_rx), std::move(uplink_rx)));
    logger().debug("added udp session {} -> {} ({})", origin.to_string(), packet.destination.to_string(),
                   t.sessions.size());
    t.send_locked(it->second, std::move(packet));
}

void NatManager::send(const NatKey& origin, NatPacket packet) {
    auto& t = *table_;
    std::lock_guard g(t.lock);
    auto it = t.sessions.find(origin);
    if (it == t.sessions.end()) {
        logger().error("no nat association found");
        return;
    }
    t.send_locked(it->second, std::move(packet));
}

void NatManager::sweep_once() {
    table_->sweep_once();
}

std::size_t NatManager::size() const {
    std::lock_guard g(table_->lock);
    return table_->sessions.size();
}

bool NatManager::contains(const NatKey& origin) const {
    std::lock_guard g(table_->lock);
    return table_->sessions.contains(origin);
}

}  // namespace tarn::app
