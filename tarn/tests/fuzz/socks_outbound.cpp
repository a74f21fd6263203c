// Fuzzes the SOCKS5 client's decoders of server bytes: the reply to a request and the UDP request
// header of relayed datagrams. Neither may read past its input; what they accept must encode back to
// the bytes it came from; a reply decoder asking for more must ask for more than it was given.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>
#include <vector>

#include "proxy/socks/outbound/codec.hpp"

namespace {

using namespace tarn::proxy::socks::outbound;

// The address bytes (type, address, port) of `addr` equal data[from, to).
void check_address(const tarn::SocksAddr& addr, const std::uint8_t* data, std::size_t from, std::size_t to) {
    std::vector<std::uint8_t> out;
    addr.write_buf(out, tarn::SocksAddrWireType::PortLast);
    if (out.size() != to - from) std::abort();
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] != data[from + i]) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);

    auto reply = decode_reply(in);
    if (auto* more = std::get_if<ReplyNeedMore>(&reply)) {
        if (more->total <= size) std::abort();
    } else if (auto* done = std::get_if<ReplyDone>(&reply)) {
        if (done->size > size || done->size < 4 + 1 + 2) std::abort();
        check_address(done->bound, data, 3, done->size);
    }

    auto header = decode_udp_header(in);
    if (header) {
        if (header->size > size || header->size > kMaxUdpHeader) std::abort();
        check_address(header->address, data, 3, header->size);
    }
    return 0;
}
