#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "app/dns_client/dns_client.hpp"
#include "app/router/domain_resolver.hpp"
#include "common/snapshot.hpp"

namespace tarn::app {

// The router's resolver: the runtime's DNS client as it is at each lookup. It holds the DNS client's
// reload cell rather than one snapshot, so a reload of the DNS client reaches the router's second
// matching pass without the router being rebuilt.
class SnapshotDomainResolver final : public DomainResolver {
public:
    explicit SnapshotDomainResolver(std::shared_ptr<const Snapshot<DnsClient>> dns) : dns_(std::move(dns)) {}

    boost::asio::awaitable<std::vector<IpAddr>> lookup(std::string host) const override;

private:
    std::shared_ptr<const Snapshot<DnsClient>> dns_;
};

}  // namespace tarn::app
