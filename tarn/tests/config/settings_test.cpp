#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "config.pb.h"
#include "config/proto/settings_codec.hpp"
#include "settings.pb.h"

namespace tarn::config {
namespace {

namespace pb = google::protobuf;

std::string hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

std::string unhex(std::string_view text) {
    std::string out;
    int nibble = -1;
    for (char c : text) {
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        if (v < 0) continue;
        if (nibble < 0) {
            nibble = v;
        } else {
            out += static_cast<char>(nibble * 16 + v);
            nibble = -1;
        }
    }
    return out;
}

struct EncodeCase {
    const char* name;
    std::function<std::unique_ptr<pb::Message>()> build;
    const char* bytes;  // hex
};

template <class M>
std::function<std::unique_ptr<pb::Message>()> make(std::function<void(M&)> fill) {
    return [fill] {
        auto m = std::make_unique<M>();
        fill(*m);
        return std::unique_ptr<pb::Message>(std::move(m));
    };
}

// Every settings message with its field numbers and wire types.
const std::vector<EncodeCase>& encode_cases() {
    static const std::vector<EncodeCase> cases = {
        {"tun fd -1", make<TunInboundSettings>([](auto& m) { m.set_fd(-1); }), "08 FF FF FF FF FF FF FF FF FF 01"},
        {"tun fd 5 auto", make<TunInboundSettings>([](auto& m) {
             m.set_fd(5);
             m.set_auto_(true);
         }),
         "08 05 48 01"},
        {"tun zero", make<TunInboundSettings>([](auto&) {}), ""},
        {"tun all", make<TunInboundSettings>([](auto& m) {
             m.set_fd(1);
             m.set_name("n");
             m.set_address("a");
             m.set_gateway("g");
             m.set_netmask("m");
             m.set_mtu(1500);
             m.add_fake_dns_exclude("x");
             m.add_fake_dns_include("");
             m.set_auto_(true);
         }),
         "08 01 12 01 6E 1A 01 61 22 01 67 2A 01 6D 30 DC 0B 3A 01 78 42 00 48 01"},
        {"tls server name", make<TlsOutboundSettings>([](auto& m) { m.set_server_name("a"); }), "0A 01 61"},
        {"tls empty alpn", make<TlsOutboundSettings>([](auto& m) {
             m.set_server_name("a");
             m.add_alpn("");
         }),
         "0A 01 61 12 00"},
        {"tls certificate", make<TlsOutboundSettings>([](auto& m) { m.set_certificate("c"); }), "1A 01 63"},
        {"ws empty host", make<WebSocketOutboundSettings>([](auto& m) {
             m.set_path("/");
             (*m.mutable_headers())["Host"] = "";
         }),
         "0A 01 2F 12 08 0A 04 48 6F 73 74 12 00"},
        {"amux", make<AMuxOutboundSettings>([](auto& m) {
             m.set_address("a");
             m.set_port(443);
             m.add_actors("t");
             m.set_max_accepts(8);
             m.set_concurrency(2);
         }),
         "0A 01 61 10 BB 03 1A 01 74 20 08 28 02"},
        {"quic", make<QuicOutboundSettings>([](auto& m) {
             m.set_address("a");
             m.set_port(1);
             m.set_server_name("s");
             m.set_certificate("c");
         }),
         "0A 01 61 10 01 1A 01 73 22 01 63"},
        {"chain", make<ChainOutboundSettings>([](auto& m) {
             m.add_actors("a");
             m.add_actors("b");
         }),
         "0A 01 61 0A 01 62"},
        {"select", make<SelectOutboundSettings>([](auto& m) { m.add_actors("a"); }), "0A 01 61"},
        {"shadowsocks", make<ShadowsocksOutboundSettings>([](auto& m) {
             m.set_address("a");
             m.set_port(8388);
             m.set_method("m");
             m.set_password("p");
         }),
         "0A 01 61 10 C4 41 1A 01 6D 22 01 70"},
        {"trojan", make<TrojanOutboundSettings>([](auto& m) {
             m.set_address("a");
             m.set_port(1);
             m.set_password("p");
         }),
         "0A 01 61 10 01 1A 01 70"},
        {"vmess", make<VMessOutboundSettings>([](auto& m) {
             m.set_address("a");
             m.set_port(1);
             m.set_uuid("u");
             m.set_security("s");
         }),
         "0A 01 61 10 01 1A 01 75 22 01 73"},
        {"vless", make<VLessOutboundSettings>([](auto& m) {
             m.set_address("a");
             m.set_port(1);
             m.set_uuid("u");
         }),
         "0A 01 61 10 01 1A 01 75"},
        {"socks", make<SocksOutboundSettings>([](auto& m) {
             m.set_address("a");
             m.set_port(1080);
         }),
         "0A 01 61 10 B8 08"},
        {"redirect", make<RedirectOutboundSettings>([](auto& m) {
             m.set_address("a");
             m.set_port(53);
         }),
         "0A 01 61 10 35"},
        {"tryall", make<TryAllOutboundSettings>([](auto& m) {
             m.add_actors("a");
             m.set_delay_base(0);
         }),
         "0A 01 61"},
        {"static", make<StaticOutboundSettings>([](auto& m) {
             m.add_actors("a");
             m.set_method("random");
         }),
         "0A 01 61 12 06 72 61 6E 64 6F 6D"},
        {"failover zero", make<FailOverOutboundSettings>([](auto& m) { m.add_actors("a"); }), "0A 01 61"},
        {"failover all", make<FailOverOutboundSettings>([](auto& m) {
             m.add_actors("a");
             m.set_fail_timeout(4);
             m.set_health_check(true);
             m.set_check_interval(300);
             m.set_failover(true);
             m.set_fallback_cache(true);
             m.set_cache_size(0xffffffffu);
             m.set_cache_timeout(60);
             m.set_last_resort("z");
             m.set_health_check_timeout(5);
             m.set_health_check_delay(200);
         }),
         "0A 01 61 10 04 18 01 20 AC 02 28 01 30 01 38 FF FF FF FF 0F 40 3C 4A 01 7A 50 05 58 C8 01"},
        {"selector cache", make<SelectorCache>([](auto& m) { (*m.mutable_selected())["s"] = "o"; }),
         "0A 06 0A 01 73 12 01 6F"},
    };
    return cases;
}

TEST(SettingsEncoding, ByteExact) {
    for (const auto& tc : encode_cases()) {
        SCOPED_TRACE(tc.name);
        auto msg = tc.build();
        const std::string bytes = write_to_bytes(*msg);
        EXPECT_EQ(hex(bytes), tc.bytes);
        // Decoding the vector gives the message back.
        std::unique_ptr<pb::Message> back(msg->New());
        const std::string wire = unhex(tc.bytes);
        ASSERT_TRUE(parse_into(*back, std::span(reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size())));
        EXPECT_EQ(back->SerializeAsString(), bytes);
    }
}

TEST(SettingsDecoding, Values) {
    auto fd = parse_from_bytes<TunInboundSettings>(unhex("08 FF FF FF FF 0F"));
    ASSERT_TRUE(fd);
    EXPECT_EQ(fd->fd(), -1);

    auto empty = parse_from_bytes<TunInboundSettings>(std::string_view());
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->fd(), 0);
    EXPECT_FALSE(empty->auto_());
    EXPECT_TRUE(empty->name().empty());
    EXPECT_EQ(empty->fake_dns_exclude_size(), 0);

