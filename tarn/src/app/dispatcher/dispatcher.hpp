#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "common/io/datagram.hpp"
#include "common/io/stream.hpp"
#include "common/snapshot.hpp"
#include "session/session.hpp"

namespace tarn {
struct TrafficTotals;
}
namespace tarn::proxy {
class OutboundHandler;
}

namespace tarn::app {

class DnsClient;
class OutboundManager;
class Router;
class StatManager;

// The hand-over point of every inbound connection: it sniffs a name for an IP destination, chooses the
// outbound by the routing rules (or the default outbound), connects it, relays the bytes both ways and
// writes the link's log line. Built once per runtime and shared; it holds the reload cells of the
// router, the DNS client and the outbound manager and takes their current snapshots per connection,
// so a reload reaches new connections while those already relaying keep the handler they found.
// Log target "tarn::app::dispatcher".
class Dispatcher {
public:
    Dispatcher(std::shared_ptr<Snapshot<OutboundManager>> outbound_manager, std::shared_ptr<Snapshot<Router>> router,
               std::shared_ptr<Snapshot<DnsClient>> dns_client, std::shared_ptr<StatManager> stat_manager,
               std::shared_ptr<TrafficTotals> traffic_totals);
    ~Dispatcher();

    // Carries one TCP connection from its inbound stream to its relay. The set-up (sniffing, route,
    // connect, statistics) runs in the caller's task; the relay then runs on a task of its own on the
    // caller's strand (async::spawn), which writes the link line at its end, and the call returns: an
    // idle link holds only what its relay needs, not the frames of the inbound and the set-up. Every
    // failure is logged here and ends only this connection; nothing is returned or thrown (cancellation
    // ends it like any other failure).
    asio::awaitable<void> dispatch_stream(Session sess, AnyStream stream) const;

    // Turns the Session of a new UDP flow into its outbound datagram: the route (or the default
    // outbound), the handler's transport and datagram, the link line, and with ENABLE_STATS a counter.
    // Called once per UDP session by the NAT table. Throws IoError: "no available handler" (no rule
    // matched and there is no default outbound), "handler not found" (the tag names no outbound),
    // "no udp handler" (the outbound carries no UDP), or the connect's or the handler's own error.
    asio::awaitable<AnyOutboundDatagram> dispatch_datagram(Session sess) const;

    const std::shared_ptr<Snapshot<OutboundManager>>& outbound_manager() const { return outbound_manager_; }
    const std::shared_ptr<Snapshot<Router>>& router() const { return router_; }
    const std::shared_ptr<Snapshot<DnsClient>>& dns_client() const { return dns_client_; }
    const std::shared_ptr<StatManager>& stat_manager() const { return stat_manager_; }
    const std::shared_ptr<TrafficTotals>& traffic_totals() const { return traffic_totals_; }

private:
    // The outbound tag for a session: the route's target, or the default outbound when no rule gives
    // one (a router error only means "no rule"); none when there is neither. A cancelled lookup is no
    // route failure: it ends the choice with an IoError of kind Cancelled, so the session never dials.
    asio::awaitable<std::optional<std::string>> choose_outbound(const Session& sess) const;
    // The handler of a chosen tag in the current outbounds, or null after the warning "handler not
    // found". The session keeps it to its end, whatever a reload does meanwhile.
    std::shared_ptr<const proxy::OutboundHandler> find_handler(const std::string& tag) const;

    std::shared_ptr<Snapshot<OutboundManager>> outbound_manager_;
    std::shared_ptr<Snapshot<Router>> router_;
    std::shared_ptr<Snapshot<DnsClient>> dns_client_;
    std::shared_ptr<StatManager> stat_manager_;
    std::shared_ptr<TrafficTotals> traffic_totals_;
};

}  // namespace tarn::app
