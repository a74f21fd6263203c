#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "config/conf/config.hpp"
#include "config/convert_support.hpp"
#include "support/test_support.hpp"

namespace tarn::config::conf {
namespace {

using config::test::asset_dir;
using config::test::body;
using config::test::write_site_dat;

// ---- hand-made protobuf bytes, for files that protoc would not write -----------------------------

std::string varint(std::uint64_t v) {
    std::string out;
    while (v >= 0x80) {
        out += static_cast<char>((v & 0x7f) | 0x80);
        v >>= 7;
    }
    out += static_cast<char>(v);
    return out;
}
std::string delimited(int number, const std::string& payload) {
    return varint(static_cast<std::uint64_t>(number) << 3 | 2) + varint(payload.size()) + payload;
}
std::string number(int field, std::uint64_t v) {
    return varint(static_cast<std::uint64_t>(field) << 3) + varint(v);
}
std::string group(const std::string& code, const std::string& domains) {
    return delimited(1, delimited(1, code) + domains);
}
std::string domain(std::uint64_t type, const std::string& value) {
    return delimited(2, number(1, type) + delimited(2, value));
}

struct Loaded {
    std::expected<void, ConfigError> result;
    std::string rule;     // the rule's conditions afterwards
    std::string printed;  // standard output
};

Loaded load(std::string_view filter) {
    Router_Rule rule;
    ::testing::internal::CaptureStdout();
    auto r = load_external_rule(rule, filter);
    std::string printed = ::testing::internal::GetCapturedStdout();
    return {std::move(r), body(rule), std::move(printed)};
}

std::string error_of(const Loaded& l) {
    return l.result ? "(no error)" : l.result.error().message;
}

TEST(ExternalRule, ParseFilter) {
    const std::string a = asset_dir() + "/";
    struct Case {
        const char* filter;
        const char* default_file;
        std::string file;
        std::string code;
    } cases[] = {
        {"site:cn", "site.dat", a + "site.dat", "cn"},
        {"site:/data/list.dat:cn", "site.dat", "/data/list.dat", "cn"},
        {"site:lists/my.dat:cn", "site.dat", a + "lists/my.dat", "cn"},
        {"site:cn:", "site.dat", a + "cn", ""},
        {"site::cn", "site.dat", a, "cn"},
        {"mmdb:us", "geo.mmdb", a + "geo.mmdb", "us"},
        {"mmdb: us ", "geo.mmdb", a + "geo.mmdb", " us "},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.filter);
        auto r = parse_external_rule(tc.filter, tc.default_file);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->first, tc.file);
        EXPECT_EQ(r->second, tc.code);
    }
    for (const char* bad : {"site", "site:a:b:c", "mmdb:::", ""}) {
        SCOPED_TRACE(bad);
        auto r = parse_external_rule(bad, "site.dat");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), std::string("invalid external rule: ") + bad);
    }
}

TEST(ExternalRule, MmdbFormAndOtherKinds) {
    const std::string geo = asset_dir() + "/geo.mmdb";
    struct Case {
        const char* filter;
        std::string rule;
        std::string error;
    } cases[] = {
        // The database is only named here; nothing opens it.
        {"mmdb:us", R"({ mmdbs { file: ")" + geo + R"(" country_code: "us" } })", ""},
        {"mmdb:/x/y.mmdb:US", R"({ mmdbs { file: "/x/y.mmdb" country_code: "US" } })", ""},
        {"mmdbx:us", R"({ mmdbs { file: ")" + geo + R"(" country_code: "us" } })", ""},
        {"mmdb", "{ }", "load mmdb rule failed: invalid external rule: mmdb"},
        {"mmdb:a:b:c", "{ }", "load mmdb rule failed: invalid external rule: mmdb:a:b:c"},
        {"site", "{ }", "load site rule failed: invalid external rule: site"},
        {"site:a:b:c", "{ }", "load site rule failed: invalid external rule: site:a:b:c"},
        // other kinds, and filters too short to name one, add nothing and report nothing
        {"geoip:cn", "{ }", ""},
        {"SITE:cn", "{ }", ""},
        {"ab", "{ }", ""},
        {"", "{ }", ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.filter);
        const Loaded l = load(tc.filter);
        EXPECT_EQ(l.rule, tc.rule);
        EXPECT_EQ(l.result ? "" : l.result.error().message, tc.error);
        EXPECT_EQ(l.printed, "");
    }
}

