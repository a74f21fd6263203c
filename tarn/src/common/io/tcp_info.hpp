#pragma once

#include <cstdint>
#include <optional>

namespace tarn::io {

// The bytes of data the peer of the TCP socket `fd` has acknowledged so far (TCP_INFO); nullopt when
// the socket cannot tell (not a TCP socket, or closed). It only grows, and it grows as long as the peer
// takes bytes, whatever the writer on this side does.
std::optional<std::uint64_t> tcp_bytes_acked(int fd) noexcept;

// The bytes written to the TCP socket `fd` that its peer has not acknowledged yet, sent or not
// (SIOCOUTQ); nullopt when the socket cannot tell. 0 once a reset has emptied the queue.
std::optional<std::uint64_t> tcp_bytes_unacked(int fd) noexcept;

}  // namespace tarn::io
