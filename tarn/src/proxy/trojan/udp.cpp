/*
 * Carries UDP datagrams over one Trojan stream. handle checks that the transport is a stream and
 * builds the UDP associate request, without writing it. TrojanDatagram::split puts the stream
 * behind a shared_ptr held by both halves: the send half writes the request ahead of its first
 * packet, then frames each payload with an address and a length. The receive half buffers stream
 * bytes and cuts whole packets out of them with decode_packet_head.
 */
#include "proxy/trojan/udp.hpp"

#include <algorithm>
#include <cstring>
#include <variant>

#include "common/io_error.hpp"
#include "proxy/recv_error.hpp"
#include "proxy/trojan/codec.hpp"

namespace tarn::proxy::trojan {

namespace {

// The largest packet on the stream: a domain address (1 + 1 + 255 + 2), length, CR LF and 65535 bytes.
constexpr std::size_t kMaxPacket = 259 + 4 + 65535;
// The starting buffer size; fill grows it toward kMaxPacket.
constexpr std::size_t kFirstRecvBuffer = 4096;

class RecvHalf final : public OutboundDatagramRecvHalf {
public:
    RecvHalf(std::shared_ptr<ProxyStream> stream, std::optional<SocksAddr> destination)
        : stream_(std::move(stream)), destination_(std::move(destination)), buf_(kFirstRecvBuffer) {}

    asio::awaitable<DatagramRecv> recv_from(MutableBytes out) override {
        for (;;) {
            // Only the bytes between start_ and end_ are unread.
            const std::span<const std::uint8_t> have(buf_.data() + start_, end_ - start_);
            auto decoded = decode_packet_head(have);
            if (auto* err = std::get_if<IoError>(&decoded)) throw DatagramRecvError::fatal(std::move(*err));
            // Zero when the head is incomplete: fill then only reads, growing the buffer only if
            // it is full.
            std::size_t need = 0;
            if (auto* head = std::get_if<PacketHead>(&decoded)) {
                const std::size_t total = head->size + head->length;
                if (have.size() >= total) {
                    // The packet is consumed before the size check, so a packet too large for
                    // `out` is dropped and the next call starts at the one after it.
                    start_ += total;
                    if (head->length > out.size()) {
                        throw DatagramRecvError::warning(IoError(IoErrorKind::Interrupted, "Small buffer"));
                    }
                    std::memcpy(out.data(), have.data() + head->size, head->length);
                    // For a domain destination, every packet is reported as coming from that
                    // destination, not from its head's address.
                    co_return DatagramRecv{head->length, destination_ ? *destination_ : std::move(head->address)};
                }
                // For example, an 11-byte IPv4 head and a 1200-byte payload need 1211 bytes.
                need = total;
            }
            co_await fill(need);
        }
    }

private:
    // One more read from the stream behind what is buffered; `need` is the size of the packet being
    // read, when known, so that the buffer can hold it whole.
    asio::awaitable<void> fill(std::size_t need) {
        // Moves the unread bytes to the front, so that all free space is at the end.
        if (start_ > 0) {
            std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
        }
        // With a 4096-byte buffer and need 5000, the size becomes max(5000, 8192, end_ + 1) =
        // 8192, never more than kMaxPacket; end_ + 1 leaves room for at least one more byte.
        if (end_ == buf_.size() || need > buf_.size()) {
            buf_.resize(std::min(kMaxPacket, std::max({need, 2 * buf_.size(), end_ + 1})));
        }
        const std::size_t n = co_await stream_->read(MutableBytes(buf_.data() + end_, buf_.size() - end_));
        // A closed stream is fatal, even between packets.
        if (n == 0) throw DatagramRecvError::fatal(IoError(IoErrorKind::UnexpectedEof, "early eof"));
        end_ += n;
    }

    std::shared_ptr<ProxyStream> stream_;
    std::optional<SocksAddr> destination_;
    std::vector<std::uint8_t> buf_;
    std::size_t start_ = 0;  // bytes before start_ are consumed
    std::size_t end_ = 0;    // bytes from end_ on are free
};

class SendHalf final : public OutboundDatagramSendHalf {
public:
    SendHalf(std::shared_ptr<ProxyStream> stream, std::vector<std::uint8_t> head)
        : stream_(std::move(stream)), head_(std::move(head)) {}

    asio::awaitable<std::size_t> send_to(ConstBytes payload, const SocksAddr& target) override {
        // The length field has 16 bits.
        if (payload.size() > 0xffff) throw IoError(IoErrorKind::InvalidInput, "datagram too large");
        // The request goes with the first packet; it is gone after this call whatever the outcome.
        out_.clear();
        if (!head_.empty()) {
            out_.swap(head_);
            // Frees the buffer that the swap left in head_, so later packets carry no request.
            head_ = std::vector<std::uint8_t>();
        }
        append_packet_head(out_, target, static_cast<std::uint16_t>(payload.size()));
        out_.insert(out_.end(), payload.begin(), payload.end());
        // The request, the head and the payload go out in one write.
        co_await stream_->write_all(out_);
        co_return payload.size();
    }

    asio::awaitable<void> close() override { co_await stream_->shutdown(); }

private:
    std::shared_ptr<ProxyStream> stream_;
    std::vector<std::uint8_t> head_;
    std::vector<std::uint8_t> out_;  // reused for every packet
};

}  // namespace

TrojanUdpHandler::TrojanUdpHandler(std::string address, std::uint16_t port, std::string_view password)
    : address_(std::move(address)), port_(port), digest_(password_digest(password)) {}

std::optional<OutboundConnect> TrojanUdpHandler::connect_addr() const {
    return OutboundConnect::proxy(Network::Tcp, address_, port_);
}

asio::awaitable<AnyOutboundDatagram> TrojanUdpHandler::handle(const Session& sess,
                                                              std::optional<OutboundTransport> transport) const {
    // Only a non-null stream is accepted; a datagram transport is refused.
    if (!transport || !std::holds_alternative<AnyStream>(*transport) || !std::get<AnyStream>(*transport)) {
        transport.reset();
        throw IoError::other("invalid input");
    }
    std::vector<std::uint8_t> head;
    append_request(head, digest_, Command::UdpAssociate, sess.destination);
    std::optional<SocksAddr> destination;
    // Only a domain destination pins the reported source address.
    if (sess.destination.is_domain()) destination = sess.destination;
    co_return std::make_unique<TrojanDatagram>(std::move(std::get<AnyStream>(*transport)), std::move(destination),
                                               std::move(head));
}

OutboundDatagramHalves TrojanDatagram::split() && {
    // The stream moves into the shared pointer, leaving this object without one; split takes an
    // rvalue for that reason.
    std::shared_ptr<ProxyStream> shared(std::move(stream_));
    return {std::make_unique<RecvHalf>(shared, std::move(destination_)),
            std::make_unique<SendHalf>(std::move(shared), std::move(head_))};
}

}  // namespace tarn::proxy::trojan
