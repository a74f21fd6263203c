// Fuzzes the VMess chunk decoder over server bytes. Raw input must never make it read past its input
// or report impossible sizes; input used as a plan (read slice length, one flipped byte) must round-trip
// through the sealer and the decoder, and a flipped byte must be caught.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "chunk_fuzz.hpp"
#include "proxy/vmess/body.hpp"

namespace {

using namespace tarn::proxy::vmess;
using Mode = tarn::crypto::AeadCipher::Mode;

using tarn::fuzz::check;

const Block16 kKey{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const Block16 kIv{16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

ChunkOpener opener(bool chacha) {
    return ChunkOpener(*BodyCipher::make(chacha ? "chacha20-poly1305" : "aes-128-gcm", kKey, kIv, Mode::Open), kIv);
}

void round_trip(const std::uint8_t* data, std::size_t size) {
    const auto plan = tarn::fuzz::plan_of(data, size);
    if (!plan || plan->payload.empty()) return;
    const bool do_flip = (plan->flags & 1) != 0;
    const bool chacha = (plan->flags & 2) != 0;

    ChunkSealer sealer(*BodyCipher::make(chacha ? "chacha20-poly1305" : "aes-128-gcm", kKey, kIv, Mode::Seal), kIv);
    std::vector<std::uint8_t> wire;
    std::vector<std::uint8_t> chunk;
    for (std::size_t off = 0; off < plan->payload.size();) {
        auto n = sealer.seal(plan->payload.subspan(off), chunk);
        check(n.has_value() && *n > 0);
        off += *n;
        wire.insert(wire.end(), chunk.begin(), chunk.end());
    }
    // Flip a bit of the sealed part (the padding is not authenticated: flips there pass).
    if (do_flip) wire[plan->flip % wire.size()] ^= 0x80;

    ChunkOpener o = opener(chacha);
    const auto opened = tarn::fuzz::feed(o, wire, plan->slice);
    if (!do_flip) {
        check(!opened.invalid && opened.clean_end && tarn::fuzz::same(opened.payload, plan->payload));
    } else if (!opened.invalid && opened.clean_end) {
        // A flipped size may leave the decoder waiting for bytes that never come (the stream reports
        // that as an early end); a stream that ends cleanly went unnoticed only for a flip in padding,
        // and then the payload is intact.
        check(tarn::fuzz::same(opened.payload, plan->payload));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (const bool chacha : {false, true}) {
        tarn::fuzz::open_raw(opener(chacha), std::vector<std::uint8_t>(data, data + size), false);
    }
    round_trip(data, size);
    return 0;
}
