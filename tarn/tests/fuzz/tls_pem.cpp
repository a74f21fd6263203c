// Fuzzes the PEM reader of the TLS outbound's certificate file and the server-name check.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proxy/tls/pem.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto certs = tarn::proxy::tls::pem_certificates(text);
    if (certs) {
        for (const auto& c : *certs) {
            if (c.size() > size) std::abort();
        }
    }
    const auto name = tarn::proxy::tls::checked_dns_name(text);
    if (name.size() > 253) std::abort();
    return 0;
}
