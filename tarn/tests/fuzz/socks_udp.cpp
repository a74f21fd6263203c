// Fuzzes the SOCKS5 UDP header decoder on whole datagrams: a header it accepts lies within the datagram,
// is no fragment, and re-encodes to the very bytes it came from (the two reserved bytes aside).
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "proxy/socks/inbound/udp_codec.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> in(data, size);
    auto h = tarn::proxy::socks::inbound::parse_udp_header(in);
    if (!h) {
        check(!h.error().message().empty());
        return 0;
    }
    check(h->size <= size && h->size >= 4 && in[2] == 0);
    std::vector<std::uint8_t> out;
    tarn::proxy::socks::inbound::write_udp_header(out, h->address);
    check(out.size() == h->size);
    for (std::size_t i = 2; i < out.size(); ++i) check(out[i] == in[i]);
    return 0;
}
