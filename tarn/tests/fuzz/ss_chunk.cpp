// Fuzzes the Shadowsocks decoders of server bytes: the chunk opener of a stream and the packet opener
// of the datagram. Raw input must never make them read past it or report impossible sizes; input used
// as a plan (chunk sizes, read splits, one flipped byte) must round-trip through the sealer and the
// opener, and any flipped byte must be caught.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "proxy/shadowsocks/shadow/chunk.hpp"
#include "proxy/shadowsocks/shadow/packet.hpp"

namespace {

using namespace tarn::proxy::shadowsocks;
using Status = ChunkOpener::Step::Status;

const CipherKey& key() {
    static const CipherKey k = *CipherKey::make("aes-128-gcm", "fuzz");
    return k;
}

void check(bool ok) {
    if (!ok) std::abort();
}

// Runs the opener over all of `in` as one buffer; returns the payload bytes it opened.
void open_raw(std::vector<std::uint8_t> in) {
    ChunkOpener opener(key());
    std::size_t pos = 0;
    for (;;) {
        const std::size_t left = in.size() - pos;
        auto step = opener.next(std::span(in).subspan(pos));
        if (step.status == Status::Invalid) return;
        if (step.status == Status::NeedMore) {
            check(step.need > left);
            return;
        }
        check(step.consumed > 0 && step.consumed <= left);
        check(step.payload_offset + step.payload_len <= step.consumed);
        pos += step.consumed;
    }
}

void round_trip(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return;
    // The plan: a flip position, a read slice length, then the payload.
    const std::size_t flip = (std::size_t{data[0]} << 8) | data[1];
    const std::size_t slice = std::size_t{data[2]} % 64 + 1;
    const bool do_flip = (data[3] & 1) != 0;
    const std::span<const std::uint8_t> payload(data + 4, size - 4);

    ChunkSealer sealer(key());
    // Two seals: room for one more chunk header than one seal of everything.
    std::vector<std::uint8_t> wire(sealer.sealed_size(payload.size()) + kChunkOverhead);
    auto n = sealer.seal(payload.first(payload.size() / 2), wire);
    check(n.has_value());
    auto m = sealer.seal(payload.subspan(payload.size() / 2), std::span(wire).subspan(*n));
    check(m.has_value());
    wire.resize(*n + *m);
    if (do_flip && !wire.empty()) wire[flip % wire.size()] ^= 0x80;

    // Feed it as reads of `slice` bytes arrive, as the stream does.
    ChunkOpener opener(key());
    std::vector<std::uint8_t> buf;
    std::vector<std::uint8_t> out;
    std::size_t fed = 0;
    bool invalid = false;
    while (!invalid) {
        auto step = opener.next(buf);
        if (step.status == Status::Invalid) {
            invalid = true;
        } else if (step.status == Status::Done) {
            out.insert(out.end(), buf.begin() + static_cast<std::ptrdiff_t>(step.payload_offset),
                       buf.begin() + static_cast<std::ptrdiff_t>(step.payload_offset + step.payload_len));
            buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(step.consumed));
        } else {
            if (fed == wire.size()) break;
            const std::size_t take = std::min(slice, wire.size() - fed);
            buf.insert(buf.end(), wire.begin() + static_cast<std::ptrdiff_t>(fed),
                       wire.begin() + static_cast<std::ptrdiff_t>(fed + take));
            fed += take;
        }
    }
    // A flip is caught once a block follows the salt (a salt alone authenticates nothing).
    const bool flipped_sent = do_flip && wire.size() > key().key_len();
    if (flipped_sent) {
        check(invalid);
    } else {
        check(!invalid && buf.empty() && opener.at_boundary());
        check(out.size() == payload.size() &&
              (out.empty() || std::memcmp(out.data(), payload.data(), out.size()) == 0));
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
    open_raw(std::vector<std::uint8_t>(data, data + size));
    round_trip(data, size);
    open_packet(data, size);
    return 0;
}
