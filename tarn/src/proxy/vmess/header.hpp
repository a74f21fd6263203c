#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/uuid.hpp"
#include "session/session.hpp"

// The VMess request header (legacy form) and the per-connection key material.
//
//   | auth (16): HMAC-MD5(key = uuid, T) | instruction, AES-128-CFB encrypted |
//   T = timestamp (seconds, now - 30 .. now + 29) as 8 bytes big-endian
//   instruction:
//   | ver (1) | body IV (16) | body key (16) | V (1) | option (1) | P << 4 | security (1) | 0 (1) |
//   | command (1) | address (port first: port, type 1/2/3, address) | padding (P) | FNV-1a 32 (4, BE) |
//   cipher key = MD5(uuid || "c48619fe-8f02-49e0-b9e9-edf763e17e21"), IV = MD5(T T T T)
//
// The server answers with 4 bytes under AES-128-CFB(response key, response IV); the first must be V.
namespace tarn::proxy::vmess {

using tarn::parse_uuid;
using tarn::Uuid;
using Block16 = std::array<std::uint8_t, 16>;

// Random key material of one connection; the response key and IV are MD5 of the request ones.
struct ClientSession {
    Block16 request_key{};
    Block16 request_iv{};
    Block16 response_key{};
    Block16 response_iv{};
    std::uint8_t response_v = 0;

    // Fresh random keys; "no random bytes" or "md5 unavailable" when the library refuses.
    [[nodiscard]] static std::expected<ClientSession, std::string> make();
};

enum class Command : std::uint8_t { Tcp = 1, Udp = 2 };
// Chunked body, chunk-length masking and chunk padding.
inline constexpr std::uint8_t kOption = 0x0D;
inline constexpr std::uint8_t kSecurityAes128Gcm = 3;
inline constexpr std::uint8_t kSecurityChacha20Poly1305 = 4;

struct RequestHeader {
    SocksAddr address;
    std::uint8_t version = 1;
    Command command = Command::Tcp;
    std::uint8_t option = kOption;
    std::uint8_t security = kSecurityAes128Gcm;
    Uuid uuid{};

    // Appends the header to `out` (empty) with the system clock and fresh randomness. Fails with
    // "invalid system time" before the epoch.
    [[nodiscard]] std::expected<void, std::string> encode(std::vector<std::uint8_t>& out,
                                                          const ClientSession& session) const;
    // The same with a given time and random draws (r: 0..59 added to now - 30; padding of P bytes).
    [[nodiscard]] std::expected<void, std::string> encode_at(std::vector<std::uint8_t>& out,
                                                             const ClientSession& session, std::uint64_t now,
                                                             std::uint8_t r,
                                                             std::span<const std::uint8_t> padding) const;
};

// The header security value for a settings' security text (lower-cased first); "unsupported cipher: "
// and the text as given otherwise.
[[nodiscard]] std::expected<std::uint8_t, std::string> header_security(std::string_view security);

// Whether the server's 4-byte response header accepts the request.
bool response_accepted(std::span<const std::uint8_t, 4> response, const ClientSession& session);

}  // namespace tarn::proxy::vmess
