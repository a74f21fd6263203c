// Fuzzes the fake-DNS pool's answering of DNS queries from applications: any bytes get an answer or a
// refusal with a reason, never a crash; an answer is a DNS message that echoes the request's id and
// one question, and the pool's two maps stay mirror images.

// First: ldns defines false and true as macros unless <stdbool.h> came before it.
#include "app/fake_dns/fake_dns.hpp"

#include <ldns/ldns.h>

#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One pool across inputs, so that allocation and wrap-around are exercised as well.
    static tarn::app::FakeDns pool(tarn::app::FakeDnsMode::Exclude);
    auto r = pool.generate_fake_response(std::span<const std::uint8_t>(data, size));
    if (!r) {
        if (r.error().empty()) std::abort();
        return 0;
    }
    ldns_pkt* pkt = nullptr;
    if (ldns_wire2pkt(&pkt, r->data(), r->size()) != LDNS_STATUS_OK || pkt == nullptr) std::abort();
    const bool ok = ldns_pkt_qr(pkt) && ldns_pkt_qdcount(pkt) == 1 && ldns_pkt_ancount(pkt) <= 1 && size >= 2 &&
                    ldns_pkt_id(pkt) == static_cast<std::uint16_t>((data[0] << 8) | data[1]);
    if (ok && ldns_pkt_ancount(pkt) == 1) {
        const ldns_rr* rr = ldns_rr_list_rr(ldns_pkt_answer(pkt), 0);
        const ldns_rdf* rd = ldns_rr_rdf(rr, 0);
        if (rd == nullptr || ldns_rdf_size(rd) != 4) std::abort();
        const std::uint8_t* a = ldns_rdf_data(rd);
        const auto ip = boost::asio::ip::address_v4({a[0], a[1], a[2], a[3]});
        if (!tarn::app::FakeDns::is_fake_ip(ip)) std::abort();
        auto domain = pool.query_domain(ip);
        if (!domain) std::abort();
        auto back = pool.query_fake_ip(*domain);
        if (!back || *back != tarn::IpAddr(ip)) std::abort();
    }
    ldns_pkt_free(pkt);
    if (!ok) std::abort();
    return 0;
}
