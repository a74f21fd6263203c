/*
 * Builds and opens Shadowsocks AEAD UDP packets. Each packet carries its own random salt, and the
 * subkey of that salt rekeys the one cipher context kept by the sealer or opener, which is created
 * on its first packet. seal writes salt, address and payload into one buffer and encrypts
 * everything after the salt in place. open verifies in place and reports where the address ends
 * and the payload lies.
 */
#include "proxy/shadowsocks/shadow/packet.hpp"

#include <array>
#include <cstring>

namespace tarn::proxy::shadowsocks {

namespace {

constexpr crypto::Nonce kZeroNonce{};

IoError crypto_error() {
    return IoError::other("crypto error");
}

// Makes the cipher on first use, then sets the new subkey on it.
bool set_key(std::optional<crypto::AeadCipher>& cipher, const CipherKey& key, std::span<const std::uint8_t> subkey,
             crypto::AeadCipher::Mode mode) {
    // A failed make leaves the optional empty, so the next packet tries to create the context
    // again.
    if (cipher) return cipher->rekey(subkey).has_value();
    auto c = crypto::AeadCipher::make(key.algorithm(), subkey, mode);
    if (!c) return false;
    cipher.emplace(std::move(*c));
    return true;
}

}  // namespace

bool PacketSealer::seal(const SocksAddr& target, std::span<const std::uint8_t> payload,
                        std::vector<std::uint8_t>& out) {
    const std::size_t k = key_.key_len();
    out.clear();
    // The first k bytes hold the salt, which is filled only after the address and payload are in
    // place.
    out.resize(k);
    target.write_buf(out, SocksAddrWireType::PortLast);
    const std::size_t body = out.size();
    // A 32-byte key, a 7-byte IPv4 address and 100 payload bytes give 32+7+100+16 = 155 bytes.
    out.resize(body + payload.size() + crypto::kAeadTagLen);
    if (!payload.empty()) std::memcpy(out.data() + body, payload.data(), payload.size());

    std::array<std::uint8_t, kMaxKeyLen> subkey{};
    const std::span<std::uint8_t> salt(out.data(), k);
    if (!crypto::random_bytes(salt) || !key_.subkey(salt, std::span(subkey.data(), k))) return false;
    if (!set_key(cipher_, key_, std::span(subkey.data(), k), crypto::AeadCipher::Mode::Seal)) return false;
    // plain is address plus payload: the part sealed in place between the salt and the tag.
    const std::size_t plain = out.size() - k - crypto::kAeadTagLen;
    auto tag = std::span(out).subspan(k + plain).first<crypto::kAeadTagLen>();
    return cipher_->seal(kZeroNonce, {}, std::span(out).subspan(k, plain), tag).has_value();
}

std::expected<PacketOpener::Opened, IoError> PacketOpener::open(std::span<std::uint8_t> packet) {
    const std::size_t k = key_.key_len();
    // Anything shorter cannot hold even an empty body.
    if (packet.size() < k + crypto::kAeadTagLen) return std::unexpected(crypto_error());
    std::array<std::uint8_t, kMaxKeyLen> subkey{};
    if (!key_.subkey(packet.first(k), std::span(subkey.data(), k))) return std::unexpected(crypto_error());
    if (!set_key(cipher_, key_, std::span(subkey.data(), k), crypto::AeadCipher::Mode::Open)) {
        return std::unexpected(crypto_error());
    }
    const std::size_t plain = packet.size() - k - crypto::kAeadTagLen;
    auto body = packet.subspan(k, plain);
    auto tag = packet.subspan(k + plain).first<crypto::kAeadTagLen>();
    // The tag is checked before the address is parsed, so a packet that fails to verify never
    // reaches the address reader.
    if (!cipher_->open(kZeroNonce, {}, body, tag)) return std::unexpected(crypto_error());
    auto addr = SocksAddr::read_from(body);
    if (!addr) return std::unexpected(std::move(addr.error()));
    const std::size_t a = addr->wire_size();
    // The offset counts from the packet's start. With k=32, a 7-byte address and plain 107, the
    // payload starts at 39 and is 100 bytes long.
    return Opened{std::move(*addr), k + a, plain - a};
}

}  // namespace tarn::proxy::shadowsocks
