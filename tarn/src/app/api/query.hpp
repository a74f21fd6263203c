#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The query strings of the control API: application/x-www-form-urlencoded text decoded into the query
// record of a route. A record names its fields; a pair whose name is no field is ignored, and a field
// named twice fails the whole decoding. Nothing else fails.
namespace tarn::app::api {

// The name/value pairs of a query string, in order: pairs split at "&" (empty ones skipped), name and
// value at the first "=" (no "=": empty value), "+" is a space, "%XX" a byte (a "%" not followed by two
// hex digits stays as it is), and bytes that are not UTF-8 become U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query);

// The values of the named fields, in the order of `names`; none when a name occurs twice.
std::optional<std::vector<std::optional<std::string>>> decode_fields(std::string_view query,
                                                                     std::span<const std::string_view> names);

// The query record of the per-link statistics routes.
struct PasswordQuery {
    std::optional<std::string> password;
    static std::optional<PasswordQuery> from_query(std::string_view query);
};

// The query record of the selector routes.
struct SelectQuery {
    std::optional<std::string> outbound;
    std::optional<std::string> select;
    static std::optional<SelectQuery> from_query(std::string_view query);
};

}  // namespace tarn::app::api
