#include "common/dns/dns_message.hpp"

#include <ldns/ldns.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "common/text_case.hpp"

namespace tarn::dns {
namespace {

struct PktFree {
    void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
struct RdfFree {
    void operator()(ldns_rdf* r) const { ldns_rdf_deep_free(r); }
};
using PktPtr = std::unique_ptr<ldns_pkt, PktFree>;
using RdfPtr = std::unique_ptr<ldns_rdf, RdfFree>;

std::string ldns_reason(ldns_status status) {
    const char* text = ldns_get_errorstr_by_id(status);
    return text != nullptr ? std::string(text) : "unknown ldns error " + std::to_string(static_cast<int>(status));
}

// Names compare case-insensitively (RFC 4343). In wire form every label length is below 64 and so below
// 'A', which lets a byte-wise comparison with ASCII folding stand for a label-wise one.
bool same_name(const std::uint8_t* a, std::size_t a_len, const std::vector<std::uint8_t>& b) {
    return ascii_iequals(std::string_view(reinterpret_cast<const char*>(a), a_len),
                         std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

AnswerError not_ours(std::string text) {
    return {AnswerErrorKind::NotOurs, std::move(text)};
}
AnswerError failed(std::string text) {
    return {AnswerErrorKind::Failed, std::move(text)};
}

}  // namespace

std::string_view to_string(RecordType type) {
    switch (type) {
        case RecordType::A: return "A";
        case RecordType::AAAA: return "AAAA";
    }
    return "?";
}

[[nodiscard]] std::expected<DnsName, std::string> parse_name(std::string_view host) {
    // ldns reads a C string: an embedded NUL would silently cut the name short and make us ask for
    // (and cache under the whole text) a different name.
    if (host.find('\0') != std::string_view::npos) return std::unexpected("name contains a NUL byte");
    // A fully qualified name ("example.com.") is absolute already: its dot is not doubled into an empty
    // label. Only one dot goes, so "." and "a.." stay invalid.
    if (host.size() > 1 && host.ends_with('.')) host.remove_suffix(1);
    std::string text(host);
    text += '.';
    ldns_rdf* raw = nullptr;
    ldns_status status = ldns_str2rdf_dname(&raw, text.c_str());
    RdfPtr rdf(raw);
    if (status != LDNS_STATUS_OK) return std::unexpected(ldns_reason(status));
    if (!rdf) return std::unexpected(std::string("empty name"));
    const auto* data = ldns_rdf_data(rdf.get());
    return DnsName{std::vector<std::uint8_t>(data, data + ldns_rdf_size(rdf.get()))};
}

[[nodiscard]] std::expected<Query, std::string> new_query(const DnsName& name, RecordType type, std::uint16_t id) {
    ldns_rdf* rdf = ldns_rdf_new_frm_data(LDNS_RDF_TYPE_DNAME, name.wire.size(), name.wire.data());
    if (rdf == nullptr) return std::unexpected(std::string("out of memory"));
    // The packet takes the name over.
    PktPtr pkt(ldns_pkt_query_new(rdf, static_cast<ldns_rr_type>(type), LDNS_RR_CLASS_IN, LDNS_RD));
    if (!pkt) return std::unexpected(std::string("out of memory"));
    ldns_pkt_set_id(pkt.get(), id);
    std::uint8_t* buf = nullptr;
    std::size_t size = 0;
    ldns_status status = ldns_pkt2wire(&buf, pkt.get(), &size);
    std::unique_ptr<std::uint8_t, decltype(&std::free)> owned(buf, &std::free);
    if (status != LDNS_STATUS_OK) return std::unexpected(ldns_reason(status));
    Query q;
    q.wire.assign(buf, buf + size);
    q.id = id;
    q.name = name;
    q.type = type;
    return q;
}

[[nodiscard]] std::expected<Answer, AnswerError> decode_answer(std::span<const std::uint8_t> datagram,
                                                               const Query& query) {
    // Header checks on the raw bytes first: what is not a response to our id is not ours to judge.
    if (datagram.size() < 12) return std::unexpected(not_ours("short datagram"));
    const auto id = static_cast<std::uint16_t>((datagram[0] << 8) | datagram[1]);
    if (id != query.id) return std::unexpected(not_ours("another id"));
    if ((datagram[2] & 0x80) == 0) return std::unexpected(not_ours("not a response"));

    ldns_pkt* raw = nullptr;
    ldns_status status = ldns_wire2pkt(&raw, datagram.data(), datagram.size());
    PktPtr pkt(raw);
    if (status != LDNS_STATUS_OK || !pkt) {
        return std::unexpected(failed("parse message failed: " + ldns_reason(status)));
    }

    // The answer must repeat our one question (RFC 5452 section 9.1).
    const ldns_rr_list* question = ldns_pkt_question(pkt.get());
    if (question == nullptr || ldns_rr_list_rr_count(question) != 1) {
        return std::unexpected(not_ours("another question"));
    }
    const ldns_rr* q = ldns_rr_list_rr(question, 0);
    const ldns_rdf* owner = q != nullptr ? ldns_rr_owner(q) : nullptr;
    if (owner == nullptr || ldns_rr_get_type(q) != static_cast<ldns_rr_type>(query.type) ||
        ldns_rr_get_class(q) != LDNS_RR_CLASS_IN ||
        !same_name(ldns_rdf_data(owner), ldns_rdf_size(owner), query.name.wire)) {
        return std::unexpected(not_ours("another question"));
    }

    // The header's four bits, extended by the upper eight of an OPT record (RFC 6891 6.1.3).
    const unsigned rcode = (static_cast<unsigned>(ldns_pkt_edns_extended_rcode(pkt.get())) << 4) |
                           static_cast<unsigned>(ldns_pkt_get_rcode(pkt.get()));
    if (rcode != 0) return std::unexpected(failed("response error " + rcode_name(rcode)));

    Answer answer;
    const ldns_rr_list* records = ldns_pkt_answer(pkt.get());
    const std::size_t count = records != nullptr ? ldns_rr_list_rr_count(records) : 0;
    if (count > 0 && ldns_rr_list_rr(records, 0) != nullptr) answer.ttl = ldns_rr_ttl(ldns_rr_list_rr(records, 0));

    // The names the question stands for: the question name and the targets of the CNAME chain that starts
    // there. A record owned by any other name, or of another type than asked, is not an answer to this
    // question and is ignored (a server or a forger could otherwise plant an address for any name).
    std::vector<std::vector<std::uint8_t>> chain{query.name.wire};
    for (bool grew = true; grew && chain.size() <= count;) {
        grew = false;
        for (std::size_t i = 0; i < count; ++i) {
            const ldns_rr* rr = ldns_rr_list_rr(records, i);
            if (rr == nullptr || ldns_rr_get_type(rr) != LDNS_RR_TYPE_CNAME || ldns_rr_rd_count(rr) < 1) continue;
            const ldns_rdf* owner = ldns_rr_owner(rr);
            const ldns_rdf* target = ldns_rr_rdf(rr, 0);
            if (owner == nullptr || target == nullptr ||
                !same_name(ldns_rdf_data(owner), ldns_rdf_size(owner), chain.back())) {
                continue;
            }
            const auto seen = std::ranges::any_of(chain, [&](const std::vector<std::uint8_t>& name) {
                return same_name(ldns_rdf_data(target), ldns_rdf_size(target), name);
            });
            if (seen) break;  // a loop ends the chain
            chain.emplace_back(ldns_rdf_data(target), ldns_rdf_data(target) + ldns_rdf_size(target));
            grew = true;
            break;
        }
    }
    const auto in_chain = [&](const ldns_rdf* owner) {
        return owner != nullptr && std::ranges::any_of(chain, [&](const std::vector<std::uint8_t>& name) {
                   return same_name(ldns_rdf_data(owner), ldns_rdf_size(owner), name);
               });
    };

    const auto asked = static_cast<ldns_rr_type>(query.type);
    const std::size_t addr_size = query.type == RecordType::A ? 4 : 16;
    for (std::size_t i = 0; i < count; ++i) {
        const ldns_rr* rr = ldns_rr_list_rr(records, i);
        if (rr == nullptr || ldns_rr_get_type(rr) != asked || ldns_rr_rd_count(rr) < 1) continue;
        if (!in_chain(ldns_rr_owner(rr))) continue;
        const ldns_rdf* rd = ldns_rr_rdf(rr, 0);
        if (rd == nullptr || ldns_rdf_size(rd) != addr_size) continue;
        const std::uint8_t* data = ldns_rdf_data(rd);
        if (query.type == RecordType::A) {
            answer.ips.emplace_back(boost::asio::ip::address_v4({data[0], data[1], data[2], data[3]}));
        } else {
            boost::asio::ip::address_v6::bytes_type b;
            std::copy_n(data, 16, b.begin());
            answer.ips.emplace_back(boost::asio::ip::address_v6(b));
        }
    }
    if (answer.ips.empty()) return std::unexpected(failed("no records"));
    return answer;
}

std::string rcode_name(unsigned code) {
    // The IANA registry's descriptions (DNS RCODEs).
    switch (code) {
        case 0: return "No Error";
        case 1: return "Format Error";
        case 2: return "Server Failure";
        case 3: return "Non-Existent Domain";
        case 4: return "Not Implemented";
        case 5: return "Query Refused";
        case 6: return "Name Exists when it should not";
        case 7: return "RR Set Exists when it should not";
        case 8: return "RR Set that should exist does not";
        case 9: return "Not Authorized";
        case 10: return "Name not contained in zone";
        case 11: return "DSO-TYPE Not Implemented";
        case 16: return "Bad OPT Version";
        case 17: return "Key not recognized";
        case 18: return "Signature out of time window";
        case 19: return "Bad TKEY Mode";
        case 20: return "Duplicate key name";
        case 21: return "Algorithm not supported";
        case 22: return "Bad Truncation";
        case 23: return "Bad/missing Server Cookie";
        default: return "Unknown (" + std::to_string(code) + ")";
    }
}

}  // namespace tarn::dns
