// Fuzzes the VMess chunk decoder over server bytes. Raw input must never make it read past its input
// or report impossible sizes; input used as a plan (read slice length, one flipped byte) must round-trip
// through the sealer and the decoder, and a flipped byte must be caught.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "proxy/vmess/body.hpp"

namespace {

using namespace tarn::proxy::vmess;
using Status = ChunkOpener::Step::Status;
using Mode = tarn::crypto::AeadCipher::Mode;

void check(bool ok) {
    if (!ok) std::abort();
}

const Block16 kKey{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const Block16 kIv{16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

ChunkOpener opener(bool chacha) {
    return ChunkOpener(*BodyCipher::make(chacha ? "chacha20-poly1305" : "aes-128-gcm", kKey, kIv, Mode::Open), kIv);
}

void open_raw(std::vector<std::uint8_t> in, bool chacha) {
    ChunkOpener o = opener(chacha);
    std::size_t pos = 0;
    for (;;) {
        const std::size_t left = in.size() - pos;
        auto step = o.next(std::span(in).subspan(pos));
        if (step.status == Status::Invalid) return;
        if (step.status == Status::NeedMore) {
            check(step.need > left);
            return;
        }
        check(step.consumed <= left);
        check(step.payload_offset + step.payload_len <= step.consumed);
        pos += step.consumed;
    }
}

void round_trip(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return;
    const std::size_t flip = (std::size_t{data[0]} << 8) | data[1];
    const std::size_t slice = std::size_t{data[2]} % 64 + 1;
    const bool do_flip = (data[3] & 1) != 0;
    const bool chacha = (data[3] & 2) != 0;
    const std::span<const std::uint8_t> payload(data + 4, size - 4);
    if (payload.empty()) return;

    ChunkSealer sealer(*BodyCipher::make(chacha ? "chacha20-poly1305" : "aes-128-gcm", kKey, kIv, Mode::Seal), kIv);
    std::vector<std::uint8_t> wire;
    std::vector<std::uint8_t> chunk;
    for (std::size_t off = 0; off < payload.size();) {
        auto n = sealer.seal(payload.subspan(off), chunk);
        check(n.has_value() && *n > 0);
        off += *n;
        wire.insert(wire.end(), chunk.begin(), chunk.end());
    }
    // Flip a bit of the sealed part (the padding is not authenticated: flips there pass).
    if (do_flip) wire[flip % wire.size()] ^= 0x80;

    ChunkOpener o = opener(chacha);
    std::vector<std::uint8_t> buf;
    std::vector<std::uint8_t> out;
    std::size_t fed = 0;
    bool invalid = false;
    while (!invalid) {
        auto step = o.next(buf);
        if (step.status == Status::Invalid) {
            invalid = true;
        } else if (step.status == Status::Done) {
            if (step.chunk) {
                out.insert(out.end(), buf.begin() + static_cast<std::ptrdiff_t>(step.payload_offset),
                           buf.begin() + static_cast<std::ptrdiff_t>(step.payload_offset + step.payload_len));
            }
            buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(step.consumed));
        } else {
            if (fed == wire.size()) break;
            const std::size_t take = std::min(slice, wire.size() - fed);
            buf.insert(buf.end(), wire.begin() + static_cast<std::ptrdiff_t>(fed),
                       wire.begin() + static_cast<std::ptrdiff_t>(fed + take));
            fed += take;
        }
    }
    if (!do_flip) {
        check(!invalid && buf.empty() && o.at_boundary());
        check(out.size() == payload.size() && std::memcmp(out.data(), payload.data(), out.size()) == 0);
    } else if (!invalid && buf.empty() && o.at_boundary()) {
        // A flipped size may leave the decoder waiting for bytes that never come (the stream reports
        // that as an early end); a stream that ends cleanly went unnoticed only for a flip in padding,
        // and then the payload is intact.
        check(out.size() == payload.size() && std::memcmp(out.data(), payload.data(), out.size()) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    open_raw(std::vector<std::uint8_t>(data, data + size), false);
    open_raw(std::vector<std::uint8_t>(data, data + size), true);
    round_trip(data, size);
    return 0;
}
