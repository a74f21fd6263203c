/*
 * Tests the DNS message code: the exact wire bytes of a query, which host names parse, how answers
 * built from text records decode, how damaged bytes fail, and the names of response codes. Answers
 * are built against a query from `query_for`, and `decode_answer` checks them against that query.
 * It tells apart replies that are not to this query (`NotOurs`) from replies to it that fail
 * (`Failed`).
 */
#include "common/dns/dns_message.hpp"

#include <gtest/gtest.h>

#include "support/dns_answers.hpp"

namespace tarn::dns {
namespace {

using test::AnswerSpec;
using test::make_answer;
using Bytes = std::vector<std::uint8_t>;

// Parses `host` and builds a query with `id`. The checks use EXPECT, so a rejected host is
// recorded against the calling test.
Query query_for(const std::string& host, RecordType type, std::uint16_t id = 0x1234) {
    auto name = parse_name(host);
    EXPECT_TRUE(name.has_value()) << host;
    auto q = new_query(*name, type, id);
    EXPECT_TRUE(q.has_value());
    return *q;
}

TEST(DnsMessage, QueryWireForm) {
    // RD only, one question, no other section: nothing that would make a server answer with EDNS.
    struct Case {
        RecordType type;
        // Expected bytes: id 0x1234, flags 0x0100 (only RD set), one question and zero counts for
        // the other three sections. Then the name as length-prefixed labels (7 "Example", 3 "com",
        // 0), then type 1 or 28 and class 1. The capital E shows that the name is sent with its
        // case as given.
        Bytes wire;
    } cases[] = {
        {RecordType::A, {0x12, 0x34, 0x01, 0x00, 0,   1, 0,   0,   0,   0, 0, 0, 7, 'E', 'x',
                         'a',  'm',  'p',  'l',  'e', 3, 'c', 'o', 'm', 0, 0, 1, 0, 1}},
        {RecordType::AAAA, {0x12, 0x34, 0x01, 0x00, 0,   1, 0,   0,   0,   0, 0, 0,  7, 'E', 'x',
                            'a',  'm',  'p',  'l',  'e', 3, 'c', 'o', 'm', 0, 0, 28, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(to_string(c.type));
        auto q = query_for("Example.com", c.type);
        EXPECT_EQ(q.wire, c.wire);
        EXPECT_EQ(q.id, 0x1234);
    }
}

TEST(DnsMessage, NameParsing) {
    struct Case {
        std::string host;
        // Whether `parse_name` should accept `host`.
        bool ok;
    } cases[] = {
        {"a.test", true},
        {"xn--bcher-kva.example", true},
        {std::string(63, 'a') + ".test", true},
        {std::string(64, 'a') + ".test", false},  // label too long
        {"a..test", false},                       // empty label
        {"a.test.", true},                        // fully qualified: absolute as written
        {"a.test..", false},                      // one dot goes, the other makes an empty label
        {".", false},
        {"..", false},
        {std::string(4, '\0'), false},
        {"evil.test" + std::string(1, '\0') + ".good.test", false},
        {[] {
             std::string s;
             // Sixty "abcd." labels make 300 characters, and with the final "x" the name is 301,
             // past the 255-byte limit.
             for (int i = 0; i < 60; ++i) s += "abcd.";
             return s + "x";
         }(),
         false},  // over 255 bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        auto name = parse_name(c.host);
        EXPECT_EQ(name.has_value(), c.ok);
        if (!name) {
            // A rejection always comes with a message saying why.
            EXPECT_FALSE(name.error().empty());
        }
    }
    // The fully qualified form asks the same question.
    EXPECT_EQ(query_for("Example.com.", RecordType::A).wire, query_for("Example.com", RecordType::A).wire);
}

TEST(DnsMessage, DecodeAnswers) {
    const auto query = query_for("a.test", RecordType::A);
    struct Case {
        std::string what;
        AnswerSpec spec;
        // With no `error`, the answer must decode to `ips` in this order with `ttl`. The cases
        // expect the ttl of the first record, in answer order, whose owner is on the chain from
        // the question name, even when that record is of another type. The OPT case shows the
        // extended code 1 giving code 16.
        std::vector<std::string> ips{};  // expected on success
        std::uint32_t ttl = 0;
        std::optional<AnswerErrorKind> error{};
        std::string error_text{};
    } cases[] = {
        {"addresses in answer order, ttl of the first record",
         {.records = {"a.test. 60 IN A 192.0.2.2", "a.test. 90 IN A 192.0.2.1"}},
         {"192.0.2.2", "192.0.2.1"},
         60},
        {"an AAAA record in the answer to an A question is ignored",
         {.records = {"a.test. 30 IN AAAA ::", "a.test. 60 IN A 192.0.2.2"}},
         {"192.0.2.2"},
         30},
        {"only records of another type",
         {.records = {"a.test. 30 IN AAAA ::"}},
         {},
         0,
         AnswerErrorKind::Failed,
         "no records"},
        {"a record of another owner is ignored",
         {.records = {"evil.test. 60 IN A 192.0.2.66", "a.test. 60 IN A 192.0.2.2"}},
         {"192.0.2.2"},
         60},
        {"only records of another owner",
         {.records = {"evil.test. 60 IN A 192.0.2.66"}},
         {},
         0,
         AnswerErrorKind::Failed,
         "no records"},
        {"a CNAME chain in any order, records off the chain ignored",
         {.records = {"c.test. 60 IN A 192.0.2.7", "a.test. 300 IN CNAME b.test.", "x.test. 60 IN A 192.0.2.66",
                      "b.test. 300 IN CNAME C.test.", "x.test. 300 IN CNAME a.test."}},
         {"192.0.2.7"},
         60},
        {"a CNAME loop ends",
         {.records = {"a.test. 300 IN CNAME b.test.", "b.test. 300 IN CNAME a.test.", "b.test. 5 IN A 192.0.2.8"}},
         {"192.0.2.8"},
         300},
        {"a leading CNAME gives the ttl",
         {.records = {"a.test. 300 IN CNAME b.test.", "b.test. 60 IN A 192.0.2.3"}},
         {"192.0.2.3"},
         300},
        {"question name in another case is ours (0x20)",
         {.records = {"A.TEST. 5 IN A 192.0.2.4"}, .question_name = "A.Test."},
         {"192.0.2.4"},
         5},
        {"only a CNAME", {.records = {"a.test. 300 IN CNAME b.test."}}, {}, 0, AnswerErrorKind::Failed, "no records"},
        {"empty answer", {}, {}, 0, AnswerErrorKind::Failed, "no records"},
        {"nxdomain", {.rcode = 3}, {}, 0, AnswerErrorKind::Failed, "response error Non-Existent Domain"},
        {"refused", {.rcode = 5}, {}, 0, AnswerErrorKind::Failed, "response error Query Refused"},
        {"rcode extended by OPT",
         {.records = {"a.test. 5 IN A 192.0.2.5"}, .edns_rcode = 1},
         {},
         0,
         AnswerErrorKind::Failed,
         "response error Bad OPT Version"},
        {"another id",
         {.records = {"a.test. 5 IN A 192.0.2.6"}, .id = 0x1235},
         {},
         0,
         AnswerErrorKind::NotOurs,
         "another id"},
        {"not a response",
         {.records = {"a.test. 5 IN A 192.0.2.6"}, .response = false},
         {},
         0,
         AnswerErrorKind::NotOurs,
         "not a response"},
        {"another question name",
         {.records = {"a.test. 5 IN A 192.0.2.6"}, .question_name = "b.test."},
         {},
         0,
         AnswerErrorKind::NotOurs,
         "another question"},
        {"another question type",
         {.records = {"a.test. 5 IN A 192.0.2.6"}, .question_type = 28},
         {},
         0,
         AnswerErrorKind::NotOurs,
         "another question"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each answer is built from this query's wire and the case's spec, so only the fields the
        // spec sets differ from a matching reply.
        auto bytes = make_answer(query.wire, c.spec);
        auto r = decode_answer(bytes, query);
        if (c.error) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind, *c.error);
            EXPECT_EQ(r.error().text, c.error_text);
        } else {
            // If decoding fails, the streamed error text shows why.
            ASSERT_TRUE(r.has_value()) << r.error().text;
            EXPECT_EQ(test::texts(r->ips), c.ips);
            EXPECT_EQ(r->ttl, c.ttl);
        }
    }
}

TEST(DnsMessage, DecodeDamagedBytes) {
    const auto query = query_for("a.test", RecordType::A);
    // A valid reply for the cases below to cut or change. Eleven bytes cannot hold the 12-byte
    // header, so the id cannot be matched and the reply is `NotOurs`. A whole header with no
    // question is `Failed`.
    const auto good = make_answer(query.wire, {.records = {"a.test. 5 IN A 192.0.2.1"}});
    struct Case {
        std::string what;
        Bytes bytes;
        AnswerErrorKind kind;
    } cases[] = {
        {"empty", {}, AnswerErrorKind::NotOurs},
        {"shorter than a header", Bytes(good.begin(), good.begin() + 11), AnswerErrorKind::NotOurs},
        {"header only, question missing", Bytes(good.begin(), good.begin() + 12), AnswerErrorKind::Failed},
        {"cut inside the answer record", Bytes(good.begin(), good.end() - 2), AnswerErrorKind::Failed},
        {"compression pointer to itself",
         [&] {
             Bytes b = good;
             b.resize(18);
             // The copy is cut to 18 bytes, the 12-byte header and a 6-byte question. The question
             // name becomes a compression pointer to offset 12, which is the pointer itself,
             // followed by type 1 and class 1.
             const std::uint8_t question[] = {0xc0, 0x0c, 0, 1, 0, 1};
             std::copy(std::begin(question), std::end(question), b.begin() + 12);
             return b;
         }(),
         AnswerErrorKind::Failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = decode_answer(c.bytes, query);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, c.kind);
        if (c.kind == AnswerErrorKind::Failed) {
            // `rfind` from position 0 tests that the text starts with the prefix.
            EXPECT_EQ(r.error().text.rfind("parse message failed: ", 0), 0u) << r.error().text;
        }
    }
}

TEST(DnsMessage, ResponseCodeNames) {
    EXPECT_EQ(rcode_name(2), "Server Failure");
    EXPECT_EQ(rcode_name(3), "Non-Existent Domain");
    // 16 does not fit the 4-bit code in the header, so names also cover extended codes. A code
    // with no name gives its number.
    EXPECT_EQ(rcode_name(16), "Bad OPT Version");
    EXPECT_EQ(rcode_name(4000), "Unknown (4000)");
}

}  // namespace
}  // namespace tarn::dns