    // Any non-zero varint is true; fields may repeat, the last string wins.
    auto tun = parse_from_bytes<TunInboundSettings>(unhex("48 02 12 01 61 12 01 62"));
    ASSERT_TRUE(tun);
    EXPECT_TRUE(tun->auto_());
    EXPECT_EQ(tun->name(), "b");

    // A repeated key replaces the earlier value; an entry without a value maps to the empty text.
    auto ws = parse_from_bytes<WebSocketOutboundSettings>(
        unhex("12 08 0A 01 6B 12 01 31 18 01  12 06 0A 01 6B 12 01 32  12 03 0A 01 6E"));
    ASSERT_TRUE(ws) << ws.error().message();
    ASSERT_EQ(ws->headers_size(), 2);
    EXPECT_EQ(ws->headers().at("k"), "2");
    EXPECT_EQ(ws->headers().at("n"), "");
}

TEST(SettingsDecoding, Faults) {
    struct Case {
        const char* name;
        const char* bytes;
        const char* error;
    };
    const Case cases[] = {
        {"input ends inside a tag", "80", "unexpected EOF"},
        {"input ends inside a number", "78 FF", "unexpected EOF"},
        {"input ends inside a length", "0A", "unexpected EOF"},
        {"input ends inside a fixed64", "79 01 02", "unexpected EOF"},
        {"string longer than the input", "0A 05 61", "truncated message"},
        {"unknown length-delimited field longer than the input", "7A 02 00", "truncated message"},
        {"known field with another wire type", "08 01", "unexpected wire type"},
        {"field number 0", "02 00", "incorrect tag"},
        {"wire type 6", "0E", "incorrect tag"},
        {"wire type 7", "0F", "incorrect tag"},
        {"end of group without a group", "7C", "incorrect tag"},
        {"end of another group", "7B 74", "incorrect tag"},
        {"group without its end", "7B 08 01", "unexpected EOF"},
        {"tag longer than 5 bytes", "9A 80 80 80 80 00 01 61", "incorrect tag"},
        {"tag above 32 bits", "80 80 80 80 10", "incorrect tag"},
        {"varint longer than 10 bytes", "78 FF FF FF FF FF FF FF FF FF FF 01", "incorrect varint"},
        {"string that is not UTF-8", "0A 01 FF", "invalid UTF-8 sequence"},
        {"alpn that is not UTF-8", "12 02 C3 28", "invalid UTF-8 sequence"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto r = parse_from_bytes<TlsOutboundSettings>(unhex(tc.bytes));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), tc.error);
    }
    // Map entries: key and value must be strings of wire type 2.
    auto ws = parse_from_bytes<WebSocketOutboundSettings>(unhex("12 02 08 01"));
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error().message(), "unexpected wire type");
    auto cache = parse_from_bytes<SelectorCache>(unhex("0A 03 12 01 FF"));
    ASSERT_FALSE(cache);
    EXPECT_EQ(cache.error().message(), "invalid UTF-8 sequence");
    auto entry = parse_from_bytes<SelectorCache>(unhex("0A 05 0A 01 61"));
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().message(), "truncated message");
}

