#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace google::protobuf {
class Message;
}

// Encoding and decoding of the settings messages (settings.proto) and the selector cache.
//
// Decoding checks the whole input against the message's schema before the protobuf runtime parses
// it, for two reasons: the runtime silently files a known field that arrives with the wrong wire type
// among the unknown fields, where we refuse it; and the runtime reports every fault as one boolean,
// where callers log which fault it was.
namespace tarn::config {

enum class DecodeFault : std::uint8_t {
    UnexpectedEof,    // the input ends inside a tag, a length or a number
    Truncated,        // a length-delimited value runs past the end of its input
    WireType,         // a known field (or a map key or value) with another wire type
    IncorrectTag,     // field number 0, wire type 6 or 7, or an unmatched end of group
    IncorrectVarint,  // a varint longer than 10 bytes
    InvalidUtf8,      // a string field that is not UTF-8
    TooDeep,          // nesting beyond the runtime's recursion limit
};

struct DecodeError {
    DecodeFault fault;
    std::string_view message() const;  // "unexpected EOF", "truncated message", ...
};

// Checks `bytes` against the schema of `msg` without changing it.
[[nodiscard]] std::expected<void, DecodeError> check_wire(const google::protobuf::Message& msg,
                                                          std::span<const std::uint8_t> bytes);

// Replaces the content of `msg` by the decoded `bytes`; on error `msg` is cleared.
[[nodiscard]] std::expected<void, DecodeError> parse_into(google::protobuf::Message& msg,
                                                          std::span<const std::uint8_t> bytes);

// The encoded form: known fields in number order, then the unknown fields kept from decoding.
// Encoding these messages cannot fail; the buffer is sized once.
std::string write_to_bytes(const google::protobuf::Message& msg);

// Typed decoder: `parse_from_bytes<TlsOutboundSettings>(settings)`.
template <class M>
[[nodiscard]] std::expected<M, DecodeError> parse_from_bytes(std::span<const std::uint8_t> bytes) {
    M msg;
    if (auto r = parse_into(msg, bytes); !r) return std::unexpected(r.error());
    return msg;
}
template <class M>
[[nodiscard]] std::expected<M, DecodeError> parse_from_bytes(std::string_view bytes) {
    return parse_from_bytes<M>(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// One-line debug text of a message: its type name, then its fields in declaration order. Bytes
// fields (the encoded settings, which hold passwords) show only their length.
std::string debug_text(const google::protobuf::Message& msg);

}  // namespace tarn::config
