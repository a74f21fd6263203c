/*
 * Carries one session's datagrams through a Shadowsocks server. split gives each half its own copy
 * of the key and one inner half. The send half seals the target and the payload into packet_ and
 * sends that to the server. The receive half reads a whole packet into scratch_, opens it in place
 * and copies out the payload. A bad packet becomes a warning, so the caller drops it and keeps
 * reading.
 */
#include "proxy/shadowsocks/shadow/datagram.hpp"

#include <fmt/format.h>

#include <cstring>
#include <vector>

#include "common/crypto/aead.hpp"
#include "log/log.hpp"
#include "proxy/recv_error.hpp"
#include "proxy/shadowsocks/shadow/packet.hpp"

namespace tarn::proxy::shadowsocks {

namespace {

spdlog::logger& logger() {
    static spdlog::logger& l = log::get("tarn::proxy::shadowsocks::shadow");
    return l;
}

// The longest address in front of a payload: type, length byte, 255-byte name, port.
constexpr std::size_t kMaxAddress = 1 + 1 + 255 + 2;

DatagramRecvError dropped(IoError e) {
    return DatagramRecvError::warning(std::move(e));
}

class RecvHalf final : public OutboundDatagramRecvHalf {
public:
    RecvHalf(const CipherKey& key, AnyOutboundDatagramRecvHalf inner, std::optional<SocksAddr> destination)
        : key_len_(key.key_len()), opener_(key), inner_(std::move(inner)), destination_(std::move(destination)) {}

    asio::awaitable<DatagramRecv> recv_from(MutableBytes buf) override {
        const std::size_t k = key_len_;
        // The room holds the salt, the longest address, a payload as large as buf, and the tag.
        // With a 32-byte key and a 1500-byte buf that is 32 + 259 + 1500 + 16 = 1807 bytes.
        // scratch_ only grows, so later calls reuse it.
        const std::size_t room = k + kMaxAddress + buf.size() + crypto::kAeadTagLen;
        if (scratch_.size() < room) scratch_.resize(room);
        auto got = co_await inner_->recv_from(MutableBytes(scratch_.data(), room));
        // Capping at room keeps every later read inside scratch_, whatever length the inner half
        // reports.
        const std::size_t n = std::min(got.len, room);
        if (n < k) throw dropped(IoError::other("crypto error"));
        // A packet with fewer bytes after the salt than a tag cannot hold a sealed block, so it is
        // dropped before opening.
        if (n - k < crypto::kAeadTagLen) {
            if (logger().should_log(spdlog::level::debug)) logger().debug("buffer size {}", n - k);
            throw dropped(IoError::other("crypto error"));
        }
        auto opened = opener_.open(MutableBytes(scratch_.data(), n));
        if (!opened) throw dropped(std::move(opened.error()));
        // A payload larger than buf is dropped rather than truncated, so the caller never receives
        // a partial datagram.
        if (opened->payload_len > buf.size()) {
            throw dropped(IoError(IoErrorKind::InvalidData,
                                  fmt::format("dropped a datagram whose payload of {} bytes is larger than the "
                                              "receive buffer of {} bytes",
                                              opened->payload_len, buf.size())));
        }
        if (opened->payload_len > 0) {
            std::memcpy(buf.data(), scratch_.data() + opened->payload_offset, opened->payload_len);
        }
        // When the session asked for a name, that name replaces the packet's address.
        co_return DatagramRecv{opened->payload_len, destination_ ? *destination_ : std::move(opened->source)};
    }

private:
    std::size_t key_len_;
    PacketOpener opener_;
    AnyOutboundDatagramRecvHalf inner_;
    std::optional<SocksAddr> destination_;
    std::vector<std::uint8_t> scratch_;
};

class SendHalf final : public OutboundDatagramSendHalf {
public:
    SendHalf(const CipherKey& key, AnyOutboundDatagramSendHalf inner, SocksAddr server)
        : sealer_(key), inner_(std::move(inner)), server_(std::move(server)) {}

    asio::awaitable<std::size_t> send_to(ConstBytes payload, const SocksAddr& target) override {
        if (!sealer_.seal(target, payload, packet_)) throw IoError::other("crypto error");
        // The inner send's byte count is discarded: the caller gets the payload's length, not the
        // sealed packet's.
        co_await inner_->send_to(ConstBytes(packet_), server_);
        co_return payload.size();
    }

    asio::awaitable<void> close() override { co_await inner_->close(); }

private:
    PacketSealer sealer_;
    AnyOutboundDatagramSendHalf inner_;
    SocksAddr server_;
    std::vector<std::uint8_t> packet_;
};

}  // namespace

ShadowsocksDatagram::ShadowsocksDatagram(const CipherKey& key, AnyOutboundDatagram inner,
                                         std::optional<SocksAddr> destination, SocksAddr server)
    : key_(key), inner_(std::move(inner)), destination_(std::move(destination)), server_(std::move(server)) {}

OutboundDatagramHalves ShadowsocksDatagram::split() && {
    auto halves = tarn::split(std::move(inner_));
    return {std::make_unique<RecvHalf>(key_, std::move(halves.recv), std::move(destination_)),
            std::make_unique<SendHalf>(key_, std::move(halves.send), std::move(server_))};
}

}  // namespace tarn::proxy::shadowsocks
