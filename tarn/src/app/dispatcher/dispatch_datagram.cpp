#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "app/dispatcher/dispatcher.hpp"
#include "app/dispatcher_log/log_link.hpp"
#include "app/dns_client/dns_client.hpp"
#include "app/outbound/manager.hpp"
#include "app/router/router.hpp"
#include "app/stat_manager/stat_manager.hpp"
#include "common/log_text.hpp"
#include "common/net.hpp"
#include "log/log.hpp"
#include "option/option.hpp"
#include "proxy/connect.hpp"
#include "proxy/handler.hpp"

namespace tarn::app {

asio::awaitable<AnyOutboundDatagram> Dispatcher::dispatch_datagram(Session sess) const {
    static auto& lg = log::get("tarn::app::dispatcher");
    const std::string source = tarn::to_string(sess.source);

    // The route, falling back to the default outbound; a cancelled choice propagates.
    auto chosen = co_await choose_outbound(sess);
    if (!chosen) {
        lg.warn("no handler found");
        throw IoError::other("no available handler");
    }
    const std::string tag = std::move(*chosen);
    sess.outbound_tag = tag;

    const proxy::AnyOutboundHandler handler = find_handler(tag);
    if (!handler) throw IoError::other("handler not found");
    const auto start = std::chrono::steady_clock::now();

    // The transport under the datagram part ("no udp handler" when there is none), then the part itself,
    // both through the one actor an outbound that hands whole sessions to its actors picks.
    const proxy::AnyOutboundHandler actor = proxy::resolve_datagram_handler(handler, sess);
    auto transport = co_await proxy::connect_datagram_outbound(sess, dns_client_->load(), actor);
    const proxy::OutboundDatagramHandler& udp = actor->datagram();
    AnyOutboundDatagram datagram;
    try {
        datagram = co_await udp.handle(sess, std::move(transport));
        if (!datagram) throw IoError::other("outbound gave no datagram");
    } catch (const std::exception& e) {
        lg.debug("dispatch udp {} -> {} to [{}] failed: {}", source, sess.destination.to_string(), handler->tag(),
                 log_text(e.what()));
        dispatcher::log_link("Err", sess, handler->tag(), handler->color(), std::nullopt, std::nullopt, e.what());
        throw;
    }

    // One link line per flow, when its outbound is set up; the bytes it carries later are counted only
    // with statistics on.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    dispatcher::log_link("OK", sess, handler->tag(), handler->color(), ms, ms, "0.00byte");

    if (option::ENABLE_STATS() && stat_manager_)
        datagram = stat_manager_->stat_datagram(std::move(datagram), sess.clone());
    co_return datagram;
}

}  // namespace tarn::app
