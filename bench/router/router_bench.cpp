// Route lookups per second over 10,000 domain rules and 10,000 CIDR rules: the indexed match against
// the plain in-order scan of the same rules.
//
//   build/bench/router/bench_router [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <random>

#include "app/router/router.hpp"
#include "config.pb.h"

namespace {

using tarn::Session;
using tarn::SocketAddr;
using tarn::SocksAddr;
using tarn::app::Router;

// Rule and session counts.
constexpr int kDomainRules = 10000;
constexpr int kCidrRules = 10000;
// kSessions must stay a power of two: run indexes with i & (kSessions - 1), so 4096 gives indices
// 0 to 4095.
constexpr int kSessions = 4096;

std::string random_label(std::mt19937& rng) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::uniform_int_distribution<int> len(3, 12);
    // sizeof(alphabet) counts the terminating NUL, so the upper bound 37 - 2 = 35 covers exactly
    // the 36 characters.
    std::uniform_int_distribution<int> ch(0, sizeof(alphabet) - 2);
    std::string s;
    for (int i = len(rng); i > 0; --i) s += alphabet[ch(rng)];
    return s;
}

// Built once by fixture(); the fixed seed 7 makes the rules and sessions identical on every run,
// so results are comparable.
struct Fixture {
    std::vector<std::string> domains;  // names of the domain rules
    std::vector<std::uint32_t> v4;     // network addresses of the IPv4 rules
    std::unique_ptr<Router> router;
    std::vector<Session> domain_sessions;
    std::vector<Session> ip_sessions;

    Fixture() {
        std::mt19937 rng(7);
        static const char* const tlds[] = {"com", "net", "org", "io", "cn", "de"};
        tarn::config::Router section;
        for (int i = 0; i < kDomainRules; ++i) {
            std::string name = random_label(rng) + "." + tlds[rng() % 6];
            auto* rule = section.add_rules();
            // Every third domain rule goes to "proxy", the rest to "direct".
            rule->set_target_tag(i % 3 == 0 ? "proxy" : "direct");
            auto* d = rule->add_domains();
            // Mostly suffix rules, as in site lists, with some exact names.
            d->set_field_type(i % 5 == 0 ? tarn::config::Router_Rule_Domain_Type_FULL
                                         : tarn::config::Router_Rule_Domain_Type_DOMAIN);
            d->set_value(name);
            domains.push_back(std::move(name));
        }
        for (int i = 0; i < kCidrRules; ++i) {
            auto* rule = section.add_rules();
            rule->set_target_tag(i % 2 == 0 ? "proxy" : "direct");
            if (i % 4 == 3) {
                // IPv6 /32 to /64 blocks inside 2000::/4.
                const int prefix = 32 + static_cast<int>(rng() % 33);
                boost::asio::ip::address_v6::bytes_type b{};
                // The first byte is 0x20 to 0x2f, which keeps every block inside 2000::/4.
                b[0] = static_cast<unsigned char>(0x20 | (rng() & 0x0f));
                for (int k = 1; k < prefix / 8; ++k) b[static_cast<std::size_t>(k)] = static_cast<unsigned char>(rng());
                rule->add_ip_cidrs(boost::asio::ip::address_v6(b).to_string() + "/" + std::to_string(prefix / 8 * 8));
            } else {
                const int prefix = 12 + static_cast<int>(rng() % 21);
                // Prefixes 12 to 32; for 20 the mask is 0xfffff000, and net keeps only the top 20
                // random bits.
                const std::uint32_t mask = prefix == 0 ? 0 : ~0u << (32 - prefix);
                const std::uint32_t net = static_cast<std::uint32_t>(rng()) & mask;
                // The IPv4 networks are kept so sessions can pick addresses inside them.
                v4.push_back(net);
                rule->add_ip_cidrs(boost::asio::ip::address_v4(net).to_string() + "/" + std::to_string(prefix));
            }
        }
        // A few rules of other kinds at the end, as a configuration usually has.
        auto* udp = section.add_rules();
        udp->set_target_tag("direct");
        udp->add_networks("udp");
        router = std::make_unique<Router>(&section, nullptr);

        // Sessions: about half hit a rule (a subdomain of a listed suffix, an exact name, an address in a
        // listed block), the rest miss every rule.
        for (int i = 0; i < kSessions; ++i) {
            std::string name;
            // Case 0 is a subdomain of a rule name and matches only a suffix rule; case 1 is the
            // exact name; cases 2 and 3 end in ".example", which no rule uses.
            switch (i % 4) {
                case 0: name = "www." + domains[rng() % domains.size()]; break;
                case 1: name = domains[rng() % domains.size()]; break;
                default: name = random_label(rng) + "." + random_label(rng) + ".example"; break;
            }
            Session s;
            s.destination = SocksAddr::domain(std::move(name), 443);
            domain_sessions.push_back(std::move(s));

            Session t;
            const std::uint32_t a =
                i % 2 == 0 ? (v4[rng() % v4.size()] | (rng() & 0xff)) : static_cast<std::uint32_t>(rng());
            t.destination = SocksAddr(SocketAddr(boost::asio::ip::address_v4(a), 443));
            ip_sessions.push_back(std::move(t));
        }
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

template <bool Indexed>
void run(benchmark::State& state, const std::vector<Session>& sessions) {
    const Router& r = *fixture().router;
    std::size_t i = 0;
    std::size_t hits = 0;
    for (auto _ : state) {
        const Session& s = sessions[i++ & (kSessions - 1)];
        // Indexed is fixed at compile time, so each benchmark calls only one of match or
        // match_linear.
        const auto* rule = Indexed ? r.match(s) : r.match_linear(s);
        // Counting the non-direct results, then passing hits to DoNotOptimize, keeps the lookups
        // from being optimised away.
        hits += rule != nullptr && rule->target != "direct" ? 1 : 0;
        benchmark::DoNotOptimize(rule);
    }
    benchmark::DoNotOptimize(hits);
    // kIsRate divides the iteration count by elapsed time, reporting lookups per second.
    state.counters["lookups/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_DomainIndexed(benchmark::State& s) {
    run<true>(s, fixture().domain_sessions);
}
void BM_DomainLinear(benchmark::State& s) {
    run<false>(s, fixture().domain_sessions);
}
void BM_IpIndexed(benchmark::State& s) {
    run<true>(s, fixture().ip_sessions);
}
void BM_IpLinear(benchmark::State& s) {
    run<false>(s, fixture().ip_sessions);
}

BENCHMARK(BM_DomainIndexed);
BENCHMARK(BM_DomainLinear);
BENCHMARK(BM_IpIndexed);
BENCHMARK(BM_IpLinear);

}  // namespace

BENCHMARK_MAIN();
