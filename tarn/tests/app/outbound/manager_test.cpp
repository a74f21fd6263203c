// Building the outbound set: which tags get which handler, the default outbound, reuse of identical
// outbounds, words without a builder, the order of composites, and the errors that end a build.
#include "app/outbound/manager.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "outbound_test_support.hpp"
#include "settings.pb.h"

namespace tarn::app {
namespace {

using test::chain_settings;
using test::outbound;
using test::outbounds;
using test::redirect_settings;
using test::select_settings;
using test::socks_settings;
using test::static_settings;
using test::tryall_settings;

// tag -> "record tag/colour" for every tag that has a handler.
std::map<std::string, std::string> handler_table(const OutboundManager& m) {
    // Keys are the tags looked up, but values use the handler's own tag, so an outbound that
    // shares an earlier identical one's record shows that earlier tag, e.g. "b" -> "a/green".
    std::map<std::string, std::string> out;
    for (const auto& [tag, h] : m.handlers()) {
        // Only the three colours the shown words use get a name; any other colour shows as "?" and
        // so fails the comparison against the expected table.
        std::string colour = h->color() == TermColor(TermColor::Named::Green)     ? "green"
                             : h->color() == TermColor(TermColor::Named::Red)     ? "red"
                             : h->color() == TermColor(TermColor::Named::Magenta) ? "magenta"
                                                                                  : "?";
        out[tag] = h->tag() + "/" + colour;
    }
    return out;
}

// One row of the table below: an outbound list and everything a build of it must yield.
struct BuildCase {
    const char* name;
    test::Outbounds list;
    // The expected handler_table result; a tag missing here must have no handler at all.
    std::map<std::string, std::string> handlers;
    // The first listed tag, whether or not it got a handler; nullopt in the empty-list row.
    std::optional<std::string> default_tag;
    std::vector<std::string> warnings;  // "outbound [TAG] has no handler: ..." lines expected once each
};

// Each row builds a fresh manager with the built-in builders; in the "socks" row, for example, s6
// repeats s5's settings and maps to "s5/magenta", while s7 differs in address and gets its own
// record.
TEST(OutboundManagerBuild, HandlersDefaultAndUnbuiltOutbounds) {
    const std::vector<BuildCase> cases = {
        {"empty list", {}, {}, std::nullopt, {}},
        {"simple words",
         outbounds({outbound("d", "direct"), outbound("x", "drop"),
                    outbound("r", "redirect", redirect_settings("127.0.0.1", 53))}),
         {{"d", "d/green"}, {"x", "x/red"}, {"r", "r/magenta"}},
         "d",
         {}},
        {"socks",
         outbounds({outbound("s5", "socks", socks_settings("127.0.0.1", 1080)),
                    outbound("s6", "socks", socks_settings("127.0.0.1", 1080)),
                    outbound("s7", "socks", socks_settings("proxy.test", 1080))}),
         {{"s5", "s5/magenta"}, {"s6", "s5/magenta"}, {"s7", "s7/magenta"}},
         "s5",
         {}},
        {"the first outbound is the default even without a handler",
         outbounds({outbound("q", "quic"), outbound("d", "direct")}),
         {{"d", "d/green"}},
         "q",
         {}},
        {"a select listed first is the default",
         outbounds({outbound("s", "select", select_settings({"d"})), outbound("d", "direct")}),
         {{"s", "s/magenta"}, {"d", "d/green"}},
         "s",
         {}},
        {"identical outbounds share the first one's record",
         outbounds({outbound("a", "direct"), outbound("b", "direct"),
                    outbound("r1", "redirect", redirect_settings("127.0.0.1", 53)),
                    outbound("r2", "redirect", redirect_settings("127.0.0.1", 53)),
                    outbound("r3", "redirect", redirect_settings("127.0.0.1", 54))}),
         {{"a", "a/green"}, {"b", "a/green"}, {"r1", "r1/magenta"}, {"r2", "r1/magenta"}, {"r3", "r3/magenta"}},
         "a",
         {}},
        {"the first outbound of a tag wins",
         outbounds({outbound("t", "drop"), outbound("t", "direct"), outbound("t", "select", select_settings({"t"}))}),
         {{"t", "t/red"}},
         "t",
         {}},
        {"words without a builder are passed over; selects naming them stay unbuilt",
         outbounds({outbound("D", "Direct"), outbound("q", "quic"), outbound("c", "chain", select_settings({"D"})),
                    outbound("so", "hysteria"), outbound("s1", "select", select_settings({"D", "q"})),
                    outbound("s2", "select", select_settings({"so"})), outbound("d", "direct")}),
         {{"d", "d/green"}},
         "D",
         {"outbound [c] has no handler: no handler for actors: D",
          "outbound [s1] has no handler: no handler for actors: D,q",
          "outbound [s2] has no handler: no handler for actors: so"}},
        {"selects listed before what they name, nested",
         outbounds({outbound("outer", "select", select_settings({"inner", "b"})),
                    outbound("inner", "select", select_settings({"a", "b"})), outbound("a", "direct"),
                    outbound("b", "drop")}),
         {{"outer", "outer/magenta"}, {"inner", "inner/magenta"}, {"a", "a/green"}, {"b", "b/red"}},
         "outer",
         {}},
        {"composites listed before what they name, nested in each other and in selects",
         outbounds({outbound("c", "chain", chain_settings({"t", "st"})),
                    outbound("t", "tryall", tryall_settings({"sel", "a"}, 300)),
                    outbound("st", "static", static_settings({"a", "b", "a"}, "rr")),
                    outbound("sel", "select", select_settings({"st", "b"})), outbound("a", "direct"),
                    outbound("b", "redirect", redirect_settings("127.0.0.1", 53))}),
         {{"c", "c/magenta"},
          {"t", "t/magenta"},
          {"st", "st/magenta"},
          {"sel", "sel/magenta"},
          {"a", "a/green"},
          {"b", "b/magenta"}},
         "c",
         {}},
        {"composites naming what does not exist, each other in a cycle, or nothing",
         outbounds({outbound("c1", "chain", chain_settings({"c2"})), outbound("c2", "chain", chain_settings({"c1"})),
                    outbound("st", "static", static_settings({"ghost"}, "RR")),
                    outbound("t", "tryall", tryall_settings({}, 0)), outbound("d", "direct")}),
         {{"d", "d/green"}},
         "c1",
         {"outbound [c1] has no handler: no handler for actors: c2",
          "outbound [c2] has no handler: no handler for actors: c1",
          "outbound [st] has no handler: no handler for actors: ghost", "outbound [t] has no handler: no actors"}},
        {"a cycle and an empty actor list build nothing and fail nothing",
         outbounds({outbound("x", "select", select_settings({"y"})), outbound("y", "select", select_settings({"x"})),
                    outbound("e", "select", select_settings({})), outbound("d", "direct")}),
         {{"d", "d/green"}},
         "x",
         {"outbound [x] has no handler: no handler for actors: y",
          "outbound [y] has no handler: no handler for actors: x", "outbound [e] has no handler: no actors"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogWatch log;
        // Unbuilt outbounds and unresolved actors must not fail the build; in these rows they only
        // produce warnings.
        auto m = OutboundManager::create(c.list, nullptr);
        ASSERT_TRUE(m.has_value()) << m.error();
        EXPECT_EQ(handler_table(**m), c.handlers);
        EXPECT_EQ((*m)->default_handler(), c.default_tag);
        // Each expected warning must appear exactly once, newline included, so repeated passes
        // over an unbuilt outbound must not warn again.
        for (const auto& w : c.warnings) EXPECT_EQ(log.count("[WARN] " + w + "\n"), 1u) << log.text();
        // The total of warning lines must equal the expected count, so no unexpected warning can
        // slip in alongside the expected ones.
        EXPECT_EQ(log.count("[WARN]"), c.warnings.size()) << log.text();
    }
}

// Passes only if the build keeps going until nothing more can be added, rather than stopping after
// a set number of rounds.
TEST(OutboundManagerBuild, NestingDeeperThanAnyFixedNumberOfPasses) {
    // s0 names s1, s1 names s2, ... s19 names d; listed so that each pass can build only one of them.
    test::Outbounds list;
    const int depth = 20;
    for (int i = 0; i < depth; ++i) {
        // The last select, s19, names d, which is listed after all twenty selects.
        std::string next = i + 1 < depth ? "s" + std::to_string(i + 1) : "d";
        *list.Add() = outbound("s" + std::to_string(i), "select", select_settings({next}));
    }
    *list.Add() = outbound("d", "direct");
    auto m = OutboundManager::create(list, nullptr);
    ASSERT_TRUE(m.has_value()) << m.error();
    for (int i = 0; i < depth; ++i) {
        auto h = (*m)->get("s" + std::to_string(i));
        ASSERT_NE(h, nullptr) << i;
        // Each select has a single actor, so resolving follows s_i, s_{i+1}, and so on down to the
        // direct outbound d.
        auto concrete = proxy::resolve_stream_handler(h, Session());
        EXPECT_EQ(concrete->tag(), "d");
    }
}

// A word whose settings this build cannot use, the way a later protocol may refuse its own: the
// outbound is left out with one warning, however many rounds the build takes.
std::expected<outbound::BuildOutcome, std::string> build_unusable(outbound::BuildContext& ctx) {
    // Skipped rather than an error: as the test below shows, the manager logs this message as a
    // warning and carries on with the build.
    return outbound::Skipped{"invalid [" + ctx.outbound.tag() + "] outbound settings: unusable"};
}

TEST(OutboundManagerBuild, SkippedOutboundsWarnOnce) {
    auto table = outbound::builtin_builders();
    // auto deduces a value here, so the word is added to a copy and the built-in table itself is
    // left as it was.
    table.emplace("unusable", outbound::OutboundBuilder{outbound::BuildStage::Simple, build_unusable});
    test::LogWatch log;
    // The nested selectors take several rounds; each round's first pass tries "u" again.
    auto m = OutboundManager::create(
        outbounds({outbound("u", "unusable"), outbound("s1", "select", select_settings({"s2"})),
                   outbound("s2", "select", select_settings({"s3"})), outbound("s3", "select", select_settings({"d"})),
                   outbound("d", "direct"), outbound("su", "select", select_settings({"u"}))}),
        nullptr, table);
    ASSERT_TRUE(m.has_value()) << m.error();
    // u is left out, yet it is still the default handler's tag because it is listed first.
    EXPECT_EQ((*m)->get("u"), nullptr);
    EXPECT_EQ((*m)->default_handler(), "u");
    EXPECT_NE((*m)->get("s1"), nullptr);
    // Only one warning, though the three nested selects force several rounds that each try u
    // again.
    EXPECT_EQ(log.count("[WARN] invalid [u] outbound settings: unusable\n"), 1u) << log.text();
    // su names the skipped u, so it stays unbuilt and gets its own warning.
    EXPECT_EQ(log.count("[WARN] outbound [su] has no handler: no handler for actors: u\n"), 1u) << log.text();
}

// A vless outbound that cannot work is left out with a warning; the others are built.
TEST(OutboundManagerBuild, UnusableVlessSettingsWarn) {
    const struct {
        const char* name;
        std::string settings;
        std::string warning;
    } rows[] = {
        {"settings that do not decode", std::string("\x0a", 1), "invalid [v] outbound settings: unexpected EOF"},
        {"a known field with another wire type", std::string("\x08\x01", 2),
         "invalid [v] outbound settings: unexpected wire type"},
        {"a user id that does not parse",
         [] {
             // Settings that decode, but whose uuid field holds a string that is not a user id, so
             // the failure comes from the uuid check.
             config::VLessOutboundSettings v;
             v.set_address("127.0.0.1");
             v.set_port(443);
             v.set_uuid("not-a-uuid");
             return v.SerializeAsString();
         }(),
         "invalid [v] outbound settings: parse uuid failed: "},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        test::LogWatch log;
        auto m = OutboundManager::create(outbounds({outbound("d", "direct"), outbound("v", "vless", r.settings),
                                                    outbound("s", "select", select_settings({"v"}))}),
                                         nullptr);
        ASSERT_TRUE(m.has_value()) << m.error();
        // Only d is built: v is skipped, and s, whose only actor is v, stays unbuilt.
        EXPECT_EQ(handler_table(**m), (std::map<std::string, std::string>{{"d", "d/green"}}));
        // Matched without a trailing newline, so the uuid row need not fix the parser's text that
        // follows "failed: ".
        EXPECT_EQ(log.count("[WARN] " + r.warning), 1u) << log.text();
        EXPECT_EQ(log.count("[WARN] outbound [s] has no handler: no handler for actors: v\n"), 1u) << log.text();
    }
}

TEST(OutboundManagerBuild, TraceLines) {
    test::LogWatch log;
    auto m = OutboundManager::create(outbounds({outbound("a", "direct"), outbound("b", "direct"),
                                                outbound("s", "select", select_settings({"a", "b"}))}),
                                     nullptr);
    ASSERT_TRUE(m.has_value()) << m.error();
    const std::string t = log.text();
    // The default is logged at debug level and each added handler at trace level; the process logs
    // at trace level.
    for (const char* line :
         {"[DEBUG] default handler [a]\n", "[TRACE] add handler [a]\n", "[TRACE] add handler [b] cloned from [a]\n",
          "[TRACE] added handler [s] with actors: a,b\n"}) {
        // Searched with find, not counted, since other lines may appear in between.
        EXPECT_NE(t.find(line), std::string::npos) << line << "\n" << t;
    }
}

TEST(OutboundManagerBuild, ErrorsEndTheBuild) {
    struct Case {
        const char* name;
        test::Outbounds list;
        std::string error;
    };
    // Unlike skipped outbounds, these rows make create return only an error string. The static row
    // is refused only once d exists: in the table test above, "RR" with a missing actor merely
    // warns.
    const std::vector<Case> cases = {
        {"a port above 65535 is refused, not wrapped",
         outbounds({outbound("r", "redirect", redirect_settings("127.0.0.1", 70000))}),
         "invalid [r] outbound settings: port out of range"},
        {"a socks port above 65535", outbounds({outbound("s5", "socks", socks_settings("127.0.0.1", 65536))}),
         "invalid [s5] outbound settings: port out of range"},
        {"undecodable socks settings", outbounds({outbound("s5", "socks", std::string("\x08\x01", 2))}),
         "invalid [s5] outbound settings: unexpected wire type"},
        {"undecodable redirect settings",
         outbounds({outbound("r", "redirect",
                             std::string("\x0a\x05"
                                         "ab",
                                         4))}),
         "invalid [r] outbound settings: truncated message"},
        {"a known field with another wire type",
         outbounds({outbound("d", "direct"), outbound("r", "redirect", std::string("\x08\x01", 2))}),
         "invalid [r] outbound settings: unexpected wire type"},
        {"a static method in capitals, once the actors exist",
         outbounds({outbound("d", "direct"), outbound("st", "static", static_settings({"d"}, "RR"))}),
         "unknown method"},
        {"undecodable chain settings",
         outbounds({outbound("d", "direct"), outbound("c", "chain", std::string("\x0a", 1))}),
         "invalid [c] outbound settings: unexpected EOF"},
        {"undecodable select settings, once its turn comes",
         outbounds({outbound("d", "direct"), outbound("s", "select", std::string("\x0a", 1))}),
         "invalid [s] outbound settings: unexpected EOF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = OutboundManager::create(c.list, nullptr);
        // ASSERT stops this row here, so error() is read only when no manager came back.
        ASSERT_FALSE(m.has_value());
        EXPECT_EQ(m.error(), c.error);
    }
}

// The starting positions of a static outbound's parts come from the build's random source: each part
// draws its own for "random" and "random-once"; "rr" starts at the first actor and draws nothing.
TEST(OutboundManagerBuild, StaticStartingPositions) {
    // draws is the number of calls made to the random source across the build and all six
    // sessions.
    struct Case {
        const char* method;
        std::string tcp;  // the actors of three sessions
        std::string udp;
        std::size_t draws;
    };
    // For "random": the starts draw 2 (c) and 1 (b); the tcp sessions use c, a, b while drawing 0,
    // 1, 2; the udp sessions use b, a, c while drawing 0, then after wrapping 2 and 1, for eight
    // draws in all.
    const Case cases[] = {
        {"rr", "abc", "abc", 0},
        {"random-once", "ccc", "bbb", 2},
        // Each session takes the position drawn before it and draws the next one.
        {"random", "cab", "bac", 2 + 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        // Actors for the builder: each is a drop handler taken from its own one-outbound manager.
        OutboundManager::HandlerMap handlers;
        for (const char* tag : {"a", "b", "c"}) {
            auto m = OutboundManager::create(outbounds({outbound(tag, "drop")}), nullptr);
            ASSERT_TRUE(m.has_value());
            handlers.emplace(tag, (*m)->get(tag));
        }
        std::vector<async::AbortHandle> aborts;
        const config::Outbound ob = outbound("st", "static", static_settings({"a", "b", "c"}, c.method));
        // An empty dns pointer; the static builds here succeed without one.
        const std::shared_ptr<const DnsClient> dns;
        // Draws in turn: 2 and 1 for the two parts' starts, then 0, 1, 2, 0 for the sessions.
        auto draws = std::make_shared<std::size_t>(0);
        // The counter sits behind a shared_ptr so the const lambda can count each call and the
        // test can read the total afterwards. Taking % n keeps each value within the actor count.
        const RandomIndex random = [draws](std::size_t n) {
            static constexpr std::size_t kSeq[] = {2, 1, 0, 1, 2, 0};
            return kSeq[(*draws)++ % 6] % n;
        };
        // The builder is called directly with a hand-made context instead of through the manager,
        // so this random source can be given to it.
        outbound::BuildContext ctx{ob, dns, handlers, aborts, random};
        auto built = outbound::builtin_builders().at("static").build(ctx);
        ASSERT_TRUE(built.has_value()) << built.error();
        // A successful static build must yield the Built alternative; std::get throws if it holds
        // another.
        const auto& h = std::get<outbound::Built>(*built).handler;
        std::string tcp;
        std::string udp;
        // Resolving may draw, so all tcp sessions run before the udp ones, which fixes the order
        // of draws traced above.
        for (int i = 0; i < 3; ++i) tcp += proxy::resolve_stream_handler(h, Session())->tag();
        for (int i = 0; i < 3; ++i) udp += proxy::resolve_datagram_handler(h, Session())->tag();
        EXPECT_EQ(tcp, c.tcp);
        EXPECT_EQ(udp, c.udp);
        EXPECT_EQ(*draws, c.draws);
    }
}

// A failover outbound: both parts dial their actors themselves; each part with health checks hands the
// manager one abort handle (none without them, and none is started by the build); a last resort that
// names no outbound is none, and neither defers nor fails the outbound.
TEST(OutboundManagerBuild, FailoverParts) {
    OutboundManager::HandlerMap handlers;
    for (const char* tag : {"a", "b"}) {
        auto m = OutboundManager::create(outbounds({outbound(tag, "drop")}), nullptr);
        ASSERT_TRUE(m.has_value());
        handlers.emplace(tag, (*m)->get(tag));
    }
    for (bool health : {true, false}) {
        SCOPED_TRACE(health);
        config::FailOverOutboundSettings s;
        s.add_actors("a");
        s.add_actors("b");
        s.set_health_check(health);
        // The last resort names nothing in handlers, yet the build below still succeeds.
        s.set_last_resort("ghost");
        const config::Outbound ob = outbound("fo", "failover", config::write_to_bytes(s));
        std::vector<async::AbortHandle> aborts;
        const std::shared_ptr<const DnsClient> dns;
        // The real random source; positions play no part in this test.
        const RandomIndex random = system_random_index();
        outbound::BuildContext ctx{ob, dns, handlers, aborts, random};
        auto built = outbound::builtin_builders().at("failover").build(ctx);
        ASSERT_TRUE(built.has_value()) << built.error();
        const auto& b = std::get<outbound::Built>(*built);
        EXPECT_EQ(b.handler->tag(), "fo");
        // Built reports the actors it used, both of them and in their listed order.
        EXPECT_EQ(b.actors, (std::vector<std::string>{"a", "b"}));
        EXPECT_TRUE(b.handler->stream().dials_own_connection());
        EXPECT_TRUE(b.handler->datagram().dials_own_connection(proxy::OutboundTransportKind::Datagram));
        // Dialling its own connections, the stream part gives no address to connect to.
        EXPECT_EQ(b.handler->stream().connect_addr(), std::nullopt);
        // With health checks the build hands back two abort handles, one per part; without them,
        // none.
        EXPECT_EQ(aborts.size(), health ? 2u : 0u);
        // None of the returned handles has been aborted by the build.
        for (const auto& h : aborts) EXPECT_FALSE(h.aborted());
    }
}

// Lookups match tags exactly: case and trailing spaces count, and the empty tag finds nothing.
TEST(OutboundManagerLookup, ExactTagsOnly) {
    auto m = OutboundManager::create(
        outbounds({outbound("Direct", "direct"), outbound("s", "select", select_settings({"Direct"}))}), nullptr);
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_NE((*m)->get("Direct"), nullptr);
    EXPECT_EQ((*m)->get("direct"), nullptr);
    EXPECT_EQ((*m)->get("Direct "), nullptr);
    EXPECT_EQ((*m)->get(""), nullptr);
    EXPECT_NE((*m)->get_selector("s"), nullptr);
    EXPECT_EQ((*m)->get_selector("Direct"), nullptr);  // an outbound, but not a select outbound
    EXPECT_EQ((*m)->get_selector("S"), nullptr);
}

TEST(OutboundManagerLookup, HandlesOutliveTheManager) {
    proxy::AnyOutboundHandler h;
    {
        auto m = OutboundManager::create(outbounds({outbound("d", "direct")}), nullptr);
        ASSERT_TRUE(m.has_value());
        // The handle is copied out while the manager still exists, inside this inner scope.
        h = (*m)->get("d");
    }
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->tag(), "d");
    // The handle still works once the manager is gone: the direct outbound reports a direct
    // connect address.
    EXPECT_TRUE(h->stream().connect_addr()->is_direct());
}

}  // namespace
}  // namespace tarn::app
