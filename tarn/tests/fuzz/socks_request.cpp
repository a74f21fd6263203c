// Fuzzes the SOCKS5 server's greeting and request decoders the way the handshake drives them: each
// answer's length is taken as the next read, which must never pass the input's message nor a size the
// handshake's buffer cannot hold, and a complete request must re-encode to the very bytes it came from.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "proxy/socks/inbound/codec.hpp"

namespace {

using namespace tarn::proxy::socks::inbound;

void check(bool ok) {
    if (!ok) std::abort();
}

// Offers growing prefixes of `in` as the handshake would; returns the bytes the message took, or 0.
template <typename Parse>
std::size_t drive(std::span<const std::uint8_t> in, std::size_t max_size, Parse parse) {
    std::size_t have = 0;
    for (;;) {
        auto r = parse(in.first(have));
        if (r.status == ParseStatus::Invalid) {
            check(r.error.has_value());
            return 0;
        }
        if (r.status == ParseStatus::Complete) {
            check(r.consumed <= have && r.consumed > 0);
            return r.consumed;
        }
        check(r.need > have && r.need <= max_size);
        if (r.need > in.size()) return 0;  // the client would still be sending
        have = r.need;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> in(data, size);
    const std::size_t g = drive(in, kMaxGreetingSize, [](auto b) { return parse_greeting(b); });
    // Requests are fuzzed on their own as well as after a greeting.
    for (std::span<const std::uint8_t> req : {in, in.subspan(g)}) {
        const std::size_t n = drive(req, kMaxRequestSize, [](auto b) { return parse_request(b); });
        if (n == 0) continue;
        auto r = parse_request(req.first(n));
        check(r.status == ParseStatus::Complete && r.destination.has_value());
        std::vector<std::uint8_t> out;
        r.destination->write_buf(out, tarn::SocksAddrWireType::PortLast);
        check(out.size() + 3 == n);
        for (std::size_t i = 0; i < out.size(); ++i) check(out[i] == req[3 + i]);
        check(req[0] == kVersion && req[2] == 0);
    }
    return 0;
}
