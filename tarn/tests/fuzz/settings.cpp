// Fuzzes the settings decoders: what the wire check accepts, the protobuf runtime must parse, and
// the re-encoded message must decode to an equal message again.
#include <google/protobuf/util/message_differencer.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "config/proto/settings_codec.hpp"
#include "settings.pb.h"

namespace {

// Prints the failing input in hex before stopping, so it can be turned into a test case.
[[noreturn]] void fail(const char* what, std::span<const std::uint8_t> input) {
    std::fprintf(stderr, "settings fuzz: %s on input:", what);
    for (auto b : input) std::fprintf(stderr, " %02X", b);
    std::fprintf(stderr, "\n");
    std::abort();
}

template <class M>
void round_trip(std::span<const std::uint8_t> input) {
    M msg;
    const bool checked = tarn::config::check_wire(msg, input).has_value();
    const bool parsed = tarn::config::parse_into(msg, input).has_value();
    if (checked != parsed) fail(checked ? "check accepted, parse refused" : "check refused, parse accepted", input);
    if (!parsed) return;
    const std::string bytes = tarn::config::write_to_bytes(msg);
    auto again = tarn::config::parse_from_bytes<M>(bytes);
    // Map entries come out in no fixed order, so the messages are compared, not their bytes.
    if (!again || !google::protobuf::util::MessageDifferencer::Equals(*again, msg)) {
        fail("re-encoded message differs", input);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the message.
    const std::span<const std::uint8_t> input(data + 1, size - 1);
    switch (data[0] % 5) {
        case 0: round_trip<tarn::config::TunInboundSettings>(input); break;
        case 1: round_trip<tarn::config::TlsOutboundSettings>(input); break;
        case 2: round_trip<tarn::config::WebSocketOutboundSettings>(input); break;
        case 3: round_trip<tarn::config::SelectorCache>(input); break;
        default: round_trip<tarn::config::FailOverOutboundSettings>(input); break;
    }
    return 0;
}
