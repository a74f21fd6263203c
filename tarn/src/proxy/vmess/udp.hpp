#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/io/datagram.hpp"
#include "proxy/handler.hpp"

namespace tarn::proxy::vmess {

class VmessStream;

// The datagram part of the "vmess" outbound: the UDP flow travels inside one stream to the server,
// one datagram per chunk both ways.
class VmessUdpHandler final : public OutboundDatagramHandler {
public:
    VmessUdpHandler(std::string address, std::string uuid, std::string security, std::uint16_t port)
        : address_(std::move(address)), uuid_(std::move(uuid)), security_(std::move(security)), port_(port) {}

    std::optional<OutboundConnect> connect_addr() const override;
    DatagramTransportType transport_type() const override { return DatagramTransportType::Reliable; }

    // Sends the request header (command UDP, the session's destination) over the stream transport.
    // Throws IoError other "invalid input" unless the transport is a stream, after the checks of the
    // settings; nothing is written then.
    asio::awaitable<AnyOutboundDatagram> handle(const Session& sess,
                                                std::optional<OutboundTransport> transport) const override;

private:
    std::string address_;
    std::string uuid_;
    std::string security_;
    std::uint16_t port_;
};

// The halves share the stream, one reading and one writing, on the NAT session's strand (the stream is
// full duplex, so they need no lock); it is closed when both are gone.
//
// send_to seals the payload as one chunk and returns its length, whatever target it is given (the
// server sends to the destination of the header). A payload above 16305 bytes, which might not fit one
// chunk, is refused with InvalidInput "datagram too large"; an empty one sends nothing (an empty chunk
// would end the flow) and returns 0. close shuts the stream's write side.
//
// recv_from gives one chunk as one datagram from the session's destination. A chunk longer than the
// caller's buffer is dropped whole: DatagramRecvError Warning, interrupted "Small buffer". The end of
// the stream is Fatal UnexpectedEof "early eof"; a chunk that does not open is Fatal "crypto error".
class VmessDatagram final : public OutboundDatagram {
public:
    VmessDatagram(std::unique_ptr<VmessStream> stream, SocksAddr destination);
    ~VmessDatagram() override;
    OutboundDatagramHalves split() && override;

private:
    std::unique_ptr<VmessStream> stream_;
    SocksAddr destination_;
};

}  // namespace tarn::proxy::vmess
