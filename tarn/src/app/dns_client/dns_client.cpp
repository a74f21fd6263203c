#include "app/dns_client/dns_client.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <exception>
#include <random>
#include <span>

#include "app/dns_client/doh_connection.hpp"
#include "app/dns_client/doh_exchange.hpp"
#include "app/dns_client/udp_socket.hpp"
#include "common/async/timeout.hpp"
#include "common/dns/dns_message.hpp"
#include "common/io_error.hpp"
#include "common/log_text.hpp"
#include "config.pb.h"
#include "log/log.hpp"
#include "option/option.hpp"
#include "proxy/dial.hpp"

namespace tarn::app {

namespace asio = boost::asio;
using dns::Query;
using dns::RecordType;

namespace {

spdlog::logger& logger() {
    static auto& lg = log::get("tarn::app::dns_client");
    return lg;
}

// Keeps a configured DNS_TIMEOUT from overflowing the clock arithmetic of the timers.
constexpr std::uint64_t kMaxTimeoutSecs = 10ULL * 365 * 24 * 3600;

// Classic DNS over UDP without EDNS: answers fit in 512 bytes (RFC 1035 4.2.1).
constexpr std::size_t kMaxUdpAnswer = 512;

std::uint16_t random_id() {
    // Query ids are one of the two secrets an off-path spoofer has to guess (with the source port),
    // so they come from the system's random source, not from a predictable generator.
    thread_local std::random_device rd;
    return static_cast<std::uint16_t>(rd() & 0xffff);
}

std::vector<RecordType> record_types() {
    if (!option::ENABLE_IPV6()) return {RecordType::A};
    if (option::PREFER_IPV6()) return {RecordType::AAAA, RecordType::A};
    return {RecordType::A, RecordType::AAAA};
}

// An I/O error in detail: kind, system code and message.
std::string describe(const boost::system::error_code& ec) {
    return fmt::format("{} (os error {}): {}", to_string(kind_of(ec)), ec.value(), ec.message());
}

std::string message_of(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown error";
    }
}

void throw_if_cancelled(const asio::cancellation_state& cs) {
    if (cs.cancelled() != asio::cancellation_type::none) throw IoError(IoErrorKind::Cancelled, "operation cancelled");
}

// The DNS-over-HTTPS resolver of one attempt: each request has this long and this many tries.
constexpr auto kDohRequestTimeout = std::chrono::seconds(5);
constexpr int kDohRequestTries = 2;

// The two fixed lines of the DNS-over-HTTPS server lookup go to standard output, not to the log.
void print_line(const char* line) {
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The :authority of a request to the server: the host, with the port when it is not 443.
std::string authority_of(const dns_client::DohServer& server) {
    const bool v6 = server.host.find(':') != std::string::npos;
    std::string host = v6 ? "[" + server.host + "]" : server.host;
    if (server.port == 443) return host;
    return host + ":" + std::to_string(server.port);
}

}  // namespace

// ---- construction -------------------------------------------------------------------------------

DnsClient::DnsClient(Private, Settings settings)
    : servers_(std::move(settings.servers)),
      hosts_(std::move(settings.hosts)),
      doh_servers_(std::move(settings.doh_servers)),
      use_doh_(!doh_servers_.empty()),
      now_(std::move(settings.now)),
      hosts_file_(std::move(settings.hosts_file)) {
    const std::size_t capacity = settings.cache_size ? *settings.cache_size : option::DNS_CACHE_SIZE();
    ipv4_cache_ = std::make_shared<CacheCell>(capacity);
    ipv6_cache_ = std::make_shared<CacheCell>(capacity);
}

DnsClient::DnsClient(Private, const DnsClient& other)
    : enable_shared_from_this(),
      servers_(other.servers_),
      hosts_(other.hosts_),
      ipv4_cache_(other.ipv4_cache_),
      ipv6_cache_(other.ipv6_cache_),
      doh_servers_(other.doh_servers_),
      use_doh_(other.use_doh_),
      doh_tls_(other.doh_tls_),
      now_(other.now_),
      hosts_file_(other.hosts_file_) {}

std::shared_ptr<const DnsClient> DnsClient::make(Settings settings) {
    auto client = std::make_shared<DnsClient>(Private{}, std::move(settings));
    if (client->use_doh_) {
        // Without it every DNS-over-HTTPS lookup fails ("no tls configuration"); create() refuses that.
        if (auto tls = dns_client::make_doh_tls_config()) client->doh_tls_ = std::move(*tls);
    }
    return client;
}

bool DnsClient::is_doh_entry(std::string_view entry) {
    static const RE2 dotted_ipv4(R"(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})");
    if (entry.find("https") == std::string_view::npos) return false;
    return !RE2::PartialMatch(entry, dotted_ipv4);
}

std::expected<std::vector<SocketAddr>, std::string> DnsClient::load_servers(const config::Dns& dns) {
    std::vector<SocketAddr> out;
    for (const auto& entry : dns.servers()) {
        if (entry.find("https") != std::string::npos) continue;
        auto ip = parse_ip(entry);
        if (!ip) return std::unexpected(std::string("invalid IP address syntax"));
        out.emplace_back(*ip, 53);
    }
    if (out.empty()) return std::unexpected(std::string("no dns servers"));
    return out;
}

DnsClient::Hosts DnsClient::load_hosts(const config::Dns& dns) {
    Hosts hosts;
    hosts.reserve(static_cast<std::size_t>(dns.hosts().size()));
    for (const auto& [name, values] : dns.hosts()) {
        std::vector<IpAddr> ips;
        ips.reserve(static_cast<std::size_t>(values.values().size()));
        for (const auto& v : values.values()) {
            if (auto ip = parse_ip(v)) ips.push_back(*ip);
        }
        hosts.insert_or_assign(name, std::move(ips));
    }
    return hosts;
}

std::expected<std::shared_ptr<const DnsClient>, std::string> DnsClient::create(const config::Dns* dns, NowFn now) {
    auto& lg = logger();
    if (dns == nullptr) return std::unexpected(std::string("empty dns config"));

    Settings settings;
    settings.now = std::move(now);
    bool invalid_plain = false;
    for (const auto& entry : dns->servers()) {
        if (entry.find("https") == std::string::npos) {
            if (!parse_ip(entry)) {
                lg.warn("unusable dns server [{}]: invalid IP address syntax", entry);
                invalid_plain = true;
            }
        } else if (is_doh_entry(entry)) {
            settings.doh_servers.push_back(entry);
        } else {
            lg.warn("unusable dns server [{}]: a dns-over-https server named by an IPv4 address", entry);
        }
    }
    // One malformed plain entry discards the whole plain list (the same rule a reload applies), so the
    // warning says so rather than leaving the good entries silently unused.
    if (auto servers = load_servers(*dns)) {
        settings.servers = std::move(*servers);
    } else if (invalid_plain) {
        lg.warn("no plain dns server is used: invalid IP address syntax");
    }
    settings.hosts = load_hosts(*dns);

    auto client = make(std::move(settings));
    if (client->use_doh_ && !client->doh_tls_) {
        return std::unexpected(std::string("dns over https: the tls client configuration could not be made"));
    }
    if (!client->use_doh_ && client->servers_.empty()) {
        lg.warn("no dns servers: lookups of names outside the hosts and the cache fail");
    }
    return client;
}

std::expected<std::shared_ptr<const DnsClient>, std::string> DnsClient::reload(const config::Dns* dns) const {
    if (dns == nullptr) return std::unexpected(std::string("empty dns config"));
    auto servers = load_servers(*dns);
    if (!servers) {
        // A list of DNS-over-HTTPS entries only is a working configuration when the start had such
        // entries: they serve it (they are never re-read), and there is no plain server to keep. A client
        // that started with plain servers only has no DNS-over-HTTPS server to fall back on, so such a
        // reload would leave it with none at all: refused, the current servers stay.
        const bool doh_only = use_doh_ && servers.error() == "no dns servers" &&
                              std::any_of(dns->servers().begin(), dns->servers().end(),
                                          [](const std::string& e) { return is_doh_entry(e); });
        if (!doh_only) return std::unexpected(std::move(servers.error()));
        servers.emplace();
    }
    auto next = std::make_shared<DnsClient>(Private{}, *this);
    next->servers_ = std::move(*servers);
    next->hosts_ = load_hosts(*dns);
    return std::shared_ptr<const DnsClient>(std::move(next));
}

// ---- cache --------------------------------------------------------------------------------------

std::expected<std::vector<IpAddr>, std::string> DnsClient::get_cached(std::string_view host) const {
    CacheCell* order[2] = {ipv4_cache_.get(), nullptr};
    if (option::ENABLE_IPV6()) {
        if (option::PREFER_IPV6()) {
            order[0] = ipv6_cache_.get();
            order[1] = ipv4_cache_.get();
        } else {
            order[1] = ipv6_cache_.get();
        }
    }
    const auto t = now();
    std::vector<IpAddr> out;
    for (CacheCell* cell : order) {
        if (cell == nullptr) continue;
        std::lock_guard lock(cell->mutex);
        const CacheEntry* entry = cell->cache.get(host);
        if (entry == nullptr) continue;
        if (entry->deadline < t) return std::unexpected(std::string("entry expired"));
        out.insert(out.end(), entry->ips.begin(), entry->ips.end());
    }
    if (out.empty()) return std::unexpected(std::string("empty result"));
    return out;
}

void DnsClient::cache_insert(std::string_view host, CacheEntry entry) const {
    if (entry.ips.empty()) return;
    CacheCell& cell = cache_for(entry.ips.front());
    std::lock_guard lock(cell.mutex);
    cell.cache.put(host, std::move(entry));
}

void DnsClient::promote_address(std::string_view host, const IpAddr& ip) const {
    if (parse_ip(host)) return;
    CacheCell& cell = cache_for(ip);
    CacheEntry before;
    {
        std::lock_guard lock(cell.mutex);
        const CacheEntry* entry = cell.cache.get(host);
        if (entry == nullptr || entry->ips.empty() || entry->ips.front() == ip) return;
        if (std::find(entry->ips.begin(), entry->ips.end(), ip) == entry->ips.end()) return;
        before = *entry;
    }
    CacheEntry after = before;
    auto pos = std::find(after.ips.begin(), after.ips.end(), ip);
    std::rotate(after.ips.begin(), pos, after.ips.end());
    auto& lg = logger();
    if (lg.should_log(spdlog::level::trace)) {
        lg.trace("updates DNS cache item from\n{}", to_string(before));
        lg.trace("to\n{}", to_string(after));
    }
    {
        std::lock_guard lock(cell.mutex);
        cell.cache.put(host, std::move(after));
    }
    lg.trace("updated cache");
}

// ---- lookup -------------------------------------------------------------------------------------

asio::awaitable<std::vector<IpAddr>> DnsClient::lookup(std::string host) const {
    // The snapshot stays alive for the whole lookup, even when a reload replaces it meanwhile.
    auto self = shared_from_this();

    if (auto ip = parse_ip(host)) co_return std::vector<IpAddr>{*ip};
    if (auto cached = get_cached(host)) co_return std::move(*cached);
    if (!hosts_.empty()) {
        if (auto it = hosts_.find(host); it != hosts_.end() && !it->second.empty()) {
            if (it->second.size() >= 2) cache_insert(host, CacheEntry{it->second, now() + kStaticHostTtl});
            co_return it->second;
        }
    }

    auto name = dns::parse_name(host);
    if (!name) {
        throw IoError(IoErrorKind::InvalidInput, fmt::format("invalid domain name [{}]: {}", host, name.error()));
    }
    std::vector<QueryPtr> queries;
    for (auto type : record_types()) {
        auto query = dns::new_query(*name, type, random_id());
        if (!query) throw IoError::other("encode message to buffer failed: " + query.error());
        queries.push_back(std::make_shared<const Query>(std::move(*query)));
    }
    // Nobody to ask (every plain entry was unusable): fail rather than wait on an empty set.
    if (!use_doh_ && servers_.empty()) throw IoError::other("no dns servers");

    auto cs = co_await asio::this_coro::cancellation_state;
    std::vector<std::exception_ptr> errors(queries.size());
    std::vector<CacheEntry> entries(queries.size());
    if (queries.size() == 1) {
        try {
            entries[0] = co_await query_task(queries[0], host);
        } catch (...) {
            errors[0] = std::current_exception();
        }
    } else {
        // The record types are asked in parallel; the lookup waits for both.
        auto ex = co_await asio::this_coro::executor;
        using Op = decltype(asio::co_spawn(ex, query_task(queries[0], host), asio::deferred));
        std::vector<Op> ops;
        ops.reserve(queries.size());
        for (const auto& q : queries) ops.push_back(asio::co_spawn(ex, query_task(q, host), asio::deferred));
        auto [order, excs, results] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
        errors = std::move(excs);
        entries = std::move(results);
    }
    throw_if_cancelled(cs);

    std::vector<IpAddr> ips;
    for (std::size_t i = 0; i < queries.size(); ++i) {
        if (errors[i]) {
            logger().debug("lookup {} {}: all dns servers failed, last error: {}", log_text(host),
                           dns::to_string(queries[i]->type), log_text(message_of(errors[i])));
            continue;
        }
        ips.insert(ips.end(), entries[i].ips.begin(), entries[i].ips.end());
        cache_insert(host, std::move(entries[i]));
    }
    if (ips.empty()) throw IoError::other("could not resolve to any address");
    co_return ips;
}

asio::awaitable<CacheEntry> DnsClient::query_task(QueryPtr query, std::string host) const {
    const std::size_t count = use_doh_ ? doh_servers_.size() : servers_.size();
    auto one = [&](std::size_t i) {
        return use_doh_ ? lookup_with_doh(query, host, doh_servers_[i]) : query_server(query, host, servers_[i]);
    };
    if (count == 1) co_return co_await one(0);

    // Every server at once; the first success wins and the others are cancelled (closing their sockets).
    auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(ex, one(0), asio::deferred));
    std::vector<Op> ops;
    ops.reserve(count);
    for (std::size_t i = 0; i < count; ++i) ops.push_back(asio::co_spawn(ex, one(i), asio::deferred));
    auto [order, errors, entries] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                        .async_wait(asio::experimental::wait_for_one_success(), asio::use_awaitable);
    for (auto i : order) {
        if (!errors[i]) co_return std::move(entries[i]);
    }
    // All failed: the error of the last one to fail.
    std::rethrow_exception(errors[order.back()]);
}

