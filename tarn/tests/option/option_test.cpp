/*
 * Tests the option readers (number, address, host-port, dial-order and clamp parsers), the
 * environment wrappers, and the accessors that take their values from the environment. The reader
 * tests are table-driven, with each case traced by its input text. The accessor tests depend on
 * environments prepared by separate ctest entries: each one skips itself unless the variable that
 * marks its entry is present. The accessors keep what they first read for later calls, except
 * OUTBOUND_INTERFACE, which is read again on every call.
 */
#include "option/option.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "option/env.hpp"

namespace tarn::option {
namespace {

// parse_unsigned accepts one optional plus sign followed by decimal digits and nothing else: no
// spaces, no minus, no hex, no exponent. Overflow fails at either step. For 18446744073709551616,
// 1844674407370955161 times 10 still fits, and adding 6 overflows. For 99999999999999999999, the
// multiplication itself overflows.
TEST(OptionReaders, UnsignedRule) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> want;
    } cases[] = {
        {"512", 512},
        {"+512", 512},
        {"0", 0},
        {"18446744073709551615", 18446744073709551615ULL},
        {"18446744073709551616", std::nullopt},  // overflow in the addition
        {"99999999999999999999", std::nullopt},  // overflow in the multiplication
        {"-1", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"++1", std::nullopt},
        {" 512", std::nullopt},
        {"512 ", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_unsigned(c.text), c.want);
    }
}

// parse_i32 reaches exactly the 32-bit minimum with a minus sign, but one past either end fails.
// The minimum is written as -2147483647 - 1 because 2147483648 alone is not an int literal.
TEST(OptionReaders, SignedRule) {
    struct Case {
        const char* text;
        std::optional<std::int32_t> want;
    } cases[] = {
        {"64", 64},
        {"+64", 64},
        {"-3", -3},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"1 ", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_i32(c.text), c.want);
    }
}

TEST(OptionReaders, EnvironmentReaders) {
    const char* name = "TARN_TEST_READER";
    // Each row sets or unsets the variable, then reads it through all four getters. usize falls
    // back to 7 on bad or empty text. u16 gives 0 when the text is absent, bad, negative or above
    // 65535, as 70000 shows. Among these rows only "false" makes the bool false. The string getter
    // returns the raw text, empty included.
    struct Case {
        std::optional<const char*> value;
        std::uint64_t usize;
        std::uint16_t u16;
        bool boolean;  // default true
        std::string text;
    } cases[] = {
        {std::nullopt, 7, 0, true, "def"}, {"+512", 512, 512, true, "+512"}, {"70000", 70000, 0, true, "70000"},
        {"-1", 7, 0, true, "-1"},          {"false", 7, 0, false, "false"},  {"true", 7, 0, true, "true"},
        {"TRUE", 7, 0, true, "TRUE"},      {"1", 1, 1, true, "1"},           {"", 7, 0, true, ""},
        {"\xff\xfe", 7, 0, true, "def"},  // not UTF-8: counts as absent
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        if (c.value) {
            ASSERT_TRUE(env_set(name, *c.value));
        } else {
            env_unset(name);
        }
        // Text that is not UTF-8 counts as absent for every reader, so the string getter returns
        // its default "def" instead of the bytes; the empty value, by contrast, is returned as is.
        EXPECT_EQ(get_env_usize(name, 7), c.usize);
        EXPECT_EQ(get_env_u16(name), c.u16);
        EXPECT_EQ(get_env_bool(name, true), c.boolean);
        EXPECT_EQ(get_env_string(name, "def"), c.text);
    }
    // Unset with default false gives false. Set to "no" with default true it still gives true, so
    // "no" is not read as false.
    env_unset(name);
    EXPECT_FALSE(get_env_bool(name, false));
    ASSERT_TRUE(env_set(name, "no"));
    EXPECT_TRUE(get_env_bool(name, true));
    env_unset(name);
}

// env_set refuses names the environment cannot hold: empty, containing '=', or with an embedded
// NUL. env_get finds nothing for a name with a NUL rather than cutting the name at the NUL.
TEST(OptionReaders, EnvNamesThatCannotExist) {
    EXPECT_FALSE(env_set("", "x"));
    EXPECT_FALSE(env_set("A=B", "x"));
    EXPECT_FALSE(env_set(std::string_view("A\0B", 3), "x"));
    EXPECT_FALSE(env_get(std::string_view("PATH\0X", 6)).has_value());
}

