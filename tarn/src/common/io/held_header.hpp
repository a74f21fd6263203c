#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>

#include "common/io/stream.hpp"

// A protocol's request header sent in one write with the first payload.
namespace tarn::io {

// How long a read waits for the first payload before the held header goes out alone.
inline constexpr std::chrono::milliseconds kHeaderGrace{10};

// Returns a stream over `inner` whose first write (a protocol's request header: Trojan, VLESS, VMess,
// Shadowsocks) is held back and taken whole, so that it leaves in one write to `inner` with the next
// write, the first payload: one TCP segment, one TLS record, one WebSocket frame, one amux frame
// instead of two, and no round of the server's for a header that came alone.
//
// The held bytes never wait for a payload that may not come: a read that finds them still held (the
// relay's downlink starts with one; the server answers nothing before it has the header) waits at most
// `grace` for a write to carry them, then sends them alone and reads; flush and shutdown send them
// first. Once they are out, every operation passes straight to `inner` (plain_tcp included, so a plain
// socket is still spliced). Writes never wait for the grace: a write that meets the held bytes being
// sent by a read waits only for that send. Byte order on `inner` is always the order of the writes.
//
// The wait and the send follow the stream's contract: one read and one write at a time, on one strand.
// A cancelled read that was sending the held bytes leaves the stream fit only to be dropped.
AnyStream hold_header(AnyStream inner, const boost::asio::any_io_executor& ex,
                      std::chrono::steady_clock::duration grace = kHeaderGrace);

}  // namespace tarn::io
