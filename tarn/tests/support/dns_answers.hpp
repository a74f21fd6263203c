#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/net.hpp"

// DNS answers for tests, built with ldns from the query they answer.
namespace tarn::test {

// How a test answer differs from a plain answer to the query it is built for.
struct AnswerSpec {
    std::vector<std::string> records{};          // zone-file lines ("a.test. 300 IN A 192.0.2.1")
    unsigned rcode = 0;                          // header code (low four bits)
    std::optional<std::uint8_t> edns_rcode{};    // upper bits in an OPT record
    std::optional<std::uint16_t> id{};           // another id
    std::optional<std::string> question_name{};  // another question name ("other.test.")
    std::optional<std::uint16_t> question_type{};
    bool response = true;  // QR bit
};

// Encodes an answer to the query `query` (wire form) with ldns.
std::vector<std::uint8_t> make_answer(const std::vector<std::uint8_t>& query, const AnswerSpec& spec);

// The id, name (presentation form, lower case, with the final dot) and type of an encoded query.
struct QueryInfo {
    std::uint16_t id;
    std::string name;
    std::uint16_t type;
};
QueryInfo inspect_query(const std::vector<std::uint8_t>& query);

// Each address as text.
std::vector<std::string> texts(const std::vector<IpAddr>& ips);

}  // namespace tarn::test
