// Fuzzes the DNS-over-HTTPS answer path: whatever bytes a server sends after our request (HTTP/2
// frames, header blocks, a body), the exchange ends with an answer or a reason, never reads past them,
// and an answer body is judged by the same checks as an answer over UDP.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "app/dns_client/doh_exchange.hpp"
#include "common/dns/dns_message.hpp"

namespace {

using namespace tarn::app::dns_client;
using namespace tarn::dns;

const Query& query() {
    static const Query q = [] {
        auto name = parse_name("example.com");
        if (!name) std::abort();
        auto made = new_query(*name, RecordType::A, 0);
        if (!made) std::abort();
        return *made;
    }();
    return q;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto ex = DohExchange::start("example.com", query().wire);
    if (!ex) std::abort();
    std::span<const std::uint8_t> in(data, size);
    // The first byte splits the rest into reads, so frames that straddle reads are tried as well.
    std::size_t chunk = 1;
    if (!in.empty()) {
        chunk = in[0] == 0 ? in.size() : in[0];
        in = in.subspan(1);
    }
    while (true) {
        auto out = (*ex)->output();
        if (!out) break;
        if ((*ex)->finished()) break;
        if (in.empty()) {
            (*ex)->closed();
            break;
        }
        const std::size_t n = std::min(chunk, in.size());
        if (!(*ex)->input(in.first(n))) break;
        in = in.subspan(n);
    }
    if (!(*ex)->finished()) std::abort();
    auto body = (*ex)->result();
    if (!body) {
        if (body.error().empty()) std::abort();
        return 0;
    }
    if (body->size() > kMaxDnsMessage) std::abort();
    auto answer = decode_answer(*body, query());
    if (answer ? answer->ips.empty() : answer.error().text.empty()) std::abort();
    return 0;
}
