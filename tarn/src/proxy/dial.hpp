#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/io/stream.hpp"
#include "common/net.hpp"
#include "option/option.hpp"
#include "proxy/resolver.hpp"

// Outbound TCP dialing: the one way the core opens a TCP connection towards a server or a destination.
namespace tarn::proxy {

namespace asio = boost::asio;

// Resolves `host` through the DNS client (an IP address in text form is used as it is, without a
// query), puts the addresses in the OUTBOUND_DIAL_ORDER, and dials them in batches of
// OUTBOUND_DIAL_CONCURRENCY (0 counts as 1): the attempts of a batch run together, the first that
// connects wins and the others are cancelled and closed; each attempt binds its socket by bind_socket
// and has OUTBOUND_DIAL_TIMEOUT seconds. The winning socket gets SO_KEEPALIVE; when `host` is a name,
// the winning address is moved to the front of the name's cached answer.
//
// Throws IoError:
// - other "resolve address failed: lookup HOST failed: ERROR" when the lookup fails;
// - invalid input "could not resolve to any address" when there is no address to try;
// - other "all attempts failed, last error: ERROR" when every attempt of the last batch failed (ERROR
//   being that of the attempt that failed last; a connect over its time limit is "timed out").
asio::awaitable<AnyStream> new_tcp_stream(ResolverPtr dns, std::string host, std::uint16_t port);

// The number of addresses dialed together: OUTBOUND_DIAL_CONCURRENCY, at least 1.
std::size_t dial_concurrency();

// Arranges resolved addresses in a dial order: ordered leaves them; random shuffles them all;
// partial-random keeps the first address first (the one that last worked, after a promotion) and
// shuffles the rest.
template <typename Rng>
void arrange_addresses(std::vector<IpAddr>& ips, option::DialOrder order, Rng& rng) {
    switch (order) {
        case option::DialOrder::Ordered: break;
        case option::DialOrder::Random: std::shuffle(ips.begin(), ips.end(), rng); break;
        case option::DialOrder::PartialRandom:
            if (ips.size() > 2) std::shuffle(ips.begin() + 1, ips.end(), rng);
            break;
    }
}

}  // namespace tarn::proxy
