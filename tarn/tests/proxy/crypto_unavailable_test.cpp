// The protocols whose keys come from MD5, HMAC-MD5 and the random generator, in a process whose OpenSSL
// refuses them (this binary runs with OPENSSL_CONF naming a configuration that matches no algorithm):
// every refusal fails the outbound's session with its reason, and nothing is sent under a key of zeros.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/io_context.hpp>

#include "common/crypto/aead.hpp"
#include "common/crypto/kdf.hpp"
#include "common/crypto/legacy.hpp"
#include "common/io_error.hpp"
#include "proxy/shadowsocks/outbound/tcp.hpp"
#include "proxy/shadowsocks/shadow/keys.hpp"
#include "proxy/vmess/body.hpp"
#include "proxy/vmess/header.hpp"
#include "proxy/vmess/tcp.hpp"
#include "support/memory_stream.hpp"
#include "support/test_support.hpp"

namespace tarn {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

class CryptoUnavailable : public ::testing::Test {
protected:
    void SetUp() override {
        // The configuration must have taken effect, or these tests would prove nothing.
        EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        EVP_MD_free(sha256);
        ASSERT_EQ(sha256, nullptr) << "OPENSSL_CONF did not take away the algorithms";
    }
};

TEST_F(CryptoUnavailable, PrimitivesReportTheRefusal) {
    const Bytes data{'a', 'b', 'c'};
    EXPECT_FALSE(crypto::md5(data));
    EXPECT_FALSE(crypto::hmac_md5(data, data));
    Bytes out(16);
    EXPECT_FALSE(crypto::random_bytes(out));
    auto key = crypto::bytes_to_key_md5(data, 32);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), "md5 unavailable");
}

// A session's failure with the stream the handler wrote to: what reached the server's end.
struct Attempt {
    std::optional<IoError> error;
    std::size_t sent = 0;
};

Attempt attempt(const proxy::OutboundStreamHandler& handler) {
    asio::io_context io;
    auto pair = test::memory_stream_pair(io.get_executor());
    Session sess;
    sess.destination = SocksAddr::try_from("example.test", 443).value();
    Attempt a;
    test::run_coro(io, [&]() -> asio::awaitable<void> {
        try {
            auto s = co_await handler.handle(sess, std::move(pair.a));
        } catch (const IoError& e) {
            a.error = e;
        }
    }());
    a.sent = pair.probe_a->bytes_written;
    return a;
}

TEST_F(CryptoUnavailable, ShadowsocksMasterKeyIsNeverZeros) {
    auto key = proxy::shadowsocks::CipherKey::make("aes-256-gcm", "password");
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), "derive key failed: md5 unavailable");

    proxy::shadowsocks::ShadowsocksTcpHandler handler("127.0.0.1", "aes-256-gcm", "password", 8388);
    const Attempt a = attempt(handler);
    ASSERT_TRUE(a.error) << "the session went on without a key";
    EXPECT_EQ(a.error->message(), "create AEAD cipher failed: derive key failed: md5 unavailable");
    EXPECT_EQ(a.sent, 0u);
}

TEST_F(CryptoUnavailable, VmessSessionNeedsItsKeys) {
    auto session = proxy::vmess::ClientSession::make();
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), "no random bytes");

    // With keys given, the header's MD5 and HMAC-MD5 are refused all the same.
    proxy::vmess::RequestHeader header{.address = SocksAddr::try_from("example.test", 443).value()};
    Bytes wire;
    auto encoded = header.encode_at(wire, proxy::vmess::ClientSession{}, 1'700'000'000, 0, {});
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error(), "md5 unavailable");
    EXPECT_TRUE(wire.empty());
    EXPECT_FALSE(proxy::vmess::chacha_key(proxy::vmess::Block16{}));

    proxy::vmess::VmessTcpHandler handler("127.0.0.1", "0b2c1f6e-5a3d-4e8f-9c7b-1d2e3f4a5b6c", "chacha20-ietf-poly1305",
                                          10086);
    const Attempt a = attempt(handler);
    ASSERT_TRUE(a.error) << "the session went on without its keys";
    EXPECT_EQ(a.error->message(), "new client session failed: no random bytes");
    EXPECT_EQ(a.sent, 0u);
}

}  // namespace
}  // namespace tarn
