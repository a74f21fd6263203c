// What the control interface accepts before any route runs (Host, Origin, paths) and what it takes from
// a start request's body.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "TunnelService/QNTunnelService.hpp"
#include "WebService/App/Controllers/QNMediaController.hpp"
#include "WebService/QNRequestGuard.hpp"
#include "WebService/QNRoutes.hpp"

namespace tarn::host {
namespace {

TEST(RequestGuard, HostMustNameThisService) {
    struct Case {
        const char* host;
        std::uint16_t port;
        bool own;
    };
    const Case cases[] = {
        {"localhost:8080", 8080, true},
        {"127.0.0.1:8080", 8080, true},
        {"[::1]:8080", 8080, true},
        {"LocalHost:8080", 8080, true},
        {" localhost:8080 ", 8080, true},
        {"localhost:08080", 8080, true},
        {"localhost", 80, true},
        {"localhost", 8080, false},
        {"localhost:8081", 8080, false},
        {"localhost:", 8080, false},
        {"localhost:80800", 8080, false},
        {"localhost:+8080", 8080, false},
        {"localhost.:8080", 8080, false},
        {"evil.example:8080", 8080, false},
        {"127.0.0.2:8080", 8080, false},
        {"localhost.evil.example:8080", 8080, false},
        {"127.0.0.1:8080@evil", 8080, false},
        {"[::1]", 8080, false},
        {"[::1]8080", 8080, false},
        {"[::2]:8080", 8080, false},
        {"[::1:8080", 8080, false},
        {"::1:8080", 8080, false},
        {"", 8080, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(is_own_host(c.host, c.port), c.own);
    }
}

// Any http or https origin in any letter case counts as a web page, as does the literal null, even
// padded with spaces. Other schemes and an empty value do not.
TEST(RequestGuard, WebPageOriginsAreRecognised) {
    struct Case {
        const char* origin;
        bool web;
    };
    const Case cases[] = {
        {"http://evil.example", true},
        {"https://evil.example:8443", true},
        {"HTTP://localhost:8080", true},
        {"http://127.0.0.1:8080", true},  // a page served from this machine is a page all the same
        {"null", true},
        {" null ", true},
        {"file://", false},
        {"app://front-end", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        EXPECT_EQ(is_web_origin(c.origin), c.web);
    }
}

// Repeated slashes collapse, and a trailing slash, query and fragment are dropped. A missing
// leading slash is added, and an empty target becomes "/".
TEST(Routes, PathsAreNormalised) {
    struct Case {
        const char* target;
        const char* path;
    };
    const Case cases[] = {
        {"/media/start", "/media/start"},
        {"/media/start/", "/media/start"},
        {"//media///start", "/media/start"},
        {"/media/start?x=1", "/media/start"},
        {"/media/start#f", "/media/start"},
        {"", "/"},
        {"/", "/"},
        {"media/start", "/media/start"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(QNRoutes::normalise_path(c.target), c.path);
    }
}

// Refusals come in three grades: 400 for no body or an empty one, 412 for anything that is not one
// well-formed JSON object, and 422 for an object without a string data member at its top level.
// With duplicate data members the last one counts, and a NUL in the text is refused. Bytes that
// are not UTF-8 become U+FFFD inside strings but get the body refused outside them. A leading byte
// order mark is skipped.
TEST(StartBody, TakesTheConfigurationTextOrRefuses) {
    struct Case {
        const char* name;
        std::optional<std::string> body;
        std::optional<std::string> text;  // none: refused with `status`
        unsigned status;
    };
    // The text the "plain" case must give once its JSON escapes are undone.
    const std::string conf = "[General]\nloglevel = info\n";
    const Case cases[] = {
        {"no body", std::nullopt, std::nullopt, 400},
        {"empty body", std::string(), std::nullopt, 400},
        {"array", "[1]", std::nullopt, 412},
        {"string", "\"x\"", std::nullopt, 412},
        {"number", "5", std::nullopt, 412},
        {"not json", "data=x", std::nullopt, 412},
        {"truncated", "{\"data\":\"x\"", std::nullopt, 412},
        {"trailing garbage", "{\"data\":\"x\"} x", std::nullopt, 412},
        {"two documents", "{\"data\":\"x\"}{}", std::nullopt, 412},
        {"empty object", "{}", std::nullopt, 422},
        {"number data", "{\"data\":1}", std::nullopt, 422},
        {"null data", "{\"data\":null}", std::nullopt, 422},
        {"object data", "{\"data\":{\"data\":\"x\"}}", std::nullopt, 422},
        {"array data", "{\"data\":[\"x\"]}", std::nullopt, 422},
        {"nested data only", "{\"a\":{\"data\":\"x\"}}", std::nullopt, 422},
        {"other key", "{\"Data\":\"x\"}", std::nullopt, 422},
        {"NUL inside", "{\"data\":\"a\\u0000b\"}", std::nullopt, 422},
        {"plain", "{\"data\":\"[General]\\nloglevel = info\\n\"}", conf, 0},
        {"whitespace around", " \n{ \"data\" : \"x\" }\n ", "x", 0},
        {"other members ignored", "{\"v\":[1,{\"data\":2}],\"data\":\"x\",\"w\":null}", "x", 0},
        {"last data counts", "{\"data\":\"first\",\"data\":\"second\"}", "second", 0},
        {"last data counts, not a string", "{\"data\":\"first\",\"data\":3}", std::nullopt, 422},
        {"empty text", "{\"data\":\"\"}", "", 0},
        {"escapes", "{\"data\":\"\\u00e9\\ud83d\\ude00\\\"\"}", "\xC3\xA9\xF0\x9F\x98\x80\"", 0},
        // Bytes that are not UTF-8 are read as U+FFFD, inside and outside strings.
        {"bad utf-8 in text",
         "{\"data\":\"a\xFF"
         "b\"}",
         "a\xEF\xBF\xBD"
         "b",
         0},
        {"cut sequence in text", "{\"data\":\"a\xE2\x82\"}", "a\xEF\xBF\xBD", 0},
        {"bad utf-8 outside", "\xFF{\"data\":\"x\"}", std::nullopt, 412},
        {"bad utf-8 after the brace", "{\xFF\"data\":\"x\"}", std::nullopt, 412},
        {"byte order mark", "\xEF\xBB\xBF {\"data\":\"x\"}", "x", 0},
        {"surrogate and overlong in text", "{\"data\":\"\xED\xA0\x80|\xC0\xAF|\xF0\x9F\x98\"}",
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD", 0},
    };
    // An ASSERT inside the loop returns from the whole test, so a case that gets the wrong kind of
    // result stops every case after it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = QNMediaController::start_config_text(c.body);
        if (c.text) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, *c.text);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), c.status);
        }
    }
}

// The body is about 20 MB of brackets under the member x, which must be passed over for the later
// data member to be found.
TEST(StartBody, DeepNestingCostsNoDocument) {
    // Ten million levels would take gigabytes as a document; read as events it is a counter.
    std::string body = "{\"x\":" + std::string(10'000'000, '[') + std::string(10'000'000, ']') + ",\"data\":\"ok\"}";
    auto got = QNMediaController::start_config_text(body);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, "ok");
}

