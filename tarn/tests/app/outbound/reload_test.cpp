// Reload: a whole new snapshot or nothing; selections carried over by name; the background tasks of the
// replaced handlers stopped only once the new set stands.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>

#include "app/outbound/manager.hpp"
#include "common/io_error.hpp"
#include "option/option.hpp"
#include "outbound_test_support.hpp"
#include "support/test_support.hpp"

namespace tarn::app {
namespace {

namespace asio = boost::asio;
using test::outbound;
using test::outbounds;
using test::redirect_settings;
using test::select_settings;

// A test outbound whose stream part owns a background task, started as soon as it is built, that waits
// until it is stopped. Builders are plain functions, hence the globals.
asio::io_context* g_io = nullptr;
int g_running = 0;
int g_ended = 0;

asio::awaitable<void> wait_forever() {
    ++g_running;
    struct Count {
        ~Count() {
            --g_running;
            ++g_ended;
        }
    } count;
    asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await t.async_wait(asio::use_awaitable);
}

class BackgroundPart final : public proxy::OutboundStreamHandler {
public:
    explicit BackgroundPart(async::AbortableTask task) : task_(std::move(task)) {}
    std::optional<proxy::OutboundConnect> connect_addr() const override { return std::nullopt; }
    asio::awaitable<AnyStream> handle(const Session&, AnyStream) const override {
        throw IoError::other("unused");
        co_return nullptr;
    }

private:
    async::AbortableTask task_;
};

std::expected<outbound::BuildOutcome, std::string> build_background(outbound::BuildContext& ctx) {
    auto [task, handle] = async::AbortableTask::make(wait_forever());
    task.start(g_io->get_executor());
    ctx.abort_handles.push_back(handle);
    return outbound::Built{proxy::OutboundHandler::create(
        ctx.outbound.tag(), std::make_unique<BackgroundPart>(std::move(task)), nullptr, TermColor::Named::Magenta)};
}

const outbound::BuilderTable& table_with_background() {
    static const outbound::BuilderTable table = [] {
        auto t = outbound::builtin_builders();
        t.emplace("background", outbound::OutboundBuilder{outbound::BuildStage::Simple, build_background});
        return t;
    }();
    return table;
}

class OutboundReload : public ::testing::Test {
protected:
    void SetUp() override {
        if (option::CACHE_LOCATION().empty()) GTEST_SKIP() << "this entry runs without CACHE_LOCATION";
        test::remove_cache_file();
        g_io = &io;
        g_running = g_ended = 0;
    }
    void TearDown() override {
        // Health checks and monitors the managers started are tasks of `io`: end them while what they
        // use still exists.
        EXPECT_EQ(tarn::test::end_tasks(io), 0u);
        g_io = nullptr;
        test::remove_cache_file();
    }

    std::shared_ptr<const OutboundManager> create(const test::Outbounds& list) {
        auto m = OutboundManager::create(list, nullptr, table_with_background());
        EXPECT_TRUE(m.has_value()) << m.error();
        io.poll();
        return m ? *m : nullptr;
    }
    std::expected<std::shared_ptr<const OutboundManager>, std::string> reload(const OutboundManager& m,
                                                                              const test::Outbounds& list) {
        auto r = m.reload(list, nullptr, table_with_background());
        io.poll();  // lets aborted tasks unwind
        return r;
    }

    asio::io_context io;
};

test::Outbounds select_ab() {
    return outbounds({outbound("sel", "select", select_settings({"a", "b"})), outbound("a", "direct"),
                      outbound("b", "drop"), outbound("bg", "background")});
}

TEST_F(OutboundReload, KeepsTheSelectionAndBuildsNewRecords) {
    auto m1 = create(select_ab());
    ASSERT_TRUE(m1);
    ASSERT_TRUE(m1->get_selector("sel")->set_selected("b").has_value());
    // The carried-over choice wins over what the cache file says.
    std::filesystem::remove(test::cache_file());

    auto m2 = reload(*m1, select_ab());
    ASSERT_TRUE(m2.has_value()) << m2.error();
    EXPECT_EQ((*m2)->get_selector("sel")->selected(), "b");
    EXPECT_EQ(proxy::resolve_stream_handler((*m2)->get("sel"), Session())->tag(), "b");
    EXPECT_EQ(test::cache_entries(), (std::map<std::string, std::string>{{"sel", "b"}}));
    EXPECT_NE((*m2)->get("a"), m1->get("a"));
    EXPECT_NE((*m2)->get_selector("sel"), m1->get_selector("sel"));
    // The old snapshot still answers for whoever holds it.
    EXPECT_EQ(m1->get("a")->tag(), "a");

    // The background task of the old set has stopped; the new one runs.
    EXPECT_EQ(g_ended, 1);
    EXPECT_EQ(g_running, 1);
}

TEST_F(OutboundReload, AGoneActorFallsBackToTheFirst) {
    auto m1 = create(select_ab());
    ASSERT_TRUE(m1);
    ASSERT_TRUE(m1->get_selector("sel")->set_selected("b").has_value());
    auto m2 = reload(*m1, outbounds({outbound("sel", "select", select_settings({"a", "c"})), outbound("a", "direct"),
                                     outbound("c", "drop")}));
    ASSERT_TRUE(m2.has_value()) << m2.error();
    EXPECT_EQ((*m2)->get_selector("sel")->selected(), "a");
}

TEST_F(OutboundReload, AFailedBuildChangesNothing) {
    auto m1 = create(select_ab());
    ASSERT_TRUE(m1);
    ASSERT_TRUE(m1->get_selector("sel")->set_selected("b").has_value());
    const std::string cache_before = tarn::test::read_file(test::cache_file());
    const auto handlers_before = m1->handlers();

    // A new selector (whose first choice would be stored) and an outbound that fails the build.
    auto m2 = reload(*m1, outbounds({outbound("sel2", "select", select_settings({"a"})), outbound("a", "direct"),
                                     outbound("sel", "select", select_settings({"a", "b"})), outbound("b", "drop"),
                                     outbound("bg", "background"),
                                     outbound("r", "redirect", redirect_settings("127.0.0.1", 65536))}));
    ASSERT_FALSE(m2.has_value());
    EXPECT_EQ(m2.error(), "invalid [r] outbound settings: port out of range");

    EXPECT_EQ(m1->handlers(), handlers_before);
    EXPECT_EQ(m1->default_handler(), "sel");
    EXPECT_EQ(m1->get_selector("sel")->selected(), "b");
    EXPECT_EQ(m1->get_selector("sel2"), nullptr);
    EXPECT_EQ(tarn::test::read_file(test::cache_file()), cache_before);
    // The old task runs on; the task of the failed build was stopped with it (never to be used).
    EXPECT_EQ(g_running, 1);
}

TEST_F(OutboundReload, AnEmptyListLeavesNothing) {
    auto m1 = create(select_ab());
    ASSERT_TRUE(m1);
    auto m2 = reload(*m1, {});
    ASSERT_TRUE(m2.has_value()) << m2.error();
    EXPECT_TRUE((*m2)->handlers().empty());
    EXPECT_TRUE((*m2)->selectors().empty());
    EXPECT_EQ((*m2)->default_handler(), std::nullopt);
    EXPECT_EQ(g_running, 0);
    EXPECT_EQ(g_ended, 1);
}

}  // namespace
}  // namespace tarn::app
