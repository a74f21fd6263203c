#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "app/stat_manager/stat_manager.hpp"

// The per-link statistics of the control API: the JSON list, the HTML page and the password that
// guards both. Pure functions over counter snapshots, so that the bytes can be checked exactly.
namespace tarn::app::api_server {

// `text` as a JSON string with its quotes: '"' and '\' escaped, \b \t \n \f \r, other bytes below 0x20
// as \u00xx (lower case); every other byte as it is.
std::string json_string(std::string_view text);

// `text` with & < > " ' written as character references, so that it shows as text in any element or
// quoted attribute of a page.
std::string html_escape(std::string_view text);

// The JSON array of the links: one object per counter with network, inbound_tag, forwarded_source
// (IP text or null), source, destination, outbound_tag, bytes_sent, bytes_recvd, send_completed,
// recv_completed, in that order, without whitespace.
std::string reply_stat_records(const std::vector<CounterSnapshot>& counters);

// The HTML page of the links: a fixed head, the summary (total, active, distinct active sources and
// forwarded sources), a table row per counter and the tail. Every text from a link is escaped.
std::string stat_page(const std::vector<CounterSnapshot>& counters);

// A byte count for people ("1.50kb"): see format_byte_count.
std::string format_bytes(std::uint64_t count);

// The local calendar date of `t` in the process's time zone as it is now (TZ, or the machine's zone,
// read anew on every call), "%Y-%m-%d".
std::string local_date(std::time_t t);

// The password of the statistics routes for a local date. With an empty key: the MD5 digest of the
// date, each byte in upper-case hex without a leading zero (a byte below 16 is one digit, so the text
// has 16 to 32 characters). With a key: the upper-case hex of HMAC-SHA256(key, date), 64 characters.
std::string expected_password(std::string_view date, std::string_view key);

// Whether `password` is the password of `date` under `key`; the comparison takes the same time for
// every password of the expected length.
bool check_access(std::string password, std::string_view date, std::string_view key);

// The same for the current local date and the API_STATS_KEY option.
bool check_access(std::string password);

}  // namespace tarn::app::api_server
