#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto/aead.hpp"
#include "common/crypto/legacy.hpp"
#include "proxy/vmess/header.hpp"

// The VMess body (option bits: chunked, masked length, padding), the same in both directions:
//
//   chunk = | (n + 16 + P) XOR M2 (2, BE) | seal(payload, n bytes) + tag (16) | padding (P) |
//
// M1 and M2 are the next two big-endian 16-bit values of SHAKE-128(body IV) of the direction, P = M1 & 63.
// The nonce of chunk i is i (2 bytes, BE, wrapping) followed by bytes 2..11 of the body IV. Keys: the
// body key itself for aes-128-gcm; MD5(k) || MD5(MD5(k)) for chacha20-poly1305. An empty chunk ends the
// direction. The response direction starts with the 4-byte response header.
namespace tarn::proxy::vmess {

inline constexpr std::size_t kMaxChunkSize = 16384;  // sealed payload and padding, what the writer puts in one chunk
inline constexpr std::size_t kMaxPadding = 63;
// The payload that always fits one chunk whatever P comes next.
inline constexpr std::size_t kMaxSurePayload = kMaxChunkSize - crypto::kAeadTagLen - kMaxPadding;

// The AEAD of one direction with its chunk counter.
class BodyCipher {
public:
    // `name` as configured: aes-128-gcm, chacha20-ietf-poly1305 or chacha20-poly1305 (exact names of the
    // cipher table, then the VMess subset); else "unsupported cipher: " and the name.
    [[nodiscard]] static std::expected<BodyCipher, std::string> make(std::string_view name, const Block16& key,
                                                                     const Block16& iv, crypto::AeadCipher::Mode mode);

    // The next chunk's nonce.
    const crypto::Nonce& next_nonce() noexcept;
    crypto::AeadCipher& cipher() noexcept { return cipher_; }

private:
    BodyCipher(crypto::AeadCipher c, const Block16& iv);
    crypto::AeadCipher cipher_;
    crypto::Nonce nonce_{};
    std::uint16_t count_ = 0xFFFF;
};

// The 32-byte ChaCha20-Poly1305 key of a 16-byte body key; none when the library refuses MD5.
std::optional<std::array<std::uint8_t, 32>> chacha_key(const Block16& key);

class LengthMask {
public:
    explicit LengthMask(const Block16& iv) : shake_(iv) {}
    std::uint16_t next_u16() noexcept;

private:
    crypto::Shake128 shake_;
};

// The writing direction.
class ChunkSealer {
public:
    ChunkSealer(BodyCipher cipher, const Block16& iv) : cipher_(std::move(cipher)), mask_(iv) {}

    // Seals up to one chunk's worth of the front of `data` into `out` (replaced) and returns how many
    // payload bytes it took (the whole of a payload of up to kMaxSurePayload bytes). Empty data makes
    // an empty chunk, the end of the direction. Nothing when the seal failed.
    std::optional<std::size_t> seal(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out);

private:
    BodyCipher cipher_;
    LengthMask mask_;
};

// The reading direction: a decoder over the bytes received so far, which opens chunks in place and
// never reads past its input.
class ChunkOpener {
public:
    // The client's response direction: the response header first, the mask over the response IV.
    ChunkOpener(BodyCipher cipher, const ClientSession& session)
        : cipher_(std::move(cipher)), mask_(session.response_iv), session_(session) {}
    // A direction without the response header (the server's view of the request body, for tests).
    ChunkOpener(BodyCipher cipher, const Block16& iv) : cipher_(std::move(cipher)), mask_(iv) {}

    struct Step {
        enum class Status : std::uint8_t {
            Done,      // `consumed` bytes were taken: the response header, a size or a whole chunk
            NeedMore,  // the input must hold `need` bytes from its front before the next step
            Invalid,   // a rejected response header, a size that cannot hold a tag, or a chunk that fails
        };
        Status status = Status::NeedMore;
        std::size_t consumed = 0;
        std::size_t need = 0;
        bool chunk = false;  // Done with a chunk: its payload is at input[payload_offset, +payload_len)
        std::size_t payload_offset = 0;
        std::size_t payload_len = 0;
    };

    Step next(std::span<std::uint8_t> in);

    // The response header was read and no chunk is begun: the server may close here.
    bool at_boundary() const noexcept { return header_done_ && !size_; }

private:
    BodyCipher cipher_;
    LengthMask mask_;
    std::optional<ClientSession> session_;
    bool header_done_ = false;
    std::optional<std::uint16_t> size_;  // a size was read; its chunk is next
    std::uint16_t padding_ = 0;
};

}  // namespace tarn::proxy::vmess
