#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/io/stream.hpp"

// Bytes in and out of the streams under test.
namespace tarn::test {

// The bytes of a text.
std::vector<std::uint8_t> bytes_of(std::string_view s);

// Everything `s` gives until its end, read `slice` bytes at most at a time.
boost::asio::awaitable<std::vector<std::uint8_t>> read_to_end(ProxyStream& s, std::size_t slice = 16384);

}  // namespace tarn::test
