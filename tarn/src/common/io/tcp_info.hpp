#pragma once

#include <cstdint>
#include <optional>

namespace tarn::io {

// The bytes of data the peer of the TCP socket `fd` has acknowledged so far (TCP_INFO); nullopt when
// the socket cannot tell (not a TCP socket, or closed). It only grows, and it grows as long as the peer
// takes bytes, whatever the writer on this side does.
std::optional<std::uint64_t> tcp_bytes_acked(int fd) noexcept;

}  // namespace tarn::io
