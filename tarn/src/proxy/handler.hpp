#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/io/datagram.hpp"
#include "common/io/stream.hpp"
#include "common/term_color.hpp"
#include "session/session.hpp"

// The outbound side of the handler interfaces: every protocol, transport and composite outbound is an
// OutboundStreamHandler and/or an OutboundDatagramHandler, held together by one OutboundHandler record
// per configured outbound. Records and their parts are shared between tasks and threads without locks:
// every operation is const, and state a part changes (a selected index, an order) is its own atomic or
// lock.
namespace tarn::proxy {

namespace asio = boost::asio;

// What an outbound needs connected under it (connect_addr); the absence of a value means the outbound
// connects nothing itself (it dials on its own, or there is nothing to dial).
class OutboundConnect {
public:
    // tcp: connect a TCP stream to address:port. udp: make an unconnected UDP socket, over which the
    // datagram part itself reaches the server.
    struct Proxy {
        Network network = Network::Tcp;
        std::string address;  // an IP address or a domain name
        std::uint16_t port = 0;
        bool operator==(const Proxy&) const = default;
    };
    // Connect straight to the session's destination.
    struct Direct {
        bool operator==(const Direct&) const = default;
    };
    // Connect nothing: the outbound works on the stream the actor before it in a chain produced.
    struct Next {
        bool operator==(const Next&) const = default;
    };

    static OutboundConnect proxy(Network network, std::string address, std::uint16_t port) {
        return OutboundConnect(Proxy{network, std::move(address), port});
    }
    static OutboundConnect direct() { return OutboundConnect(Direct{}); }
    static OutboundConnect next() { return OutboundConnect(Next{}); }

    bool is_proxy() const { return std::holds_alternative<Proxy>(v_); }
    bool is_direct() const { return std::holds_alternative<Direct>(v_); }
    bool is_next() const { return std::holds_alternative<Next>(v_); }
    const Proxy& as_proxy() const { return std::get<Proxy>(v_); }

    bool operator==(const OutboundConnect&) const = default;

private:
    explicit OutboundConnect(std::variant<Proxy, Direct, Next> v) : v_(std::move(v)) {}
    std::variant<Proxy, Direct, Next> v_;
};

// How an outbound's datagram part carries UDP.
enum class DatagramTransportType : std::uint8_t {
    Reliable = 0,    // inside a stream (a TCP connection)
    Unreliable = 1,  // over a datagram socket
    Unknown = 2,     // decided per call (composites whose actor is not fixed)
};

// What a datagram part is handed to work over: a stream or a datagram socket.
using OutboundTransport = std::variant<AnyStream, AnyOutboundDatagram>;
// Which of the two an OutboundTransport holds (its index).
enum class OutboundTransportKind : std::uint8_t { Stream = 0, Datagram = 1 };

class OutboundHandler;

// The TCP side of an outbound.
class OutboundStreamHandler {
public:
    virtual ~OutboundStreamHandler() = default;

    // For an outbound that hands each whole session to one of its actors (select, static): that actor,
    // chosen once for the session; for a chain that holds such actors, a copy of the chain made for
    // the session with each of them so resolved. Callers resolve a session with resolve_stream_handler
    // before they connect, then connect and handle through the outbound it gives, so the transport and
    // the protocol run on it always belong to the same actor. Null (the default) for every other
    // outbound.
    virtual std::shared_ptr<const OutboundHandler> actor_for(const Session& sess) const;

    // Whether handle leaves the stream it is given unused and reaches its server (or its actors) over a
    // connection it dials itself (try-all, multiplexing). A chain places such a part only first: after
    // another actor, the hops before it would silently be left out. False by default.
    virtual bool dials_own_connection() const { return false; }

    virtual std::optional<OutboundConnect> connect_addr() const = 0;
    // Takes the stream the caller connected by the rule of connect_addr (null when nothing was
    // connected), does the outbound's work on it and returns the stream the session's bytes go to. It
    // owns the given stream: on failure the stream is dropped. `sess` must outlive the call.
    virtual asio::awaitable<AnyStream> handle(const Session& sess, AnyStream stream) const = 0;
};

// The UDP side of an outbound.
class OutboundDatagramHandler {
public:
    virtual ~OutboundDatagramHandler() = default;

    // As OutboundStreamHandler::actor_for, for the session's datagram side (resolve_datagram_handler).
    virtual std::shared_ptr<const OutboundHandler> actor_for(const Session& sess) const;

    // As OutboundStreamHandler::dials_own_connection, for a handle given a transport of kind `given`
    // (the SOCKS5 association dials its server whatever it is given). False by default.
    virtual bool dials_own_connection(OutboundTransportKind given) const {
        (void)given;
        return false;
    }

    virtual std::optional<OutboundConnect> connect_addr() const = 0;
    virtual DatagramTransportType transport_type() const = 0;
    // Takes the transport the caller connected by the rule of connect_addr (none when nothing was
    // connected) and returns the datagram socket the session's packets go through. `sess` must outlive
    // the call.
    virtual asio::awaitable<AnyOutboundDatagram> handle(const Session& sess,
                                                        std::optional<OutboundTransport> transport) const = 0;
};

// One configured outbound: its tag, display colour and the parts it has. Built once, then shared
// (handler table, composites, sessions in progress); its parts live as long as it does.
class OutboundHandler {
public:
    struct Private {};
    OutboundHandler(Private, std::string tag, std::unique_ptr<OutboundStreamHandler> tcp,
                    std::unique_ptr<OutboundDatagramHandler> udp, TermColor color)
        : tag_(std::move(tag)), tcp_(std::move(tcp)), udp_(std::move(udp)), color_(color) {}

    static std::shared_ptr<const OutboundHandler> create(std::string tag, std::unique_ptr<OutboundStreamHandler> tcp,
                                                         std::unique_ptr<OutboundDatagramHandler> udp, TermColor color);

    const std::string& tag() const noexcept { return tag_; }
    TermColor color() const noexcept { return color_; }

    // The parts; throw IoError other "no tcp handler" / "no udp handler" when the outbound lacks one.
    const OutboundStreamHandler& stream() const;
    const OutboundDatagramHandler& datagram() const;
    // The parts, or null.
    const OutboundStreamHandler* stream_part() const noexcept { return tcp_.get(); }
    const OutboundDatagramHandler* datagram_part() const noexcept { return udp_.get(); }

private:
    std::string tag_;
    std::unique_ptr<OutboundStreamHandler> tcp_;
    std::unique_ptr<OutboundDatagramHandler> udp_;
    TermColor color_;
};

using AnyOutboundHandler = std::shared_ptr<const OutboundHandler>;

// The outbound that serves the session's stream (datagram) side: `handler` itself, or, for an outbound
// that hands whole sessions to an actor, the actor it picks for this session, followed down through
// nested ones. Each level picks once: use the result for both the connect step and handle.
AnyOutboundHandler resolve_stream_handler(AnyOutboundHandler handler, const Session& sess);
AnyOutboundHandler resolve_datagram_handler(AnyOutboundHandler handler, const Session& sess);

}  // namespace tarn::proxy