TEST(ExternalRule, SiteTakesTheFirstMatchingGroup) {
    write_site_dat(asset_dir() + "/site.dat", R"(
groups { country_code: "US" domains { type: FULL value: "us.example" } }
groups {
  country_code: "CN"
  domains { type: PLAIN value: "keyword" }
  domains { type: REGEX value: "^re.*" }
  domains { type: DOMAIN value: "cn.example" attributes { key: "cdn" bool_value: true } }
  domains { type: FULL value: "www.cn.example" attributes { key: "n" int_value: -5 } }
}
groups { country_code: "CN" domains { type: FULL value: "second.example" } }
)");
    const std::string want =
        R"({ domains { value: "keyword" } domains { field_type: DOMAIN value: "cn.example" } domains { field_type: FULL value: "www.cn.example" } })";
    for (const char* filter : {"site:cn", "site:CN", "site:cN"}) {
        SCOPED_TRACE(filter);
        const Loaded l = load(filter);
        ASSERT_TRUE(l.result) << error_of(l);
        EXPECT_EQ(l.rule, want);
        EXPECT_EQ(l.printed, "loaded 3 domain rules from [" + asset_dir() + "/site.dat] for tag [" +
                                 std::string(filter + 5) + "]\n");
    }
    // No group of that name: nothing added, nothing printed.
    const Loaded none = load("site:jp");
    ASSERT_TRUE(none.result) << error_of(none);
    EXPECT_EQ(none.rule, "{ }");
    EXPECT_EQ(none.printed, "");

    // The count printed is that of the whole rule, conditions from before included.
    Router_Rule rule;
    rule.add_domains()->set_value("before");
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(load_external_rule(rule, "site:us"));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "loaded 2 domain rules from [" + asset_dir() + "/site.dat] for tag [us]\n");
}

// Runs `f` on a thread of its own with a stack of `size` bytes, as a runtime started with that worker
// stack size runs a reload; a frame that does not fit kills the process.
void on_stack_of(std::size_t size, const std::function<void()>& f) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, size), 0);
    pthread_t thread;
    auto body = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&f)), 0);
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
}

TEST(ExternalRule, SiteLoadsOnASmallStack) {
    write_site_dat(asset_dir() + "/small_stack.dat", R"(
groups { country_code: "US" domains { type: FULL value: "us.example" } }
groups { country_code: "CN" domains { type: DOMAIN value: "cn.example" } }
)");
    // The sanitizers' frames are larger and their own work takes stack too.
#if defined(__SANITIZE_ADDRESS__)
    constexpr std::size_t kStack = 256 * 1024;
#else
    constexpr std::size_t kStack = 64 * 1024;
#endif
    std::string rules;
    on_stack_of(kStack, [&] {
        auto c = to_internal(from_lines(
            split_lines("[General]\ndns-server = 127.0.0.1\n[Rule]\nEXTERNAL, site:small_stack.dat:cn, Direct\n")));
        if (c) rules = body(c->router().rules(0));
    });
    EXPECT_EQ(rules, R"({ target_tag: "Direct" domains { field_type: DOMAIN value: "cn.example" } })");
}

TEST(ExternalRule, SiteFileLocations) {
    tarn::test::TempDir dir;
    write_site_dat(dir.file("list.dat"),
                   R"(groups { country_code: "CN" domains { type: FULL value: "abs.example" } })");
    write_site_dat(asset_dir() + "/lists/my.dat",
                   R"(groups { country_code: "CN" domains { type: FULL value: "rel.example" } })");
    // "site:cn:" names the file cn in the asset directory and the empty code.
    write_site_dat(asset_dir() + "/cn", R"(
groups { country_code: "CN" domains { type: FULL value: "named.example" } }
groups { domains { type: FULL value: "unnamed.example" } }
)");
    write_site_dat(asset_dir() + "/unicode.dat",
                   R"(groups { country_code: "ÄÖ-Ж" domains { type: FULL value: "u.example" } })");
    struct Case {
        std::string filter;
        std::string value;
    } cases[] = {
        {"site:" + dir.file("list.dat") + ":cn", "abs.example"},
        {"site:lists/my.dat:cn", "rel.example"},
        {"site:cn:", "unnamed.example"},
        {"site:unicode.dat:äö-ж", "u.example"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.filter);
        const Loaded l = load(tc.filter);
        ASSERT_TRUE(l.result) << error_of(l);
        EXPECT_EQ(l.rule, R"({ domains { field_type: FULL value: ")" + tc.value + R"(" } })");
        EXPECT_NE(l.printed.find("loaded 1 domain rules from ["), std::string::npos);
    }
}

