/*
 * Tests the TLS sniffer: parse_tls_client_hello on records built by make_client_hello, and
 * sniff_tls on a SniffingStream over an in-memory pair. The parser answers Found with a name,
 * NoName once the bytes cannot give one, or NeedMore while more bytes could still complete the
 * record. The tests hold it to never taking a name from broken lengths and to deciding non-TLS
 * input on its first bytes. sniff_parts feeds bytes in chunks to count the inner reads of
 * sniff_tls, at most two, and to check that every byte it read stays buffered.
 */
#include "common/sniff/tls_sniff.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "common/io/tcp_stream.hpp"
#include "common/io_error.hpp"
#include "common/sniff/sniffing_stream.hpp"
#include "sniff_test_util.hpp"
#include "support/memory_stream.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

namespace tarn::sniff {
namespace {

using namespace std::chrono_literals;
using test::run_coro;
using testing::HelloSpec;
using testing::make_client_hello;

// The tests expect an empty name whenever the status is not Found.
TlsSniffResult parse(const std::vector<std::uint8_t>& b) {
    return parse_tls_client_hello(b);
}

TEST(TlsParse, WholeHelloGivesItsName) {
    auto h = make_client_hello({});
    auto r = parse(h.bytes);
    EXPECT_EQ(r.status, TlsSniffStatus::Found);
    EXPECT_EQ(r.name, "example.com");
    // Bytes after the record (the next record) change nothing.
    auto more = h.bytes;
    more.insert(more.end(), {0x14, 0x03, 0x03, 0x00, 0x01, 0x01});
    EXPECT_EQ(parse(more).name, "example.com");
}

TEST(TlsParse, EveryTruncationWaitsForMore) {
    auto h = make_client_hello({});
    // n runs from 0 to one short of the whole record, so empty input is checked too and the full
    // record never is.
    for (std::size_t n = 0; n < h.bytes.size(); ++n) {
        SCOPED_TRACE(n);
        std::vector<std::uint8_t> cut(h.bytes.begin(), h.bytes.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_EQ(parse(cut).status, TlsSniffStatus::NeedMore);
    }
}

TEST(TlsParse, BrokenLengthsNeverGiveAName) {
    auto base = make_client_hello({});
    struct Case {
        const char* field;
        std::size_t at;
        bool wide;
        std::size_t value;
        TlsSniffStatus expect;
    };
    // Each case overwrites one length field of the otherwise valid 120-byte hello, two bytes
    // big-endian when wide. None may give a name, and only the empty name is NoName rather than
    // NeedMore.
    const Case cases[] = {
        {"record 0", base.rec_at, true, 0, TlsSniffStatus::NeedMore},
        {"record 41", base.rec_at, true, 41, TlsSniffStatus::NeedMore},
        {"record too long", base.rec_at, true, 0xFFFF, TlsSniffStatus::NeedMore},
        {"session id 0", base.sid_at, false, 0, TlsSniffStatus::NeedMore},
        {"session id 33", base.sid_at, false, 33, TlsSniffStatus::NeedMore},
        {"session id 255", base.sid_at, false, 255, TlsSniffStatus::NeedMore},
        {"cipher suites 0", base.cs_at, true, 0, TlsSniffStatus::NeedMore},
        {"cipher suites too long", base.cs_at, true, 0xFFFF, TlsSniffStatus::NeedMore},
        {"compression 0", base.cm_at, false, 0, TlsSniffStatus::NeedMore},
        {"compression too long", base.cm_at, false, 0xFF, TlsSniffStatus::NeedMore},
        {"extensions 0", base.el_at, true, 0, TlsSniffStatus::NeedMore},
        {"extensions too long", base.el_at, true, 0xFFFF, TlsSniffStatus::NeedMore},
        {"extension before too long", base.first_ext_len_at, true, 0xFFFF, TlsSniffStatus::NeedMore},
        {"server name extension 0", base.sni_len_at, true, 0, TlsSniffStatus::NeedMore},
        {"server name extension 2", base.sni_len_at, true, 2, TlsSniffStatus::NeedMore},
        {"server name extension 4", base.sni_len_at, true, 4, TlsSniffStatus::NeedMore},
        {"server name extension too long", base.sni_len_at, true, 0xFFFF, TlsSniffStatus::NeedMore},
        {"name list too long", base.list_len_at, true, 0xFFFF, TlsSniffStatus::NeedMore},
        {"name too long", base.name_len_at, true, 0xFFFF, TlsSniffStatus::NeedMore},
        {"name 0 (empty name)", base.name_len_at, true, 0, TlsSniffStatus::NoName},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        auto b = base.bytes;
        if (c.wide) {
            b[c.at] = static_cast<std::uint8_t>(c.value >> 8);
            b[c.at + 1] = static_cast<std::uint8_t>(c.value);
        } else {
            b[c.at] = static_cast<std::uint8_t>(c.value);
        }
        auto r = parse(b);
        EXPECT_EQ(r.status, c.expect);
        EXPECT_TRUE(r.name.empty());
    }
}

TEST(TlsParse, WhatIsNotAServerName) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        TlsSniffStatus expect;
        std::string sni;
    };
    auto wrong_version = make_client_hello({}).bytes;
    wrong_version[1] = 0x01;
    auto not_handshake = make_client_hello({}).bytes;
    not_handshake[0] = 0x17;
    // A first byte that is not a handshake, or a second that is not version 3, is NoName at once,
    // while the handshake byte alone or with the version waits. A whole hello without a server
    // name extension is still NeedMore. Blanks around a name are trimmed, and an invalid byte is
    // replaced rather than the name rejected.
    const Case cases[] = {
        {"version byte 1", wrong_version, TlsSniffStatus::NoName, ""},
        {"application data record", not_handshake, TlsSniffStatus::NoName, ""},
        {"http", {'G', 'E', 'T', ' ', '/', ' ', 'H'}, TlsSniffStatus::NoName, ""},
        // Decided on the first bytes, without waiting for a whole record header.
        {"one byte that is not a handshake", {'G'}, TlsSniffStatus::NoName, ""},
        {"four bytes of a short request", {'p', 'i', 'n', 'g'}, TlsSniffStatus::NoName, ""},
        {"handshake byte, then not version 3", {0x16, 0x01}, TlsSniffStatus::NoName, ""},
        {"handshake byte alone waits", {0x16}, TlsSniffStatus::NeedMore, ""},
        {"handshake and version wait", {0x16, 0x03, 0x01}, TlsSniffStatus::NeedMore, ""},
        {"name type 1", make_client_hello({.name_type = 1}).bytes, TlsSniffStatus::NoName, ""},
        {"no server name extension", make_client_hello({.with_sni = false}).bytes, TlsSniffStatus::NeedMore, ""},
        {"no session id", make_client_hello({.sid_len = 0}).bytes, TlsSniffStatus::Found, "example.com"},
        {"blanks around the name", make_client_hello({.name = " \t a.test \n"}).bytes, TlsSniffStatus::Found, "a.test"},
        {"only blanks", make_client_hello({.name = "   "}).bytes, TlsSniffStatus::NoName, ""},
        {"bad utf-8",
         make_client_hello({.name = "a\xFF"
                                    "b"})
             .bytes,
         TlsSniffStatus::Found,
         "a\xEF\xBF\xBD"
         "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse(c.bytes);
        EXPECT_EQ(r.status, c.expect);
        EXPECT_EQ(r.name, c.sni);
    }
}

// Feeds parts to a SniffingStream over a memory stream and runs sniff_tls.
struct SniffRun {
    // The sniff result, the bytes the stream kept after it, and the number of reads on the inbound
    // stream.
    std::optional<std::string> name;
    std::vector<std::uint8_t> buffered;
    std::size_t inner_reads = 0;
};

// All parts are written before sniffing starts, so read_chunk alone sets how many reads it takes.
// With the default 0 a whole hello arrives in one read, as the "whole" case expects.
SniffRun sniff_parts(const std::vector<std::vector<std::uint8_t>>& parts, std::size_t read_chunk = 0) {
    asio::io_context io;
    test::MemoryStreamOptions o;
    o.read_chunk = read_chunk;
    auto p = test::memory_stream_pair(io.get_executor(), {}, o);
    SniffRun out;
    auto s = std::make_unique<SniffingStream>(std::move(p.b));
    out.name = run_coro(io, [&]() -> asio::awaitable<std::optional<std::string>> {
        for (const auto& part : parts) co_await p.a->write_all(part);
        co_return co_await s->sniff_tls(20ms);
    }());
    out.buffered.assign(s->buffered().begin(), s->buffered().end());
    out.inner_reads = p.probe_b->reads;
    return out;
}

TEST(SniffTls, ReadsAtMostTwiceAndKeepsWhatItRead) {
    // With the name "one.test" the hello is 117 bytes. Halves of 59 reach 118 in two reads, so the
    // name is found; thirds of 40 stop at 80 after two reads, and no third read is made.
    const auto hello = make_client_hello({.name = "one.test"}).bytes;
    {
        SCOPED_TRACE("whole");
        auto r = sniff_parts({hello});
        EXPECT_EQ(r.name, "one.test");
        EXPECT_EQ(r.inner_reads, 1u);
        EXPECT_EQ(r.buffered, hello);
    }
    {
        SCOPED_TRACE("in two parts");
        auto r = sniff_parts({hello}, hello.size() / 2 + 1);
        EXPECT_EQ(r.name, "one.test");
        EXPECT_EQ(r.inner_reads, 2u);
        EXPECT_EQ(r.buffered, hello);
    }
    {
        SCOPED_TRACE("in three parts: the third is not waited for");
        auto r = sniff_parts({hello}, hello.size() / 3 + 1);
        EXPECT_EQ(r.name, std::nullopt);
        EXPECT_EQ(r.inner_reads, 2u);
        EXPECT_EQ(r.buffered.size(), 2 * (hello.size() / 3 + 1));
    }
    {
        SCOPED_TRACE("wrong version byte: one read");
        auto bad = hello;
        bad[1] = 0x01;
        auto r = sniff_parts({bad});
        EXPECT_EQ(r.name, std::nullopt);
        EXPECT_EQ(r.inner_reads, 1u);
        EXPECT_EQ(r.buffered, bad);
    }
    {
        SCOPED_TRACE("name type 1: no second read");
        auto odd = make_client_hello({.name_type = 1}).bytes;
        auto r = sniff_parts({odd});
        EXPECT_EQ(r.name, std::nullopt);
        EXPECT_EQ(r.inner_reads, 1u);
    }
    {
        SCOPED_TRACE("over-long server name length");
        auto h = make_client_hello({});
        // 0xFF in the high byte makes the name length far exceed the record; no name comes out,
        // yet every byte read stays buffered.
        h.bytes[h.name_len_at] = 0xFF;
        auto r = sniff_parts({h.bytes});
        EXPECT_EQ(r.name, std::nullopt);
        EXPECT_EQ(r.buffered, h.bytes);
    }
    {
        SCOPED_TRACE("silent client: no name after the time limit");
        // No parts: the 20 ms limit ends the sniff with nothing buffered.
        auto r = sniff_parts({});
        EXPECT_EQ(r.name, std::nullopt);
        EXPECT_TRUE(r.buffered.empty());
    }
}

TEST(SniffTls, AFailedReadIsTheResult) {
    asio::io_context io;
    test::MemoryStreamOptions o;
    // fail_read_after = 0 makes the first read fail; sniff_tls passes the IoError on as an
    // exception instead of returning nullopt.
    o.fail_read_after = 0;
    o.error = IoError(IoErrorKind::ConnectionReset, "reset while sniffing");
    auto p = test::memory_stream_pair(io.get_executor(), {}, o);
    SniffingStream s(std::move(p.b));
    try {
        run_coro(io, s.sniff_tls(1s));
        ADD_FAILURE() << "no error";
    } catch (const IoError& e) {
        EXPECT_EQ(e.message(), "reset while sniffing");
    }
}

// A real ClientHello: openssl s_client connects to a loopback listener of the test.
TEST(SniffTls, OpensslClientHello) {
    asio::io_context io;
    auto acc = test::loopback_acceptor(io);
    const std::string port = std::to_string(acc.local_endpoint().port());
    // openssl runs as a child process, so the test needs it installed; -servername puts the name
    // in its hello.
    test::ChildProcess client(
        {"openssl", "s_client", "-connect", "127.0.0.1:" + port, "-servername", "sniff.example.test"});
    std::vector<std::uint8_t> captured;
    auto name = run_coro(io, [&]() -> asio::awaitable<std::optional<std::string>> {
        auto sock = co_await acc.async_accept(asio::use_awaitable);
        SniffingStream s(io::make_tcp_stream(std::move(sock)));
        auto n = co_await s.sniff_tls(30s);  // generous: the client process is still starting
        captured.assign(s.buffered().begin(), s.buffered().end());
        co_return n;
    }());
    EXPECT_EQ(name, "sniff.example.test");
    ASSERT_GE(captured.size(), 5u);
    // The sniffer kept exactly one record: the 5-byte header plus the length held in bytes 3 and
    // 4.
    EXPECT_EQ(captured.size(), 5u + ((captured[3] << 8) | captured[4]));

    // The same bytes in two parts, the first shorter than the record.
    auto r = sniff_parts({captured}, (captured.size() + 1) / 2);
    EXPECT_EQ(r.name, "sniff.example.test");
    // (size + 1) / 2 rounds up, so two reads cover the whole record and the name is still found.
    EXPECT_EQ(r.inner_reads, 2u);
    EXPECT_EQ(r.buffered, captured);
}

}  // namespace
}  // namespace tarn::sniff
