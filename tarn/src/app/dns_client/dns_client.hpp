#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/dns_client/dns_cache.hpp"
#include "app/dns_client/hosts_file.hpp"
#include "common/net.hpp"
#include "proxy/resolver.hpp"

namespace tarn::config {
class Dns;
}

namespace tarn::proxy::tls {
class TlsClientConfig;
}

namespace tarn::dns {
struct Query;
}  // namespace tarn::dns

namespace tarn::app {

// The core's resolver: plain DNS servers, DNS-over-HTTPS server entries, static hosts and two answer
// caches (IPv4 and IPv6 first addresses).
//
// A client is an immutable snapshot shared as std::shared_ptr<const DnsClient>. A reader takes the
// current snapshot and holds no lock while it waits on the network; a reload builds a new snapshot that
// shares the caches and the DNS-over-HTTPS state (the list of the start and its TLS configuration), and the
// runtime swaps it in. Only the caches change after construction, each behind its own mutex that is held
// for one map operation.
//
// The outbound layer sees the client only as a proxy::Resolver, so DNS over HTTPS can open its
// connections with proxy::new_tcp_stream and its binding rules.
class DnsClient : public proxy::Resolver, public std::enable_shared_from_this<DnsClient> {
public:
    using Clock = std::chrono::steady_clock;
    // The clock that deadlines are set and judged by; tests inject their own.
    using NowFn = std::function<Clock::time_point()>;
    using Hosts = std::unordered_map<std::string, std::vector<IpAddr>>;
    using QueryPtr = std::shared_ptr<const dns::Query>;

    // How long a static host answer with several addresses stays cached.
    static constexpr std::chrono::seconds kStaticHostTtl{6000};
    // How long a DNS-over-HTTPS answer and the cached address of a DNS-over-HTTPS server live,
    // whatever TTL the answer gives.
    static constexpr std::chrono::seconds kDohTtl{6000};

    // A client built from ready values rather than from the configuration (servers on any port).
    struct Settings {
        std::vector<SocketAddr> servers{};
        Hosts hosts{};
        std::vector<std::string> doh_servers{};
        std::optional<std::size_t> cache_size{};  // default: DNS_CACHE_SIZE
        NowFn now{};                              // default: the steady clock
        // The hosts file that DNS over HTTPS consults before it asks its server.
        std::string hosts_file{dns_client::kSystemHostsFile};
    };

    struct Private {};
    DnsClient(Private, Settings settings);
    DnsClient(Private, const DnsClient& other);  // a reloaded snapshot: shares caches, keeps DoH

    // Builds the client from the configuration's Dns message (nullptr when absent): "empty dns config".
    // Unusable server entries are reported with warnings; the client is built all the same.
    [[nodiscard]] static std::expected<std::shared_ptr<const DnsClient>, std::string> create(const config::Dns* dns,
                                                                                             NowFn now = {});
    static std::shared_ptr<const DnsClient> make(Settings settings);

    // A new snapshot with the servers and hosts of `dns`, sharing this one's caches and DoH list. Errors:
    // "empty dns config", "invalid IP address syntax", "no dns servers" (the new list has neither a plain
    // nor a DNS-over-HTTPS entry); this snapshot stays as it is.
    [[nodiscard]] std::expected<std::shared_ptr<const DnsClient>, std::string> reload(const config::Dns* dns) const;

    // The plain servers of the message: every entry without "https" must be a whole IPv4 or IPv6
    // address and becomes that address with port 53. Errors: "invalid IP address syntax", "no dns servers".
    [[nodiscard]] static std::expected<std::vector<SocketAddr>, std::string> load_servers(const config::Dns& dns);
    // The static host table; values that are not IP addresses are left out, a name may map to nothing.
    static Hosts load_hosts(const config::Dns& dns);
    // Whether a server entry is a DNS-over-HTTPS entry: it contains "https" and no dotted IPv4 address.
    static bool is_doh_entry(std::string_view entry);

