// Fuzzes what a WebSocket server's bytes go through, and the URL parser: the frame header decoder (never reads past the
// input; a header it accepts encodes back to a header that decodes to the same fields), the check of
// the handshake reply, and the stream that reads frames, fed the input in pieces whose sizes come from
// the input, read through buffers of changing size until it ends or fails with its own error; a URL made
// of the input as host and as path serialises to a text that parses back to the same URL.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>
#include <vector>

#include "common/io_error.hpp"
#include "proxy/ws/frame.hpp"
#include "proxy/ws/handshake.hpp"
#include "proxy/ws/stream.hpp"
#include "proxy/ws/url.hpp"

using namespace tarn::proxy::ws;
namespace asio = boost::asio;

namespace {

// Hands out the input in pieces; writes are swallowed.
class PieceStream final : public tarn::ProxyStream {
public:
    PieceStream(std::span<const std::uint8_t> data, std::uint8_t seed) : data_(data), seed_(seed) {}
    asio::awaitable<std::size_t> read(tarn::MutableBytes buf) override {
        const std::size_t piece = 1 + (seed_ = static_cast<std::uint8_t>(seed_ * 37 + 11)) % 64;
        const std::size_t n = std::min({buf.size(), piece, data_.size()});
        std::copy_n(data_.begin(), n, buf.begin());
        data_ = data_.subspan(n);
        co_return n;
    }
    asio::awaitable<std::size_t> write(tarn::ConstBytes buf) override { co_return buf.size(); }
    asio::awaitable<void> shutdown() override { co_return; }

private:
    std::span<const std::uint8_t> data_;
    std::uint8_t seed_;
};

void check_header(std::span<const std::uint8_t> in) {
    auto d = decode_frame_header(in);
    if (auto* need = std::get_if<FrameNeedMore>(&d)) {
        if (need->needed <= in.size() || need->needed > kMaxFrameHeader) std::abort();
        return;
    }
    const auto* h = std::get_if<FrameHeader>(&d);
    if (h == nullptr) return;
    if (h->size > in.size() || h->size > kMaxFrameHeader) std::abort();
    std::array<std::uint8_t, kMaxFrameHeader> out{};
    const std::size_t n = encode_frame_header(out, h->opcode, h->fin, h->length, h->masked ? &h->mask : nullptr);
    auto again = decode_frame_header(std::span<const std::uint8_t>(out.data(), n));
    const auto* h2 = std::get_if<FrameHeader>(&again);
    if (h2 == nullptr || h2->length != h->length || h2->opcode != h->opcode || h2->fin != h->fin ||
        h2->masked != h->masked || (h->masked && h2->mask != h->mask) || h2->size > h->size)
        std::abort();
}

void check_url(std::span<const std::uint8_t> in) {
    const std::string text(in.begin(), in.end());
    const std::size_t cut = text.find('|');
    auto base = parse_url("ws://" + text.substr(0, cut));
    if (!base) return;
    auto url = cut == std::string::npos ? base : parse_url(text.substr(cut + 1), &*base);
    if (!url) return;
    const std::string once = url->serialize();
    auto again = parse_url(once);
    if (!again || again->serialize() != once) std::abort();
}

// Reads until the end or the stream's own error; any other failure is a fault.
asio::awaitable<void> read_all(tarn::ProxyStream& stream, std::size_t round) {
    std::vector<std::uint8_t> buf(4096);
    try {
        for (int i = 0; i < 100000; ++i) {
            const std::size_t want = 1 + (round = round * 131 + 7) % buf.size();
            const std::size_t n = co_await stream.read(tarn::MutableBytes(buf.data(), want));
            if (n > want) std::abort();
            if (n == 0) break;
        }
    } catch (const tarn::IoError& e) {
        if (e.message() != "broken pipe" && e.message() != "invalid frame") std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    check_header(in);
    check_url(in);
    auto reply = check_reply(in, "dGhlIHNhbXBsZSBub25jZQ==");
    if (auto* ok = std::get_if<ReplyAccepted>(&reply); ok && ok->size > size) std::abort();
    if (size == 0) return 0;

    asio::io_context io;
    const std::uint8_t seed = data[0];
    auto stream = make_ws_stream(std::make_unique<PieceStream>(in.subspan(1), seed), {}, io.get_executor());
    asio::co_spawn(io, read_all(*stream, seed), asio::detached);
    io.run();
    return 0;
}
