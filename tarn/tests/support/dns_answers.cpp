/*
 * Builds DNS answer packets for tests from the query they answer, and reads back a query's id,
 * name and type, all through ldns. make_answer decodes the query, edits its header and question in
 * place as the AnswerSpec says, appends answer records parsed from zone-file lines and encodes it
 * again. PktPtr frees each decoded packet when the function leaves, also when it throws.
 */
#include "support/dns_answers.hpp"

#include <ldns/ldns.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace tarn::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct PktFree {
    void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using PktPtr = std::unique_ptr<ldns_pkt, PktFree>;

// Wrapping the packet at once means a later exception in the caller still frees it.
PktPtr decode(const Bytes& wire) {
    ldns_pkt* raw = nullptr;
    if (ldns_wire2pkt(&raw, wire.data(), wire.size()) != LDNS_STATUS_OK) throw std::runtime_error("bad test packet");
    return PktPtr(raw);
}

Bytes encode(const ldns_pkt* pkt) {
    std::uint8_t* buf = nullptr;
    std::size_t size = 0;
    if (ldns_pkt2wire(&buf, pkt, &size) != LDNS_STATUS_OK) throw std::runtime_error("cannot encode test packet");
    // ldns hands over an allocated buffer; its bytes are copied out before it is released with
    // free.
    Bytes out(buf, buf + size);
    std::free(buf);
    return out;
}

}  // namespace

Bytes make_answer(const Bytes& query, const AnswerSpec& spec) {
    auto pkt = decode(query);
    // Starting from the decoded query keeps its id, flags and question, so by default the answer
    // matches the query; only what the spec sets differs.
    ldns_pkt_set_qr(pkt.get(), spec.response);
    ldns_pkt_set_ra(pkt.get(), true);
    ldns_pkt_set_rcode(pkt.get(), static_cast<std::uint8_t>(spec.rcode));
    if (spec.id) ldns_pkt_set_id(pkt.get(), *spec.id);
    if (spec.question_name || spec.question_type) {
        // Only the first question record is rewritten; its old owner name is freed before the new
        // one from the text replaces it.
        ldns_rr* q = ldns_rr_list_rr(ldns_pkt_question(pkt.get()), 0);
        if (spec.question_name) {
            ldns_rdf_deep_free(ldns_rr_owner(q));
            ldns_rr_set_owner(q, ldns_dname_new_frm_str(spec.question_name->c_str()));
        }
        if (spec.question_type) ldns_rr_set_type(q, static_cast<ldns_rr_type>(*spec.question_type));
    }
    for (const auto& line : spec.records) {
        ldns_rr* rr = nullptr;
        // No origin is given, so record lines should carry absolute names with the final dot, as
        // in the spec's example.
        if (ldns_rr_new_frm_str(&rr, line.c_str(), 0, nullptr, nullptr) != LDNS_STATUS_OK) {
            throw std::runtime_error("bad test record: " + line);
        }
        ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_ANSWER, rr);
    }
    if (spec.edns_rcode) {
        // The upper rcode bits travel in an OPT record, so the packet is given an EDNS UDP size
        // along with them.
        ldns_pkt_set_edns_udp_size(pkt.get(), 1232);
        ldns_pkt_set_edns_extended_rcode(pkt.get(), *spec.edns_rcode);
    }
    return encode(pkt.get());
}

QueryInfo inspect_query(const Bytes& query) {
    auto pkt = decode(query);
    const ldns_rr* q = ldns_rr_list_rr(ldns_pkt_question(pkt.get()), 0);
    char* name = ldns_rdf2str(ldns_rr_owner(q));
    std::string text = name != nullptr ? name : "";
    std::free(name);
    // Lowercasing lets tests compare names however the client cased them, e.g. "A.Test." becomes
    // "a.test.".
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return {ldns_pkt_id(pkt.get()), text, static_cast<std::uint16_t>(ldns_rr_get_type(q))};
}

std::vector<std::string> texts(const std::vector<IpAddr>& ips) {
    std::vector<std::string> out;
    for (const auto& ip : ips) out.push_back(ip.to_string());
    return out;
}

}  // namespace tarn::test
