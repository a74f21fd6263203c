#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/io/stream.hpp"
#include "common/owned_fd.hpp"
#include "proxy/recv_error.hpp"
#include "session/session.hpp"

// The inbound side of the handler interfaces: the datagram sockets of inbounds (split into halves, as
// outbound datagrams are), what an inbound protocol makes of an accepted connection or a bound socket
// (InboundTransport), and the InboundHandler record per configured inbound.
namespace tarn::proxy {

namespace asio = boost::asio;

using tarn::OwnedFd;

// One datagram received from a client: its length, where it came from, and where the client meant it
// to go (where the inbound protocol carries that; otherwise the unspecified address "0.0.0.0:0").
struct InboundDatagramRecv {
    std::size_t len = 0;
    DatagramOrigin origin;
    SocksAddr destination;
};

// Receiving half. recv_from copies one whole datagram into buf; it throws DatagramRecvError: Warning
// when one datagram was lost (the half is still usable), Fatal when the socket cannot be used any more.
class InboundDatagramRecvHalf {
public:
    virtual ~InboundDatagramRecvHalf() = default;
    virtual asio::awaitable<InboundDatagramRecv> recv_from(MutableBytes buf) = 0;
};

// Sending half. send_to sends a reply to the client at `destination`; `source` is the address the reply
// comes from (protocols that frame it write it; the plain socket ignores it). Throws IoError.
class InboundDatagramSendHalf {
public:
    virtual ~InboundDatagramSendHalf() = default;
    virtual asio::awaitable<std::size_t> send_to(ConstBytes payload, const SocksAddr& source,
                                                 const SocketAddr& destination) = 0;
    virtual asio::awaitable<void> close() = 0;
};

using AnyInboundDatagramRecvHalf = std::unique_ptr<InboundDatagramRecvHalf>;
using AnyInboundDatagramSendHalf = std::unique_ptr<InboundDatagramSendHalf>;

struct InboundDatagramHalves {
    AnyInboundDatagramRecvHalf recv;
    AnyInboundDatagramSendHalf send;
};

// An inbound's datagram socket. The two halves may be used by two tasks, on different threads, at the
// same time; each half by one task at a time.
class InboundDatagram {
public:
    InboundDatagram() = default;
    InboundDatagram(const InboundDatagram&) = delete;
    InboundDatagram& operator=(const InboundDatagram&) = delete;
    virtual ~InboundDatagram() = default;

    // Gives the two halves; the object is spent afterwards (only its destructor may run).
    virtual InboundDatagramHalves split() && = 0;
    // Takes the socket out of the event loop and gives the bare descriptor; the object is spent. Throws
    // IoError (the socket is then closed).
    virtual OwnedFd into_std() && = 0;
};

using AnyInboundDatagram = std::unique_ptr<InboundDatagram>;

inline InboundDatagramHalves split(AnyInboundDatagram d) {
    return std::move(*d).split();
}

// What an inbound handler makes of a connection or a socket.
struct InboundStreamItem {
    AnyStream stream;
    Session session;
};
struct InboundDatagramItem {
    AnyInboundDatagram datagram;
    std::optional<Session> session;
};

// A sequence of streams and datagrams that one connection yields (a multiplexing inbound).
class InboundIncoming {
public:
    // An item, a stream or a datagram, or nothing (monostate) for an item that carries neither.
    using Item = std::variant<std::monostate, InboundStreamItem, InboundDatagramItem>;

    virtual ~InboundIncoming() = default;
    // The next item; none at the end of the sequence. Throws IoError.
    virtual asio::awaitable<std::optional<Item>> next() = 0;
};

struct InboundEmpty {};

// Stream: dispatch the stream. Datagram: run the inbound datagram loop over it. Incoming: take the
// items in order, each in a task of its own. Empty: nothing more to do.
using InboundTransport =
    std::variant<InboundStreamItem, InboundDatagramItem, std::unique_ptr<InboundIncoming>, InboundEmpty>;

class InboundStreamHandler {
public:
    virtual ~InboundStreamHandler() = default;
    // Runs the inbound protocol on an accepted connection and says what the connection carries.
    virtual asio::awaitable<InboundTransport> handle(Session sess, AnyStream stream) const = 0;
};

class InboundDatagramHandler {
public:
    virtual ~InboundDatagramHandler() = default;
    // Wraps a bound UDP socket in the inbound protocol's datagram framing.
    virtual asio::awaitable<InboundTransport> handle(AnyInboundDatagram datagram) const = 0;
};

// One configured inbound with a handler: its tag and the parts it has.
class InboundHandler {
public:
    struct Private {};
    InboundHandler(Private, std::string tag, std::shared_ptr<const InboundStreamHandler> tcp,
                   std::shared_ptr<const InboundDatagramHandler> udp)
        : tag_(std::move(tag)), tcp_(std::move(tcp)), udp_(std::move(udp)) {}

    static std::shared_ptr<const InboundHandler> create(std::string tag,
                                                        std::shared_ptr<const InboundStreamHandler> tcp,
                                                        std::shared_ptr<const InboundDatagramHandler> udp);

    // The stream part's handle with the same arguments; IoError other "no TCP handler" without one.
    asio::awaitable<InboundTransport> handle_stream(Session sess, AnyStream stream) const;
    // The datagram part's handle; IoError other "no UDP handler" without one.
    asio::awaitable<InboundTransport> handle_datagram(AnyInboundDatagram datagram) const;

    const std::string& tag() const noexcept { return tag_; }
    bool has_tcp() const noexcept { return tcp_ != nullptr; }
    bool has_udp() const noexcept { return udp_ != nullptr; }

private:
    std::string tag_;
    std::shared_ptr<const InboundStreamHandler> tcp_;
    std::shared_ptr<const InboundDatagramHandler> udp_;
};

using AnyInboundHandler = std::shared_ptr<const InboundHandler>;

}  // namespace tarn::proxy
