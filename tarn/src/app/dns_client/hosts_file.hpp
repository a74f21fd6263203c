#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/net.hpp"

// The system hosts file (hosts(5)), which DNS over HTTPS consults before it asks its server.
namespace tarn::app::dns_client {

// Where the system keeps it.
inline constexpr std::string_view kSystemHostsFile = "/etc/hosts";

// The addresses that one line of a hosts file gives `name`: the line is an IP address followed by the
// canonical name and its aliases, separated by blanks or tabs; "#" starts a comment. Names compare with
// ASCII letters folded and without one final dot. Nothing for a line whose first word is no IP address.
// Appends to `out`.
void hosts_line_addresses(std::string_view line, std::string_view name, std::vector<IpAddr>& out);

// Every address the file gives `name`, in file order; nothing when the file cannot be read.
std::vector<IpAddr> hosts_file_addresses(const std::string& path, std::string_view name);

}  // namespace tarn::app::dns_client