TEST(ExternalRule, SiteFileErrors) {
    tarn::test::TempDir dir;
    const std::string us = group("US", domain(3, "us.example"));
    const std::string cn = group("CN", domain(2, "cn.example"));
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;  // empty: loads, with `rule`
        std::string rule = "{ }";
    } cases[] = {
        {"match before the damage", us + cn + group("JP", "").substr(0, 3), "",
         R"({ domains { field_type: DOMAIN value: "cn.example" } })"},
        {"entry cut short", us + cn.substr(0, cn.size() - 2), "truncated message"},
        {"file ends after a tag", us + "\x0a", "unexpected EOF"},
        {"file ends inside a length", us + "\x0a\x80", "unexpected EOF"},
        {"length varint too long", us + "\x0a" + std::string(10, '\x80') + "\x01", "incorrect varint"},
        {"length beyond the file", us + "\x0a" + varint(std::uint64_t{1} << 62) + "xyz", "truncated message"},
        {"name with another wire type", delimited(1, number(1, 5)), "unexpected wire type"},
        {"domain value not UTF-8", group("CN", domain(2, "bad\xff")), "invalid UTF-8 sequence"},
        {"field number 0", delimited(1, std::string("\x00\x01", 2)), "incorrect tag"},
        // The tag of an entry is not examined; unknown fields are skipped.
        {"other entry tag and unknown fields", "\x42" + group("CN", number(9, 1) + domain(3, "x.example")).substr(1),
         "", R"({ domains { field_type: FULL value: "x.example" } })"},
        // An unknown type is set aside: the type read before it stands.
        {"unknown domain types",
         group("CN", delimited(2, number(1, 2) + number(1, 7) + delimited(2, "a.example")) + domain(9, "b.example")),
         "", R"({ domains { field_type: DOMAIN value: "a.example" } domains { value: "b.example" } })"},
        {"empty file", "", "", "{ }"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        tarn::test::write_file(dir.file("case.dat"), tc.bytes);
        const Loaded l = load("site:" + dir.file("case.dat") + ":cn");
        EXPECT_EQ(l.result ? "" : l.result.error().message, tc.error);
        EXPECT_EQ(l.rule, tc.rule);
    }
}

TEST(ExternalRule, SiteFileThatCannotBeRead) {
    tarn::test::TempDir dir;
    std::filesystem::create_directories(dir.file("sub"));
    // A pipe could stream without end; it is refused instead of read (and opening it does not wait).
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    struct Case {
        std::string filter;
        std::string error;
    } cases[] = {
        {"site:" + dir.file("missing.dat") + ":cn", "No such file or directory (os error 2)"},
        {"site:" + dir.file("sub") + ":cn", "Is a directory (os error 21)"},
        {"site:" + dir.file("fifo") + ":cn", "domain-list file " + dir.file("fifo") + " is not a regular file"},
        {"site:/dev/zero:cn", "domain-list file /dev/zero is not a regular file"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.filter);
        const Loaded l = load(tc.filter);
        EXPECT_EQ(error_of(l), tc.error);
        EXPECT_EQ(l.rule, "{ }");
    }
}

TEST(ExternalRule, LargeListIsReadGroupByGroup) {
    // Thousands of groups before the match: entries cross the reader's buffer boundaries.
    std::string text;
    for (int i = 0; i < 4000; ++i) {
        const std::string n = std::to_string(i);
        text += "groups { country_code: \"G" + n + "\" domains { type: DOMAIN value: \"a" + n +
                ".example\" } domains { type: FULL value: \"www.b" + n + ".example\" } }\n";
    }
    tarn::test::TempDir dir;
    write_site_dat(dir.file("big.dat"), text);
    ASSERT_GT(std::filesystem::file_size(dir.file("big.dat")), 3u * 64 * 1024);
    for (int i : {0, 1234, 3999}) {
        SCOPED_TRACE(i);
        const std::string n = std::to_string(i);
        const Loaded l = load("site:" + dir.file("big.dat") + ":g" + n);
        ASSERT_TRUE(l.result) << error_of(l);
        EXPECT_EQ(l.rule, R"({ domains { field_type: DOMAIN value: "a)" + n +
                              R"(.example" } domains { field_type: FULL value: "www.b)" + n + R"(.example" } })");
    }
}

}  // namespace
}  // namespace tarn::config::conf
