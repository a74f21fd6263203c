// Selectors: the choice, its cache file (location, format, what survives an update) and how a build
// restores a choice from it.
#include "app/outbound/selector.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "app/outbound/manager.hpp"
#include "config/proto/settings_codec.hpp"
#include "option/option.hpp"
#include "outbound_test_support.hpp"
#include "settings.pb.h"
#include "support/test_support.hpp"

namespace tarn::app {
namespace {

using test::outbound;
using test::outbounds;
using test::select_settings;

class SelectorCache : public ::testing::Test {
protected:
    void SetUp() override {
        if (option::CACHE_LOCATION().empty()) GTEST_SKIP() << "this entry runs without CACHE_LOCATION";
        // Each case starts without the directory: the first store creates it.
        std::filesystem::remove_all(option::CACHE_LOCATION());
    }
    void TearDown() override { test::remove_cache_file(); }

    static std::shared_ptr<OutboundSelector> make(const std::string& tag, std::vector<std::string> actors) {
        return std::make_shared<OutboundSelector>(tag, std::move(actors),
                                                  std::make_shared<proxy::select::SelectedCell>(0));
    }
    static void write_cache(const std::map<std::string, std::string>& entries) {
        config::SelectorCache msg;
        for (const auto& [k, v] : entries) (*msg.mutable_selected())[k] = v;
        std::filesystem::create_directories(std::filesystem::path(test::cache_file()).parent_path());
        tarn::test::write_file(test::cache_file(), config::write_to_bytes(msg));
    }
};

TEST_F(SelectorCache, SetSelectedStoresTheChoice) {
    auto sel = make("sel", {"a", "b"});
    EXPECT_EQ(sel->selected(), "a");
    ASSERT_FALSE(std::filesystem::exists(option::CACHE_LOCATION()));
    ASSERT_TRUE(sel->set_selected("b").has_value());
    EXPECT_TRUE(std::filesystem::is_directory(option::CACHE_LOCATION()));
    EXPECT_EQ(sel->selected_index(), 1u);
    EXPECT_EQ(sel->selected(), "b");
    EXPECT_EQ(test::cache_entries(), (std::map<std::string, std::string>{{"sel", "b"}}));

    // Not an actor: nothing changes, in memory or on disk.
    const std::string before = tarn::test::read_file(test::cache_file());
    auto r = sel->set_selected("c");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "handler not exists");
    EXPECT_EQ(sel->selected(), "b");
    EXPECT_EQ(tarn::test::read_file(test::cache_file()), before);
    EXPECT_FALSE(sel->set_selected("B").has_value());  // byte for byte
    EXPECT_FALSE(make("none", {})->set_selected("").has_value());

    // The same tag twice: the first position.
    auto twice = make("twice", {"a", "a"});
    twice->select("a");
    EXPECT_EQ(twice->selected_index(), 0u);
}

// Another local user must not choose the user's outbound: the directory and the file are the user's
// alone even under umask 000.
TEST_F(SelectorCache, DirectoryAndFileArePrivateWhateverTheUmask) {
    const std::filesystem::path dir = option::CACHE_LOCATION();
    const ::mode_t old = ::umask(0);
    auto sel = make("sel", {"a", "b"});
    auto stored = sel->set_selected("b");
    ::umask(old);
    ASSERT_TRUE(stored.has_value()) << stored.error();
    const auto mode = [](const std::filesystem::path& p) {
        struct ::stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    };
    EXPECT_EQ(mode(dir), 0700u);
    EXPECT_EQ(mode(test::cache_file()), 0600u);
}

TEST_F(SelectorCache, TheFileDecodesWithProtoc) {
    auto sel = make("sel", {"a", "b"});
    ASSERT_TRUE(sel->set_selected("b").has_value());
    // The file is a plain SelectorCache message: field 1, an entry with key (1) and value (2).
    const std::string cmd = "protoc --decode_raw < '" + test::cache_file() + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int status = ::pclose(p);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_EQ(out, "1 {\n  1: \"sel\"\n  2: \"b\"\n}\n");
}

TEST_F(SelectorCache, UpdatesKeepOtherEntriesAndUnknownFields) {
    config::SelectorCache msg;
    (*msg.mutable_selected())["other"] = "x";
    std::string bytes = config::write_to_bytes(msg);
    bytes += std::string("\x10\x07", 2);  // field 2, a varint this version does not know
    std::filesystem::create_directories(std::filesystem::path(test::cache_file()).parent_path());
    tarn::test::write_file(test::cache_file(), bytes);

    ASSERT_TRUE(make("sel", {"a", "b"})->set_selected("b").has_value());
    EXPECT_EQ(test::cache_entries(), (std::map<std::string, std::string>{{"other", "x"}, {"sel", "b"}}));
    const std::string now = tarn::test::read_file(test::cache_file());
    EXPECT_EQ(now.substr(now.size() - 2), std::string("\x10\x07", 2));
    // No temporary file is left beside it.
    std::size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(test::cache_file()).parent_path())) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 1u);
}

