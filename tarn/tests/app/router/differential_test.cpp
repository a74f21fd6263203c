// The rule index against the plain in-order scan, on random rule sets and random sessions.
#include <gtest/gtest.h>

#include <random>

#include "app/router/router.hpp"
#include "router_test_util.hpp"

namespace tarn::app {
namespace {

using test_util::R;
using test_util::section;

// Seeded generator of rules and sessions: the same seed always replays the same run, and the
// failure message prints that seed so the run can be repeated. Each valid block that cidr() makes
// is kept in blocks_. Later blocks and addresses are placed on its edges, so rules must be drawn
// before sessions.
class Gen {
public:
    explicit Gen(std::uint32_t seed) : rng_(seed) {}

    // Uniform in [0, n - 1]. n must be at least 1, so one() needs a non-empty vector.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    // pick(100) gives 0..99, so chance(10) holds for 10 of the 100 values.
    bool chance(int percent) { return pick(100) < percent; }
    template <typename T>
    const T& one(const std::vector<T>& v) {
        return v[static_cast<std::size_t>(pick(static_cast<int>(v.size())))];
    }

    // Names from a small alphabet of labels, so that rules and sessions meet often: mixed case, empty
    // labels, leading and trailing dots.
    std::string name() {
        // Case pairs such as ex and Ex, and the empty label that yields names like "a..com", reach
        // both paths alike.
        static const std::vector<std::string> labels = {"a", "b", "ex", "Ex", "com", "COM", "net", "video", "ads", ""};
        std::string out;
        if (chance(10)) out += '.';
        const int n = 1 + pick(4);
        for (int i = 0; i < n; ++i) {
            if (i > 0) out += '.';
            out += one(labels);
        }
        if (chance(10)) out += '.';
        return out;
    }

    // Gives 10.A.B.C with A and B in 0..3 and C in 0..255. Picks 2, 1 and 7 give 0x0a020107, which
    // is 10.2.1.7.
    std::uint32_t v4() { return 0x0a000000u | static_cast<std::uint32_t>(pick(4) << 16 | pick(4) << 8 | pick(256)); }
    // Puts 2001:db8 in the top 32 bits, 0..3 in the third and fourth 16-bit groups and 0..255 in
    // the last byte, e.g. 2001:db8:1:3::2a.
    Uint128 v6() {
        Uint128 base = static_cast<Uint128>(0x20010db8u) << 96;
        return base | static_cast<Uint128>(pick(4)) << 80 | static_cast<Uint128>(pick(4)) << 64 |
               static_cast<Uint128>(pick(256));
    }

    // Five calls in a hundred return a fixed string, some of them malformed. Such a string is not
    // recorded in blocks_.
    std::string cidr() {
        if (chance(5)) return one(std::vector<std::string>{"10.0.0.1/8", "bad", "::/129", "10.0.0.0/"});
        CidrBlock b;
        b.v6 = chance(40);
        const int width = b.v6 ? 128 : 32;
        // Prefixes cluster near the address space used, with a few wide blocks.
        b.prefix = static_cast<std::uint8_t>(chance(10) ? pick(width / 2 + 1) : width - pick(b.v6 ? 56 : 26));
        Uint128 addr = b.v6 ? v6() : v4();
        // Narrow blocks on the edges of earlier ones make segments that start or end at a block's edge.
        if (chance(30)) {
            const CidrBlock* edge = nullptr;
            // Makes up to four draws for an earlier block of the same family, and none when
            // blocks_ is empty.
            for (int tries = 0; tries < 4 && (edge == nullptr || edge->v6 != b.v6) && !blocks_.empty(); ++tries) {
                edge = &one(blocks_);
            }
            if (edge != nullptr && edge->v6 == b.v6) {
                const Uint128 edges[] = {edge->network, edge->last(), edge->last() + 1, edge->network - 1};
                addr = edges[pick(4)];
                // The prefix becomes 29..32 or 125..128 bits, so the new block stays small around
                // that edge.
                b.prefix = static_cast<std::uint8_t>(width - pick(4));
            }
        }
        const int host = width - b.prefix;
        // Builds the host bits as a mask. A shift by 128 is undefined, hence the all-ones case for
        // an IPv6 prefix of 0.
        const Uint128 mask = host >= 128 ? ~static_cast<Uint128>(0) : (static_cast<Uint128>(1) << host) - 1;
        b.network = addr & ~mask;
        if (!b.v6) b.network &= 0xffffffffu;
        blocks_.push_back(b);
        return b.to_string();
    }

    // Addresses near the rules' blocks, and often exactly on or next to a block's edge.
    IpAddr address() {
        // Four addresses in ten sit on a recorded block's first or last address, or just outside
        // it.
        if (!blocks_.empty() && chance(40)) {
            const CidrBlock& b = one(blocks_);
            const Uint128 edges[] = {b.network, b.last(), b.network - 1, b.last() + 1};
            const Uint128 a = edges[pick(4)];
            if (!b.v6) return boost::asio::ip::address_v4(static_cast<std::uint32_t>(a));
            return v6_address(a);
        }
        const int k = pick(10);
        if (k < 5) return boost::asio::ip::address_v4(v4());
        if (k < 9) return v6_address(v6());
        return boost::asio::ip::make_address("::ffff:10.0.0." + std::to_string(pick(256)));
    }

