#include "support/stream_bytes.hpp"

namespace tarn::test {

std::vector<std::uint8_t> bytes_of(std::string_view s) {
    return {s.begin(), s.end()};
}

boost::asio::awaitable<std::vector<std::uint8_t>> read_to_end(ProxyStream& s, std::size_t slice) {
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> buf(slice);
    for (;;) {
        const std::size_t n = co_await s.read(buf);
        if (n == 0) co_return out;
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
}

}  // namespace tarn::test
