/*
 * Datagram side of the failover outbound. It runs the same schedule walk as the stream side, with
 * datagram attempts, but has no destination cache and logs nothing for a failed attempt. Health
 * checks start through the shared helper before the walk.
 */
#include "proxy/failover/udp.hpp"

#include "common/log_text.hpp"
#include "log/log.hpp"
#include "proxy/connect.hpp"
#include "proxy/failover/attempts.hpp"

namespace tarn::proxy::failover {

namespace {

spdlog::logger& logger() {
    static auto& lg = log::get("tarn::proxy::failover::udp");
    return lg;
}

}  // namespace

UdpHandler::UdpHandler(PartSettings settings) : core_(detail::make_core(std::move(settings), health_check_udp)) {}

asio::awaitable<AnyOutboundDatagram> UdpHandler::handle(const Session& sess,
                                                        std::optional<OutboundTransport> transport) const {
    // Any transport passed in is discarded, because each attempt connects its actor's own
    // transport.
    transport.reset();  // each attempt connects its own
    co_await detail::start_health_checks(core_);
    auto unit = [&](const AnyOutboundHandler& a) { return connect_and_handle_datagram(sess, core_.dns, a); };
    const std::string dest = sess.destination.to_string();
    auto& lg = logger();
    auto before = [&](const OutboundHandler& a) {
        lg.debug("failover handles udp [{}] to [{}]", log_text(dest), a.tag());
    };
    // Failures are deliberately left unlogged here; only the debug line before each attempt is
    // written.
    auto failed = [](const OutboundHandler&, const std::string&) {};
    detail::Served<AnyOutboundDatagram> served =
        co_await detail::serve_by_schedule<AnyOutboundDatagram>(core_, unit, before, failed);
    // Only the datagram is returned; the served position and index go unused without a cache.
    co_return std::move(served.value);
}

}  // namespace tarn::proxy::failover
