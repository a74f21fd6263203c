/*
 * Decodes and encodes RFC 6455 frame headers and masks payloads. decode_frame_header checks the
 * two fixed bytes first and works out the full header size from the length code and the MASK bit.
 * It asks for that many bytes before reading further. encode_frame_header picks the shortest
 * length form that fits. mask_payload XORs with the key rotated to a payload offset, so a payload
 * can be masked in pieces.
 */
#include "proxy/ws/frame.hpp"

#include <cstring>

namespace tarn::proxy::ws {

namespace {

// Opcodes 0x3 to 0x7 and 0xB to 0xF are reserved and make the frame invalid.
bool known_opcode(std::uint8_t op) {
    switch (op) {
        case 0x0:
        case 0x1:
        case 0x2:
        case 0x8:
        case 0x9:
        case 0xA: return true;
        default: return false;
    }
}

}  // namespace

FrameDecode decode_frame_header(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 2) return FrameNeedMore{2};
    const std::uint8_t b0 = bytes[0];
    const std::uint8_t b1 = bytes[1];
    if ((b0 & 0x70) != 0) return FrameInvalid{"reserved bits set"};
    const std::uint8_t op = b0 & 0x0F;
    if (!known_opcode(op)) return FrameInvalid{"unknown opcode " + std::to_string(op)};

    FrameHeader h;
    h.fin = (b0 & 0x80) != 0;
    h.opcode = static_cast<Opcode>(op);
    h.masked = (b1 & 0x80) != 0;
    const std::uint8_t len7 = b1 & 0x7F;
    // Example: len7 126 with MASK set needs 2 + 2 + 4 = 8 bytes, so with 5 bytes held the result
    // is FrameNeedMore{8}.
    std::size_t need = 2;
    if (len7 == 126) need += 2;
    if (len7 == 127) need += 8;
    if (h.masked) need += 4;
    if (bytes.size() < need) return FrameNeedMore{need};

    std::size_t pos = 2;
    if (len7 < 126) {
        h.length = len7;
    } else if (len7 == 126) {
        h.length = (std::uint64_t{bytes[2]} << 8) | bytes[3];
        pos = 4;
    } else {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | bytes[2 + i];
        if ((v >> 63) != 0) return FrameInvalid{"payload length with the top bit set"};
        h.length = v;
        pos = 10;
    }
    // The control checks run only after the length is decoded, because a 16- or 64-bit form may
    // still carry a length of 125 or less.
    if (is_control(h.opcode)) {
        if (!h.fin) return FrameInvalid{"fragmented control frame"};
        if (h.length > 125) return FrameInvalid{"control frame longer than 125 bytes"};
    }
    if (h.masked) {
        std::memcpy(h.mask.data(), bytes.data() + pos, 4);
        pos += 4;
    }
    h.size = pos;
    return h;
}

std::size_t encode_frame_header(std::span<std::uint8_t, kMaxFrameHeader> out, Opcode opcode, bool fin,
                                std::uint64_t length, const MaskKey* mask) {
    out[0] = static_cast<std::uint8_t>((fin ? 0x80 : 0x00) | static_cast<std::uint8_t>(opcode));
    const std::uint8_t mask_bit = mask != nullptr ? 0x80 : 0x00;
    std::size_t pos = 2;
    // Example: length 300 gives 126 in byte 1 followed by 0x01 0x2C; 65536 and above take the
    // 8-byte form.
    if (length < 126) {
        out[1] = static_cast<std::uint8_t>(mask_bit | length);
    } else if (length <= 0xFFFF) {
        out[1] = mask_bit | 126;
        out[2] = static_cast<std::uint8_t>(length >> 8);
        out[3] = static_cast<std::uint8_t>(length);
        pos = 4;
    } else {
        out[1] = mask_bit | 127;
        for (std::size_t i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(length >> (56 - 8 * i));
        pos = 10;
    }
    if (mask != nullptr) {
        std::memcpy(out.data() + pos, mask->data(), 4);
        pos += 4;
    }
    return pos;
}

void mask_payload(std::span<std::uint8_t> bytes, const MaskKey& key, std::size_t offset) {
    // The key rotated to the payload position of bytes[0], then applied eight bytes at a time.
    std::array<std::uint8_t, 8> k8{};
    // Example: with offset 2 and key k0 k1 k2 k3, k8 is k2 k3 k0 k1 k2 k3 k0 k1.
    for (std::size_t i = 0; i < 8; ++i) k8[i] = key[(offset + i) & 3];
    std::uint64_t k64 = 0;
    // memcpy keeps the byte order, so the 64-bit XOR matches the per-byte XOR on any endianness.
    std::memcpy(&k64, k8.data(), 8);
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t v = 0;
        std::memcpy(&v, bytes.data() + i, 8);
        v ^= k64;
        std::memcpy(bytes.data() + i, &v, 8);
    }
    // The tail starts at a multiple of 8, so k8[i & 7] is the key byte for payload position offset
    // + i.
    for (; i < bytes.size(); ++i) bytes[i] ^= k8[i & 7];
}

}  // namespace tarn::proxy::ws
