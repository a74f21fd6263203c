#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/inbound/network_listener.hpp"
#include "config.pb.h"
#include "lib/runtime.hpp"

namespace tarn {

// The inbound side of one runtime: the SOCKS inbounds' listeners and the TUN inbound, from which the
// start takes the runners that accept traffic.
class InboundManager {
public:
    using Inbounds = google::protobuf::RepeatedPtrField<config::Inbound>;

    // Builds each inbound by its protocol word through the builder table (inbound_manager.cpp): the
    // handlers of the "socks" inbounds (a later inbound of the same tag replaces an earlier one), and
    // the last "tun" inbound, kept; words not in the table build nothing. Then one listener per inbound
    // (but the TUN inbound) that has a port and whose tag has a handler. A TUN inbound whose settings do
    // not decode is kept too: its runner fails with the decoder's error (get_tun_runner).
    [[nodiscard]] static std::expected<InboundManager, std::string> create(
        const Inbounds& inbounds, std::shared_ptr<const app::Dispatcher> dispatcher,
        std::shared_ptr<app::NatManager> nat_manager);

    // The runners of every listener (the stream runner before the datagram runner of each), in the order of
    // their tags. Nothing is bound yet. Error: "invalid IP address syntax" for an address that is no IP.
    [[nodiscard]] std::expected<std::vector<Runner>, std::string> get_network_runners() const;

    // The TUN runner, its device opened now and registered with `ex`'s reactor. Errors: "no tun
    // inbound", or why the device cannot be made.
    [[nodiscard]] std::expected<Runner, std::string> get_tun_runner(const boost::asio::any_io_executor& ex) const;

    bool has_tun_inbound() const { return tun_inbound_.has_value(); }
    bool tun_auto() const { return tun_auto_; }
    const std::map<std::string, app::NetworkInboundListener>& network_listeners() const { return network_listeners_; }

private:
    std::map<std::string, app::NetworkInboundListener> network_listeners_;
    std::optional<config::Inbound> tun_inbound_;
    bool tun_auto_ = false;
    std::shared_ptr<const app::Dispatcher> dispatcher_;
    std::shared_ptr<app::NatManager> nat_manager_;
};

}  // namespace tarn