    // The lowest byte goes to bytes[15], so the most significant byte comes first: 2001:db8::
    // starts with 0x20, 0x01.
    static IpAddr v6_address(Uint128 a) {
        boost::asio::ip::address_v6::bytes_type bytes;
        for (int i = 15; i >= 0; --i) {
            bytes[static_cast<std::size_t>(i)] = static_cast<unsigned char>(a & 0xff);
            a >>= 8;
        }
        return boost::asio::ip::address_v6(bytes);
    }

    // Targets t0, t1, … follow list order, so the target printed on a mismatch names the rule's
    // position. Shapes 0..4 give domains, 5..8 give blocks, and 9 gives only the extra conditions.
    R rule(int i) {
        R r("t" + std::to_string(i));
        const int shape = pick(10);
        if (shape < 5) {  // domains, mostly indexable
            const int n = 1 + pick(3);
            for (int k = 0; k < n; ++k) {
                // 0..8 gives a suffix, 9..16 a full name, 17..18 a keyword and 19 a regex. The
                // lists include an empty keyword and the pattern "(", which both paths must treat
                // alike.
                const int kind = pick(20);
                if (kind < 9) {
                    r.suffix(name());
                } else if (kind < 17) {
                    r.full(name());
                } else if (kind < 19) {
                    r.keyword(one(std::vector<std::string>{"a", "ex", "video", "", "."}));
                } else {
                    r.regex(one(std::vector<std::string>{"^a", "com$", "(", "e.", "^$"}));
                }
            }
        } else if (shape < 9) {
            const int n = 1 + pick(3);
            for (int k = 0; k < n; ++k) r.cidr(cidr());
        }
        // Extra conditions, in any combination (a rule may end up with none and be left out).
        if (chance(15)) r.port(one(std::vector<std::string>{"443-443", "80-443", "0-65535", "443", "1000-2000"}));
        if (chance(10)) r.net(one(std::vector<std::string>{"tcp", "UDP", "quic"}));
        if (chance(10)) r.inbound(one(std::vector<std::string>{"tun", "socks"}));
        if (chance(10)) r.proto(one(std::vector<std::string>{"tls", "http", "https"}));
        if (chance(5)) r.attr("ua", one(std::vector<std::string>{"^curl", "x", "("}));
        if (chance(3)) r.domain(config::Router_Rule_Domain_Type_FULL, name()).cidr(cidr());  // can never hold
        return r;
    }

    Session session() {
        Session s;
        s.destination =
            chance(55)
                ? SocksAddr::domain(name(), static_cast<std::uint16_t>(one(std::vector<int>{80, 443, 1500, 8080})))
                : SocksAddr(SocketAddr(address(), static_cast<std::uint16_t>(one(std::vector<int>{80, 443, 1500}))));
        s.network = chance(50) ? Network::Tcp : Network::Udp;
        s.inbound_tag = one(std::vector<std::string>{"", "tun", "socks"});
        s.protocol = static_cast<SniffedProtocol>(pick(3));
        if (chance(30)) s.attrs["ua"] = one(std::vector<std::string>{"curl/8", "X", "wget"});
        return s;
    }

private:
    std::mt19937 rng_;
    std::vector<CidrBlock> blocks_;
};

// Builds one router over the rules, then asks both the index and the scan about each session.
// Pointers are compared, so both paths must return the same Rule, not only the same target. A
// failed ASSERT returns from here only, which is why callers check HasFatalFailure.
void compare(std::uint32_t seed, int rule_count, int sessions, int& hits, int& misses) {
    Gen g(seed);
    std::vector<R> rules;
    for (int i = 0; i < rule_count; ++i) rules.push_back(g.rule(i));
    auto s = section(rules);
    Router router(&s, nullptr);
    for (int i = 0; i < sessions; ++i) {
        const Session sess = g.session();
        const Rule* indexed = router.match(sess);
        const Rule* linear = router.match_linear(sess);
        ASSERT_EQ(indexed, linear) << "seed " << seed << " session " << i << " to " << sess.destination.to_string()
                                   << ": indexed " << (indexed ? indexed->target : "none") << ", scan "
                                   << (linear ? linear->target : "none");
        (linear ? hits : misses)++;
    }
}

TEST(RouterDifferential, SmallRuleSets) {
    int hits = 0;
    int misses = 0;
    for (std::uint32_t seed = 1; seed <= 400; ++seed) {
        // 1 + seed % 40 gives 1..40 rules (seed 40 gives 1). 400 seeds of 250 sessions make 100000
        // comparisons.
        compare(seed, 1 + static_cast<int>(seed % 40), 250, hits, misses);
        if (HasFatalFailure()) return;
    }
    // Both outcomes are common, so the comparison covers matches deep in the list as well as misses.
    EXPECT_GT(hits, 10000);
    // Each outcome must cover more than a tenth of the 100000 sessions.
    EXPECT_GT(misses, 10000);
}

TEST(RouterDifferential, LargeRuleSets) {
    int hits = 0;
    int misses = 0;
    // Four seeds, each with 3000 rules and 3000 sessions, make 12000 comparisons on large sets.
    for (std::uint32_t seed = 1000; seed < 1004; ++seed) {
        compare(seed, 3000, 3000, hits, misses);
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(hits, 0);
}

}  // namespace
}  // namespace tarn::app
