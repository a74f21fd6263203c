// Fuzzes the ClientHello parser of the TLS sniffer: it must never read past the input, and a name it
// returns is non-empty UTF-8 without white space at its ends.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "common/sniff/text.hpp"
#include "common/sniff/tls_sniff.hpp"
#include "common/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto r = tarn::sniff::parse_tls_client_hello(std::span<const std::uint8_t>(data, size));
    if (r.status == tarn::sniff::TlsSniffStatus::Found) {
        if (r.name.empty() || !tarn::is_utf8(r.name)) std::abort();
        if (tarn::sniff::trim_space(r.name).size() != r.name.size()) std::abort();
    } else if (!r.name.empty()) {
        std::abort();
    }
    return 0;
}
