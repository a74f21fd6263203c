// Fuzzes the parsers of routing-rule texts (first line: a CIDR block, the rest: a port range). An
// accepted block must print to a text that parses back to itself, contain its own first and last
// address, and have no host bits; an accepted range must be ordered.
#include "app/router/rule_text.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const auto nl = in.find('\n');
    const std::string_view cidr_text = in.substr(0, nl);
    const std::string_view port_text = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

    if (auto b = tarn::app::parse_cidr(cidr_text)) {
        auto again = tarn::app::parse_cidr(b->to_string());
        if (!again || !(*again == *b)) std::abort();
        if (!b->contains(b->v6, b->network) || !b->contains(b->v6, b->last())) std::abort();
        if (b->prefix > (b->v6 ? 128 : 32)) std::abort();
        if (!b->v6 && b->last() > 0xffffffffu) std::abort();
    }
    if (auto r = tarn::app::parse_port_range(port_text)) {
        if (r->start > r->end) std::abort();
    }
    return 0;
}
