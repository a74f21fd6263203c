#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/crypto/aead.hpp"
#include "proxy/shadowsocks/shadow/keys.hpp"

// One direction of a Shadowsocks AEAD stream:
//
//   | salt (key length) | chunk | chunk | ...
//   chunk = | length block: seal(u16 BE payload length) + tag (2 + 16) | payload block: seal(payload) + tag |
//
// Both blocks are sealed with the subkey of the direction's salt; the nonce is a 12-byte little-endian
// counter from zero, one step per block (length block of chunk 1: 0, its payload block: 1, ...).
// Writers put at most 0x3FFF payload bytes in a chunk; readers accept any 16-bit length.
namespace tarn::proxy::shadowsocks {

inline constexpr std::size_t kMaxChunkPayload = 0x3FFF;
inline constexpr std::size_t kLengthBlock = 2 + crypto::kAeadTagLen;
inline constexpr std::size_t kChunkOverhead = kLengthBlock + crypto::kAeadTagLen;

// The writing side: the salt (first call only) and chunks of at most kMaxChunkPayload bytes.
class ChunkSealer {
public:
    explicit ChunkSealer(const CipherKey& key) : key_(key) {}

    // Bytes that seal() writes for n payload bytes.
    std::size_t sealed_size(std::size_t n) const noexcept;

    // Seals all of `payload` (which may be empty: then only the salt, on the first call) into the front
    // of `out`, which holds at least sealed_size(payload.size()) bytes, and returns the bytes written.
    // An empty payload makes no chunk. False when the salt, the subkey or a seal failed; the sealer is
    // then unusable.
    std::optional<std::size_t> seal(std::span<const std::uint8_t> payload, std::span<std::uint8_t> out);

private:
    CipherKey key_;
    std::optional<crypto::AeadEncryptor> enc_;
};

// The reading side, a decoder over the bytes received so far: it opens blocks in place and never
// reads past its input.
class ChunkOpener {
public:
    explicit ChunkOpener(const CipherKey& key) : key_(key) {}

    struct Step {
        enum class Status : std::uint8_t {
            Done,      // `consumed` bytes were taken (the salt, a length block or a payload block)
            NeedMore,  // the input must hold `need` bytes from its front before the next step
            Invalid,   // a block failed to open: the stream is broken
        };
        Status status = Status::NeedMore;
        std::size_t consumed = 0;
        std::size_t need = 0;
        // Done with a payload block: the opened payload, at input[payload_offset, +payload_len).
        std::size_t payload_offset = 0;
        std::size_t payload_len = 0;
    };

    // Takes the next salt or block from the front of `in`, opening it in place.
    Step next(std::span<std::uint8_t> in);

    // The salt was read and no chunk is begun: the peer may end here.
    bool at_boundary() const noexcept { return dec_.has_value() && !pending_len_; }

private:
    CipherKey key_;
    std::optional<crypto::AeadDecryptor> dec_;
    std::optional<std::size_t> pending_len_;  // a length block was opened; its payload block is next
};

}  // namespace tarn::proxy::shadowsocks