    // ---- cache ----------------------------------------------------------------------------------
    // The cached addresses of `host` from the caches in use (IPv4 only; or both, IPv6 first under
    // PREFER_IPV6). Errors: "entry expired" (a read entry is past its deadline), "empty result".
    [[nodiscard]] std::expected<std::vector<IpAddr>, std::string> get_cached(std::string_view host) const;
    // Stores `entry` in the cache of its first address's family; an empty list is not stored.
    void cache_insert(std::string_view host, CacheEntry entry) const;
    // Makes `ip` the first address of the cached answer for `host` (rotating the list), after a
    // connection to it succeeded. Nothing happens for an IP-literal host or an address not cached.
    void promote_address(std::string_view host, const IpAddr& ip) const override;

    // ---- lookup ---------------------------------------------------------------------------------
    // The addresses of `host` (never empty): an IP literal as itself, then the cache, the static hosts,
    // and finally every server at once for each record type (A; or AAAA and A under ENABLE_IPV6, in
    // PREFER_IPV6 order). Throws IoError: "invalid domain name [host]: reason", "encode message to
    // buffer failed: reason", "no dns servers", "could not resolve to any address".
    boost::asio::awaitable<std::vector<IpAddr>> lookup(std::string host) const override;

    // One query to one plain server with up to MAX_DNS_RETRIES attempts of DNS_TIMEOUT seconds each.
    // Only a datagram from `server` with the query's id and question is taken as the answer.
    boost::asio::awaitable<CacheEntry> query_server(QueryPtr request, std::string host, SocketAddr server) const;
    // One lookup of `host` through one DNS-over-HTTPS entry (RFC 8484: POST of the DNS message to
    // "/dns-query" over HTTP/2 and TLS, the certificate verified for the server's host name), with up to
    // MAX_DNS_RETRIES attempts. The server's own address comes from the cache ("find by cache" on
    // standard output) or from the system resolver off the runtime threads, first IPv4 address, cached
    // 6000 s ("find by doh"). Each attempt then reads the hosts file (Settings::hosts_file): a name it
    // lists is answered from it, its IPv4 addresses or, without any, its IPv6 ones, and the server is not
    // asked. Otherwise the attempt opens its own connection with proxy::new_tcp_stream and asks for A
    // records, then for AAAA records only when there is no A record; each request has 5 s and 2 tries.
    // The answer lives 6000 s whatever its TTL (or the hosts file's), and lookup() caches it. `request` (the caller's
    // query of one record type) is not used. Throws IoError: "get dns host failed: ...", "send failed: ...", "no
    // records", "all lookup attempts failed".
    boost::asio::awaitable<CacheEntry> lookup_with_doh(QueryPtr request, std::string host, std::string server) const;

    const std::vector<SocketAddr>& servers() const { return servers_; }
    const Hosts& hosts() const { return hosts_; }
    const std::vector<std::string>& doh_servers() const { return doh_servers_; }
    bool use_doh() const { return use_doh_; }

private:
    struct CacheCell {
        explicit CacheCell(std::size_t capacity) : cache(capacity) {}
        std::mutex mutex;
        DnsCache cache;
    };

    Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
    CacheCell& cache_for(const IpAddr& ip) const { return ip.is_v6() ? *ipv6_cache_ : *ipv4_cache_; }
    boost::asio::awaitable<CacheEntry> query_task(QueryPtr query, std::string host) const;

    std::vector<SocketAddr> servers_;
    Hosts hosts_;
    std::shared_ptr<CacheCell> ipv4_cache_;
    std::shared_ptr<CacheCell> ipv6_cache_;
    std::vector<std::string> doh_servers_;
    bool use_doh_ = false;
    // The TLS client configuration of DNS over HTTPS (trust store, ALPN h2); made at the start when
    // there are DNS-over-HTTPS servers and shared by every reloaded snapshot.
    std::shared_ptr<const proxy::tls::TlsClientConfig> doh_tls_;
    NowFn now_;
    std::string hosts_file_;
};

}  // namespace tarn::app
