#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/io/stream.hpp"

// Copying the bytes of a proxied TCP connection.
namespace tarn::io {

inline constexpr std::string_view kWriteZeroText = "write zero byte into writer";

// The state of one direction of a copy, kept by the caller so that nothing is lost when the copy is cut.
// buf is allocated once (zero-filled) and offered whole to every read.
struct CopyBuffer {
    explicit CopyBuffer(std::size_t size) : buf(size == 0 ? 1 : size) {}

    std::size_t pos = 0;    // first byte of buf not yet written
    std::size_t cap = 0;    // valid bytes in buf (pos <= cap <= buf.size())
    std::uint64_t amt = 0;  // bytes written so far
    std::vector<std::uint8_t> buf;
    bool read_done = false;                          // the reader reported its end
    bool need_flush = false;                         // bytes were written since the last flush
    std::chrono::steady_clock::time_point active{};  // when a read or a write last moved bytes

    void release() { std::vector<std::uint8_t>().swap(buf); }
};

// Copies from reader to writer until the reader's end: each read fills at most buf, and everything read
// is written (resuming partial writes at pos) before the next read. The writer is flushed before a read
// that follows new writes, and once more at the end. Returns the bytes written (state.amt).
// A write that takes 0 bytes fails with WriteZero "write zero byte into writer"; other errors pass
// through unchanged. state keeps the progress when the copy fails or is cancelled.
asio::awaitable<std::uint64_t> copy_buffered(CopyBuffer& state, ProxyStream& reader, ProxyStream& writer);

struct RelayTotals {
    std::uint64_t uplink = 0;    // bytes copied from lhs to rhs
    std::uint64_t downlink = 0;  // bytes copied from rhs to lhs
    bool operator==(const RelayTotals&) const = default;
};

// Relays one connection both ways until both directions are finished: the uplink reads lhs (the
// inbound) and writes rhs (the outbound), the downlink the reverse, each with its own buffer of `size`
// bytes. A direction is finished when its reader has ended, everything has been written and flushed and
// the other stream's write side has been shut down; its buffer is released then.
//
// Once the uplink has finished, the downlink may stay idle for at most downlink_timeout; once the
// downlink has finished, the uplink for at most uplink_timeout. The time counts from that moment or from
// the remaining direction's last read or write that moved bytes, whichever is later: a transfer that
// keeps flowing after the other side's end is never cut, while a half-closed link that nobody uses any
// more still ends. When the time has passed, the remaining direction is cut at its wait (bytes read but
// not yet written are dropped), its writer is shut down and the relay ends normally with the counts so
// far.
//
// The first error of either direction (read, write, flush, shutdown) ends the relay at once with that
// error; the other direction is abandoned without a shutdown. Both directions run on one strand made
// here, so the streams see at most one read and one write at a time and never two threads at once.
asio::awaitable<RelayTotals> copy_bidirectional(ProxyStream& lhs, ProxyStream& rhs, std::size_t size,
                                                std::chrono::steady_clock::duration uplink_timeout,
                                                std::chrono::steady_clock::duration downlink_timeout);

}  // namespace tarn::io
