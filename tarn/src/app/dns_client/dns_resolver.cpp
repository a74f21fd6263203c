#include "app/dns_client/dns_resolver.hpp"

#include "common/io_error.hpp"

namespace tarn::app {

boost::asio::awaitable<std::vector<IpAddr>> SnapshotDomainResolver::lookup(std::string host) const {
    // The snapshot is kept for the whole lookup: a reload meanwhile affects only later lookups.
    auto client = dns_->load();
    if (!client) throw IoError::other("no dns client");
    co_return co_await client->lookup(std::move(host));
}

}  // namespace tarn::app
