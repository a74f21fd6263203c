#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/dns_client/dns_client.hpp"
#include "app/outbound/manager.hpp"
#include "app/router/router.hpp"
#include "common/snapshot.hpp"

// Outbound managers for the dispatch tests, built the way the runtime builds them, from a list of
// direct, drop and redirect outbounds (the first one is the default).
namespace tarn::app::test_outbounds {

struct Spec {
    std::string tag;
    std::string protocol;
    std::string address;
    std::uint16_t port = 0;
};

inline Spec direct(std::string tag) {
    return {std::move(tag), "direct", "", 0};
}
inline Spec drop(std::string tag) {
    return {std::move(tag), "drop", "", 0};
}
inline Spec redirect(std::string tag, std::string address, std::uint16_t port) {
    return {std::move(tag), "redirect", std::move(address), port};
}

std::shared_ptr<const OutboundManager> make(const std::vector<Spec>& specs,
                                            const std::shared_ptr<Snapshot<DnsClient>>& dns);

// A router without rules that resolves every domain destination through a lookup that is cancelled,
// the way the runtime's tear-down cancels a session waiting for its route: with `emit` null the lookup
// reports the cancellation itself; otherwise it emits `emit` (the signal bound to the session's task)
// and waits until the cancellation reaches it.
std::shared_ptr<const Router> router_with_cancelled_lookup(boost::asio::cancellation_signal* emit = nullptr);

}  // namespace tarn::app::test_outbounds
