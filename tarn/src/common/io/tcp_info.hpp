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
// Whether the write side of the TCP socket `fd` is still open: this side's end (FIN) has not been
// queued. nullopt when the socket cannot tell.
std::optional<bool> tcp_write_open(int fd) noexcept;
// The bytes written to the TCP socket `fd` that its peer has not acknowledged yet, sent or not
// (SIOCOUTQ); nullopt when the socket cannot tell. A connection that is over (reset) keeps the count it
// had: the system drops the queue, not the count, so tcp_ack_state tells whether any of them can still
// be acknowledged.
std::optional<std::uint64_t> tcp_bytes_unacked(int fd) noexcept;

}  // namespace tarn::io
