/*
 * Builds the client side of a VMess session. ClientSession::make draws the request key, IV and
 * response byte and derives the response key and IV by MD5; encode picks a time offset and padding
 * at random and hands them to encode_at, which writes the header; response_accepted checks the
 * server's reply against the same session.
 */
#include "proxy/vmess/header.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

#include "common/crypto/aead.hpp"
#include "common/crypto/legacy.hpp"
#include "common/text_case.hpp"

namespace tarn::proxy::vmess {

namespace {

constexpr std::string_view kHeaderKeySalt = "c48619fe-8f02-49e0-b9e9-edf763e17e21";

constexpr std::string_view kNoRandom = "no random bytes";
constexpr std::string_view kNoMd5 = "md5 unavailable";

// A uniform draw below `bound` (at most 256) by rejection; none when the generator fails.
std::optional<std::uint8_t> uniform_below(unsigned bound) {
    // Example: bound 60 gives limit 240, so bytes 240 to 255 are redrawn and each result has
    // exactly four bytes mapping to it; bound 16 gives 256 and never redraws.
    const unsigned limit = 256 - 256 % bound;
    for (;;) {
        std::uint8_t b = 0;
        if (!crypto::random_bytes(std::span(&b, 1))) return std::nullopt;
        if (b < limit) return static_cast<std::uint8_t>(b % bound);
    }
}

void put_u64_be(std::uint8_t* p, std::uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}

}  // namespace

std::expected<ClientSession, std::string> ClientSession::make() {
    // 33 bytes: request key 0..15, request IV 16..31, response byte 32.
    std::array<std::uint8_t, 33> r{};
    if (!crypto::random_bytes(r)) return std::unexpected(std::string(kNoRandom));
    ClientSession s;
    std::memcpy(s.request_key.data(), r.data(), 16);
    std::memcpy(s.request_iv.data(), r.data() + 16, 16);
    s.response_v = r[32];
    const auto key = crypto::md5(s.request_key);
    const auto iv = crypto::md5(s.request_iv);
    if (!key || !iv) return std::unexpected(std::string(kNoMd5));
    s.response_key = *key;
    s.response_iv = *iv;
    return s;
}

std::expected<void, std::string> RequestHeader::encode(std::vector<std::uint8_t>& out,
                                                       const ClientSession& session) const {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock before the epoch is refused rather than cast to a huge unsigned count.
    if (since.count() < 0) return std::unexpected(std::string("invalid system time"));
    const auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
    const auto r = uniform_below(60);
    // p is below 16, so it fits the 4-bit padding field that encode_at packs beside security.
    const auto p = uniform_below(16);
    std::array<std::uint8_t, 15> padding{};
    if (!r || !p || !crypto::random_bytes(std::span(padding).first(*p))) {
        return std::unexpected(std::string(kNoRandom));
    }
    return encode_at(out, session, now, *r, std::span(padding).first(*p));
}

std::expected<void, std::string> RequestHeader::encode_at(std::vector<std::uint8_t>& out, const ClientSession& session,
                                                          std::uint64_t now, std::uint8_t r,
                                                          std::span<const std::uint8_t> padding) const {
    // r in 0..59 puts t between now - 30 and now + 29; for example now 1000 and r 45 give t 1015.
    const std::uint64_t t = now - 30 + r;
    std::array<std::uint8_t, 32> tttt{};
    for (int i = 0; i < 4; ++i) put_u64_be(tttt.data() + 8 * i, t);
    // auth covers the 8 bytes of t alone, while the header IV comes from all 32 bytes of tttt.
    const auto auth = crypto::hmac_md5(uuid, std::span(tttt).first(8));
    std::array<std::uint8_t, 16 + kHeaderKeySalt.size()> key_input{};
    std::memcpy(key_input.data(), uuid.data(), 16);
    std::memcpy(key_input.data() + 16, kHeaderKeySalt.data(), kHeaderKeySalt.size());
    const auto key = crypto::md5(key_input);
    const auto iv = crypto::md5(tttt);
    if (!auth || !key || !iv) return std::unexpected(std::string(kNoMd5));
    // auth goes out in clear; everything from start on is encrypted below.
    out.insert(out.end(), auth->begin(), auth->end());

    const std::size_t start = out.size();
    out.push_back(version);
    out.insert(out.end(), session.request_iv.begin(), session.request_iv.end());
    out.insert(out.end(), session.request_key.begin(), session.request_key.end());
    out.push_back(session.response_v);
    out.push_back(option);
    // The high nibble is the padding length, the low nibble the security code.
    out.push_back(static_cast<std::uint8_t>((padding.size() << 4) | (security & 0x0F)));
    out.push_back(0);
    out.push_back(static_cast<std::uint8_t>(command));
    address.write_buf(out, SocksAddrWireType::PortFirst);
    out.insert(out.end(), padding.begin(), padding.end());
    std::uint32_t fnv = 0x811C9DC5u;
    // FNV-1a, 32 bits, over the plaintext from start through the padding, appended big-endian.
    for (std::size_t i = start; i < out.size(); ++i) fnv = (fnv ^ out[i]) * 0x01000193u;
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(fnv >> shift));

    if (!crypto::aes128_cfb(*key, *iv, std::span(out).subspan(start), true)) {
        // On failure out is emptied entirely, including bytes it held before the call.
        out.clear();
        return std::unexpected(std::string("crypto error"));
    }
    return {};
}

[[nodiscard]] std::expected<std::uint8_t, std::string> header_security(std::string_view security) {
    // Matching ignores ASCII case; the error message keeps the name as given.
    const std::string lower = ascii_lower(security);
    if (lower == "aes-128-gcm") return kSecurityAes128Gcm;
    if (lower == "chacha20-ietf-poly1305" || lower == "chacha20-poly1305") return kSecurityChacha20Poly1305;
    return std::unexpected("unsupported cipher: " + std::string(security));
}

bool response_accepted(std::span<const std::uint8_t, 4> response, const ClientSession& session) {
    std::array<std::uint8_t, 4> plain{};
    std::memcpy(plain.data(), response.data(), 4);
    if (!crypto::aes128_cfb(session.response_key, session.response_iv, plain, false)) return false;
    // Only the first decrypted byte is compared; the other three are not checked.
    return plain[0] == session.response_v;
}

}  // namespace tarn::proxy::vmess
