#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/net.hpp"

// The DNS messages of the resolver and of the failover health check (RFC 1035, section 4): the query
// they send and the checks applied to every datagram that comes back. ldns encodes and decodes; this
// layer keeps ldns out of every other header and is pure (no I/O), so the fuzz harness drives it directly.
//
// Query on the wire (RFC 1035 4.1):
//   header    id(16) | QR=0 opcode=0 AA=0 TC=0 RD=1 | RA=0 Z=0 AD=0 CD=0 rcode=0 | QD=1 AN=0 NS=0 AR=0
//   question  name (labels, root last) | type A(1) or AAAA(28) | class IN(1)
// No EDNS OPT record, so servers keep their answers within the classic 512-byte UDP limit.
namespace tarn::dns {

enum class RecordType : std::uint16_t { A = 1, AAAA = 28 };

std::string_view to_string(RecordType type);

// An absolute domain name in wire form: length-prefixed labels ending in the empty root label.
struct DnsName {
    std::vector<std::uint8_t> wire;
};

// Parses `host` with "." appended as an absolute name; a name that already ends in one "." is taken as
// written ("example.com." is "example.com"). The error is the reason ldns gives.
[[nodiscard]] std::expected<DnsName, std::string> parse_name(std::string_view host);

// One encoded query and what an answer has to echo back.
struct Query {
    std::vector<std::uint8_t> wire;
    std::uint16_t id = 0;
    DnsName name;
    RecordType type = RecordType::A;
};

// Builds and encodes the query above. The error is the reason ldns gives.
[[nodiscard]] std::expected<Query, std::string> new_query(const DnsName& name, RecordType type, std::uint16_t id);

// What a usable answer gives: the addresses of the answer section's records of the asked type whose
// owner is the question name or a target of the CNAME chain that starts at it, in answer order; and the
// TTL of the answer section's first record, whatever its type.
struct Answer {
    std::vector<IpAddr> ips;
    std::uint32_t ttl = 0;
};

enum class AnswerErrorKind {
    // The datagram does not answer this query (too short, another id, not a response, another
    // question): it is ignored and the wait goes on.
    NotOurs,
    // It answers this query, but the server gives nothing usable: "parse message failed: ...",
    // "response error ...", "no records".
    Failed,
};

struct AnswerError {
    AnswerErrorKind kind;
    std::string text;
};

// Checks one received datagram against `query` and extracts its addresses. Safe on any bytes.
[[nodiscard]] std::expected<Answer, AnswerError> decode_answer(std::span<const std::uint8_t> datagram,
                                                               const Query& query);

// The standard name of a (possibly EDNS-extended) response code, "Non-Existent Domain" for 3.
std::string rcode_name(unsigned code);

}  // namespace tarn::dns
