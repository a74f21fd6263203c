#include "app/dispatcher/dispatcher_test_outbounds.hpp"

#include <stdexcept>

#include "config.pb.h"
#include "settings.pb.h"

namespace tarn::app::test_outbounds {

std::shared_ptr<const OutboundManager> make(const std::vector<Spec>& specs,
                                            const std::shared_ptr<Snapshot<DnsClient>>& dns) {
    OutboundManager::Outbounds list;
    for (const auto& s : specs) {
        auto* o = list.Add();
        o->set_tag(s.tag);
        o->set_protocol(s.protocol);
        if (s.protocol == "redirect") {
            config::RedirectOutboundSettings r;
            r.set_address(s.address);
            r.set_port(s.port);
            o->set_settings(r.SerializeAsString());
        }
    }
    auto built = OutboundManager::create(list, dns->load());
    if (!built) throw std::runtime_error("outbounds: " + built.error());
    return *built;
}

}  // namespace tarn::app::test_outbounds
