// Fuzzes the decoder of amux frames the way the receiving side uses it: frames are taken one after the
// other from the front of the input. It must never read past the input; each frame it accepts must
// encode back to exactly the bytes it took; an incomplete frame must ask for more than what is there.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>
#include <vector>

#include "proxy/amux/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarn::proxy::amux;
    std::span<const std::uint8_t> in(data, size);
    std::vector<std::uint8_t> out;
    while (true) {
        const auto r = decode_frame(in);
        if (const auto* more = std::get_if<FrameNeedMore>(&r)) {
            if (more->total <= in.size() || more->total > kMaxFrameLen) std::abort();
            break;
        }
        if (const auto* bad = std::get_if<FrameInvalid>(&r)) {
            if (in.empty() || bad->type != in[0] || bad->type == kFrameStream || bad->type == kFrameFin) std::abort();
            break;
        }
        const auto& f = std::get<FrameView>(r);
        if (f.size == 0 || f.size > in.size() || f.data.size() > kMaxStreamFrameDataLen) std::abort();
        out.clear();
        if (f.type == FrameType::Fin) {
            if (!f.data.empty()) std::abort();
            append_fin_frame(out, f.stream_id);
        } else {
            if (f.data.data() != in.data() + kStreamHeaderLen) std::abort();
            append_stream_frame(out, f.stream_id, f.data);
        }
        if (out.size() != f.size) std::abort();
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (out[i] != in[i]) std::abort();
        }
        in = in.subspan(f.size);
    }
    return 0;
}
