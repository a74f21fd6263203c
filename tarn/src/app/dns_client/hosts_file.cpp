/*
 * Looks up a name in a hosts file one line at a time. Each line loses everything from "#" on, and
 * its first word must parse as an IP address. That address is appended once when any later word
 * equals the name, with ASCII case ignored and one final dot dropped. A file that cannot be opened
 * yields no lines, so the result is empty.
 */
#include "app/dns_client/hosts_file.hpp"

#include <fstream>

#include "common/text_case.hpp"

namespace tarn::app::dns_client {

namespace {

// A lone "." stays as it is; "example." becomes "example".
std::string_view without_final_dot(std::string_view name) {
    if (name.size() > 1 && name.ends_with('.')) name.remove_suffix(1);
    return name;
}

// The next blank-separated word of `rest`, taken off its front; empty at the end.
std::string_view next_word(std::string_view& rest) {
    constexpr std::string_view kBlanks = " \t\r\v\f";
    const std::size_t start = rest.find_first_not_of(kBlanks);
    if (start == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(start);
    // find_first_of returns npos when the word runs to the end, and min clamps that to the size.
    const std::size_t end = std::min(rest.find_first_of(kBlanks), rest.size());
    const std::string_view word = rest.substr(0, end);
    rest.remove_prefix(end);
    return word;
}

}  // namespace

void hosts_line_addresses(std::string_view line, std::string_view name, std::vector<IpAddr>& out) {
    line = line.substr(0, line.find('#'));
    const auto ip = parse_ip(next_word(line));
    if (!ip) return;
    const std::string_view wanted = without_final_dot(name);
    for (std::string_view word = next_word(line); !word.empty(); word = next_word(line)) {
        if (ascii_iequals(without_final_dot(word), wanted)) {
            // Returning here adds an address at most once per line, even when the name repeats.
            out.push_back(*ip);
            return;
        }
    }
}

std::vector<IpAddr> hosts_file_addresses(const std::string& path, std::string_view name) {
    std::vector<IpAddr> out;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) hosts_line_addresses(line, name, out);
    return out;
}

}  // namespace tarn::app::dns_client
