#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "common/net.hpp"

namespace tarn::app {

// What the router needs of a name resolver for its second matching pass. The runtime's DNS client
// implements it; tests use small in-memory resolvers.
class DomainResolver {
public:
    virtual ~DomainResolver() = default;

    // The addresses of a host name, in the order the resolver prefers them (possibly none). A failure
    // throws tarn::IoError whose message says why the name was not resolved; cancellation of the
    // waiting task surfaces as an IoError of kind Cancelled (or Asio's own operation_aborted).
    // Safe to call from many sessions at once on a shared const resolver.
    virtual boost::asio::awaitable<std::vector<IpAddr>> lookup(std::string host) const = 0;
};

}  // namespace tarn::app
