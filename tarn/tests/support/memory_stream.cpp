/*
 * Implements the in-memory stream pair with two Pipe objects, one per direction, shared so that
 * one end's out_ is the other's in_. A write appends to the peer's deque and wakes its readable
 * Notify. A read drains its own deque and wakes the writer's writable Notify, freeing capacity.
 * Flags on each Pipe carry the end of stream, a reset and a vanished reader. Each end's options
 * inject chunking, back-pressure and failures, while its probe records counts that the test reads
 * later.
 */
#include "support/memory_stream.hpp"

#include <algorithm>
#include <deque>

#include "common/async/notify.hpp"

namespace tarn::test {

namespace {

// One direction of the pair.
struct Pipe {
    explicit Pipe(const boost::asio::any_io_executor& ex) : readable(ex), writable(ex) {}
    std::deque<std::uint8_t> data;
    bool write_closed = false;  // the writer shut down or went away: the reader sees the end after data
    // Set when the reading end is destroyed; the writer's next write then throws BrokenPipe.
    bool reader_gone = false;
    bool reset = false;  // the writer ended abortively: the reader sees a reset after data
    async::Notify readable;
    async::Notify writable;
};

class MemoryStream final : public ProxyStream {
public:
    MemoryStream(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out, MemoryStreamOptions opts,
                 std::shared_ptr<MemoryStreamProbe> probe)
        : in_(std::move(in)), out_(std::move(out)), opts_(std::move(opts)), probe_(std::move(probe)) {}

    // Destroying an end acts as a shutdown of its outgoing pipe and marks its incoming one as
    // unread. The notifies wake a peer blocked in read or write so it sees this.
    ~MemoryStream() override {
        probe_->dropped = true;
        out_->write_closed = true;
        out_->readable.notify();
        in_->reader_gone = true;
        in_->writable.notify();
    }

    asio::awaitable<std::size_t> read(MutableBytes buf) override {
        if (buf.empty()) co_return 0;
        for (;;) {
            std::size_t limit = buf.size();
            // fail_read_after caps this read at what is left before the limit: with limit 10 and 7
            // read, at most 3 come out and the next read throws.
            if (opts_.fail_read_after) {
                if (probe_->bytes_read >= *opts_.fail_read_after) throw opts_.error;
                limit = std::min(limit, *opts_.fail_read_after - probe_->bytes_read);
            }
            if (opts_.read_chunk) limit = std::min(limit, opts_.read_chunk);
            // Data is served before reset or end is checked, so the peer gets every byte written
            // before it shut down or aborted.
            if (!in_->data.empty()) {
                std::size_t n = std::min(limit, in_->data.size());
                std::copy_n(in_->data.begin(), n, buf.begin());
                in_->data.erase(in_->data.begin(), in_->data.begin() + static_cast<std::ptrdiff_t>(n));
                probe_->bytes_read += n;
                ++probe_->reads;
                // Draining frees capacity, so a writer waiting on a full pipe retries.
                in_->writable.notify();
                co_return n;
            }
            if (in_->reset) throw IoError(IoErrorKind::ConnectionReset, "connection reset by peer");
            if (in_->write_closed) {
                ++probe_->reads;
                co_return 0;
            }
            // The loop rechecks after waking, since the wake may mean data, the end or a reset.
            co_await in_->readable.wait();
        }
    }

    asio::awaitable<std::size_t> write(ConstBytes buf) override {
        // write_zero returns before any check, so such writes never see a broken pipe.
        if (buf.empty() || opts_.write_zero) co_return 0;
        for (;;) {
            std::size_t limit = buf.size();
            if (opts_.fail_write_after) {
                if (probe_->bytes_written >= *opts_.fail_write_after) throw opts_.error;
                limit = std::min(limit, *opts_.fail_write_after - probe_->bytes_written);
            }
            // A reader that went away wins over a reset, and both over this end's own shutdown.
            if (out_->reader_gone) throw IoError(IoErrorKind::BrokenPipe, "broken pipe");
            if (out_->reset) throw IoError(IoErrorKind::ConnectionReset, "connection reset by peer");
            if (out_->write_closed) throw IoError(IoErrorKind::BrokenPipe, "write after shutdown");
            if (opts_.write_chunk) limit = std::min(limit, opts_.write_chunk);
            if (opts_.capacity) {
                // When the pipe is full, wait until the reader drains it, then rerun every check,
                // since the peer may have gone meanwhile. With capacity 8 and 5 queued, at most 3
                // bytes are taken.
                if (out_->data.size() >= opts_.capacity) {
                    co_await out_->writable.wait();
                    continue;
                }
                limit = std::min(limit, opts_.capacity - out_->data.size());
            }
            // Only `limit` bytes are taken; the caller must write the rest itself.
            out_->data.insert(out_->data.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(limit));
            probe_->bytes_written += limit;
            out_->readable.notify();
            co_return limit;
        }
    }

    asio::awaitable<void> flush() override {
        ++probe_->flushes;
        if (opts_.fail_flush) throw opts_.error;
        co_return;
    }

    asio::awaitable<void> shutdown() override {
        if (opts_.fail_shutdown) throw opts_.error;
        // Only the outgoing direction ends; this end can still read what the peer sends.
        out_->write_closed = true;
        out_->readable.notify();
        ++probe_->shutdowns;
        co_return;
    }

    // The peer reads what was written, then a reset; its writes fail with a reset.
    asio::awaitable<void> abort() override {
        // Both directions get the reset flag. The peer's reads see a reset after the queued data,
        // and writes on either side fail with a reset.
        out_->reset = true;
        out_->readable.notify();
        in_->reset = true;
        in_->writable.notify();
        ++probe_->aborts;
        co_return;
    }

private:
    std::shared_ptr<Pipe> in_;
    std::shared_ptr<Pipe> out_;
    MemoryStreamOptions opts_;
    std::shared_ptr<MemoryStreamProbe> probe_;
};

}  // namespace

MemoryStreamPair memory_stream_pair(const boost::asio::any_io_executor& ex, MemoryStreamOptions a,
                                    MemoryStreamOptions b) {
    // a_to_b carries what a writes to b; b_to_a carries the reverse.
    auto a_to_b = std::make_shared<Pipe>(ex);
    auto b_to_a = std::make_shared<Pipe>(ex);
    auto pa = std::make_shared<MemoryStreamProbe>();
    auto pb = std::make_shared<MemoryStreamProbe>();
    MemoryStreamPair pair;
    // a reads b_to_a and writes a_to_b; b is wired the other way round.
    pair.a = std::make_unique<MemoryStream>(b_to_a, a_to_b, std::move(a), pa);
    pair.b = std::make_unique<MemoryStream>(a_to_b, b_to_a, std::move(b), pb);
    // The probes are shared, so their counts stay readable after the streams are moved away or
    // destroyed.
    pair.probe_a = pa;
    pair.probe_b = pb;
    return pair;
}

}  // namespace tarn::test