// parse_socket_addr needs a literal IPv4 address, or an IPv6 address in brackets, plus an explicit
// port up to 65535. It refuses host names, surrounding spaces, unbracketed IPv6, bracketed IPv4
// and shortened IPv4 such as 1.2.3.
TEST(OptionReaders, SocketAddressRule) {
    struct Case {
        const char* text;
        const char* want;  // nullptr: no parse
    } cases[] = {
        {"0.0.0.0:0", "0.0.0.0:0"}, {"127.0.0.1:1080", "127.0.0.1:1080"},
        {"[::]:0", "[::]:0"},       {"[::1]:443", "[::1]:443"},
        {"1.2.3.4", nullptr},       {"1.2.3.4:5 ", nullptr},
        {" 1.2.3.4:5", nullptr},    {"::1:443", nullptr},
        {"[::1]", nullptr},         {"1.2.3.4:65536", nullptr},
        {"[1.2.3.4]:80", nullptr},  {"localhost:80", nullptr},
        {"1.2.3:80", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto a = parse_socket_addr(c.text);
        if (c.want == nullptr) {
            EXPECT_FALSE(a.has_value());
        } else {
            ASSERT_TRUE(a.has_value());
            EXPECT_EQ(to_string(*a), c.want);
        }
    }
}

// parse_host_port takes a name or address with an optional port, defaulting to its second argument
// (80 here); a bracketed IPv6 without a port also gets the default. Port 0, an empty port or host,
// brackets around a name, unbracketed IPv6 with a port, and a trailing path all fail.
TEST(OptionReaders, HealthCheckTargets) {
    struct Case {
        const char* text;
        const char* host;  // nullptr: no parse
        std::uint16_t port;
    } hosts[] = {
        {"probe.test", "probe.test", 80},
        {"probe.test:8080", "probe.test", 8080},
        {"127.0.0.1:81", "127.0.0.1", 81},
        {"[::1]:8080", "::1", 8080},
        {"[::1]", "::1", 80},
        {"probe.test:0", nullptr, 0},
        {"probe.test:65536", nullptr, 0},
        {"probe.test:", nullptr, 0},
        {":80", nullptr, 0},
        {"", nullptr, 0},
        {"[probe.test]:80", nullptr, 0},
        {"::1:80", nullptr, 0},
        {"probe.test:80/x", nullptr, 0},
    };
    for (const auto& c : hosts) {
        SCOPED_TRACE(c.text);
        auto h = parse_host_port(c.text, 80);
        if (c.host == nullptr) {
            EXPECT_FALSE(h.has_value()) << h->host;
        } else {
            ASSERT_TRUE(h.has_value());
            EXPECT_EQ(*h, (HostPort{c.host, c.port}));
        }
    }
    // A host of 255 characters is the longest accepted; 256 fails.
    EXPECT_FALSE(parse_host_port(std::string(256, 'a'), 80).has_value());
    EXPECT_TRUE(parse_host_port(std::string(255, 'a'), 80).has_value());
    struct ServerCase {
        const char* text;
        const char* want;  // nullptr: no parse
    } servers[] = {
        {"127.0.0.1:5353", "127.0.0.1:5353"},
        {"127.0.0.1", "127.0.0.1:53"},
        {"[::1]:53", "[::1]:53"},
        {"::1", "[::1]:53"},
        {"dns.test:53", nullptr},
        {"127.0.0.1:x", nullptr},
    };
    for (const auto& c : servers) {
        SCOPED_TRACE(c.text);
        // Unlike the host reader, parse_ip_port accepts only IP literals, and it takes a bare IPv6
        // address without brackets, giving it the default port 53.
        auto a = parse_ip_port(c.text, 53);
        if (c.want == nullptr) {
            EXPECT_FALSE(a.has_value());
        } else {
            ASSERT_TRUE(a.has_value());
            EXPECT_EQ(to_string(*a), c.want);
        }
    }
}

// Only the exact lower-case words random and partial-random are recognised; anything else, case
// variants and the empty text included, falls back to Ordered.
TEST(OptionReaders, DialOrderWords) {
    EXPECT_EQ(parse_dial_order("random"), DialOrder::Random);
    EXPECT_EQ(parse_dial_order("partial-random"), DialOrder::PartialRandom);
    EXPECT_EQ(parse_dial_order("Random"), DialOrder::Ordered);
    EXPECT_EQ(parse_dial_order("ordered"), DialOrder::Ordered);
    EXPECT_EQ(parse_dial_order(""), DialOrder::Ordered);
}

// Each clamp lifts 0 to 1. The link buffer caps at 1024 even for the largest 64-bit value, the
// datagram buffer caps at 64, and a check interval of 10 passes unchanged.
TEST(OptionReaders, Clamps) {
    EXPECT_EQ(clamp_check_interval(0), 1u);
    EXPECT_EQ(clamp_check_interval(10), 10u);
    EXPECT_EQ(clamp_link_buffer_kib(0), 1u);
    EXPECT_EQ(clamp_link_buffer_kib(2), 2u);
    EXPECT_EQ(clamp_link_buffer_kib(1024), 1024u);
    EXPECT_EQ(clamp_link_buffer_kib(18446744073709551615ULL), 1024u);
    EXPECT_EQ(clamp_datagram_buffer_kib(0), 1u);
    EXPECT_EQ(clamp_datagram_buffer_kib(64), 64u);
    EXPECT_EQ(clamp_datagram_buffer_kib(65), 64u);
}

// Runs only under the option_accessors_set ctest entry (see CMakeLists.txt).
TEST(OptionAccessors, SetValues) {
    // The presence of DNS_CACHE_SIZE marks the ctest entry whose environment supplies every value
    // checked below.
    if (!env_get("DNS_CACHE_SIZE")) GTEST_SKIP() << "runs under its own ctest entry";
    EXPECT_EQ(DNS_CACHE_SIZE(), 512u);
    EXPECT_EQ(HTTP_PORT(), 0);
    EXPECT_EQ(SOCKET_PORT(), 1080);
    EXPECT_FALSE(ENABLE_IPV6());
    EXPECT_TRUE(LOG_NO_COLOR());
    EXPECT_EQ(to_string(UNSPECIFIED_BIND_ADDR()), "0.0.0.0:0");
    // LINK_BUFFER_SIZE counts KiB: 1 here yields 1024 bytes from link_buffer_bytes.
    EXPECT_EQ(LINK_BUFFER_SIZE(), 1u);
    EXPECT_EQ(link_buffer_bytes(), 1024u);
    EXPECT_EQ(DATAGRAM_BUFFER_SIZE(), 64u);
    EXPECT_EQ(UDP_SESSION_TIMEOUT_CHECK_INTERVAL(), 1u);
    EXPECT_EQ(OUTBOUND_DIAL_ORDER(), DialOrder::Ordered);
    EXPECT_EQ(HTTP_USER_AGENT(), "ua/1");
    // A negative prefix length is returned as set, without any clamp.
    EXPECT_EQ(DEFAULT_TUN_IPV6_PREFIXLEN(), -3);
    EXPECT_EQ(DEFAULT_TUN_NAME(), "utun233");
    EXPECT_TRUE(IS_ENCRYPT_CONF());
    EXPECT_EQ(HEALTH_CHECK_HTTP_HOST(), (HostPort{"::1", 8080}));
    EXPECT_EQ(to_string(HEALTH_CHECK_DNS_SERVER()), "1.1.1.1:53");  // malformed: the default
    EXPECT_EQ(HEALTH_CHECK_DNS_NAME(), "www.example.com");

    // Read once: a later change of the environment does not reach a value already read...
    ASSERT_TRUE(env_set("DNS_CACHE_SIZE", "7"));
    EXPECT_EQ(DNS_CACHE_SIZE(), 512u);
    // ...except OUTBOUND_INTERFACE, read on every call.
    env_unset("OUTBOUND_INTERFACE");
    EXPECT_EQ(OUTBOUND_INTERFACE(), "0.0.0.0,::");
    ASSERT_TRUE(env_set("OUTBOUND_INTERFACE", "eth9"));
    EXPECT_EQ(OUTBOUND_INTERFACE(), "eth9");
}

// Runs only under the option_accessors_ipv6 ctest entry.
TEST(OptionAccessors, Ipv6Default) {
    // HTTP_USER_AGENT marks this entry. Here the link and datagram buffers read 1024 and 1, the
    // reverse of the other entry's 1 and 64, so the two entries between them cover both ends of
    // the clamps.
    if (!env_get("HTTP_USER_AGENT")) GTEST_SKIP() << "runs under its own ctest entry";
    EXPECT_TRUE(ENABLE_IPV6());
    EXPECT_EQ(to_string(UNSPECIFIED_BIND_ADDR()), "[::]:0");
    EXPECT_EQ(LINK_BUFFER_SIZE(), 1024u);
    EXPECT_EQ(DATAGRAM_BUFFER_SIZE(), 1u);
    EXPECT_EQ(OUTBOUND_DIAL_ORDER(), DialOrder::PartialRandom);
    EXPECT_EQ(HTTP_USER_AGENT(), "explicit");
    EXPECT_FALSE(ASSET_LOCATION().empty());
    EXPECT_EQ(HEALTH_CHECK_HTTP_HOST(), (HostPort{"www.example.com", 80}));  // malformed: the default
    EXPECT_EQ(to_string(HEALTH_CHECK_DNS_SERVER()), "127.0.0.1:53");
    EXPECT_EQ(HEALTH_CHECK_DNS_NAME(), "probe.test");
}

// Runs only under the option_accessors_empty_asset ctest entry: ASSET_LOCATION set to the empty text
// counts as unset, for the rule files and the key file alike.
TEST(OptionAccessors, EmptyAssetLocationIsUnset) {
    auto v = env_get("ASSET_LOCATION");
    if (!v || !v->empty()) GTEST_SKIP() << "runs under its own ctest entry";
    // The default asset directory is the directory of the running executable, found through
    // /proc/self/exe up to its last slash; the key file defaults to conf-key.pem inside it.
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string dir = exe.substr(0, exe.rfind('/'));
    EXPECT_EQ(ASSET_LOCATION(), dir);
    EXPECT_EQ(CONF_KEY_FILE(), dir + "/conf-key.pem");
}

}  // namespace
}  // namespace tarn::option
