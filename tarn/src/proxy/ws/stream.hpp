#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/io/stream.hpp"

// The byte stream over a client WebSocket connection whose opening handshake has succeeded.
namespace tarn::proxy::ws {

// Limits on what the server sends.
inline constexpr std::uint64_t kMaxFramePayload = 16u * 1024 * 1024;
inline constexpr std::uint64_t kMaxMessage = 64u * 1024 * 1024;
// A write's masked payload goes out in slices of at most this many bytes.
inline constexpr std::size_t kWriteSlice = 64 * 1024;

// Returns the stream over `inner`; `initial` holds bytes that arrived behind the handshake reply (the
// start of the first frames).
//
// Reading: the payloads of the server's binary messages, in order, as one byte stream; a frame's
// payload goes to the caller without waiting for the rest of its message, and one read hands out the
// payload of every frame already received, as far as the caller's buffer holds it (a failure met
// behind such payload is reported by the next read). An empty message is skipped.
// A ping is answered with a pong of its payload (at once, or right after the write in progress), a
// pong is ignored; neither interrupts the read. A close frame from the server is answered with a close
// frame (unless one was sent already) and reads as the end of the stream, then and on every later
// read. A text message fails the read with interrupted "invalid frame". A frame that breaks RFC 6455
// (masked, reserved bits, an unknown opcode, a bad fragment sequence), a frame payload above 16 MiB, a
// message above 64 MiB, the inner stream's end outside the closing handshake, and every failure of the
// inner stream fail the read with interrupted "broken pipe".
//
// Writing: every write is one binary message, one masked frame, of all its bytes (a write above the
// 64 MiB message limit takes that many and returns); a write of 0 bytes sends nothing. Writes after a close frame was
// sent or received, and failures of the inner stream, fail with interrupted "broken pipe". shutdown succeeds at once
// and sends nothing: WebSocket has no half-close, and a close frame makes servers (v2ray among them) end the whole
// connection, dropping what they still had to send; reads go on until the server closes or the stream is dropped. flush
// sends queued replies and flushes the inner stream.
//
// Cancellation (time-outs, tear-down) passes through as IoError Cancelled and is not turned into
// "broken pipe".
AnyStream make_ws_stream(AnyStream inner, std::vector<std::uint8_t> initial, const boost::asio::any_io_executor& ex);

}  // namespace tarn::proxy::ws
