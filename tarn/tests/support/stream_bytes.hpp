#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/io/stream.hpp"
#include "common/io_error.hpp"

// Bytes in and out of the streams under test.
namespace tarn::test {

// The bytes of a text.
std::vector<std::uint8_t> bytes_of(std::string_view s);

// Everything `s` gives until its end, read `slice` bytes at most at a time.
boost::asio::awaitable<std::vector<std::uint8_t>> read_to_end(ProxyStream& s, std::size_t slice = 16384);

// How a read to the end went: the bytes, and the failure that came instead of a clean end (a reset, a
// stream cut short), if one did.
struct ReadOutcome {
    std::vector<std::uint8_t> bytes;
    std::optional<IoError> failure;
};

// Reads `s` as read_to_end does, keeping the bytes read before a failure.
boost::asio::awaitable<ReadOutcome> read_to_end_or_failure(ProxyStream& s, std::size_t slice = 16384);

}  // namespace tarn::test
