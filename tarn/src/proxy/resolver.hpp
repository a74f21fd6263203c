#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/net.hpp"

// What outbound dialing, the outbound datagram sockets and the router's second matching pass need of a
// name resolver. The runtime's DNS client implements it; the outbound layer sees nothing else of it, so
// the DNS client can in turn open its own connections (DNS over HTTPS) through this layer's binding
// rules.
namespace tarn::proxy {

class Resolver {
public:
    virtual ~Resolver() = default;

    // The addresses of `host`, in the order the resolver prefers them; an IP address in text form comes
    // back as itself without a query. A failure throws tarn::IoError whose message says why the name
    // was not resolved; cancellation of the waiting task surfaces as an IoError of kind Cancelled (or
    // Asio's own operation_aborted). Safe to call from many sessions at once on a shared const resolver.
    virtual boost::asio::awaitable<std::vector<IpAddr>> lookup(std::string host) const = 0;

    // Tells the resolver that a connection to `ip`, one of the addresses of `host`, succeeded, so that
    // it can try that address first next time. A resolver without a cache ignores it.
    virtual void promote_address(std::string_view host, const IpAddr& ip) const {
        (void)host;
        (void)ip;
    }
};

using ResolverPtr = std::shared_ptr<const Resolver>;

}  // namespace tarn::proxy
