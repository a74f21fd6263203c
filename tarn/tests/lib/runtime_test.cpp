#include "lib/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/router/router.hpp"
#include "support/test_support.hpp"

namespace tarn {
namespace {

std::string conf(const std::string&, const std::string& rules) {
    return "[General]\nloglevel = trace\ndns-server = 127.0.0.1\n"
           "[Proxy]\nDirect = direct\nReject = reject\n[Rule]\n" +
           rules + "FINAL, Direct\n";
}

std::size_t rule_count(RuntimeId id) {
    return RUNTIME_MANAGER().with_runtime(id, [](const std::shared_ptr<RuntimeManager>& m) -> std::size_t {
        return m ? m->router->load()->rules().size() : 0;
    });
}

// Starts a runtime from a text on its own thread, reloads it and shuts it down, as a host would.
TEST(Runtime, StartReloadShutdown) {
    test::TempDir dir;
    const RuntimeId id = 31;
    std::expected<void, Error> result = std::unexpected(Error::channel_recv());
    std::thread t([&] {
        StartOptions opts{ConfigSource{ConfigSource::Str{conf("", "DOMAIN, a.test, Reject\n")}},
                          RuntimeOption{RuntimeOption::SingleThread{}}};
        result = start(id, std::move(opts));
    });
    std::int32_t code = 7;
    for (int i = 0; i < 500 && code == 7; ++i) {
        code = request_reload_with_text(id, conf("", "DOMAIN, a.test, Reject\nDOMAIN, b.test, Reject\n"));
        if (code == 7) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(code, 0);
    // FINAL is the default outbound, not a rule: two rules after the reload.
    EXPECT_EQ(rule_count(id), 2u);

    // A text that does not convert changes nothing.
    EXPECT_EQ(request_reload_with_text(id, "[Proxy]\nV = vless, 192.0.2.1, 443\n"), 2);
    EXPECT_EQ(rule_count(id), 2u);
    // Started from a text: there is no file to reload from.
    EXPECT_EQ(request_reload(id), 8);

    EXPECT_TRUE(request_shutdown(id));
    t.join();
    EXPECT_TRUE(result.has_value());
    EXPECT_FALSE(RUNTIME_MANAGER().contains(id));
}

TEST(Runtime, StartFailures) {
    struct Case {
        const char* name;
        StartOptions opts;
        Error::Kind kind;
        const char* message;
    } cases[] = {
        {"missing file", {ConfigSource{ConfigSource::File{"/nonexistent/x.conf"}}, {}}, Error::Kind::Config, nullptr},
        {"bad extension",
         {ConfigSource{ConfigSource::File{"/nonexistent/x.json"}}, {}},
         Error::Kind::Config,
         "config files use extension .json or .conf"},
        {"no workers",
         {ConfigSource{ConfigSource::Str{conf("", "")}}, RuntimeOption{RuntimeOption::MultiThread{0, 0}}},
         Error::Kind::Io,
         "Worker threads cannot be set to 0"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = start(41, std::move(c.opts));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), c.kind);
        if (c.message) {
            EXPECT_EQ(r.error().message(), c.message);
        }
        EXPECT_FALSE(RUNTIME_MANAGER().contains(41));
    }
}

TEST(Runtime, ApiListenMustBeASocketAddress) {
    // API_LISTEN is read once per process: this runs under its own ctest entry.
    if (std::getenv("API_LISTEN") == nullptr) GTEST_SKIP() << "runs under its own ctest entry";
    auto r = start(42, {ConfigSource{ConfigSource::Str{conf("", "")}}, {}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "parse SocketAddr failed: invalid IP address syntax");
}

}  // namespace
}  // namespace tarn