TEST_F(SelectorCache, ConcurrentChangesOfManySelectorsAllSurvive) {
    constexpr int kSelectors = 8;
    constexpr int kRounds = 25;
    std::vector<std::shared_ptr<OutboundSelector>> sels;
    for (int i = 0; i < kSelectors; ++i) sels.push_back(make("s" + std::to_string(i), {"a", "b"}));
    std::vector<std::thread> threads;
    for (int i = 0; i < kSelectors; ++i) {
        threads.emplace_back([&, i] {
            for (int r = 0; r < kRounds; ++r) (void)sels[i]->set_selected(r % 2 ? "b" : "a");
            (void)sels[i]->set_selected(i % 2 ? "b" : "a");
        });
    }
    for (auto& t : threads) t.join();
    const auto entries = test::cache_entries();
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(kSelectors));
    for (int i = 0; i < kSelectors; ++i) EXPECT_EQ(entries.at("s" + std::to_string(i)), i % 2 ? "b" : "a") << i;
}

// Choices made while the writer is busy wait in its queue; those of one selector collapse into the last
// one, written once: the file never holds a choice of the burst but the last, and every change's
// `stored` runs after that one write, in the order of the changes.
TEST_F(SelectorCache, AQueuedBurstOfChoicesIsWrittenOnceWithTheLast) {
    // The writer is held inside the `stored` of a first change until the bursts are queued behind it.
    std::promise<void> entered, release;
    auto blocker = make("blocker", {"a", "b"});
    ASSERT_TRUE(blocker
                    ->set_selected("b",
                                   [&, go = release.get_future().share()] {
                                       entered.set_value();
                                       go.wait();
                                   })
                    .has_value());
    entered.get_future().wait();

    constexpr int kChanges = 60;
    const std::vector<std::shared_ptr<OutboundSelector>> sels = {make("x", {"a", "b", "c"}),
                                                                 make("y", {"a", "b", "c"})};
    const std::map<std::string, std::string> last = {{"blocker", "b"}, {"x", "c"}, {"y", "a"}};
    // What the `stored` callbacks share lives as long as the last of them: the writer thread still
    // leaves a callback after the one that lets the test go on.
    struct Seen {
        std::mutex lock;
        std::vector<std::string> lines;  // per `stored`: the selector, its position, the file's entry then
        int pending = 2 * kChanges;
        std::promise<void> all_stored;
    };
    const auto seen = std::make_shared<Seen>();
    auto all_stored = seen->all_stored.get_future();
    for (int i = 0; i < kChanges; ++i) {
        for (const auto& sel : sels) {
            // Alternate between two actors, then end on the selector's last choice.
            const std::string& tag = sel->tag();
            const std::string actor = i + 1 == kChanges ? last.at(tag) : (i % 2 ? "a" : "b");
            ASSERT_TRUE(sel->set_selected(actor,
                                          [seen, tag, i] {
                                              const auto entries = test::cache_entries();
                                              std::lock_guard g(seen->lock);
                                              seen->lines.push_back(tag + " " + std::to_string(i) + " " +
                                                                    (entries.count(tag) ? entries.at(tag) : "none"));
                                              if (--seen->pending == 0) seen->all_stored.set_value();
                                          })
                            .has_value());
        }
    }
    release.set_value();
    all_stored.wait();

    EXPECT_EQ(test::cache_entries(), last);
    std::vector<std::string> want;
    for (const auto& sel : sels) {
        for (int i = 0; i < kChanges; ++i)
            want.push_back(sel->tag() + " " + std::to_string(i) + " " + last.at(sel->tag()));
    }
    std::lock_guard g(seen->lock);
    EXPECT_EQ(seen->lines, want);
}

