#include "proxy/ws/stream.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <variant>

#include "common/async/notify.hpp"
#include "common/io/read_window.hpp"
#include "common/io/wrapped_stream.hpp"
#include "common/io_error.hpp"
#include "proxy/ws/frame.hpp"

namespace tarn::proxy::ws {

namespace {

// The receive buffer starts at kReadInitial and doubles while reads fill it, up to kReadMax: a busy
// download is read in large slices, and one read hands out the payload of every frame it brought. It
// keeps its size once grown, so the bound is also what a link holds after a burst.
constexpr std::size_t kReadInitial = 16 * 1024;
constexpr std::size_t kReadMax = 64 * 1024;
constexpr std::uint16_t kNormalClosure = 1000;

IoError broken_pipe() {
    return IoError(IoErrorKind::Interrupted, "broken pipe");
}

// Masking keys, drawn from the library's random generator a batch at a time.
class MaskSource {
public:
    MaskKey next() {
        if (pos_ == pool_.size()) {
            if (RAND_bytes(pool_.data(), static_cast<int>(pool_.size())) != 1) throw IoError::other("no random bytes");
            pos_ = 0;
        }
        MaskKey k{};
        std::memcpy(k.data(), pool_.data() + pos_, 4);
        pos_ += 4;
        return k;
    }

private:
    std::array<std::uint8_t, 256> pool_{};
    std::size_t pos_ = pool_.size();
};

class WsStream final : public io::WrappedStream {
public:
    WsStream(AnyStream inner, std::vector<std::uint8_t> initial, const asio::any_io_executor& ex)
        : WrappedStream(std::move(inner)), rwin_(std::move(initial), kReadInitial, kReadMax), gate_(ex) {}

    asio::awaitable<std::size_t> read(MutableBytes buf) override;
    asio::awaitable<std::size_t> write(ConstBytes buf) override;
    asio::awaitable<void> flush() override;
    // Sends nothing (see make_ws_stream). (abort() sends no close frame: the stream under it is ended
    // abortively.)
    asio::awaitable<void> shutdown() override;
    // Where the data written so far ends: control frames (a pong, the reply to the server's close) sent
    // after the last data frame are left out, as the server may have closed once it sent its close.
    // (The wait for delivery passes on to the socket: its acknowledgements of such frames only come
    // after those of the data. The shutdown sends no FIN either, so the socket's news of the last
    // acknowledgement is a short look; see TcpStream::wait_delivery.)
    std::optional<std::uint64_t> write_mark() noexcept override {
        return control_since_data_ ? data_mark_ : inner_->write_mark();
    }
    asio::awaitable<void> wait_readable() override;
    bool read_ready() noexcept override { return !rwin_.empty() || close_received_ || inner_->read_ready(); }

private:
    struct WriteSide {
        WsStream* s;
        ~WriteSide() {
            s->writing_ = false;
            s->gate_.notify();
        }
    };

    // What the bytes at the front of the buffer begin, once a data frame's payload has been handed out.
    struct Front {
        enum class Kind : std::uint8_t {
            Data,      // a data frame's header was taken: payload_left_ bytes of payload follow
            Control,   // a whole control frame was taken: `op` with `payload`
            NeedMore,  // `need` bytes from the front are needed to decide
            Fault,     // the frame is refused with `fault`; nothing was taken
        };
        Kind kind = Kind::NeedMore;
        Opcode op = Opcode::Binary;
        std::span<const std::uint8_t> payload{};  // valid until the next fill
        std::size_t need = 0;
        std::optional<IoError> fault{};

        static Front data() { return Front{Kind::Data}; }
        static Front control(Opcode op, std::span<const std::uint8_t> payload) {
            return Front{Kind::Control, op, payload};
        }
        static Front need_more(std::size_t n) { return Front{Kind::NeedMore, Opcode::Binary, {}, n}; }
        static Front refused(IoError e) { return Front{Kind::Fault, Opcode::Binary, {}, 0, std::move(e)}; }
    };
    Front take_front();

    // One read from the inner stream behind the buffered bytes, with room for `need` bytes from the
    // front; its end outside the closing handshake is "broken pipe".
    asio::awaitable<void> fill(std::size_t need);
    asio::awaitable<std::size_t> inner_read(MutableBytes buf);
    asio::awaitable<void> inner_write(ConstBytes buf);
    asio::awaitable<void> acquire_write_side();
    // Sends the queued pong and close reply. The caller holds the write side.
    asio::awaitable<void> send_replies();
    // Sends them now unless a write is in progress (which sends them when its frame is out).
    asio::awaitable<void> send_replies_if_idle();
    asio::awaitable<void> send_control(Opcode op, std::span<const std::uint8_t> payload);

    io::ReadWindow rwin_;             // received bytes not yet consumed
    std::uint64_t payload_left_ = 0;  // of the data frame being read
    std::uint64_t message_size_ = 0;  // of the binary message being read
    bool in_message_ = false;         // a fragmented binary message awaits continuation frames
    bool close_received_ = false;
    bool close_sent_ = false;

