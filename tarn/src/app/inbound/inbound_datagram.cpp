#include <utility>

#include "app/inbound/network_listener.hpp"
#include "log/log.hpp"

namespace tarn::app::network_listener {

// The datagram loop arrives with the NAT table; until then a datagram socket handed here is closed.
asio::awaitable<void> handle_inbound_datagram(std::string inbound_tag, proxy::AnyInboundDatagram datagram,
                                              std::optional<Session> sess, std::shared_ptr<NatManager> nat_manager) {
    static auto& lg = log::get("tarn::app::inbound::network_listener");
    lg.debug("datagrams of inbound [{}] are not served", inbound_tag);
    datagram.reset();
    (void)sess;
    (void)nat_manager;
    co_return;
}

}  // namespace tarn::app::network_listener
