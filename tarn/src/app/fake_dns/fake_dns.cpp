#include "app/fake_dns/fake_dns.hpp"

#include <fmt/format.h>
#include <ldns/ldns.h>

#include <cstdlib>

#include "common/log_text.hpp"
#include "log/log.hpp"
#include "settings.pb.h"

namespace tarn::app {

namespace {

spdlog::logger& logger() {
    static auto& lg = log::get("tarn::app::fake_dns");
    return lg;
}

struct PktFree {
    void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
struct RrFree {
    void operator()(ldns_rr* r) const { ldns_rr_free(r); }
};
struct CharFree {
    void operator()(char* c) const { std::free(c); }
};
using PktPtr = std::unique_ptr<ldns_pkt, PktFree>;
using RrPtr = std::unique_ptr<ldns_rr, RrFree>;
using CharPtr = std::unique_ptr<char, CharFree>;

constexpr std::uint16_t kTypeHttps = 65;

std::string ldns_reason(ldns_status status) {
    const char* text = ldns_get_errorstr_by_id(status);
    return text != nullptr ? std::string(text) : "unknown ldns error " + std::to_string(static_cast<int>(status));
}

// ldns's mnemonic of a class or type ("CH", "MX"), or its generic form ("CLASS300", "TYPE300").
std::string owned_text(char* raw, std::string_view prefix, unsigned value) {
    CharPtr text(raw);
    if (text) return std::string(text.get());
    return fmt::format("{}{}", prefix, value);
}

IpAddr to_ip(std::uint32_t v) {
    return boost::asio::ip::address_v4(v);
}

// A name as the application spelled it: its labels joined by dots, byte for byte (a dot or any other
// byte inside a label stays itself, unescaped), without the final dot of the root. A name of at most 255
// octets on the wire gives at most 253 bytes, so it is never cut on its way to a proxy server.
std::string name_text(const ldns_rdf* name) {
    const auto* p = ldns_rdf_data(name);
    const std::size_t size = ldns_rdf_size(name);
    std::string out;
    // The decoder has checked the labels; each length is checked again before it is used all the same.
    for (std::size_t i = 0; i < size && p[i] != 0 && i + 1 + p[i] <= size; i += 1 + p[i]) {
        if (!out.empty()) out += '.';
        out.append(reinterpret_cast<const char*>(p + i + 1), p[i]);
    }
    return out;
}

}  // namespace

FakeDns::FakeDns(FakeDnsMode mode) : mode_(mode) {}

std::expected<std::shared_ptr<FakeDns>, std::string> FakeDns::from_settings(const config::TunInboundSettings& s) {
    if (!s.fake_dns_include().empty() && !s.fake_dns_exclude().empty()) {
        return std::unexpected(std::string("fake DNS run in either include mode or exclude mode"));
    }
    const bool include = !s.fake_dns_include().empty();
    auto pool = std::make_shared<FakeDns>(include ? FakeDnsMode::Include : FakeDnsMode::Exclude);
    for (const auto& f : include ? s.fake_dns_include() : s.fake_dns_exclude()) pool->add_filter(f);
    return pool;
}

void FakeDns::add_filter(std::string filter) {
    filters_.push_back(std::move(filter));
}

bool FakeDns::accept(std::string_view domain) const {
    bool matched = false;
    for (const auto& f : filters_) {
        // An empty filter is found in every text, so it matches every domain like "*".
        if (f == "*" || domain.find(f) != std::string_view::npos) {
            matched = true;
            break;
        }
    }
    return mode_ == FakeDnsMode::Include ? matched : !matched;
}

std::optional<IpAddr> FakeDns::query_fake_ip(std::string_view domain) const {
    std::lock_guard lock(mutex_);
    auto it = domain_to_ip_.find(domain);
    if (it == domain_to_ip_.end()) return std::nullopt;
    return to_ip(it->second);
}

std::optional<std::string> FakeDns::query_domain(const IpAddr& ip) const {
    if (!ip.is_v4()) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto it = ip_to_domain_.find(ip.to_v4().to_uint());
    if (it == ip_to_domain_.end()) return std::nullopt;
    return it->second;
}

bool FakeDns::is_fake_ip(const IpAddr& ip) {
    if (!ip.is_v4()) return false;
    const std::uint32_t v = ip.to_v4().to_uint();
    return v >= kMin && v <= kMax;
}

std::uint32_t FakeDns::allocate_ip(const std::string& domain) {
    const std::uint32_t ip = cursor_;
    auto [it, inserted] = ip_to_domain_.try_emplace(ip, domain);
    if (!inserted) {
        // The address goes round again: its old domain loses it.
        domain_to_ip_.erase(it->second);
        it->second = domain;
    }
    domain_to_ip_.insert_or_assign(domain, ip);
    cursor_ = ip >= kMax ? kMin : ip + 1;
    return ip;
}

std::uint32_t FakeDns::address_for(const std::string& domain) {
    if (auto it = domain_to_ip_.find(domain); it != domain_to_ip_.end()) return it->second;
    const std::uint32_t ip = allocate_ip(domain);
    auto& lg = logger();
    if (lg.should_log(spdlog::level::debug)) lg.debug("allocate {} for {}", to_ip(ip).to_string(), log_text(domain));
    return ip;
}

// Request and answer follow RFC 1035 section 4.1; ldns decodes and encodes them, with every length
// checked against the received bytes.
//
// Answer: header  id | QR=1 opcode AA=0 TC=0 RD* | RA=0 Z=0 AD=0 CD* RCODE=0 | QD=1 AN=0/1 NS=0 AR=0
//                 (* copied from the request for opcode QUERY, else 0)
//         question  the request's first question, unchanged
//         answer    name | A | IN | TTL 1 | 4 | fake address      (A questions only)
std::expected<std::vector<std::uint8_t>, std::string> FakeDns::generate_fake_response(
    std::span<const std::uint8_t> request) {
    ldns_pkt* raw = nullptr;
    const ldns_status status = ldns_wire2pkt(&raw, request.data(), request.size());
    PktPtr req(raw);
    if (status != LDNS_STATUS_OK || !req) return std::unexpected("parse dns request failed: " + ldns_reason(status));

    const ldns_rr_list* questions = ldns_pkt_question(req.get());
    const ldns_rr* q =
        questions != nullptr && ldns_rr_list_rr_count(questions) > 0 ? ldns_rr_list_rr(questions, 0) : nullptr;
    if (q == nullptr || ldns_rr_owner(q) == nullptr)
        return std::unexpected(std::string("no queries in this DNS request"));

    const ldns_rr_class cls = ldns_rr_get_class(q);
    if (cls != LDNS_RR_CLASS_IN) {
        return std::unexpected("unsupported query class " +
                               owned_text(ldns_rr_class2str(cls), "CLASS", static_cast<unsigned>(cls)));
    }
    const ldns_rr_type type = ldns_rr_get_type(q);
    if (type != LDNS_RR_TYPE_A && type != LDNS_RR_TYPE_AAAA && static_cast<std::uint16_t>(type) != kTypeHttps) {
        return std::unexpected("unsupported query record type " +
                               owned_text(ldns_rr_type2str(type), "TYPE", static_cast<unsigned>(type)));
    }

    const std::string domain = name_text(ldns_rr_owner(q));
    if (!accept(domain)) return std::unexpected(fmt::format("domain {} not accepted", domain));

    std::uint32_t ip;
    {
        std::lock_guard lock(mutex_);
        ip = address_for(domain);
    }

    PktPtr answer(ldns_pkt_new());
    RrPtr question(ldns_rr_clone(q));
    if (!answer || !question) return std::unexpected(std::string("out of memory"));
    ldns_pkt_set_id(answer.get(), ldns_pkt_id(req.get()));
    ldns_pkt_set_qr(answer.get(), true);
    const ldns_pkt_opcode opcode = ldns_pkt_get_opcode(req.get());
    ldns_pkt_set_opcode(answer.get(), opcode);
    if (opcode == LDNS_PACKET_QUERY) {
        ldns_pkt_set_rd(answer.get(), ldns_pkt_rd(req.get()));
        ldns_pkt_set_cd(answer.get(), ldns_pkt_cd(req.get()));
    }
    ldns_pkt_set_rcode(answer.get(), LDNS_RCODE_NOERROR);
    if (!ldns_pkt_push_rr(answer.get(), LDNS_SECTION_QUESTION, question.get())) {
        return std::unexpected(std::string("out of memory"));
    }
    question.release();  // the packet owns it now

    if (type == LDNS_RR_TYPE_A) {
        RrPtr record(ldns_rr_new());
        ldns_rdf* owner = ldns_rdf_clone(ldns_rr_owner(q));
        const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(ip >> 24), static_cast<std::uint8_t>(ip >> 16),
                                       static_cast<std::uint8_t>(ip >> 8), static_cast<std::uint8_t>(ip)};
        ldns_rdf* data = ldns_rdf_new_frm_data(LDNS_RDF_TYPE_A, sizeof bytes, bytes);
        if (!record || owner == nullptr || data == nullptr) {
            if (owner != nullptr) ldns_rdf_deep_free(owner);
            if (data != nullptr) ldns_rdf_deep_free(data);
            return std::unexpected(std::string("out of memory"));
        }
        ldns_rr_set_owner(record.get(), owner);
        ldns_rr_set_type(record.get(), LDNS_RR_TYPE_A);
        ldns_rr_set_class(record.get(), LDNS_RR_CLASS_IN);
        ldns_rr_set_ttl(record.get(), kTtl);
        if (!ldns_rr_push_rdf(record.get(), data)) {
            ldns_rdf_deep_free(data);
            return std::unexpected(std::string("out of memory"));
        }
        if (!ldns_pkt_push_rr(answer.get(), LDNS_SECTION_ANSWER, record.get())) {
            return std::unexpected(std::string("out of memory"));
        }
        record.release();
    }

    std::uint8_t* buf = nullptr;
    std::size_t size = 0;
    const ldns_status enc = ldns_pkt2wire(&buf, answer.get(), &size);
    std::unique_ptr<std::uint8_t, decltype(&std::free)> owned(buf, &std::free);
    if (enc != LDNS_STATUS_OK || buf == nullptr) {
        return std::unexpected("encode dns answer failed: " + ldns_reason(enc));
    }
    return std::vector<std::uint8_t>(buf, buf + size);
}

}  // namespace tarn::app
