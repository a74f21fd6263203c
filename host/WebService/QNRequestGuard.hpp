#pragma once

#include <cstdint>
#include <string_view>

#include "common/http_guard.hpp"

namespace tarn::host {

// The control interface answers only requests meant for it and made by a local program, not by a web
// page: a page could otherwise start the tunnel with a configuration of its own (a cross-site POST), or
// reach the port under a name of its own that resolves to 127.0.0.1 (DNS rebinding). The checks
// themselves are shared with the core's control API (common/http_guard.hpp).

// True when a Host header value names this service: "localhost", "127.0.0.1" or "[::1]" (any letter
// case) with ":<port>"; the port may be left out only when it is 80.
bool is_own_host(std::string_view host, std::uint16_t port);

using http_guard::is_web_origin;

}  // namespace tarn::host
