/*
 * Accepts a Host value only when it names one of the three loopback names below with the given
 * port.
 */
#include "WebService/QNRequestGuard.hpp"

#include <array>

namespace tarn::host {

bool is_own_host(std::string_view host, std::uint16_t port) {
    static constexpr std::array<std::string_view, 3> names = {"localhost", "127.0.0.1", "[::1]"};
    return http_guard::host_matches(host, names, port);
}

}  // namespace tarn::host
