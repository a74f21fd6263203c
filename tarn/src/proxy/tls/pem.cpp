/*
 * Turns PEM text into the DER bytes of its certificates, and checks a host name for use as a TLS
 * server name. pem_certificates reads one line at a time: while `label` is empty it looks for a
 * BEGIN line, and while it is set it adds trimmed lines to `body` until the matching END line.
 * checked_dns_name walks the dot-separated labels, lowering each character as it copies it, and
 * returns empty at the first broken rule.
 */
#include "proxy/tls/pem.hpp"

#include <optional>

#include "common/base64.hpp"
#include "common/sniff/text.hpp"
#include "common/text_case.hpp"
#include "common/utf8.hpp"

namespace tarn::proxy::tls {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

}  // namespace

[[nodiscard]] std::expected<std::vector<std::vector<std::uint8_t>>, std::string> pem_certificates(
    std::string_view text) {
    std::vector<std::vector<std::uint8_t>> out;
    std::optional<std::string> label;  // set inside a section
    std::string body;
    std::size_t line_no = 0;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // Without a newline, the last line is the rest of the text, and all of it is consumed.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        ++line_no;
        if (!is_utf8(line)) return std::unexpected("line " + std::to_string(line_no) + " is not UTF-8");
        if (!label) {
            // Lines outside a section, a stray END line among them, are skipped.
            if (!line.starts_with(kBegin)) continue;
            std::string_view rest = line.substr(kBegin.size());
            const auto close = rest.find(kDashes);
            if (close == std::string_view::npos) {
                return std::unexpected("line " + std::to_string(line_no) + ": BEGIN line without closing dashes");
            }
            // The label runs up to the first dashes, so "-----BEGIN CERTIFICATE-----" gives
            // "CERTIFICATE"; anything after those dashes is not checked.
            label.emplace(rest.substr(0, close));
            body.clear();
            continue;
        }
        // Only an END line with the same label closes the section; any other line, an END of
        // another label included, goes into the body.
        if (line.starts_with(kEnd) && line.substr(kEnd.size()).starts_with(*label) &&
            line.substr(kEnd.size() + label->size()).starts_with(kDashes)) {
            auto der = base64_decode(body);
            if (!der)
                return std::unexpected("section " + *label + " ending on line " + std::to_string(line_no) +
                                       " is not base64");
            // Every section is base64-checked, so a bad body under another label also fails the
            // whole text.
            if (*label == "CERTIFICATE") out.push_back(std::move(*der));
            label.reset();
            continue;
        }
        body += sniff::trim_space(line);  // the line is UTF-8 (checked above)
    }
    if (label) return std::unexpected("section " + *label + " has no END line");
    return out;
}

std::string checked_dns_name(std::string_view name) {
    // Only one trailing dot is dropped: "a.com." becomes "a.com", while "a.com.." keeps an empty
    // last label that is rejected below.
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return {};
    std::string out;
    out.reserve(name.size());
    bool last_all_digits = false;
    while (true) {
        const auto dot = name.find('.');
        const std::string_view label = name.substr(0, dot);
        // An empty label also catches a leading dot and "a..b".
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return {};
        bool all_digits = true;
        for (char c : label) {
            const bool digit = c >= '0' && c <= '9';
            const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            if (!digit && !letter && c != '-' && c != '_') return {};
            all_digits = all_digits && digit;
            out += ascii_lower(c);
        }
        last_all_digits = all_digits;
        if (dot == std::string_view::npos) break;
        out += '.';
        name.remove_prefix(dot + 1);
    }
    if (last_all_digits) return {};
    return out;
}

}  // namespace tarn::proxy::tls