// The wire check and the protobuf runtime agree on how deep unknown groups may nest.
TEST(SettingsDecoding, NestedGroupsAgreeWithTheRuntime) {
    for (int depth : {1, 98, 99, 100, 101, 150}) {
        SCOPED_TRACE(depth);
        const std::string wire = std::string(depth, '\x7b') + std::string(depth, '\x7c');
        TlsOutboundSettings plain;
        const bool runtime_ok = plain.ParseFromString(wire);
        auto checked = parse_from_bytes<TlsOutboundSettings>(wire);
        EXPECT_EQ(checked.has_value(), runtime_ok);
        if (checked) {
            EXPECT_EQ(write_to_bytes(*checked), wire);
        }
    }
}

TEST(SettingsDecoding, UnknownFieldsRoundTrip) {
    // TLS settings with an extra varint field 15: decoded, then written back after field 3.
    auto tls = parse_from_bytes<TlsOutboundSettings>(unhex("78 2A 0A 01 61 1A 01 63"));
    ASSERT_TRUE(tls);
    EXPECT_EQ(tls->server_name(), "a");
    EXPECT_EQ(hex(write_to_bytes(*tls)), "0A 01 61 1A 01 63 78 2A");

    // The selector cache keeps every kind of unknown field, in the order met.
    const std::string wire = unhex(
        "10 96 01"                    // field 2, varint
        "1D 01 02 03 04"              // field 3, 32-bit
        "21 01 02 03 04 05 06 07 08"  // field 4, 64-bit
        "2A 02 68 69"                 // field 5, length-delimited
        "0A 06 0A 01 73 12 01 6F");   // field 1: s -> o
    auto cache = parse_from_bytes<SelectorCache>(wire);
    ASSERT_TRUE(cache) << cache.error().message();
    ASSERT_EQ(cache->selected_size(), 1);
    EXPECT_EQ(cache->selected().at("s"), "o");
    EXPECT_EQ(hex(write_to_bytes(*cache)),
              "0A 06 0A 01 73 12 01 6F 10 96 01 1D 01 02 03 04 21 01 02 03 04 05 06 07 08 2A 02 68 69");
    auto again = parse_from_bytes<SelectorCache>(write_to_bytes(*cache));
    ASSERT_TRUE(again);
    EXPECT_EQ(write_to_bytes(*again), write_to_bytes(*cache));
}

TEST(ConfigModel, DefaultsAndDebugText) {
    Log log;
    EXPECT_EQ(log.level(), Log_Level_INFO);
    EXPECT_EQ(log.output(), Log_Output_CONSOLE);
    EXPECT_EQ(Router_Rule_Domain().field_type(), Router_Rule_Domain_Type_PLAIN);

    Config c;
    c.mutable_log()->set_level(Log_Level_DEBUG);
    c.mutable_log()->set_output(Log_Output_FILE);
    auto* out = c.add_outbounds();
    out->set_tag("p");
    out->set_protocol("shadowsocks");
    ShadowsocksOutboundSettings ss;
    ss.set_password("hunter2");
    out->set_settings(write_to_bytes(ss));
    auto* rule = c.mutable_router()->add_rules();
    rule->set_target_tag("p");
    rule->add_domains()->set_field_type(Router_Rule_Domain_Type_REGEXP);

    const std::string text = debug_text(c);
    EXPECT_EQ(text.rfind("Config { ", 0), 0u) << text;
    for (const char* part :
         {"level: DEBUG", "output: FILE", "tag: \"p\"", "settings: <9 bytes>", "field_type: REGEXP"}) {
        EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
    }
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_EQ(debug_text(Api()), "Api { }");
}

}  // namespace
}  // namespace tarn::config
