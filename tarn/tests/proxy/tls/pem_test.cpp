#include "proxy/tls/pem.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarn::proxy::tls {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(PemCertificates, ReadsCertificateSectionsOnly) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<Bytes> certs;  // expected, when error is empty
        std::string error;
    };
    const Case cases[] = {
        {"one certificate", "-----BEGIN CERTIFICATE-----\nAQID\n-----END CERTIFICATE-----\n", {{1, 2, 3}}, ""},
        {"key skipped, text outside ignored, CRLF and blanks",
         "junk\r\n-----BEGIN PRIVATE KEY-----\r\nBAU=\r\n-----END PRIVATE KEY-----\r\n"
         "-----BEGIN CERTIFICATE-----\r\n  AQ\r\n  ID  \r\n-----END CERTIFICATE-----",
         {{1, 2, 3}},
         ""},
        {"two certificates in order",
         "-----BEGIN CERTIFICATE-----\nAQ==\n-----END CERTIFICATE-----\n"
         "-----BEGIN CERTIFICATE-----\nAg==\n-----END CERTIFICATE-----\n",
         {{1}, {2}},
         ""},
        {"no certificate section", "-----BEGIN RSA PRIVATE KEY-----\nAQ==\n-----END RSA PRIVATE KEY-----\n", {}, ""},
        {"empty file", "", {}, ""},
        {"BEGIN without closing dashes", "-----BEGIN CERTIFICATE\nAQ==\n", {}, "BEGIN line without closing dashes"},
        {"no END line", "-----BEGIN CERTIFICATE-----\nAQ==\n", {}, "section CERTIFICATE has no END line"},
        {"END of another label",
         "-----BEGIN CERTIFICATE-----\nAQ==\n-----END PRIVATE KEY-----\n",
         {},
         "section CERTIFICATE has no END line"},
        {"body not base64", "-----BEGIN CERTIFICATE-----\nA*==\n-----END CERTIFICATE-----\n", {}, "is not base64"},
        {"line not UTF-8", "-----BEGIN CERTIFICATE-----\n\xff\n-----END CERTIFICATE-----\n", {}, "not UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = pem_certificates(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, c.certs);
        } else {
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
        }
    }
}

TEST(CheckedDnsName, AcceptsDnsNamesOnly) {
    const std::string label63(63, 'a');
    const std::string long_name = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');  // 253
    struct Case {
        std::string in;
        std::string out;  // empty: refused
    };
    const Case cases[] = {
        {"localhost", "localhost"},
        {"Sub.Example.COM", "sub.example.com"},
        {"example.com.", "example.com"},
        {"under_score.x-y.test", "under_score.x-y.test"},
        {"a1.b2", "a1.b2"},
        {long_name, long_name},
        {long_name + "c", ""},
        {label63 + "a.test", ""},
        {"", ""},
        {".", ""},
        {"example..com", ""},
        {".example.com", ""},
        {"example.com..", ""},
        {"-lead.test", ""},
        {"trail-.test", ""},
        {"sp ace.test", ""},
        {"ex*ample.test", ""},
        {"127.0.0.1", ""},
        {"1.2.3.4.", ""},
        {"::1", ""},
        {"[::1]", ""},
        {"fe80::1", ""},
        {"host.123", ""},
        {"123.host", "123.host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(checked_dns_name(c.in), c.out);
    }
}

}  // namespace
}  // namespace tarn::proxy::tls
