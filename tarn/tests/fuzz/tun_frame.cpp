// Fuzzes the decoder of frames read from a TUN descriptor, in both header modes. It may not read past
// its input; the packet it yields is the frame without the header, and its family is the one the
// packet's first byte names.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "proxy/tun/packet.hpp"

using namespace tarn::proxy::tun;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    for (PacketInfo info : {PacketInfo::None, PacketInfo::Linux}) {
        auto r = decode_frame(in, info);
        if (!r) {
            if (info == PacketInfo::None) std::abort();  // a bare frame is always a packet
            continue;
        }
        const std::size_t skip = header_len(info);
        if (r->bytes.data() != data + skip || r->bytes.size() != size - skip) std::abort();
        if (r->family != packet_family(r->bytes)) std::abort();
        if (r->family != PacketFamily::Neither) {
            auto header = encode_packet_info(r->family);
            if (!header) std::abort();
        }
    }
    return 0;
}
