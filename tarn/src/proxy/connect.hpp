#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "proxy/handler.hpp"
#include "proxy/resolver.hpp"

// Connecting the transport under an outbound's part, by the part's connect_addr.
namespace tarn::proxy {

// The stream under the handler's stream part: Proxy dials address:port (whatever its network says),
// Direct dials the session's destination, Next and none connect nothing (null). Throws IoError: "no tcp
// handler", or the dial's error unchanged.
asio::awaitable<AnyStream> connect_stream_outbound(const Session& sess, ResolverPtr dns, AnyOutboundHandler handler);

// The transport under the handler's datagram part: Proxy over UDP gives an unconnected UDP socket (a
// SimpleOutboundDatagram), Proxy over TCP a stream to address:port, Direct a UDP socket whose replies
// are reported as coming from the session's destination when that is a domain name; Next and none give
// nothing. The Proxy socket is made for the server (new_udp_socket_for_peer of its address, a name
// looked up through the DNS client), so that it has the server's family whatever the client's; the
// Direct socket for the session's source address (new_udp_socket). Throws IoError: "no udp handler",
// "lookup NAME failed: ERROR" or "could not resolve to any address" for a server name, or the socket's
// or dial's error unchanged. `sess` must outlive the calls.
asio::awaitable<std::optional<OutboundTransport>> connect_datagram_outbound(const Session& sess,
                                                                            ResolverPtr dns,
                                                                            AnyOutboundHandler handler);

// A whole attempt of a composite on one of its actors, for a session: the outbound the session resolves
// to (resolve_stream_handler, picked once for both steps), its transport connected
// (connect_stream_outbound) and its stream part's handle run over it. Throws IoError "no dns client"
// without a resolver, or the error of either step unchanged.
asio::awaitable<AnyStream> connect_and_handle_stream(const Session& sess, ResolverPtr dns, AnyOutboundHandler actor);
// The same for the datagram side (resolve_datagram_handler, connect_datagram_outbound, the datagram
// part's handle).
asio::awaitable<AnyOutboundDatagram> connect_and_handle_datagram(const Session& sess, ResolverPtr dns,
                                                                 AnyOutboundHandler actor);

}  // namespace tarn::proxy
