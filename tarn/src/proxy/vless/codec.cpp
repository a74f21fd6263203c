/*
 * Builds and checks the VLESS headers: make_request lays out the request byte by byte, and
 * check_response throws IoError unless both response bytes are zero.
 */
#include "proxy/vless/codec.hpp"

namespace tarn::proxy::vless {

std::vector<std::uint8_t> make_request(const Uuid& id, Command command, const SocksAddr& destination) {
    std::vector<std::uint8_t> out;
    // 19 fixed bytes: version, 16-byte id, addons length, command.
    out.reserve(19 + destination.wire_size());
    out.push_back(0);
    out.insert(out.end(), id.begin(), id.end());
    out.push_back(0);
    out.push_back(static_cast<std::uint8_t>(command));
    destination.write_buf(out, SocksAddrWireType::PortFirst);
    return out;
}

void check_response(std::uint8_t version, std::uint8_t addons) {
    if (version != 0) throw IoError::other("invalid vless version: " + std::to_string(version));
    if (addons != 0) throw IoError::other("unsupport vless addons: " + std::to_string(addons));
}

}  // namespace tarn::proxy::vless