TEST_F(SelectorCache, BrokenFileIsLeftAloneAndTheChoiceStillChanges) {
    std::filesystem::create_directories(std::filesystem::path(test::cache_file()).parent_path());
    const std::string junk(
        "\x0a\x7f"
        "broken",
        8);
    tarn::test::write_file(test::cache_file(), junk);
    test::LogWatch log;
    auto sel = make("sel", {"a", "b"});
    ASSERT_TRUE(sel->set_selected("b").has_value());
    EXPECT_EQ(sel->selected(), "b");
    EXPECT_EQ(tarn::test::read_file(test::cache_file()), junk);
    EXPECT_EQ(log.count("[WARN] persist selector state failed: invalid selector cache: truncated message\n"), 1u)
        << log.text();
}

TEST_F(SelectorCache, OnlyARegularFileIsRead) {
    // Whatever else sits at the path is refused at once and left alone; the choice still changes. A
    // FIFO must not hold the caller until a writer comes.
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> make;
        const char* error;
    } cases[] = {
        {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
        {"directory", [](const std::string& p) { std::filesystem::create_directory(p); }, "not a regular file"},
        {"symbolic link to a valid cache",
         [](const std::string& p) {
             config::SelectorCache msg;
             (*msg.mutable_selected())["sel"] = "b";
             tarn::test::write_file(p + ".target", config::write_to_bytes(msg));
             std::filesystem::create_symlink(p + ".target", p);
         },
         "Too many levels of symbolic links"},
    };
    const std::string path = test::cache_file();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        c.make(path);
        auto read = std::async(std::launch::async, [] { return selector::read_cache(); });
        if (read.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            // Release the blocked open (a writer arrives), so the test fails instead of hanging.
            int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            read.wait();
            if (w >= 0) ::close(w);
            FAIL() << "reading the cache blocked";
        }
        auto r = read.get();
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
        auto sel = make("sel", {"a", "b"});
        test::LogWatch log;
        ASSERT_TRUE(sel->set_selected("b").has_value());
        EXPECT_EQ(sel->selected(), "b");
        EXPECT_EQ(log.count("[WARN] persist selector state failed: "), 1u) << log.text();
        EXPECT_FALSE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
        std::filesystem::remove_all(option::CACHE_LOCATION());
    }
}

TEST_F(SelectorCache, BuildRestoresTheChoice) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> cache_before;  // none: no file
        bool broken_file;
        std::string selected;
        std::map<std::string, std::string> cache_after;
        std::vector<std::string> actors = {"a", "b"};
    };
    const std::vector<Case> cases = {
        {"no file: the first actor, then recorded", {}, false, "a", {{"sel", "a"}}},
        // "c" shares the record of "a" and is listed as "a": the configured first tag names no actor of
        // the selector, so the first actor stays selected and nothing is recorded.
        {"no file, the configured first tag listed under another one", {}, false, "a", {}, {"c", "b"}},
        {"a cached actor", {{"sel", "b"}}, false, "b", {{"sel", "b"}}},
        {"a cached tag that is no actor: the first actor, nothing written",
         {{"sel", "zz"}, {"other", "o"}},
         false,
         "a",
         {{"sel", "zz"}, {"other", "o"}}},
        {"an entry of another selector only", {{"other", "o"}}, false, "a", {{"other", "o"}, {"sel", "a"}}},
        {"an undecodable file", {}, true, "a", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::remove_cache_file();
        if (!c.cache_before.empty()) write_cache(c.cache_before);
        if (c.broken_file) {
            std::filesystem::create_directories(std::filesystem::path(test::cache_file()).parent_path());
            tarn::test::write_file(test::cache_file(), "\xff");
        }
        auto m = OutboundManager::create(
            outbounds({outbound("sel", "select", select_settings(c.actors)), outbound("a", "direct"),
                       outbound("b", "drop"), outbound("c", "direct")}),
            nullptr);
        ASSERT_TRUE(m.has_value()) << m.error();
        auto sel = (*m)->get_selector("sel");
        ASSERT_NE(sel, nullptr);
        EXPECT_EQ(sel->selected(), c.selected);
        EXPECT_EQ(proxy::resolve_stream_handler((*m)->get("sel"), Session())->tag(), c.selected);
        if (c.broken_file) {
            EXPECT_EQ(tarn::test::read_file(test::cache_file()), "\xff");
        } else {
            EXPECT_EQ(test::cache_entries(), c.cache_after);
        }
    }
}

