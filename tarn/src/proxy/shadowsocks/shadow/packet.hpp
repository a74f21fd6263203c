#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "common/crypto/aead.hpp"
#include "common/io_error.hpp"
#include "proxy/shadowsocks/shadow/keys.hpp"
#include "session/session.hpp"

// One Shadowsocks AEAD UDP packet, the same in both directions:
//
//   | salt (key length) | seal(address | payload) | tag (16) |
//
// address: SOCKS5 form, port last (1 + 4 + 2 for IPv4, 1 + 16 + 2 for IPv6, 1 + 1 + name + 2 for a
// name); the target on the way out, the reply's source on the way back. Every packet has its own salt
// and subkey and is sealed with nonce 0.
namespace tarn::proxy::shadowsocks {

// Seals packets; keeps one cipher context and rekeys it per packet.
class PacketSealer {
public:
    explicit PacketSealer(const CipherKey& key) : key_(key) {}

    // The packet for `payload` to `target`, built in `out` (resized to the packet; its capacity is
    // reused). False when the salt, the subkey or the seal failed.
    bool seal(const SocksAddr& target, std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out);

private:
    CipherKey key_;
    std::optional<crypto::AeadCipher> cipher_;
};

// Opens packets in place; keeps one cipher context and rekeys it per packet.
class PacketOpener {
public:
    explicit PacketOpener(const CipherKey& key) : key_(key) {}

    struct Opened {
        SocksAddr source;
        std::size_t payload_offset = 0;  // the payload is packet[payload_offset, +payload_len)
        std::size_t payload_len = 0;
    };

    // Opens one received packet. Errors: other "crypto error" for a packet shorter than its salt and a
    // tag, a subkey that failed or a tag that did not verify; the address reader's error ("insufficient
    // bytes", "invalid address type", ...) for a plaintext without a valid address.
    [[nodiscard]] std::expected<Opened, IoError> open(std::span<std::uint8_t> packet);

private:
    CipherKey key_;
    std::optional<crypto::AeadCipher> cipher_;
};

}  // namespace tarn::proxy::shadowsocks
