/*
 * Checks protobuf wire bytes against a message's descriptor before the protobuf runtime parses
 * them, and prints messages as one redacted line. check_message reads each tag and looks up its
 * field number. It hands known fields to check_field and unknown ones to skip_unknown, recursing
 * into nested messages and groups with a depth count capped at kMaxDepth. parse_into lets
 * ParseFromArray fill the message only after the whole input has passed. debug_text runs the
 * runtime's text printer with RedactingPrinter as its field value printer.
 */
#include "config/proto/settings_codec.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

#include "common/utf8.hpp"

namespace tarn::config {
namespace {

namespace pb = google::protobuf;

// Wire types of the protobuf encoding.
constexpr std::uint32_t kVarint = 0;
constexpr std::uint32_t kFixed64 = 1;
constexpr std::uint32_t kLengthDelimited = 2;
constexpr std::uint32_t kStartGroup = 3;
constexpr std::uint32_t kEndGroup = 4;
constexpr std::uint32_t kFixed32 = 5;

// The protobuf runtime's default recursion limit.
constexpr int kMaxDepth = 100;

using Result = std::expected<void, DecodeError>;

Result fail(DecodeFault f) {
    return std::unexpected(DecodeError{f});
}

// p is the read position and end is one past the last byte. Every advance is checked against end
// first, so p never passes it and left() is the count of unread bytes.
struct Cursor {
    const std::uint8_t* p;
    const std::uint8_t* end;
    std::size_t left() const { return static_cast<std::size_t>(end - p); }
};

// Base-128 varint: at most 10 bytes, the last without its high bit.
Result read_varint(Cursor& c, std::uint64_t& out) {
    // Each byte adds its low seven bits at position 7*i, lowest group first, so bytes AC 02 give
    // 0x2C + (2 << 7) = 300. Ten bytes that all have the high bit set give IncorrectVarint, and
    // input that ends mid-number gives UnexpectedEof.
    std::uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
        if (c.p == c.end) return fail(DecodeFault::UnexpectedEof);
        const std::uint8_t b = *c.p++;
        v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
        if ((b & 0x80) == 0) {
            out = v;
            return {};
        }
    }
    return fail(DecodeFault::IncorrectVarint);
}

// A tag is a varint of at most 5 bytes whose value fits in 32 bits.
Result read_tag(Cursor& c, std::uint64_t& out) {
    const std::uint8_t* start = c.p;
    if (auto r = read_varint(c, out); !r) return r;
    // The 5-byte limit counts the bytes consumed, so a tag padded with extra 0x80 groups fails
    // even when its value is small.
    if (c.p - start > 5 || out > 0xffffffffu) return fail(DecodeFault::IncorrectTag);
    return {};
}

Result skip(Cursor& c, std::size_t n) {
    if (c.left() < n) return fail(DecodeFault::UnexpectedEof);
    c.p += n;
    return {};
}

// A length prefix and the span it announces.
Result read_delimited(Cursor& c, Cursor& inner) {
    std::uint64_t len = 0;
    if (auto r = read_varint(c, len); !r) return r;
    // The length is compared with what is left of the enclosing span, so an inner value can never
    // reach past its parent's end. A length that is too long gives Truncated, not UnexpectedEof.
    if (len > c.left()) return fail(DecodeFault::Truncated);
    inner = Cursor{c.p, c.p + len};
    c.p += len;
    return {};
}

// Gives the wire type an unpacked value of the field must carry. The default case covers the
// varint kinds: the integer types other than the fixed ones, bool and enum.
std::uint32_t expected_wire_type(const pb::FieldDescriptor& f) {
    switch (f.type()) {
        case pb::FieldDescriptor::TYPE_DOUBLE:
        case pb::FieldDescriptor::TYPE_FIXED64:
        case pb::FieldDescriptor::TYPE_SFIXED64: return kFixed64;
        case pb::FieldDescriptor::TYPE_FLOAT:
        case pb::FieldDescriptor::TYPE_FIXED32:
        case pb::FieldDescriptor::TYPE_SFIXED32: return kFixed32;
        case pb::FieldDescriptor::TYPE_STRING:
        case pb::FieldDescriptor::TYPE_BYTES:
        case pb::FieldDescriptor::TYPE_MESSAGE: return kLengthDelimited;
        case pb::FieldDescriptor::TYPE_GROUP: return kStartGroup;
        default: return kVarint;
    }
}

Result check_message(const pb::Descriptor& d, Cursor c, int depth);

// Skips the value of a field the schema does not know.
Result skip_unknown(Cursor& c, std::uint32_t number, std::uint32_t wire, int depth) {
    std::uint64_t ignored = 0;
    switch (wire) {
        case kVarint: return read_varint(c, ignored);
        case kFixed64: return skip(c, 8);
        case kFixed32: return skip(c, 4);
        case kLengthDelimited: {
            Cursor inner{};
            return read_delimited(c, inner);
        }
        case kStartGroup: {
            // A group runs to the end-group tag of its own number; its fields are unknown too.
            if (depth + 1 > kMaxDepth) return fail(DecodeFault::TooDeep);
            for (;;) {
                std::uint64_t tag = 0;
                if (auto r = read_tag(c, tag); !r) return r;
                const auto n = static_cast<std::uint32_t>(tag >> 3);
                const auto w = static_cast<std::uint32_t>(tag & 7);
                if (n == 0 || w > 5) return fail(DecodeFault::IncorrectTag);
                if (w == kEndGroup) {
                    // A group must close with its own number: one opened as field 4 and closed as
                    // field 5 fails.
                    if (n != number) return fail(DecodeFault::IncorrectTag);
                    return {};
                }
                if (auto r = skip_unknown(c, n, w, depth + 1); !r) return r;
            }
        }
        default:  // an end-group tag with no group open
            return fail(DecodeFault::IncorrectTag);
    }
}

Result check_field(const pb::FieldDescriptor& f, std::uint32_t wire, Cursor& c, int depth) {
    const std::uint32_t want = expected_wire_type(f);
    // Repeated numbers may also arrive packed into one length-delimited value.
    const bool packed_ok = f.is_repeated() && f.is_packable() && wire == kLengthDelimited;
    if (wire != want && !packed_ok) return fail(DecodeFault::WireType);
    // A packed value is a length-delimited run of elements without tags. Each element is consumed
    // with its own wire type until the run is used up exactly, so packed varints 3 and 270 arrive
    // as 03 8E 02. An element that runs past the end of the run fails, because inner bounds it.
    if (packed_ok) {
        Cursor inner{};
        if (auto r = read_delimited(c, inner); !r) return r;
        while (inner.p != inner.end) {
            if (auto r = skip_unknown(inner, f.number(), want, depth); !r) return r;
        }
        return {};
    }
    switch (want) {
        case kLengthDelimited: {
            Cursor inner{};
            if (auto r = read_delimited(c, inner); !r) return r;
            if (f.type() == pb::FieldDescriptor::TYPE_STRING) {
                std::string_view s(reinterpret_cast<const char*>(inner.p), inner.left());
                if (!is_utf8(s)) return fail(DecodeFault::InvalidUtf8);
                return {};
            }
            if (f.type() == pb::FieldDescriptor::TYPE_MESSAGE) {
                if (depth + 1 > kMaxDepth) return fail(DecodeFault::TooDeep);
                // The nested message is checked only within its own span, which ends where its
                // length prefix says.
                return check_message(*f.message_type(), inner, depth + 1);
            }
            return {};
        }
        case kStartGroup: {
            // The group is walked by skip_unknown, so its fields are checked only for well-formed
            // tags and lengths, not against the schema.
            if (depth + 1 > kMaxDepth) return fail(DecodeFault::TooDeep);
            return skip_unknown(c, static_cast<std::uint32_t>(f.number()), kStartGroup, depth);
        }
        default: return skip_unknown(c, static_cast<std::uint32_t>(f.number()), want, depth);
    }
}

// c is taken by value, so each call walks its own span. The loop ends only when that span is
// consumed exactly.
Result check_message(const pb::Descriptor& d, Cursor c, int depth) {
    while (c.p != c.end) {
        std::uint64_t tag = 0;
        if (auto r = read_tag(c, tag); !r) return r;
        // The low three bits of a tag are the wire type and the rest is the field number: tag 0x0A
        // is field 1 with wire type 2.
        const auto number = static_cast<std::uint32_t>(tag >> 3);
        const auto wire = static_cast<std::uint32_t>(tag & 7);
        if (number == 0 || wire > 5) return fail(DecodeFault::IncorrectTag);
        if (wire == kEndGroup) return fail(DecodeFault::IncorrectTag);  // no group is open here
        const pb::FieldDescriptor* f = d.FindFieldByNumber(static_cast<int>(number));
        // A field number the descriptor does not have is skipped rather than refused.
        Result r = f != nullptr ? check_field(*f, wire, c, depth) : skip_unknown(c, number, wire, depth);
        if (!r) return r;
    }
    return {};
}

// Prints bytes fields as their length only.
class RedactingPrinter : public pb::TextFormat::FastFieldValuePrinter {
public:
    // Only the bytes printer is replaced; strings and all other values print as before. A 16-byte
    // value shows as <16 bytes>.
    void PrintBytes(const std::string& val, pb::TextFormat::BaseTextGenerator* out) const override {
        const std::string text = "<" + std::to_string(val.size()) + " bytes>";
        out->PrintString(text);
    }
};

}  // namespace

