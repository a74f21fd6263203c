#pragma once

#include <memory>
#include <optional>

#include "common/io/datagram.hpp"
#include "proxy/shadowsocks/shadow/keys.hpp"
#include "session/session.hpp"

namespace tarn::proxy::shadowsocks {

// The UDP flow of one session through a Shadowsocks server, over a plain datagram socket: every packet
// is sealed on its own (packet.hpp), so the halves share nothing but a copy of the key.
//
// Send half: send_to seals the target and the payload into one packet and sends it to the server;
// returns the payload's length. The inner half's errors pass unchanged; a failed seal is other
// "crypto error". close closes the inner half.
//
// Receive half: recv_from receives one packet (into a buffer of its own, large enough for a payload
// that fills the caller's buffer behind the longest address) and hands out its payload. A packet that
// does not open ("crypto error"), holds no valid address (the address reader's error) or whose payload
// is larger than the caller's buffer is a DatagramRecvError Warning: that packet is dropped and the
// half stays usable. The source is `destination` when one was given (the session asked for a name),
// else the address in the packet. The inner half's errors pass unchanged.
class ShadowsocksDatagram final : public OutboundDatagram {
public:
    ShadowsocksDatagram(const CipherKey& key, AnyOutboundDatagram inner, std::optional<SocksAddr> destination,
                        SocksAddr server);

    OutboundDatagramHalves split() && override;

private:
    CipherKey key_;
    AnyOutboundDatagram inner_;
    std::optional<SocksAddr> destination_;
    SocksAddr server_;
};

}  // namespace tarn::proxy::shadowsocks
