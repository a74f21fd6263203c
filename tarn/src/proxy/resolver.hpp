#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/net.hpp"

// What outbound dialing and the outbound datagram sockets need of a name resolver. The runtime's DNS
// client implements it; the outbound layer sees nothing else of it, so the DNS client can in turn open
// its own connections (DNS over HTTPS) through this layer's binding rules.
namespace tarn::proxy {

class Resolver {
public:
    virtual ~Resolver() = default;

    // The addresses of `host` (never empty); an IP address in text form comes back as itself without a
    // query. A failure throws tarn::IoError whose message says why the name was not resolved. Safe to
    // call from many sessions at once on a shared const resolver.
    virtual boost::asio::awaitable<std::vector<IpAddr>> lookup(std::string host) const = 0;

    // Tells the resolver that a connection to `ip`, one of the addresses of `host`, succeeded, so that
    // it can try that address first next time.
    virtual void promote_address(std::string_view host, const IpAddr& ip) const = 0;
};

using ResolverPtr = std::shared_ptr<const Resolver>;

}  // namespace tarn::proxy
