// Fuzzes the Shadowsocks decoders of server bytes: the chunk opener of a stream and the packet opener
// of the datagram. Raw input must never make them read past it or report impossible sizes; input used
// as a plan (chunk sizes, read splits, one flipped byte) must round-trip through the sealer and the
// opener, and any flipped byte must be caught.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "chunk_fuzz.hpp"
#include "proxy/shadowsocks/shadow/chunk.hpp"
#include "proxy/shadowsocks/shadow/packet.hpp"

namespace {

using namespace tarn::proxy::shadowsocks;

const CipherKey& key() {
    static const CipherKey k = *CipherKey::make("aes-128-gcm", "fuzz");
    return k;
}

using tarn::fuzz::check;

void round_trip(const std::uint8_t* data, std::size_t size) {
    const auto plan = tarn::fuzz::plan_of(data, size);
    if (!plan) return;
    const bool do_flip = (plan->flags & 1) != 0;

    ChunkSealer sealer(key());
    // Two seals: room for one more chunk header than one seal of everything.
    std::vector<std::uint8_t> wire(sealer.sealed_size(plan->payload.size()) + kChunkOverhead);
    auto n = sealer.seal(plan->payload.first(plan->payload.size() / 2), wire);
    check(n.has_value());
    auto m = sealer.seal(plan->payload.subspan(plan->payload.size() / 2), std::span(wire).subspan(*n));
    check(m.has_value());
    wire.resize(*n + *m);
    if (do_flip && !wire.empty()) wire[plan->flip % wire.size()] ^= 0x80;

    ChunkOpener opener(key());
    const auto opened = tarn::fuzz::feed(opener, wire, plan->slice);
    // A flip is caught once a block follows the salt (a salt alone authenticates nothing).
    if (do_flip && wire.size() > key().key_len()) {
        check(opened.invalid);
    } else {
        check(!opened.invalid && opened.clean_end && tarn::fuzz::same(opened.payload, plan->payload));
    }
}

void open_packet(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> in(data, data + size);
    PacketOpener opener(key());
    auto opened = opener.open(in);
    if (opened) check(opened->payload_offset + opened->payload_len + 16 == size);

    // A sealed packet of the input opens to the same payload.
    PacketSealer sealer(key());
    std::vector<std::uint8_t> packet;
    const auto target = tarn::SocksAddr::domain("fuzz.test", 53);
    check(sealer.seal(target, std::span(data, size), packet));
    auto back = opener.open(packet);
    check(back.has_value() && back->source == target && back->payload_len == size);
    check(size == 0 || std::memcmp(packet.data() + back->payload_offset, data, size) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tarn::fuzz::open_raw(ChunkOpener(key()), std::vector<std::uint8_t>(data, data + size), true);
    round_trip(data, size);
    open_packet(data, size);
    return 0;
}
