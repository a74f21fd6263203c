// Fuzzes the decoder of the heads of UDP packets coming back from a Trojan server: it must never read
// past the input, and a head it accepts must encode back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>
#include <vector>

#include "proxy/trojan/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarn::proxy::trojan;
    auto r = decode_packet_head(std::span<const std::uint8_t>(data, size));
    if (const auto* head = std::get_if<PacketHead>(&r)) {
        std::vector<std::uint8_t> out;
        append_packet_head(out, head->address, head->length);
        if (out.size() != head->size || out.size() > size) std::abort();
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (out[i] != data[i]) std::abort();
        }
    }
    return 0;
}
