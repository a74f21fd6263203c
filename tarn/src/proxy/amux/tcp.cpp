#include "proxy/amux/tcp.hpp"

#include <spdlog/logger.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <utility>

#include "common/async/tasks.hpp"
#include "common/io_error.hpp"
#include "log/log.hpp"
#include "proxy/dial.hpp"

namespace tarn::proxy::amux {

namespace {

spdlog::logger& logger() {
    static auto& lg = log::get("tarn::proxy::amux::outbound::tcp");
    return lg;
}

constexpr std::chrono::seconds kMonitorInterval{20};

}  // namespace

// The connectors, oldest first. The lock is never held across a wait.
struct AmuxTcpHandler::Pool {
    std::mutex lock;
    std::vector<std::unique_ptr<Connector>> connectors;
};

namespace {

// Every kMonitorInterval, drops the connectors that will give no more streams: those that found their
// connection ended or used up, and those that gave all they may, or whose writing stalled, and whose
// streams are all dropped.
asio::awaitable<void> monitor(std::shared_ptr<AmuxTcpHandler::Pool> pool) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    for (;;) {
        std::vector<std::unique_ptr<Connector>> gone;
        std::size_t left = 0;
        {
            std::lock_guard g(pool->lock);
            auto& list = pool->connectors;
            for (auto& c : list) {
                const bool closed_to_new = c->accepted() >= c->max_accepts() || c->stalled();
                if (c->done() || (closed_to_new && c->all_streams_dropped())) {
                    gone.push_back(std::move(c));
                }
            }
            std::erase(list, nullptr);
            left = list.size();
        }
        gone.clear();  // their tasks stop and their connections close, outside the lock
        logger().trace("active connectors {}", left);
        timer.expires_after(kMonitorInterval);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace

AmuxTcpHandler::AmuxTcpHandler(std::string address, std::uint16_t port, std::vector<AnyOutboundHandler> actors,
                               std::size_t max_accepts, std::size_t concurrency, ResolverPtr dns,
                               ConnectorOptions options)
    : address_(std::move(address)),
      port_(port),
      actors_(std::move(actors)),
      max_accepts_(max_accepts == 0 ? kDefaultMaxAccepts : max_accepts),
      concurrency_(concurrency == 0 ? kDefaultConcurrency : concurrency),
      dns_(std::move(dns)),
      options_(options),
      pool_(std::make_shared<Pool>()),
      monitor_(async::AbortableTask::make(monitor(pool_))) {}

AmuxTcpHandler::~AmuxTcpHandler() = default;

std::size_t AmuxTcpHandler::connector_count() const {
    std::lock_guard g(pool_->lock);
    return pool_->connectors.size();
}

asio::awaitable<AnyStream> AmuxTcpHandler::handle(const Session& sess, AnyStream stream) const {
    stream.reset();  // it dials its own connection
    // The monitor and the connections serve every session: they run beside this session's strand.
    const auto ex = async::unwrap_strand(co_await asio::this_coro::executor);
    monitor_.first.start(ex);

    if (!sess.new_connection) {
        std::lock_guard g(pool_->lock);
        for (auto& c : pool_->connectors) {
            if (auto s = c->new_stream()) co_return s;
        }
    }

    // The actors are told the server as the destination. An address that cannot be one fails before
    // anything is dialled.
    auto dest = SocksAddr::try_from(address_, port_);
    if (!dest) throw dest.error();
    Session hop;
    hop.destination = std::move(*dest);
    AnyStream conn = co_await new_tcp_stream(dns_, address_, port_);
    for (const auto& actor : actors_) {
        const OutboundStreamHandler& part = actor->stream();
        AnyStream next = co_await part.handle(hop, std::move(conn));
        conn = std::move(next);
    }

    auto connector = std::make_unique<Connector>(ex, std::move(conn), max_accepts_, concurrency_, options_);
    AnyStream s = connector->new_stream();
    if (!s) throw IoError::other("new stream failed");
    {
        std::lock_guard g(pool_->lock);
        pool_->connectors.push_back(std::move(connector));
    }
    co_return s;
}

}  // namespace tarn::proxy::amux
