// Fuzzes the SOCKS address decoder: it must never read past the input nor accept an address whose
// wire form differs from the bytes it came from.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "session/session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto r = tarn::SocksAddr::read_from(std::span<const std::uint8_t>(data, size));
    if (r) {
        std::vector<std::uint8_t> out;
        r->write_buf(out, tarn::SocksAddrWireType::PortLast);
        if (out.size() != r->wire_size() || out.size() > size) std::abort();
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (out[i] != data[i]) std::abort();
        }
    }
    return 0;
}
