// Fuzzes the HTTP request parser of the HTTP sniffer: it must never read past the input, every text it
// records is UTF-8, and a host it returns is not empty.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "common/sniff/http_sniff.hpp"
#include "common/utf8.hpp"
#include "session/session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tarn::Session sess;
    auto host = tarn::sniff::parse_http_request(std::span<const std::uint8_t>(data, size), sess);
    if (host && (host->empty() || !tarn::is_utf8(*host))) std::abort();
    for (const auto& [k, v] : sess.attrs) {
        if (!tarn::is_utf8(k) || !tarn::is_utf8(v)) std::abort();
    }
    if (!sess.attrs.empty() && sess.protocol != tarn::SniffedProtocol::Http) std::abort();
    return 0;
}
