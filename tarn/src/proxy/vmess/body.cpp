/*
 * Implements the VMess body framing: BodyCipher pairs a direction's AEAD with the counter that
 * forms each nonce, LengthMask draws the 16-bit mask values, ChunkSealer writes one chunk per call
 * and ChunkOpener decodes chunks a step at a time. Sealer and opener must draw mask values in the
 * same order, padding first and size mask second, or sizes stop matching.
 */
#include "proxy/vmess/body.hpp"

#include <algorithm>
#include <cstring>

namespace tarn::proxy::vmess {

// Only the first nonce_.size() bytes of the 16-byte IV are copied; next_nonce overwrites the first
// two with the counter.
BodyCipher::BodyCipher(crypto::AeadCipher c, const Block16& iv) : cipher_(std::move(c)) {
    std::memcpy(nonce_.data(), iv.data(), nonce_.size());
}

std::expected<BodyCipher, std::string> BodyCipher::make(std::string_view name, const Block16& key, const Block16& iv,
                                                        crypto::AeadCipher::Mode mode) {
    auto alg = crypto::aead_algorithm_by_name(name);
    if (!alg) return std::unexpected(std::move(alg.error()));
    const auto security = header_security(name);
    // The name must be in both the AEAD table and the VMess subset; Aes256Gcm is refused outright.
    if (!security || alg->kind == crypto::AeadKind::Aes256Gcm) {
        return std::unexpected("unsupported cipher: " + std::string(name));
    }
    std::span<const std::uint8_t> k = key;
    std::optional<std::array<std::uint8_t, 32>> chacha;
    // The 16-byte body key is stretched to the 32 bytes ChaCha20-Poly1305 needs.
    if (alg->kind == crypto::AeadKind::ChaCha20Poly1305) {
        chacha = chacha_key(key);
        if (!chacha) return std::unexpected(std::string("md5 unavailable"));
        k = *chacha;
    }
    auto cipher = crypto::AeadCipher::make(*alg, k, mode);
    if (!cipher) return std::unexpected("new unbound key failed: " + std::string(crypto::to_string(cipher.error())));
    return BodyCipher(std::move(*cipher), iv);
}

const crypto::Nonce& BodyCipher::next_nonce() noexcept {
    // count_ starts at 0xFFFF, so the first call wraps it to 0 and chunk 0 gets counter bytes 00
    // 00; after 65535 it wraps again.
    ++count_;
    nonce_[0] = static_cast<std::uint8_t>(count_ >> 8);
    nonce_[1] = static_cast<std::uint8_t>(count_);
    return nonce_;
}

std::optional<std::array<std::uint8_t, 32>> chacha_key(const Block16& key) {
    const auto first = crypto::md5(key);
    if (!first) return std::nullopt;
    const auto second = crypto::md5(*first);
    if (!second) return std::nullopt;
    std::array<std::uint8_t, 32> out{};
    std::memcpy(out.data(), first->data(), 16);
    std::memcpy(out.data() + 16, second->data(), 16);
    return out;
}

std::uint16_t LengthMask::next_u16() noexcept {
    std::array<std::uint8_t, 2> b{};
    shake_.squeeze(b);
    return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

std::optional<std::size_t> ChunkSealer::seal(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out) {
    // Example: padding 10 and 20000 bytes of data give n = 16384 - 16 - 10 = 16358 and size 16384;
    // the rest stays for the next call.
    const std::size_t padding = mask_.next_u16() & kMaxPadding;
    const std::size_t n = std::min(kMaxChunkSize - crypto::kAeadTagLen - padding, data.size());
    const std::size_t size = n + crypto::kAeadTagLen + padding;
    const auto masked = static_cast<std::uint16_t>(size ^ mask_.next_u16());
    out.resize(2 + size);
    out[0] = static_cast<std::uint8_t>(masked >> 8);
    out[1] = static_cast<std::uint8_t>(masked);
    if (n > 0) std::memcpy(out.data() + 2, data.data(), n);
    const std::span<std::uint8_t> body(out.data() + 2, n);
    const std::span<std::uint8_t, crypto::kAeadTagLen> tag(out.data() + 2 + n, crypto::kAeadTagLen);
    // Sealed in place: the ciphertext replaces the copied payload and the tag follows it, then
    // random padding fills the last P bytes.
    if (!cipher_.cipher().seal(cipher_.next_nonce(), {}, body, tag)) return std::nullopt;
    if (padding > 0 && !crypto::random_bytes(std::span(out).last(padding))) return std::nullopt;
    return n;
}

ChunkOpener::Step ChunkOpener::next(std::span<std::uint8_t> in) {
    using Status = Step::Status;
    // Without a session, as with the IV constructor, the response header step is skipped.
    if (!header_done_ && !session_) header_done_ = true;
    if (!header_done_) {
        if (in.size() < 4) return {.status = Status::NeedMore, .need = 4};
        if (!response_accepted(in.first<4>(), *session_)) return {.status = Status::Invalid};
        header_done_ = true;
        return {.status = Status::Done, .consumed = 4};
    }
    if (!size_) {
        if (in.size() < 2) return {.status = Status::NeedMore, .need = 2};
        padding_ = mask_.next_u16() & kMaxPadding;
        const auto size = static_cast<std::uint16_t>(((in[0] << 8) | in[1]) ^ mask_.next_u16());
        // A size below P plus the tag would make the payload length below negative.
        if (size < padding_ + crypto::kAeadTagLen) return {.status = Status::Invalid};
        size_ = size;
        return {.status = Status::Done, .consumed = 2};
    }
    const std::size_t size = *size_;
    if (in.size() < size) return {.status = Status::NeedMore, .need = size};
    const std::size_t n = size - padding_ - crypto::kAeadTagLen;
    const std::span<const std::uint8_t, crypto::kAeadTagLen> tag(in.data() + n, crypto::kAeadTagLen);
    // The payload is opened in place; the padding after the tag is consumed but never checked.
    if (!cipher_.cipher().open(cipher_.next_nonce(), {}, in.first(n), tag)) return {.status = Status::Invalid};
    size_.reset();
    return {.status = Status::Done, .consumed = size, .chunk = true, .payload_offset = 0, .payload_len = n};
}

}  // namespace tarn::proxy::vmess
