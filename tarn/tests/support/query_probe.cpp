/*
 * Gives each Query a printable name and builds ProbeStream, a ProxyStream that counts each query
 * of the contract in a shared ProbeLog before it answers. Over an inner stream it forwards every
 * call and returns the inner answer. Alone, it hands out the incoming bytes, takes every write and
 * returns the ProbeAnswers constants. The log is shared, so a test can read the counts after the
 * stream itself is gone.
 */
#include "support/query_probe.hpp"

#include <algorithm>
#include <cstring>

namespace tarn::test {

std::string_view name_of(Query q) {
    switch (q) {
        case Query::WriteProgress: return "write_progress";
        case Query::WriteMark: return "write_mark";
        case Query::Delivered: return "delivered";
        case Query::WaitsDelivery: return "waits_delivery";
        case Query::WaitDelivery: return "wait_delivery";
        case Query::WaitsReadable: return "waits_readable";
        case Query::WaitReadable: return "wait_readable";
        case Query::ReadReady: return "read_ready";
        case Query::Flush: return "flush";
        case Query::Abort: return "abort";
        case Query::PlainTcp: return "plain_tcp";
        case Query::NotePlainRead: return "note_plain_read";
        case Query::NotePlainWritten: return "note_plain_written";
        case Query::NotePlainShutdown: return "note_plain_shutdown";
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer.
    return "?";
}

namespace {

// One class for both forms: `inner_` null is the probe with nothing under it.
class ProbeStream final : public ProxyStream {
public:
    // `plain` is not owned; it is returned by plain_tcp() only when there is no inner stream.
    ProbeStream(AnyStream inner, std::shared_ptr<ProbeLog> log, std::vector<std::uint8_t> incoming,
                io::TcpStream* plain)
        : inner_(std::move(inner)), log_(std::move(log)), incoming_(std::move(incoming)), plain_(plain) {}

    asio::awaitable<std::size_t> read(MutableBytes buf) override {
        if (inner_) co_return co_await inner_->read(buf);
        // taken_ never exceeds incoming_.size(), so the subtraction cannot wrap. With 10 incoming
        // bytes and a 4-byte buffer, reads give 4, 4 and 2, then 0 on every later call, which the
        // caller takes as the end.
        const std::size_t n = std::min(buf.size(), incoming_.size() - taken_);
        if (n > 0) std::memcpy(buf.data(), incoming_.data() + taken_, n);
        taken_ += n;
        co_return n;
    }
    asio::awaitable<std::size_t> write(ConstBytes buf) override {
        if (inner_) co_return co_await inner_->write(buf);
        // Alone, the bytes are dropped but reported as fully written.
        co_return buf.size();
    }
    asio::awaitable<std::size_t> write_vectored(std::span<const ConstBytes> bufs) override {
        if (inner_) co_return co_await inner_->write_vectored(bufs);
        // write_vectored is not a Query, so it is not counted; alone, ProxyStream's own handling
        // of the slices applies.
        co_return co_await ProxyStream::write_vectored(bufs);
    }
    // Alone, it answers false, so a wrapper does not take the vectored path for this probe.
    bool is_write_vectored() const noexcept override { return inner_ && inner_->is_write_vectored(); }
    // shutdown is not among the Query values, so it passes on uncounted.
    asio::awaitable<void> shutdown() override {
        if (inner_) co_await inner_->shutdown();
    }

    asio::awaitable<void> flush() override {
        // Counted before forwarding, so the count stands even if the inner call throws.
        count(Query::Flush);
        if (inner_) co_await inner_->flush();
    }
    asio::awaitable<void> abort() override {
        count(Query::Abort);
        if (inner_) co_await inner_->abort();
    }
    io::TcpStream* plain_tcp() noexcept override {
        count(Query::PlainTcp);
        return inner_ ? inner_->plain_tcp() : plain_;
    }
    void note_plain_read(std::size_t n) noexcept override {
        count(Query::NotePlainRead);
        if (inner_) inner_->note_plain_read(n);
    }
    void note_plain_written(std::size_t n) noexcept override {
        count(Query::NotePlainWritten);
        if (inner_) inner_->note_plain_written(n);
    }
    void note_plain_shutdown() noexcept override {
        count(Query::NotePlainShutdown);
        if (inner_) inner_->note_plain_shutdown();
    }
    bool waits_readable() const noexcept override {
        count(Query::WaitsReadable);
        return inner_ ? inner_->waits_readable() : ProbeAnswers::kWaitsReadable;
    }
    asio::awaitable<void> wait_readable() override {
        count(Query::WaitReadable);
        if (inner_) co_await inner_->wait_readable();
    }
    bool read_ready() noexcept override {
        count(Query::ReadReady);
        return inner_ ? inner_->read_ready() : ProbeAnswers::kReadReady;
    }
    std::optional<std::uint64_t> write_progress() noexcept override {
        count(Query::WriteProgress);
        return inner_ ? inner_->write_progress() : ProbeAnswers::kProgress;
    }
    std::optional<std::uint64_t> write_mark() noexcept override {
        count(Query::WriteMark);
        return inner_ ? inner_->write_mark() : ProbeAnswers::kMark;
    }
    std::expected<bool, IoError> delivered(std::uint64_t mark) override {
        count(Query::Delivered);
        // The answer is built first, so on_delivered sees exactly what is returned, including an
        // inner error.
        std::expected<bool, IoError> r = inner_ ? inner_->delivered(mark) : ProbeAnswers::kDelivered;
        // on_delivered may be left empty by the test; it is called only when set.
        if (log_->on_delivered) log_->on_delivered(r);
        return r;
    }
    bool waits_delivery() const noexcept override {
        count(Query::WaitsDelivery);
        return inner_ ? inner_->waits_delivery() : ProbeAnswers::kWaitsDelivery;
    }
    asio::awaitable<void> wait_delivery() override {
        count(Query::WaitDelivery);
        if (inner_) co_await inner_->wait_delivery();
    }

private:
    // Const, because only the shared log changes, which lets const queries such as waits_readable
    // count too. The enumerator's value is the index into counts.
    void count(Query q) const noexcept { ++log_->counts[static_cast<std::size_t>(q)]; }

    AnyStream inner_;
    std::shared_ptr<ProbeLog> log_;
    std::vector<std::uint8_t> incoming_;
    // How many of incoming_'s bytes reads have already handed out.
    std::size_t taken_ = 0;
    io::TcpStream* plain_;
};

}  // namespace

AnyStream probe_over(AnyStream inner, std::shared_ptr<ProbeLog> log) {
    // No incoming bytes and no plain socket are passed, because every answer comes from `inner`.
    return std::make_unique<ProbeStream>(std::move(inner), std::move(log), std::vector<std::uint8_t>{}, nullptr);
}

AnyStream probe_alone(std::shared_ptr<ProbeLog> log, std::vector<std::uint8_t> incoming, io::TcpStream* plain) {
    // A null inner selects the standalone branch in every method.
    return std::make_unique<ProbeStream>(nullptr, std::move(log), std::move(incoming), plain);
}

}  // namespace tarn::test
