#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "proxy/failover/part.hpp"
#include "proxy/handler.hpp"

namespace tarn::proxy::failover {

// The datagram part of "failover": as the stream part (TcpHandler) with datagram attempts
// (connect_and_handle_datagram), a schedule and health checks of its own, and no cache; failed attempts
// are not logged.
class UdpHandler final : public OutboundDatagramHandler {
public:
    explicit UdpHandler(PartSettings settings);

    std::optional<OutboundConnect> connect_addr() const override { return std::nullopt; }
    DatagramTransportType transport_type() const override { return DatagramTransportType::Unknown; }
    bool dials_own_connection(OutboundTransportKind) const override { return true; }
    // The transport given is not used. Errors as for the stream part.
    asio::awaitable<AnyOutboundDatagram> handle(const Session& sess,
                                                std::optional<OutboundTransport> transport) const override;

    const std::optional<async::AbortHandle>& health_abort() const { return core_.health_abort; }
    std::vector<std::size_t> schedule() const { return core_.schedule->copy(); }

private:
    PartCore core_;
};

}  // namespace tarn::proxy::failover