    // Replies the read side queued for the write side.
    bool pong_pending_ = false;
    std::array<std::uint8_t, 125> pong_payload_{};
    std::size_t pong_size_ = 0;
    bool close_reply_pending_ = false;
    std::array<std::uint8_t, 2> close_code_{};

    // Set when a control frame went out after the last data frame; data_mark_ is the inner stream's mark
    // from just before it.
    bool control_since_data_ = false;
    std::optional<std::uint64_t> data_mark_;

    bool writing_ = false;
    async::Notify gate_;
    MaskSource masks_;
    std::vector<std::uint8_t> wbuf_;  // header and masked payload of the frame being written
};

asio::awaitable<std::size_t> WsStream::inner_read(MutableBytes buf) {
    try {
        const std::size_t n = co_await inner_->read(buf);
        co_return n;
    } catch (const IoError& e) {
        if (e.kind() == IoErrorKind::Cancelled) throw;
        throw broken_pipe();
    }
}

asio::awaitable<void> WsStream::inner_write(ConstBytes buf) {
    try {
        co_await inner_->write_all(buf);
    } catch (const IoError& e) {
        if (e.kind() == IoErrorKind::Cancelled) throw;
        throw broken_pipe();
    }
}

asio::awaitable<void> WsStream::fill(std::size_t need) {
    std::size_t n = 0;
    try {
        n = co_await rwin_.fill(*inner_, need);
    } catch (const IoError& e) {
        if (e.kind() == IoErrorKind::Cancelled) throw;
        throw broken_pipe();
    }
    if (n == 0) throw broken_pipe();
}

WsStream::Front WsStream::take_front() {
    const std::span<const std::uint8_t> have = rwin_.pending();
    auto decoded = decode_frame_header(have);
    if (std::holds_alternative<FrameInvalid>(decoded)) return Front::refused(broken_pipe());
    if (const auto* more = std::get_if<FrameNeedMore>(&decoded)) return Front::need_more(more->needed);
    const FrameHeader h = std::get<FrameHeader>(decoded);
    if (h.masked) return Front::refused(broken_pipe());  // a server never masks
    if (is_control(h.opcode)) {
        const std::size_t size = h.size + static_cast<std::size_t>(h.length);
        if (have.size() < size) return Front::need_more(size);
        rwin_.consume(size);
        return Front::control(h.opcode, have.subspan(h.size, size - h.size));
    }
    if (h.opcode == Opcode::Text) return Front::refused(IoError(IoErrorKind::Interrupted, "invalid frame"));
    const bool continuation = h.opcode == Opcode::Continuation;
    if (continuation != in_message_ || h.length > kMaxFramePayload) return Front::refused(broken_pipe());
    const std::uint64_t message_size = (continuation ? message_size_ : 0) + h.length;
    if (message_size > kMaxMessage) return Front::refused(broken_pipe());
    message_size_ = message_size;
    in_message_ = !h.fin;
    rwin_.consume(h.size);
    payload_left_ = h.length;  // an empty frame hands out nothing: the caller goes on to the next one
    return Front::data();
}

asio::awaitable<void> WsStream::wait_readable() {
    // The receive buffer stays: a busy download empties it after every read, and it keeps the size it
    // grew to.
    if (!rwin_.empty() || close_received_) co_return;
    try {
        co_await inner_->wait_readable();
    } catch (const IoError& e) {
        if (e.kind() == IoErrorKind::Cancelled) throw;
        // the read that follows meets the failure and reports it as this stream does
    }
}

asio::awaitable<std::size_t> WsStream::read(MutableBytes buf) {
    using Kind = Front::Kind;
    if (buf.empty()) co_return 0;
    // Everything already received goes out in this one read, as far as it fits: payloads of many
    // frames, with the control frames between them handled on the way. A fault found after some
    // payload is reported by the next read (nothing of its frame is taken).
    std::size_t given = 0;
    for (;;) {
        if (payload_left_ > 0) {
            const MutableBytes have = rwin_.pending();
            if (!have.empty()) {
                const auto n =
                    static_cast<std::size_t>(std::min<std::uint64_t>({buf.size() - given, payload_left_, have.size()}));
                std::memcpy(buf.data() + given, have.data(), n);
                rwin_.consume(n);
                payload_left_ -= n;
                given += n;
                if (given == buf.size()) co_return given;
                continue;
            }
            if (given > 0) co_return given;
            if (payload_left_ < buf.size()) {
                // The rest of this frame does not fill the caller's buffer: one large read into the
                // receive buffer brings it and the frames behind it (servers send frames of a few KiB).
                co_await fill(1);
                continue;
            }
            // Nothing buffered and a long payload: it goes straight into the caller's buffer.
            const std::size_t n = co_await inner_read(buf);
            if (n == 0) throw broken_pipe();
            payload_left_ -= n;
            co_return n;
        }
        if (close_received_) co_return given;

        Front front = take_front();
        if (front.kind == Kind::Fault || front.kind == Kind::NeedMore) {
            if (given > 0) co_return given;
            if (front.fault) throw std::move(*front.fault);
            co_await fill(front.need);
            continue;
        }
        if (front.kind == Kind::Data) continue;
        const auto payload = front.payload;
        if (front.op == Opcode::Ping) {
            // Only the latest ping needs its pong.
            std::copy(payload.begin(), payload.end(), pong_payload_.begin());
            pong_size_ = payload.size();
            pong_pending_ = true;
            co_await send_replies_if_idle();
        } else if (front.op == Opcode::Close) {
            close_received_ = true;
            if (!close_sent_) {
                // The reply echoes the server's status code (RFC 6455 section 5.5.1).
                close_reply_pending_ = true;
                if (payload.size() >= 2)
                    std::copy_n(payload.begin(), 2, close_code_.begin());
                else
                    close_code_ = {static_cast<std::uint8_t>(kNormalClosure >> 8),
                                   static_cast<std::uint8_t>(kNormalClosure & 0xFF)};
            }
            co_await send_replies_if_idle();
            co_return given;
        }
        // a pong needs nothing
    }
}

asio::awaitable<void> WsStream::acquire_write_side() {
    while (writing_) co_await gate_.wait();
    writing_ = true;
}

asio::awaitable<void> WsStream::send_control(Opcode op, std::span<const std::uint8_t> payload) {
    std::array<std::uint8_t, kMaxFrameHeader + 125> frame{};
    const MaskKey key = masks_.next();
    const std::size_t hsize = encode_frame_header(
        std::span<std::uint8_t, kMaxFrameHeader>(frame.data(), kMaxFrameHeader), op, true, payload.size(), &key);
    std::copy(payload.begin(), payload.end(), frame.begin() + static_cast<std::ptrdiff_t>(hsize));
    mask_payload(std::span<std::uint8_t>(frame.data() + hsize, payload.size()), key);
    if (!control_since_data_) {
        data_mark_ = inner_->write_mark();
        control_since_data_ = true;
    }
    co_await inner_write(ConstBytes(frame.data(), hsize + payload.size()));
}

asio::awaitable<void> WsStream::send_replies() {
    if (pong_pending_) {
        pong_pending_ = false;
        co_await send_control(Opcode::Pong, std::span<const std::uint8_t>(pong_payload_.data(), pong_size_));
    }
    if (close_reply_pending_) {
        close_reply_pending_ = false;
        close_sent_ = true;
        co_await send_control(Opcode::Close, close_code_);
    }
}

asio::awaitable<void> WsStream::send_replies_if_idle() {
    if (writing_ || (!pong_pending_ && !close_reply_pending_)) co_return;
    writing_ = true;
    WriteSide side{this};
    co_await send_replies();
}

asio::awaitable<std::size_t> WsStream::write(ConstBytes buf) {
    if (buf.empty()) co_return 0;
    if (close_sent_ || close_received_) throw broken_pipe();
    co_await acquire_write_side();
    WriteSide side{this};
    co_await send_replies();
    if (close_sent_ || close_received_) throw broken_pipe();

    // The whole write is one message (one frame), up to the message limit. Its masked copy goes out
    // through a buffer of at most kWriteSlice payload bytes: the header with the first slice in one
    // write, then slice by slice, so a large write does not keep a large buffer for the stream's life.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), kMaxMessage));
    const std::size_t first = std::min(n, kWriteSlice);
    if (wbuf_.size() < kMaxFrameHeader + first) wbuf_.resize(kMaxFrameHeader + first);
    const MaskKey key = masks_.next();
    const std::size_t hsize = encode_frame_header(
        std::span<std::uint8_t, kMaxFrameHeader>(wbuf_.data(), kMaxFrameHeader), Opcode::Binary, true, n, &key);
    std::memcpy(wbuf_.data() + hsize, buf.data(), first);
    mask_payload(std::span<std::uint8_t>(wbuf_.data() + hsize, first), key);
    control_since_data_ = false;
    co_await inner_write(ConstBytes(wbuf_.data(), hsize + first));
    for (std::size_t done = first; done < n;) {
        const std::size_t k = std::min(n - done, kWriteSlice);
        std::memcpy(wbuf_.data(), buf.data() + done, k);
        mask_payload(std::span<std::uint8_t>(wbuf_.data(), k), key, done);
        co_await inner_write(ConstBytes(wbuf_.data(), k));
        done += k;
    }
    co_await send_replies();  // a pong the read side queued meanwhile
    co_return n;
}

asio::awaitable<void> WsStream::flush() {
    co_await acquire_write_side();
    WriteSide side{this};
    co_await send_replies();
    try {
        co_await inner_->flush();
    } catch (const IoError& e) {
        if (e.kind() == IoErrorKind::Cancelled) throw;
        throw broken_pipe();
    }
}

asio::awaitable<void> WsStream::shutdown() {
    // WebSocket has no half-close: a close frame would make servers end the whole connection and drop
    // what they still have to send. The connection ends when the server closes it or the stream is
    // dropped.
    co_return;
}

}  // namespace

AnyStream make_ws_stream(AnyStream inner, std::vector<std::uint8_t> initial, const asio::any_io_executor& ex) {
    return std::make_unique<WsStream>(std::move(inner), std::move(initial), ex);
}

}  // namespace tarn::proxy::ws
