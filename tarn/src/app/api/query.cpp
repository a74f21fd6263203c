/*
 * Turns form-encoded query strings into the optional fields of a route's query record. parse_form
 * splits the text into name/value pairs and decodes each side with decode_component. decode_fields
 * keeps only the pairs whose name is one of the requested fields, and it fails when such a field
 * repeats. Each record's from_query lists its field names and takes the decoded values by
 * position.
 */
#include "app/api/query.hpp"

#include <array>

#include "common/text_case.hpp"
#include "common/utf8.hpp"

namespace tarn::app::api {

namespace {

// "+" to space, then percent-decoding, then UTF-8 with replacement.
std::string decode_component(std::string_view text) {
    // Escapes collect as raw bytes and UTF-8 is checked only at the end, so "%C3%A9" gives two
    // bytes that decode together as one character.
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            bytes.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
                   hex_digit_value(text[i + 2]) >= 0) {
            // "%41" gives 4*16+1 = 65; the i += 2 skips both digits and the loop's ++i skips the
            // '%'.
            bytes.push_back(static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2])));
            i += 2;
        } else {
            bytes.push_back(c);
        }
    }
    return utf8_lossy(bytes);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        // Empty pairs, as in "a&&b" or a trailing "&", add nothing.
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        std::string_view name = pair.substr(0, eq);
        // Only the first "=" splits, so "a=b=c" has the value "b=c".
        std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        pairs.emplace_back(decode_component(name), decode_component(value));
    }
    return pairs;
}

std::optional<std::vector<std::optional<std::string>>> decode_fields(std::string_view query,
                                                                     std::span<const std::string_view> names) {
    std::vector<std::optional<std::string>> fields(names.size());
    for (auto& [name, value] : parse_form(query)) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (name != names[i]) continue;
            // A second occurrence fails even when its value is the same; repeated names that are
            // not fields are ignored.
            if (fields[i]) return std::nullopt;
            fields[i] = std::move(value);
        }
    }
    return fields;
}

std::optional<PasswordQuery> PasswordQuery::from_query(std::string_view query) {
    static constexpr std::array<std::string_view, 1> names = {"password"};
    auto f = decode_fields(query, names);
    if (!f) return std::nullopt;
    return PasswordQuery{std::move((*f)[0])};
}

std::optional<SelectQuery> SelectQuery::from_query(std::string_view query) {
    static constexpr std::array<std::string_view, 2> names = {"outbound", "select"};
    auto f = decode_fields(query, names);
    if (!f) return std::nullopt;
    // The positions follow `names`: 0 is outbound, 1 is select.
    return SelectQuery{std::move((*f)[0]), std::move((*f)[1])};
}

}  // namespace tarn::app::api
