#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

// The WebSocket frame (RFC 6455 section 5.2):
//
//    0                   1                   2                   3
//    0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//   +-+-+-+-+-------+-+-------------+-------------------------------+
//   |F|R|R|R| opcode|M| Payload len |    Extended payload length    |
//   |I|S|S|S|  (4)  |A|     (7)     |             (16/64)           |
//   |N|V|V|V|       |S|             |   (if payload len==126/127)   |
//   | |1|2|3|       |K|             |                               |
//   +-+-+-+-+-------+-+-------------+ - - - - - - - - - - - - - - - +
//   |     Extended payload length continued, if payload len == 127  |
//   + - - - - - - - - - - - - - - - +-------------------------------+
//   |                               | Masking-key, if MASK set to 1 |
//   +-------------------------------+-------------------------------+
//   | Masking-key (continued)       |          Payload Data         |
//   +-------------------------------- - - - - - - - - - - - - - - - +
//
// Lengths are big-endian; 126 announces a 16-bit length, 127 a 64-bit one whose top bit is 0. Control
// frames (close, ping, pong) are never fragmented and carry at most 125 bytes. No extension is
// negotiated here, so the three RSV bits are always 0.
namespace tarn::proxy::ws {

enum class Opcode : std::uint8_t {
    Continuation = 0x0,
    Text = 0x1,
    Binary = 0x2,
    Close = 0x8,
    Ping = 0x9,
    Pong = 0xA,
};

inline bool is_control(Opcode op) {
    return (static_cast<std::uint8_t>(op) & 0x8) != 0;
}

using MaskKey = std::array<std::uint8_t, 4>;

struct FrameHeader {
    bool fin = true;
    Opcode opcode = Opcode::Binary;
    bool masked = false;
    MaskKey mask{};
    std::uint64_t length = 0;  // payload bytes after the header
    std::size_t size = 0;      // bytes of the header itself (2 to 14)
};

// The header is not complete yet: at least `needed` bytes in all are required to decode it.
struct FrameNeedMore {
    std::size_t needed = 0;
};

// The bytes break the rules above; `reason` says which.
struct FrameInvalid {
    std::string reason;
};

using FrameDecode = std::variant<FrameHeader, FrameNeedMore, FrameInvalid>;

// Decodes the frame header at the start of `bytes`. Pure: never reads past `bytes`, never throws.
FrameDecode decode_frame_header(std::span<const std::uint8_t> bytes);

// The largest header: 2 bytes, a 64-bit length, a masking key.
inline constexpr std::size_t kMaxFrameHeader = 14;

// Writes a frame header into `out` and returns its size. With a mask, MASK is set and the key follows
// the length; the payload must then be masked with mask_payload.
std::size_t encode_frame_header(std::span<std::uint8_t, kMaxFrameHeader> out, Opcode opcode, bool fin,
                                std::uint64_t length, const MaskKey* mask);

// XORs `bytes` with the key (RFC 6455 section 5.3); `offset` is the position of bytes[0] in the payload,
// so a payload may be masked piece by piece. Masking twice restores the bytes.
void mask_payload(std::span<std::uint8_t> bytes, const MaskKey& key, std::size_t offset = 0);

}  // namespace tarn::proxy::ws