TEST_F(SelectorCache, ActorsAreListedByTheirRecordsTag) {
    // b is identical to a and shares its record: the selector lists it as a, so "b" is not selectable.
    auto m = OutboundManager::create(
        outbounds({outbound("a", "direct"), outbound("b", "direct"),
                   outbound("sel", "select", select_settings({"x", "b"})), outbound("x", "drop")}),
        nullptr);
    ASSERT_TRUE(m.has_value()) << m.error();
    auto sel = (*m)->get_selector("sel");
    ASSERT_NE(sel, nullptr);
    EXPECT_EQ(sel->actors(), (std::vector<std::string>{"x", "a"}));
    EXPECT_FALSE(sel->set_selected("b").has_value());
    EXPECT_TRUE(sel->set_selected("a").has_value());
}

TEST(SelectorCacheDir, Sources) {
    struct Case {
        const char* name;
        selector::CacheDirSources sources;
        std::string dir;  // "error: ..." for an error
    };
    const std::vector<Case> cases = {
        {"CACHE_LOCATION first", {"/c", "/x", "/h", "/p"}, "/c"},
        {"XDG_CACHE_HOME", {"", "/x", "/h", "/p"}, "/x/com.vantro.tarn"},
        {"a relative XDG_CACHE_HOME is ignored", {"", "rel", "/h", "/p"}, "/h/.cache/com.vantro.tarn"},
        {"an empty XDG_CACHE_HOME is ignored", {"", "", "/h", std::nullopt}, "/h/.cache/com.vantro.tarn"},
        {"HOME", {"", std::nullopt, "/h", "/p"}, "/h/.cache/com.vantro.tarn"},
        {"the user database", {"", std::nullopt, std::nullopt, "/p"}, "/p/.cache/com.vantro.tarn"},
        {"an empty HOME falls through", {"", std::nullopt, "", "/p"}, "/p/.cache/com.vantro.tarn"},
        {"nothing", {"", std::nullopt, std::nullopt, std::nullopt}, "error: no home directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dir = selector::cache_dir(c.sources);
        EXPECT_EQ(dir ? dir->string() : "error: " + dir.error(), c.dir);
    }
}

// Its own ctest entry: no CACHE_LOCATION, HOME in the test's temporary directory.
TEST(SelectorCacheHome, FileUnderHomeCache) {
    if (!option::CACHE_LOCATION().empty()) GTEST_SKIP() << "runs in the entry without CACHE_LOCATION";
    auto path = selector::cache_file_path();
    ASSERT_TRUE(path.has_value()) << path.error();
    EXPECT_EQ(path->string(), test::temp_root() + "/home/.cache/com.vantro.tarn/selector.cache");
    EXPECT_TRUE(std::filesystem::is_directory(path->parent_path()));
    auto m = OutboundManager::create(
        outbounds({outbound("sel", "select", select_settings({"a"})), outbound("a", "direct")}), nullptr);
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_EQ(test::cache_entries(), (std::map<std::string, std::string>{{"sel", "a"}}));
}

}  // namespace
}  // namespace tarn::app
