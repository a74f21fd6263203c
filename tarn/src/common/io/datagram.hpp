#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>

#include "common/io/stream.hpp"
#include "common/io_error.hpp"
#include "session/session.hpp"

// The datagram side of an outbound: a socket (plain UDP, or a protocol that frames datagrams) that
// splits into a receiving half and a sending half, owned separately.
//
// Contract:
// - The two halves may be used from two different tasks, on different threads, at the same time; each
//   half is used by one task at a time.
// - recv_from(buf) waits for one datagram and copies it into buf. It returns the length and where the
//   datagram came from (the peer, or for tunnelled protocols the address the server reports). A
//   datagram is delivered whole or not at all: one that is lost on its own (longer than buf, malformed,
//   undecryptable) is reported as a proxy::DatagramRecvError of severity Warning (proxy/recv_error.hpp)
//   and the half stays usable; a Fatal one, or any other IoError, means the half is gone.
// - send_to(payload, target) sends one datagram to target (an IP address or a domain name with a port)
//   and returns the bytes sent (the payload's; a protocol that frames it may count its header too). Its
//   failure either loses only that datagram (no route to the target, a name that does not resolve, a
//   datagram too large: the half stays usable) or means the half is gone (the stream under a tunnelled
//   protocol broke); send_error_ends_transport tells them apart by the error's kind, so an
//   implementation throws a kind of the second group only when it is gone.
// - close() ends the sending side.
// - Failures throw tarn::IoError. Dropping a half closes it.
namespace tarn {

struct DatagramRecv {
    std::size_t len = 0;
    SocksAddr from;
};

class OutboundDatagramRecvHalf {
public:
    virtual ~OutboundDatagramRecvHalf() = default;
    virtual asio::awaitable<DatagramRecv> recv_from(MutableBytes buf) = 0;
};

class OutboundDatagramSendHalf {
public:
    virtual ~OutboundDatagramSendHalf() = default;
    virtual asio::awaitable<std::size_t> send_to(ConstBytes payload, const SocksAddr& target) = 0;
    virtual asio::awaitable<void> close() = 0;
};

using AnyOutboundDatagramRecvHalf = std::unique_ptr<OutboundDatagramRecvHalf>;
using AnyOutboundDatagramSendHalf = std::unique_ptr<OutboundDatagramSendHalf>;

struct OutboundDatagramHalves {
    AnyOutboundDatagramRecvHalf recv;
    AnyOutboundDatagramSendHalf send;
};

class OutboundDatagram {
public:
    OutboundDatagram() = default;
    OutboundDatagram(const OutboundDatagram&) = delete;
    OutboundDatagram& operator=(const OutboundDatagram&) = delete;
    virtual ~OutboundDatagram() = default;

    // Gives the two halves; the object is spent afterwards (only its destructor may run).
    virtual OutboundDatagramHalves split() && = 0;
};

using AnyOutboundDatagram = std::unique_ptr<OutboundDatagram>;

// Whether a failed send_to means the sending half can no longer be used: the connection under it broke,
// ended or was closed, timed out, or the operation was cancelled. Every other failure (unreachable
// network or host, refused, too large, a lookup that failed, invalid input) concerns only the one
// datagram.
inline bool send_error_ends_transport(const IoError& e) noexcept {
    switch (e.kind()) {
        case IoErrorKind::BrokenPipe:
        case IoErrorKind::ConnectionReset:
        case IoErrorKind::ConnectionAborted:
        case IoErrorKind::NotConnected:
        case IoErrorKind::UnexpectedEof:
        case IoErrorKind::WriteZero:
        case IoErrorKind::TimedOut:
        case IoErrorKind::Cancelled: return true;
        default: return false;
    }
}

inline OutboundDatagramHalves split(AnyOutboundDatagram d) {
    return std::move(*d).split();
}

}  // namespace tarn