// The most this process has held at once, in KiB.
long peak_kib() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    // ru_maxrss is a high-water mark that never falls, so the difference of two readings is how
    // far a call raised the peak above every earlier one.
    return ru.ru_maxrss;
}

// A start body of `size` bytes: `head`, then `fill` repeated, then `tail`, made in place (no temporary
// copy raises the process's peak before the measure).
std::string body_of(std::string_view head, char fill, std::string_view tail, std::size_t size) {
    std::string body;
    // Reserving the full size first means the appends never reallocate, so no second buffer of the
    // body's size is ever alive.
    body.reserve(size);
    body.append(head);
    // size must be at least head plus tail because the subtraction is unsigned; the cases here use
    // 50 MiB against a few bytes.
    body.append(size - head.size() - tail.size(), fill);
    body.append(tail);
    return body;
}

// Runs under its own ctest entry (host_start_body_memory), so that the process's peak is this test's:
// a refused body of 50 MiB is refused without a copy of it, whatever its bytes.
TEST(StartBody, RefusedLargeBodiesAreNotCopied) {
    // Without TARN_HOST_MEMORY_TEST set the test skips, since other tests in the same process
    // would already have raised the peak.
    if (!std::getenv("TARN_HOST_MEMORY_TEST")) GTEST_SKIP() << "runs under its own ctest entry";
    // 50 MiB is 52,428,800 bytes, so the limit below, kSize / 4 / 1024, is 12,800 KiB.
    constexpr std::size_t kSize = 50 * 1024 * 1024;
    struct Case {
        const char* name;
        std::string_view head;
        char fill;
        std::string_view tail;
    } cases[] = {
        {
            "control bytes in the text",
            "{\"data\":\"",
            '\x01',
            "\"}",
        },
        {"plain text", "", 'a', ""},
        {"bytes that are not UTF-8 after the brace", "{", '\xFF', "}"},
        {"a top-level string", "\"", 'a', "\""},
        {"an array of text", "[\"", 'a', "\"]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The body is built before the first reading, so its own 50 MiB is already in the peak and
        // only what start_config_text adds shows up in grown.
        const std::optional<std::string> body = body_of(c.head, c.fill, c.tail, kSize);
        const long before = peak_kib();
        auto got = QNMediaController::start_config_text(body);
        const long grown = peak_kib() - before;
        ASSERT_FALSE(got.has_value());
        // Every case is malformed JSON or not an object at its top level, so each must be refused
        // with 412 rather than 422.
        EXPECT_EQ(got.error(), 412u);
        // A quarter of the body at most (the allocator's slack); a copy would be the body's size or more.
        EXPECT_LT(grown, static_cast<long>(kSize / 4 / 1024)) << grown << " KiB more at the peak";
    }
}

// The certificate variables follow the executable's directory: "/svc" gives "/" and "/cacert.pem"
// with no doubled slash, and a bare "svc" gives ".". The other two variables are fixed.
TEST(TunnelEnvironment, FollowsTheExecutablesDirectory) {
    struct Case {
        const char* exe;
        const char* dir;
        const char* file;
    };
    const Case cases[] = {
        {"/opt/svc/bin/svc", "/opt/svc/bin", "/opt/svc/bin/cacert.pem"},
        {"/svc", "/", "/cacert.pem"},
        {"svc", ".", "./cacert.pem"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exe);
        auto env = QNTunnelService::environment_for(c.exe);
        std::vector<std::pair<std::string, std::string>> want = {
            {"TUN_AUTO", "true"}, {"DEFAULT_TUN_NAME", "utun232"}, {"SSL_CERT_DIR", c.dir}, {"SSL_CERT_FILE", c.file}};
        // The whole vector is compared, so the order of the four pairs matters as well as their
        // values.
        EXPECT_EQ(env, want);
    }
}

}  // namespace
}  // namespace tarn::host
