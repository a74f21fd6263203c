/*
 * Collects a stream's bytes until its end. read_to_end_or_failure does the reading and keeps any
 * IoError beside the bytes read before it, and read_to_end rethrows that error.
 */
#include "support/stream_bytes.hpp"

namespace tarn::test {

std::vector<std::uint8_t> bytes_of(std::string_view s) {
    return {s.begin(), s.end()};
}

boost::asio::awaitable<std::vector<std::uint8_t>> read_to_end(ProxyStream& s, std::size_t slice) {
    ReadOutcome got = co_await read_to_end_or_failure(s, slice);
    if (got.failure) throw std::move(*got.failure);
    co_return std::move(got.bytes);
}

boost::asio::awaitable<ReadOutcome> read_to_end_or_failure(ProxyStream& s, std::size_t slice) {
    ReadOutcome out;
    std::vector<std::uint8_t> buf(slice);
    for (;;) {
        try {
            const std::size_t n = co_await s.read(buf);
            // A read that returns 0 is the clean end, and the bytes gathered so far go back with
            // no failure.
            if (n == 0) co_return out;
            out.bytes.insert(out.bytes.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        } catch (const IoError& e) {
            // The error is stored rather than rethrown, so the bytes already read survive; the
            // check after the try then ends the loop.
            out.failure = e;
        }
        if (out.failure) co_return out;
    }
}

}  // namespace tarn::test
