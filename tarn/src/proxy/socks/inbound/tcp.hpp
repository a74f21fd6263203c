#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "common/async/handshake_limit.hpp"
#include "common/io/stream.hpp"
#include "proxy/inbound.hpp"
#include "proxy/socks/inbound/associations.hpp"
#include "proxy/socks/inbound/codec.hpp"
#include "session/session.hpp"

// The SOCKS5 server on an accepted connection: the handshake up to the request, the replies to CONNECT
// and UDP ASSOCIATE, and the task that keeps a UDP association.
namespace tarn::proxy::socks::inbound {

// How long a client may take from connecting to the end of its request: an idle or slow client
// cannot hold its task for longer.
inline constexpr std::chrono::seconds kHandshakeTimeout = async::kHandshakeTimeout;

struct Request {
    Command command = Command::Connect;
    SocksAddr destination;
};

// Reads the greeting, answers the method selection and reads the request. Every read takes exactly the
// bytes of one message, so bytes the client sends after its request stay in the stream. A greeting
// without method 0x00 is answered 05 FF before the failure. Throws IoError of kind other with the
// decoder's text, or the stream's own error (UnexpectedEof "early eof" when the client closes first).
asio::awaitable<Request> read_request(ProxyStream& stream);

// Writes the success reply for a CONNECT: 05 00 00 and `bound` (UNSPECIFIED_BIND_ADDR) in the port-last
// layout.
asio::awaitable<void> write_connect_reply(ProxyStream& stream, const SocketAddr& bound);

// The task behind a UDP ASSOCIATE: it holds the association open until the control connection
// delivers a byte, ends or fails, then closes the connection and the association. An end or a failure
// is then logged at debug "udp association end: ERROR" (log target "tarn::proxy::socks::inbound::tcp"):
// by the time the line is written the association is closed, and a datagram the client sends after it
// is dropped (unless another association of its address is open).
asio::awaitable<void> udp_association(AnyStream stream, UdpAssociations::Lease lease);

// The SOCKS5 server's part for accepted connections. CONNECT: the success reply (05 00 00 and
// UNSPECIFIED_BIND_ADDR) is sent before any outbound is tried, and the connection is handed on as a
// stream whose session has the requested destination; bytes the client sent after its request are
// still in the stream. UDP ASSOCIATE: an association is opened for the client's address (the session's
// source) in `associations`, the success reply carries the session's local address (where the
// inbound's UDP socket listens too), and a task running udp_association keeps the connection and the
// association until the client closes it; the result is Empty. The requested address is not used. The
// handshake, reply included, must be over within the time limit, else it fails with TimedOut "socks5
// handshake timed out". Every other failure is the decoder's or the stream's error; no failure reply is
// ever sent, the listener logs the error and closes the connection.
class SocksInboundStreamHandler final : public InboundStreamHandler {
public:
    // Without a table of associations, UDP ASSOCIATE is answered all the same but opens none.
    explicit SocksInboundStreamHandler(std::chrono::steady_clock::duration handshake_timeout = kHandshakeTimeout)
        : handshake_timeout_(handshake_timeout) {}
    explicit SocksInboundStreamHandler(std::shared_ptr<UdpAssociations> associations,
                                       std::chrono::steady_clock::duration handshake_timeout = kHandshakeTimeout)
        : associations_(std::move(associations)), handshake_timeout_(handshake_timeout) {}

    asio::awaitable<InboundTransport> handle(Session sess, AnyStream stream) const override;

private:
    std::shared_ptr<UdpAssociations> associations_;
    std::chrono::steady_clock::duration handshake_timeout_;
};

}  // namespace tarn::proxy::socks::inbound
