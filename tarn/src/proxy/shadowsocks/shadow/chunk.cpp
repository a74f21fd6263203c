/*
 * Seals and opens the chunked AEAD stream format described in chunk.hpp. The sealer writes the
 * salt and creates its encryptor on its first seal. The opener creates its decryptor from the
 * first salt it sees, then alternates length blocks and payload blocks, holding the opened length
 * in between.
 */
#include "proxy/shadowsocks/shadow/chunk.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace tarn::proxy::shadowsocks {

std::size_t ChunkSealer::sealed_size(std::size_t n) const noexcept {
    // This is ceiling division. On the first call with a 32-byte key, n = 0x4000 makes 2 chunks,
    // giving 32 + 16384 + 2*34 = 16484 bytes; n = 0 makes no chunk.
    const std::size_t chunks = (n + kMaxChunkPayload - 1) / kMaxChunkPayload;
    return (enc_ ? 0 : key_.key_len()) + n + chunks * kChunkOverhead;
}

std::optional<std::size_t> ChunkSealer::seal(std::span<const std::uint8_t> payload, std::span<std::uint8_t> out) {
    if (out.size() < sealed_size(payload.size())) return std::nullopt;
    std::size_t pos = 0;
    if (!enc_) {
        const std::size_t k = key_.key_len();
        std::array<std::uint8_t, kMaxKeyLen> subkey{};
        auto salt = out.first(k);
        // The salt is generated in place at the front of out, so it leaves exactly as written; on
        // failure enc_ stays empty.
        if (!crypto::random_bytes(salt) || !key_.subkey(salt, std::span(subkey.data(), k))) return std::nullopt;
        auto enc = crypto::AeadEncryptor::make(key_.algorithm(), std::span(subkey.data(), k));
        if (!enc) return std::nullopt;
        enc_.emplace(std::move(*enc));
        pos = k;
    }
    while (!payload.empty()) {
        const std::size_t n = std::min(payload.size(), kMaxChunkPayload);
        auto len_block = out.subspan(pos, kLengthBlock);
        len_block[0] = static_cast<std::uint8_t>(n >> 8);
        len_block[1] = static_cast<std::uint8_t>(n);
        // Each seal advances the encryptor's nonce, so the length block must be sealed before its
        // payload block.
        if (!enc_->seal(len_block)) return std::nullopt;
        auto data_block = out.subspan(pos + kLengthBlock, n + crypto::kAeadTagLen);
        std::memcpy(data_block.data(), payload.data(), n);
        if (!enc_->seal(data_block)) return std::nullopt;
        pos += kChunkOverhead + n;
        payload = payload.subspan(n);
    }
    return pos;
}

ChunkOpener::Step ChunkOpener::next(std::span<std::uint8_t> in) {
    using Status = Step::Status;
    if (!dec_) {
        const std::size_t k = key_.key_len();
        // need counts from the front of in: the caller keeps the unconsumed bytes and calls again
        // once it holds at least k of them.
        if (in.size() < k) return {Status::NeedMore, 0, k};
        std::array<std::uint8_t, kMaxKeyLen> subkey{};
        if (!key_.subkey(in.first(k), std::span(subkey.data(), k))) return {Status::Invalid};
        auto dec = crypto::AeadDecryptor::make(key_.algorithm(), std::span(subkey.data(), k));
        if (!dec) return {Status::Invalid};
        dec_.emplace(std::move(*dec));
        return {Status::Done, k};
    }
    if (!pending_len_) {
        if (in.size() < kLengthBlock) return {Status::NeedMore, 0, kLengthBlock};
        auto block = in.first(kLengthBlock);
        if (!dec_->open(block)) return {Status::Invalid};
        // Any 16-bit length is accepted, including lengths above kMaxChunkPayload.
        pending_len_ = (std::size_t{block[0]} << 8) | block[1];
        return {Status::Done, kLengthBlock};
    }
    const std::size_t len = *pending_len_;
    const std::size_t need = len + crypto::kAeadTagLen;
    if (in.size() < need) return {Status::NeedMore, 0, need};
    if (!dec_->open(in.first(need))) return {Status::Invalid};
    // Clearing the pending length puts the opener back at a chunk boundary; the payload sits at
    // offset 0 of in.
    pending_len_.reset();
    return {Status::Done, need, 0, 0, len};
}

}  // namespace tarn::proxy::shadowsocks