asio::awaitable<CacheEntry> DnsClient::query_server(QueryPtr request, std::string host, SocketAddr server) const {
    auto& lg = logger();
    auto cs = co_await asio::this_coro::cancellation_state;
    auto socket = co_await dns_client::open_server_socket(server);
    asio::steady_timer timer(socket.get_executor());
    const auto timeout = std::chrono::seconds(std::min(option::DNS_TIMEOUT(), kMaxTimeoutSecs));
    const std::uint64_t attempts = option::MAX_DNS_RETRIES();
    const std::string server_text = tarn::to_string(server);
    std::array<std::uint8_t, kMaxUdpAnswer> buf;
    std::string last_error;

    for (std::uint64_t attempt = 0; attempt < attempts; ++attempt) {
        lg.debug("looking up host {} on {}", log_text(host), server_text);
        const auto start = Clock::now();
        // Every attempt sends the same bytes (same id), so a late answer to an earlier one still counts.
        auto [send_ec, sent] =
            co_await socket.async_send(asio::buffer(request->wire), asio::as_tuple(asio::use_awaitable));
        throw_if_cancelled(cs);
        if (send_ec) {
            last_error = "send failed: " + describe(send_ec);
            continue;
        }

        timer.expires_after(timeout);
        for (;;) {
            auto [order, recv_ec, len, timer_ec] =
                co_await asio::experimental::make_parallel_group(
                    socket.async_receive(asio::buffer(buf), asio::deferred), timer.async_wait(asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            throw_if_cancelled(cs);
            if (order[0] == 1) {
                last_error = "recv timeout: deadline has elapsed";
                break;
            }
            if (recv_ec) {
                last_error = "recv failed: " + describe(recv_ec);
                break;
            }

            auto answer = dns::decode_answer(std::span<const std::uint8_t>(buf.data(), len), *request);
            if (!answer) {
                if (answer.error().kind == dns::AnswerErrorKind::NotOurs) {
                    // Not an answer to this query: keep waiting until the same time limit.
                    lg.trace("ignored a datagram from {} while looking up {}: {}", server_text, log_text(host),
                             answer.error().text);
                    continue;
                }
                throw IoError::other(std::move(answer.error().text));
            }

            const std::uint32_t ttl = answer->ttl;
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
            lg.debug("return {} ips (ttl {}) for {} from {} in {}ms", answer->ips.size(), ttl, log_text(host),
                     server_text, elapsed.count());
            const auto t = now();
            if (std::chrono::seconds(ttl) > Clock::time_point::max() - t) throw IoError::other("invalid ttl");
            CacheEntry entry{std::move(answer->ips), t + std::chrono::seconds(ttl)};
            if (lg.should_log(spdlog::level::trace)) lg.trace("ips for {}:\n{}", log_text(host), to_string(entry));
            co_return entry;
        }
    }
    if (last_error.empty()) throw IoError::other("all lookup attempts failed");
    throw IoError::other(std::move(last_error));
}

asio::awaitable<CacheEntry> DnsClient::lookup_with_doh(QueryPtr, std::string host, std::string server) const {
    auto self = shared_from_this();
    auto& lg = logger();
    auto cs = co_await asio::this_coro::cancellation_state;
    const auto target = dns_client::parse_doh_server(server);
    const std::string authority = authority_of(target);
    const std::uint64_t attempts = option::MAX_DNS_RETRIES();
    std::string last_error;

    auto name = dns::parse_name(host);
    if (!name) {
        throw IoError(IoErrorKind::InvalidInput, fmt::format("invalid domain name [{}]: {}", host, name.error()));
    }

    for (std::uint64_t attempt = 0; attempt < attempts; ++attempt) {
        lg.debug("looking up host {} on {}", log_text(host), server);

        // The server's own address: from the cache, else from the system resolver (on Asio's resolver
        // thread, never through DNS over HTTPS), first IPv4 address only.
        std::optional<IpAddr> server_ip;
        if (auto cached = get_cached(target.host)) {
            print_line("find by cache");
            server_ip = cached->front();
        } else {
            auto ex = co_await asio::this_coro::executor;
            asio::ip::tcp::resolver resolver(ex);
            auto [ec, results] = co_await resolver.async_resolve(target.host, "", asio::as_tuple(asio::use_awaitable));
            throw_if_cancelled(cs);
            if (ec) {
                last_error = fmt::format("get dns host failed: {}", ec.message());
                continue;
            }
            for (const auto& r : results) {
                if (r.endpoint().address().is_v4()) {
                    server_ip = r.endpoint().address();
                    break;
                }
            }
            if (!server_ip) {
                last_error = fmt::format("get dns host failed: 取dns的host失败: {}", target.host);
                continue;
            }
            cache_insert(target.host, CacheEntry{{*server_ip}, now() + kDohTtl});
            print_line("find by doh");
        }

        // The hosts file comes first, read anew by every attempt as by a resolver made for it (a small
        // local file, like the one the system's resolver reads for every lookup); IPv4 first as below.
        std::vector<IpAddr> ips = dns_client::hosts_file_addresses(hosts_file_, host);
        if (std::any_of(ips.begin(), ips.end(), [](const IpAddr& ip) { return ip.is_v4(); })) {
            std::erase_if(ips, [](const IpAddr& ip) { return !ip.is_v4(); });
        }
        // A first; AAAA only when there is no A record. Each request gets two tries of 5 s, each on a
        // connection of its own made by the outbound layer (binding rules of OUTBOUND_INTERFACE).
        std::string failure;
        for (auto type : {RecordType::A, RecordType::AAAA}) {
            if (!ips.empty()) break;
            // RFC 8484 4.1: id 0, so that equal questions make equal requests.
            auto query = dns::new_query(*name, type, 0);
            if (!query) throw IoError::other("encode message to buffer failed: " + query.error());
            std::optional<std::vector<std::uint8_t>> body;
            for (int t = 0; t < kDohRequestTries && !body; ++t) {
                try {
                    auto exchange = [](std::shared_ptr<const DnsClient> c, std::string ip, std::uint16_t port,
                                       std::string server_name, std::string auth,
                                       std::vector<std::uint8_t> wire) -> asio::awaitable<std::vector<std::uint8_t>> {
                        auto tcp = co_await proxy::new_tcp_stream(c, std::move(ip), port);
                        co_return co_await dns_client::doh_request(c->doh_tls_, std::move(tcp), std::move(server_name),
                                                                   std::move(auth), wire);
                    };
                    if (!doh_tls_) throw IoError::other("no tls configuration");
                    auto op = exchange(self, server_ip->to_string(), target.port, target.host, authority, query->wire);
                    auto r = co_await async::with_timeout(std::move(op), kDohRequestTimeout);
                    if (!r) throw IoError(IoErrorKind::TimedOut, "request timed out");
                    body = std::move(*r);
                } catch (const IoError& e) {
                    throw_if_cancelled(cs);
                    failure = e.message();
                }
            }
            if (!body) break;
            failure.clear();
            auto answer = dns::decode_answer(*body, *query);
            if (answer) {
                ips = std::move(answer->ips);
                break;
            }
            if (answer.error().kind == dns::AnswerErrorKind::NotOurs) {
                failure = "answer does not match the query: " + answer.error().text;
                break;
            }
            // No address of this type (no record, or a refusal): the next type.
        }
        if (!failure.empty()) {
            last_error = "send failed: " + failure;
            continue;
        }
        if (ips.empty()) {
            last_error = "no records";
            continue;
        }
        CacheEntry entry{std::move(ips), now() + kDohTtl};
        if (lg.should_log(spdlog::level::trace)) lg.trace("ips for {}:\n{}", log_text(host), to_string(entry));
        co_return entry;
    }
    if (last_error.empty()) throw IoError::other("all lookup attempts failed");
    throw IoError::other(std::move(last_error));
}

}  // namespace tarn::app
