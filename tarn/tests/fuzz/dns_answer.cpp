// Fuzzes the resolver's handling of received datagrams and of names from outside (sniffed hosts): any
// bytes must be judged without reading past them, an accepted answer must carry addresses, and every
// refusal must say why.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "common/dns/dns_message.hpp"

namespace {

using namespace tarn::dns;

Query make(RecordType type) {
    auto name = parse_name("example.com");
    if (!name) std::abort();
    auto q = new_query(*name, type, 0);
    if (!q) std::abort();
    return *q;
}

void check(std::span<const std::uint8_t> bytes, Query& query) {
    // The id is taken from the input so that the checks past the header are reached.
    if (bytes.size() >= 2) query.id = static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
    auto r = decode_answer(bytes, query);
    if (r) {
        if (r->ips.empty()) std::abort();
    } else if (r.error().text.empty()) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Query a = make(RecordType::A);
    static Query aaaa = make(RecordType::AAAA);
    const std::span<const std::uint8_t> bytes(data, size);
    check(bytes, a);
    check(bytes, aaaa);

    const std::string_view host(reinterpret_cast<const char*>(data), size);
    if (auto name = parse_name(host)) {
        if (name->wire.empty() || name->wire.size() > 255 || name->wire.back() != 0) std::abort();
        auto q = new_query(*name, RecordType::AAAA, 7);
        if (!q || q->wire.size() != 12 + name->wire.size() + 4) std::abort();
        // Our own query is never taken for an answer to itself.
        auto r = decode_answer(q->wire, *q);
        if (r || r.error().kind != AnswerErrorKind::NotOurs) std::abort();
    }
    return 0;
}
