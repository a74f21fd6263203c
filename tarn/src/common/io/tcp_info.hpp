#pragma once

#include <cstdint>
#include <optional>

namespace tarn::io {

// The bytes of data the peer of the TCP socket `fd` has acknowledged so far (TCP_INFO); nullopt when
// the socket cannot tell (not a TCP socket, or closed). It only grows, and it grows as long as the peer
// takes bytes, whatever the writer on this side does.
std::optional<std::uint64_t> tcp_bytes_acked(int fd) noexcept;

// The count tcp_bytes_acked reaches once the peer has acknowledged every byte written to `fd` so far:
// those acknowledged plus those still in the send queue (SIOCOUTQ), read together. nullopt when the
// socket cannot tell.
std::optional<std::uint64_t> tcp_write_end(int fd) noexcept;

// What the peer of `fd` has acknowledged, and whether the connection is over (reset, or closed), so
// that nothing more will be.
struct TcpAckState {
    std::uint64_t acked = 0;
    bool over = false;
};
std::optional<TcpAckState> tcp_ack_state(int fd) noexcept;
// The bytes written to the TCP socket `fd` that its peer has not acknowledged yet, sent or not
// (SIOCOUTQ); nullopt when the socket cannot tell. 0 once a reset has emptied the queue.
std::optional<std::uint64_t> tcp_bytes_unacked(int fd) noexcept;

}  // namespace tarn::io
