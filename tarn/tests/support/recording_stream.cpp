/*
 * Wraps a stream so that each write or vectored write passes on whole through write_all, then
 * appends its bytes as one string to the shared calls vector. Reads, flush and shutdown pass
 * straight through.
 */
#include "support/recording_stream.hpp"

namespace tarn::test {

namespace {

class RecordingStream final : public ProxyStream {
public:
    RecordingStream(AnyStream inner, WriteCalls calls, bool vectored)
        : inner_(std::move(inner)), calls_(std::move(calls)), vectored_(vectored) {}

    asio::awaitable<std::size_t> read(MutableBytes buf) override {
        const std::size_t n = co_await inner_->read(buf);
        co_return n;
    }
    asio::awaitable<std::size_t> write(ConstBytes buf) override {
        // The call is recorded only after write_all returns, so a write that throws records
        // nothing. The whole size is returned, never a partial count.
        co_await inner_->write_all(buf);
        calls_->emplace_back(buf.begin(), buf.end());
        co_return buf.size();
    }
    asio::awaitable<std::size_t> write_vectored(std::span<const ConstBytes> bufs) override {
        std::string joined;
        for (const auto& b : bufs) joined.append(b.begin(), b.end());
        // Slices "ab" and "cd" pass on as one 4-byte write and are recorded as "abcd".
        co_await inner_->write_all(ConstBytes(reinterpret_cast<const std::uint8_t*>(joined.data()), joined.size()));
        calls_->push_back(joined);
        co_return joined.size();
    }
    // Only this answer depends on the flag; writes take the same path either way.
    bool is_write_vectored() const noexcept override { return vectored_; }
    asio::awaitable<void> flush() override { co_await inner_->flush(); }
    asio::awaitable<void> shutdown() override { co_await inner_->shutdown(); }

private:
    AnyStream inner_;
    WriteCalls calls_;
    bool vectored_;
};

}  // namespace

AnyStream recording_stream(AnyStream inner, WriteCalls calls, bool vectored) {
    return std::make_unique<RecordingStream>(std::move(inner), std::move(calls), vectored);
}

}  // namespace tarn::test
