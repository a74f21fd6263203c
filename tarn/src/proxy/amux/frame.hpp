#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

// The frames of amux, the core's own stream multiplexing: many byte streams travel over one connection
// to an amux server. Each direction of the connection is a plain sequence of frames, nothing before the
// first and nothing between them; numbers are big-endian.
//
//   Stream: | 0x01 | stream id (2) | data length n (2) | n bytes of data |   5 + n bytes
//   Fin:    | 0x02 | stream id (2) |                                        3 bytes
//
// The client opens a stream by sending its first Stream frame under an id of its choice; there is no
// handshake, no acknowledgement and no flow-control window. A Fin ends one direction of a stream.
namespace tarn::proxy::amux {

inline constexpr std::uint8_t kFrameStream = 0x01;
inline constexpr std::uint8_t kFrameFin = 0x02;
// The largest data length of one Stream frame; longer writes are cut to it.
inline constexpr std::size_t kMaxStreamFrameDataLen = 0xFFFF;
inline constexpr std::size_t kStreamHeaderLen = 5;
inline constexpr std::size_t kFinLen = 3;
// The largest frame on the wire.
inline constexpr std::size_t kMaxFrameLen = kStreamHeaderLen + kMaxStreamFrameDataLen;

enum class FrameType : std::uint8_t { Stream = kFrameStream, Fin = kFrameFin };

// One decoded frame. `data` points into the bytes given to decode_frame (empty for Fin).
struct FrameView {
    FrameType type = FrameType::Stream;
    std::uint16_t stream_id = 0;
    std::span<const std::uint8_t> data;
    std::size_t size = 0;  // bytes the frame takes on the wire
};

// More bytes are needed: the frame in front takes `total` bytes in all (as far as known yet).
struct FrameNeedMore {
    std::size_t total = 0;
};

// The first byte is no frame type. It is known as soon as that byte is there.
struct FrameInvalid {
    std::uint8_t type = 0;
};

using FrameDecode = std::variant<FrameView, FrameNeedMore, FrameInvalid>;

// Decodes the frame at the front of `in`; bytes after it are not looked at.
FrameDecode decode_frame(std::span<const std::uint8_t> in);

// The 5-byte head of a Stream frame carrying `len` (at most kMaxStreamFrameDataLen) bytes.
std::array<std::uint8_t, kStreamHeaderLen> stream_frame_head(std::uint16_t stream_id, std::size_t len);
// The 3 bytes of a Fin frame.
std::array<std::uint8_t, kFinLen> fin_frame(std::uint16_t stream_id);

// Appends a whole Stream frame (data at most kMaxStreamFrameDataLen bytes) or a Fin frame.
void append_stream_frame(std::vector<std::uint8_t>& out, std::uint16_t stream_id, std::span<const std::uint8_t> data);
void append_fin_frame(std::vector<std::uint8_t>& out, std::uint16_t stream_id);

}  // namespace tarn::proxy::amux
