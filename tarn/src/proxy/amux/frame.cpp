/*
 * Encodes and decodes amux frames: a Fin frame is a type byte and a big-endian 16-bit stream id,
 * and a Stream frame adds a big-endian 16-bit data length and then the data. decode_frame returns
 * a frame view, the byte count it needs, or an unknown type.
 */
#include "proxy/amux/frame.hpp"

#include <cassert>

namespace tarn::proxy::amux {

namespace {
// Reads two bytes as big-endian.
std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
}  // namespace

FrameDecode decode_frame(std::span<const std::uint8_t> in) {
    // With no type byte yet, it asks for the shortest frame.
    if (in.empty()) return FrameNeedMore{kFinLen};
    const std::uint8_t type = in[0];
    if (type == kFrameFin) {
        if (in.size() < kFinLen) return FrameNeedMore{kFinLen};
        return FrameView{FrameType::Fin, be16(in.data() + 1), {}, kFinLen};
    }
    if (type != kFrameStream) return FrameInvalid{type};
    if (in.size() < kStreamHeaderLen) return FrameNeedMore{kStreamHeaderLen};
    // Length bytes 0x01 0x02 give 258 data bytes. The returned data view points into `in`, so it
    // lasts only as long as `in` does.
    const std::size_t total = kStreamHeaderLen + be16(in.data() + 3);
    if (in.size() < total) return FrameNeedMore{total};
    return FrameView{FrameType::Stream, be16(in.data() + 1), in.subspan(kStreamHeaderLen, total - kStreamHeaderLen),
                     total};
}

std::array<std::uint8_t, kStreamHeaderLen> stream_frame_head(std::uint16_t stream_id, std::size_t len) {
    // The length must fit in the frame's two length bytes.
    assert(len <= kMaxStreamFrameDataLen);
    return {kFrameStream, static_cast<std::uint8_t>(stream_id >> 8), static_cast<std::uint8_t>(stream_id),
            static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
}

std::array<std::uint8_t, kFinLen> fin_frame(std::uint16_t stream_id) {
    return {kFrameFin, static_cast<std::uint8_t>(stream_id >> 8), static_cast<std::uint8_t>(stream_id)};
}

void append_stream_frame(std::vector<std::uint8_t>& out, std::uint16_t stream_id, std::span<const std::uint8_t> data) {
    const auto head = stream_frame_head(stream_id, data.size());
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), data.begin(), data.end());
}

void append_fin_frame(std::vector<std::uint8_t>& out, std::uint16_t stream_id) {
    const auto f = fin_frame(stream_id);
    out.insert(out.end(), f.begin(), f.end());
}

}  // namespace tarn::proxy::amux