std::string_view DecodeError::message() const {
    switch (fault) {
        case DecodeFault::UnexpectedEof: return "unexpected EOF";
        case DecodeFault::Truncated: return "truncated message";
        case DecodeFault::WireType: return "unexpected wire type";
        case DecodeFault::IncorrectTag: return "incorrect tag";
        case DecodeFault::IncorrectVarint: return "incorrect varint";
        case DecodeFault::InvalidUtf8: return "invalid UTF-8 sequence";
        case DecodeFault::TooDeep: return "over recursion limit";
    }
    return "invalid message";
}

[[nodiscard]] std::expected<void, DecodeError> check_wire(const pb::Message& msg, std::span<const std::uint8_t> bytes) {
    Cursor c{bytes.data(), bytes.data() + bytes.size()};
    return check_message(*msg.GetDescriptor(), c, 0);
}

[[nodiscard]] std::expected<void, DecodeError> parse_into(pb::Message& msg, std::span<const std::uint8_t> bytes) {
    // Clearing first means a failed check leaves msg empty rather than holding its old content.
    msg.Clear();
    if (auto r = check_wire(msg, bytes); !r) return r;
    // ParseFromArray takes an int length, so input longer than INT_MAX is refused before the cast.
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
        !msg.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
        // The check above admits only what the runtime accepts; this is a guard, not a path.
        msg.Clear();
        return fail(DecodeFault::Truncated);
    }
    return {};
}

std::string write_to_bytes(const pb::Message& msg) {
    std::string out;
    msg.SerializeToString(&out);
    return out;
}

std::string debug_text(const pb::Message& msg) {
    pb::TextFormat::Printer printer;
    printer.SetSingleLineMode(true);
    printer.SetDefaultFieldValuePrinter(new RedactingPrinter);  // the printer takes ownership
    std::string body;
    printer.PrintToString(msg, &body);
    while (!body.empty() && body.back() == ' ') body.pop_back();
    // Trailing spaces left by the single-line printer are trimmed so the body is framed by exactly
    // one space on each side. A body of "port: 1080 " becomes "Name { port: 1080 }", and an empty
    // message gives "Name { }".
    std::string out = msg.GetDescriptor()->name();
    out += " { ";
    out += body;
    if (!body.empty()) out += ' ';
    out += '}';
    return out;
}

}  // namespace tarn::config
