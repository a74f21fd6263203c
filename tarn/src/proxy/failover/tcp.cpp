/*
 * Stream side of the failover outbound. When a destination cache is configured, a session first
 * tries the actor cached for its destination text, under the part's fail timeout. If there is no
 * cache hit or that attempt fails, the session walks the schedule through serve_by_schedule.
 * CacheCell wraps DestinationCache with a mutex that is held only per call. A schedule walk served
 * by an actor other than the first is then recorded in the cache.
 */
#include "proxy/failover/tcp.hpp"

#include <mutex>

#include "common/log_text.hpp"
#include "log/log.hpp"
#include "proxy/connect.hpp"
#include "proxy/failover/attempts.hpp"
#include "proxy/failover/cache.hpp"

namespace tarn::proxy::failover {

namespace {

spdlog::logger& logger() {
    static auto& lg = log::get("tarn::proxy::failover::tcp");
    return lg;
}

}  // namespace

// The destination cache and its lock. The lock is held only for a lookup or an insertion, never across
// an attempt, so one slow cached actor holds up no other session.
class CacheCell {
public:
    explicit CacheCell(const CacheSettings& s) : cache_(s.size, s.lifetime) {}
    std::optional<std::size_t> lookup(const std::string& key) {
        std::lock_guard g(lock_);
        // The current time is passed in so that expiry is judged at the moment of each lookup.
        return cache_.lookup(key, DestinationCache::Clock::now());
    }
    void insert(const std::string& key, std::size_t index) {
        std::lock_guard g(lock_);
        cache_.insert(key, index, DestinationCache::Clock::now());
    }

private:
    std::mutex lock_;
    DestinationCache cache_;
};

TcpHandler::TcpHandler(PartSettings settings, std::optional<CacheSettings> cache)
    : core_(detail::make_core(std::move(settings), health_check_tcp)) {
    // Without cache settings cache_ stays null, and handle skips both the lookup and the
    // insertion.
    if (cache) cache_ = std::make_unique<CacheCell>(*cache);
}

TcpHandler::~TcpHandler() = default;

asio::awaitable<AnyStream> TcpHandler::handle(const Session& sess, AnyStream stream) const {
    // The stream passed in is dropped at once, because every attempt dials through its own actor.
    stream.reset();  // each attempt connects its own
    co_await detail::start_health_checks(core_);
    // Captures by reference; sess must outlive the call, as the handler interface requires.
    auto unit = [&](const AnyOutboundHandler& a) { return connect_and_handle_stream(sess, core_.dns, a); };
    const std::string dest = sess.destination.to_string();
    auto& lg = logger();

    if (cache_) {
        const std::optional<std::size_t> cached = cache_->lookup(dest);
        // The index check ignores a cached entry that falls outside the current actor list.
        if (cached && *cached < core_.actors.size()) {
            const auto& actor = core_.actors[*cached];
            lg.debug("failover handles tcp [{}] to cached [{}]", log_text(dest), actor->tag());
            // A failure is silent: the entry stays and the schedule goes on.
            detail::Attempt<AnyStream> a = co_await detail::try_timed<AnyStream>(unit, actor, core_.fail_timeout);
            // On failure control falls through to the schedule, so a dead cached actor costs up to
            // fail_timeout.
            if (a.value) co_return std::move(*a.value);
        }
    }

    auto before = [&](const OutboundHandler& a) {
        lg.debug("failover handles tcp [{}] to [{}]", log_text(dest), a.tag());
    };
    auto failed = [&](const OutboundHandler& a, const std::string& error) {
        lg.trace("[{}] failed to handle [{}]: {}", a.tag(), log_text(dest), log_text(error));
    };
    detail::Served<AnyStream> served = co_await detail::serve_by_schedule<AnyStream>(core_, unit, before, failed);
    // Position 0 is the schedule's first actor, which the walk tries first anyway; if, for
    // example, position 2 served, its actor index is stored for the destination.
    if (cache_ && served.position > 0) {
        const std::string& tag = core_.actors[served.index]->tag();
        lg.trace("failover inserts {} -> {} to cache", log_text(dest), tag);
        cache_->insert(dest, served.index);
    }
    // When the schedule yields no stream, serve_by_schedule throws; the header describes those
    // errors.
    co_return std::move(served.value);
}

}  // namespace tarn::proxy::failover
