/*
 * Runs a test server that speaks the amux frame protocol over plain TCP, TLS, WebSocket or
 * WebSocket over TLS, and records what it sees in a Journal. Server binds a loopback acceptor and
 * spawns one coroutine per connection, each on a strand of its own. That coroutine builds the
 * transport; serve_connection then pairs a frame reader with a frame writer that share a bounded
 * channel of outgoing byte vectors. The reader either echoes Stream frames and answers Fins, or in
 * forward mode relays each stream to a TCP backend whose replies come back through the same
 * channel. ServerOptions steer deliberate misbehaviour: reply delays, an early Fin, a bogus frame
 * type, or closing after a set number of frames.
 */
#include "amux_server.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstring>
#include <unordered_map>

#include "common/async/channel.hpp"
#include "common/async/tasks.hpp"
#include "common/io/tcp_stream.hpp"
#include "common/io_error.hpp"
#include "proxy/amux/frame.hpp"

namespace tarn::test::amux {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using asio::ip::tcp;
using namespace proxy::amux;

namespace {

// This completion token hands back error codes in a tuple instead of throwing, so each call site
// decides which errors count as end of stream.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// ---- the transports under the frames ---------------------------------------------------------------

class TlsServerStream final : public ProxyStream {
public:
    explicit TlsServerStream(asio::ssl::stream<tcp::socket> s) : s_(std::move(s)) {}
    asio::awaitable<std::size_t> read(MutableBytes buf) override {
        auto [ec, n] = co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
        // A clean close by the peer and a TLS close without close_notify both read as end of
        // stream (0); any other error throws IoError.
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return 0;
        if (ec) throw IoError::from(ec);
        co_return n;
    }
    asio::awaitable<std::size_t> write(ConstBytes buf) override {
        auto [ec, n] = co_await s_.async_write_some(asio::buffer(buf.data(), buf.size()), kTuple);
        if (ec) throw IoError::from(ec);
        co_return n;
    }
    asio::awaitable<void> shutdown() override {
        // Shutdown errors are ignored, since the connection is ending either way.
        auto [ec] = co_await s_.async_shutdown(kTuple);
        (void)ec;
    }

private:
    asio::ssl::stream<tcp::socket> s_;
};

template <typename Next>
class WsServerStream final : public ProxyStream {
public:
    // Binary mode makes every write go out as a binary message.
    explicit WsServerStream(websocket::stream<Next> ws) : ws_(std::move(ws)) { ws_.binary(true); }
    asio::awaitable<std::size_t> read(MutableBytes buf) override {
        // Close frames, EOF and TLS truncation all mean end of stream. The loop skips empty
        // messages, so 0 is returned only at the real end.
        for (;;) {
            auto [ec, n] = co_await ws_.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
            if (ec == websocket::error::closed || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
                co_return 0;
            if (ec) throw IoError::from(ec);
            if (n > 0) co_return n;  // an empty message carries nothing
        }
    }
    asio::awaitable<std::size_t> write(ConstBytes buf) override {
        // async_write sends the whole buffer as one message, and n is the byte count written.
        auto [ec, n] = co_await ws_.async_write(asio::buffer(buf.data(), buf.size()), kTuple);
        if (ec) throw IoError::from(ec);
        co_return n;
    }
    asio::awaitable<void> shutdown() override {
        auto [ec] = co_await ws_.async_close(websocket::close_code::normal, kTuple);
        (void)ec;
    }

private:
    websocket::stream<Next> ws_;
};

// Reads the upgrade request on `next` and completes the WebSocket handshake when it asks for `path`;
// null otherwise (a 404 was sent).
template <typename Next>
asio::awaitable<AnyStream> accept_ws(Next next, const std::string& path) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    // Reads one full HTTP request; if the read fails, null is returned and no response is sent.
    auto [ec, n] = co_await http::async_read(next, buf, req, kTuple);
    (void)n;
    if (ec) co_return nullptr;
    std::string_view target = req.target();
    // The query string is cut off before comparing with path, so "/ws?x=1" matches "/ws".
    target = target.substr(0, target.find('?'));
    // A request that is not an upgrade, or that names another path, gets a 404. Write errors on
    // that response are ignored.
    if (!websocket::is_upgrade(req) || target != path) {
        http::response<http::string_body> res(http::status::not_found, req.version());
        res.prepare_payload();
        auto [wec, wn] = co_await http::async_write(next, res, kTuple);
        (void)wec;
        (void)wn;
        co_return nullptr;
    }
    websocket::stream<Next> ws(std::move(next));
    // The request already read is handed to async_accept, so the handshake does not read it again.
    auto [aec] = co_await ws.async_accept(req, kTuple);
    if (aec) co_return nullptr;
    co_return std::make_unique<WsServerStream<Next>>(std::move(ws));
}

// ---- one connection --------------------------------------------------------------------------------

std::vector<std::uint8_t> stream_frame(std::uint16_t id, ConstBytes data) {
    // A fresh vector is built for each frame, because each one is moved into the outgoing channel.
    std::vector<std::uint8_t> v;
    append_stream_frame(v, id, data);
    return v;
}

std::vector<std::uint8_t> fin(std::uint16_t id) {
    std::vector<std::uint8_t> v;
    append_fin_frame(v, id);
    return v;
}

// Shared through shared_ptr by a connection's reader and its backend tasks, so a backend that
// outlives read_frames still holds a usable sender.
struct Connection {
    Connection(ServerOptions o, std::shared_ptr<Journal> j, async::Sender<std::vector<std::uint8_t>> tx)
        : options(std::move(o)), journal(std::move(j)), out(std::move(tx)) {}

    ServerOptions options;
    std::shared_ptr<Journal> journal;
    // Set from Journal::new_connection, which counts from 1.
    std::size_t index = 0;
    async::Sender<std::vector<std::uint8_t>> out;

    // Queues one reply, after the reply delay.
    asio::awaitable<bool> reply(std::vector<std::uint8_t> bytes) {
        // The delay runs before each send. The result is send's own, and backend relays stop once
        // it reports that the channel refused the reply.
        if (options.reply_delay.count() > 0) {
            asio::steady_timer t(co_await asio::this_coro::executor, options.reply_delay);
            co_await t.async_wait(kTuple);
        }
        co_return co_await out.send(std::move(bytes));
    }
};

// Per-stream flags. Once server_fin is set, no more Stream frames are echoed for that id; once
// client_fin is set, forward mode passes nothing more to the backend.
struct StreamState {
    bool client_fin = false;
    bool server_fin = false;
    // Forward mode: the chunks for the backend; an empty chunk is the client's Fin.
    std::optional<async::Sender<std::vector<std::uint8_t>>> to_backend;
};

// Forward mode: one stream's backend connection. Data goes to the backend in order; what the backend
// sends comes back as Stream frames, its end as a Fin.
asio::awaitable<void> backend(std::shared_ptr<Connection> c, std::uint16_t id,
                              async::Receiver<std::vector<std::uint8_t>> rx) {
    auto ex = co_await asio::this_coro::executor;
    auto socket = std::make_shared<tcp::socket>(ex);
    const auto& [host, port] = *c->options.forward;
    boost::system::error_code ec;
    // The forward host must be an IP literal. A name makes make_address fail, and that failure is
    // handled like a connect failure: it is journalled and a Fin is sent back.
    const auto addr = asio::ip::make_address(host, ec);
    if (!ec) {
        auto [cec] = co_await socket->async_connect(tcp::endpoint(addr, port), kTuple);
        ec = cec;
    }
    if (ec) {
        c->journal->line("backend of stream " + std::to_string(id) + " failed: " + ec.message());
        co_await c->reply(fin(id));
        co_return;
    }
    // The backend-to-client half runs as a task of its own, so replies flow while client chunks
    // are still being written. It sends a Fin at EOF or on a read error, and stops without a Fin
    // if the channel refuses a reply.
    async::spawn(ex,
                 [](std::shared_ptr<Connection> c, std::uint16_t id,
                    std::shared_ptr<tcp::socket> socket) -> asio::awaitable<void> {
                     // Reads at most one frame's payload at a time, so each read fits a single
                     // Stream frame.
                     std::vector<std::uint8_t> buf(kMaxStreamFrameDataLen);
                     for (;;) {
                         auto [rec, n] = co_await socket->async_read_some(asio::buffer(buf), kTuple);
                         if (rec || n == 0) break;
                         const bool queued = co_await c->reply(stream_frame(id, ConstBytes(buf.data(), n)));
                         if (!queued) co_return;
                     }
                     co_await c->reply(fin(id));
                 }(c, id, socket));
    for (;;) {
        auto chunk = co_await rx.receive();
        if (!chunk) break;  // the connection is gone
        // The empty chunk half-closes the socket for sending, so the backend sees EOF while its
        // replies can still arrive.
        if (chunk->empty()) {
            socket->shutdown(tcp::socket::shutdown_send, ec);
            continue;
        }
        auto [wec, wn] = co_await asio::async_write(*socket, asio::buffer(*chunk), kTuple);
        (void)wn;
        if (wec) break;
    }
    // Closing also makes the read task's pending read fail, so that task sends its Fin.
    socket->close(ec);
}

// Keeps undecoded bytes in buf between start and end and decodes one frame at a time. The buffer
// is twice the largest frame, so a partial frame plus a further read fit.
asio::awaitable<void> read_frames(std::shared_ptr<Connection> c, ProxyStream& conn) {
    std::unordered_map<std::uint16_t, StreamState> streams;
    std::vector<std::uint8_t> buf(2 * kMaxFrameLen);
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t count = 0;
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto r = decode_frame(ConstBytes(buf.data() + start, end - start));
        if (std::holds_alternative<FrameInvalid>(r)) {
            c->journal->line("unknown frame type on connection " + std::to_string(c->index));
            co_return;
        }
        if (const auto* more = std::get_if<FrameNeedMore>(&r)) {
            // Compacts only when the incomplete frame's total would not fit between start and the
            // buffer's end. For example, once start is past kMaxFrameLen, a frame of maximum
            // length forces the move to offset 0.
            if (buf.size() - start < more->total) {
                std::memmove(buf.data(), buf.data() + start, end - start);
                end -= start;
                start = 0;
            }
            std::size_t n = 0;
            try {
                // A read error is treated like EOF: either way the reader returns, which ends the
                // connection.
                n = co_await conn.read(MutableBytes(buf.data() + end, buf.size() - end));
            } catch (const IoError&) {
            }
            if (n == 0) co_return;
            end += n;
            continue;
        }
        const FrameView f = std::get<FrameView>(r);
        const std::uint16_t id = f.stream_id;
        const bool is_fin = f.type == FrameType::Fin;
        // The payload is copied out because start advances and later reads may overwrite those
        // bytes.
        std::vector<std::uint8_t> data(f.data.begin(), f.data.end());
        start += f.size;
        ++count;
        c->journal->frame(FrameSeen{c->index, is_fin, id, data.size()});

        // With bad_frame_type set, the first frame is answered only by three bytes (that type and
        // two zeros) and gets no other handling.
        if (c->options.bad_frame_type && count == 1) {
            std::vector<std::uint8_t> bad{*c->options.bad_frame_type, 0, 0};
            co_await c->reply(std::move(bad));
        } else {
            // try_emplace creates the state on an id's first frame, even if that frame is a Fin,
            // and journals the new stream once.
            auto [it, fresh] = streams.try_emplace(id);
            StreamState& st = it->second;
            if (fresh) c->journal->line("stream " + std::to_string(id) + " on connection " + std::to_string(c->index));
            if (c->options.forward) {
                // The channel and backend task are made on the stream's first frame. The channel
                // holds at most 64 chunks, so send waits while the backend falls behind.
                if (!st.to_backend) {
                    auto [tx, rx] = async::channel<std::vector<std::uint8_t>>(ex, 64);
                    st.to_backend.emplace(std::move(tx));
                    async::spawn(ex, backend(c, id, std::move(rx)));
                }
                if (!st.client_fin) {
                    if (is_fin) st.client_fin = true;
                    // A Fin becomes an empty chunk for the backend, empty Stream frames are not
                    // forwarded, and anything after the client's Fin is dropped.
                    if (is_fin || !data.empty()) {
                        const bool sent = co_await st.to_backend->send(std::move(data));
                        (void)sent;
                    }
                }
            } else if (is_fin) {
                // Echo mode answers a client Fin with one Fin, unless the server has already sent
                // one.
                st.client_fin = true;
                if (!st.server_fin) {
                    st.server_fin = true;
                    co_await c->reply(fin(id));
                }
            } else if (!st.server_fin && !data.empty()) {
                // Echoes the payload on the same stream. With fin_first the server ends its side
                // at once, so later data on that stream is ignored.
                co_await c->reply(stream_frame(id, data));
                if (c->options.fin_first) {
                    st.server_fin = true;
                    co_await c->reply(fin(id));
                }
            }
        }
        // Returning from the reader finishes serve_connection's || race, which cancels the writer
        // and ends the connection.
        if (c->options.close_after_frames != 0 && count >= c->options.close_after_frames) {
            c->journal->line("closing connection " + std::to_string(c->index));
            co_return;
        }
    }
}

// Writes each queued byte vector whole and flushes it. It ends when the channel closes or a write
// fails.
asio::awaitable<void> write_frames(async::Receiver<std::vector<std::uint8_t>> rx, ProxyStream& conn) {
    for (;;) {
        auto bytes = co_await rx.receive();
        if (!bytes) co_return;
        try {
            co_await conn.write_all(*bytes);
            co_await conn.flush();
        } catch (const IoError&) {
            co_return;
        }
    }
}

}  // namespace

// ---- the journal -----------------------------------------------------------------------------------

std::size_t Journal::new_connection() {
    // The number is taken under the lock, and the line is reported after the lock is released, so
    // the on_line callback never runs while the lock is held.
    std::size_t n = 0;
    {
        std::lock_guard g(lock_);
        n = ++connections_;
    }
    line("connection " + std::to_string(n));
    return n;
}

void Journal::frame(const FrameSeen& f) {
    std::lock_guard g(lock_);
    frames_.push_back(f);
    // A stream is listed once per connection, on its first non-Fin frame; a stream seen only
    // through Fins is not listed.
    if (!f.fin && std::find(streams_.begin(), streams_.end(), std::pair(f.connection, f.stream_id)) == streams_.end()) {
        streams_.emplace_back(f.connection, f.stream_id);
    }
}

void Journal::line(const std::string& text) {
    // Without a callback the text is discarded.
    if (on_line) on_line(text);
}

std::size_t Journal::connections() const {
    std::lock_guard g(lock_);
    return connections_;
}

std::vector<FrameSeen> Journal::frames() const {
    std::lock_guard g(lock_);
    return frames_;
}

// Returns the streams of one connection in the order they were first seen.
std::vector<std::uint16_t> Journal::streams(std::size_t connection) const {
    std::lock_guard g(lock_);
    std::vector<std::uint16_t> out;
    for (const auto& [c, id] : streams_) {
        if (c == connection) out.push_back(id);
    }
    return out;
}

asio::awaitable<void> serve_connection(AnyStream conn, ServerOptions options, std::shared_ptr<Journal> journal) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    // The channel holds at most 64 queued replies. Its sender goes into Connection, where the
    // reader and the backends share it; its receiver goes to the writer.
    auto [tx, rx] = async::channel<std::vector<std::uint8_t>>(ex, 64);
    auto c = std::make_shared<Connection>(std::move(options), std::move(journal), std::move(tx));
    c->index = c->journal->new_connection();
    // Runs reader and writer until either finishes; the || operator then cancels the other.
    co_await (read_frames(c, *conn) || write_frames(std::move(rx), *conn));
}

// ---- the listening server --------------------------------------------------------------------------

struct Server::Impl {
    Impl(asio::io_context& io, ServerOptions o)
        : options(std::move(o)), tls(asio::ssl::context::tls_server), acceptor(io) {}

    ServerOptions options;
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    asio::ssl::context tls;
    tcp::acceptor acceptor;

    // TLS is used only when both the chain path and the key path are given.
    bool use_tls() const { return !options.tls_chain.empty() && !options.tls_key.empty(); }

    static asio::awaitable<void> connection(std::shared_ptr<Impl> self, tcp::socket socket) {
        const ServerOptions& options = self->options;
        auto& journal = self->journal;
        AnyStream conn;
        // Picks the transport from tls and ws_path: TLS alone, WebSocket over TLS, WebSocket
        // alone, or plain TCP.
        if (self->use_tls()) {
            asio::ssl::stream<tcp::socket> s(std::move(socket), self->tls);
            auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::server, kTuple);
            if (ec) {
                journal->line("tls handshake failed: " + ec.message());
                co_return;
            }
            if (options.ws_path.empty()) {
                conn = std::make_unique<TlsServerStream>(std::move(s));
            } else {
                conn = co_await accept_ws(std::move(s), options.ws_path);
            }
        } else if (!options.ws_path.empty()) {
            conn = co_await accept_ws(std::move(socket), options.ws_path);
        } else {
            conn = io::make_tcp_stream(std::move(socket));
        }
        // accept_ws returns null both for a refused request and for a failed read or handshake;
        // all of these are journalled with the same line.
        if (!conn) {
            journal->line("websocket handshake refused");
            co_return;
        }
        co_await serve_connection(std::move(conn), options, journal);
    }

    static asio::awaitable<void> accept(std::shared_ptr<Impl> self) {
        for (;;) {
            auto [ec, socket] = co_await self->acceptor.async_accept(kTuple);
            // An accept error ends the loop, including the one caused when the destructor closes
            // the acceptor.
            if (ec) co_return;
            // Each connection on a strand of its own: the server may run on several threads.
            async::spawn(asio::make_strand(self->acceptor.get_executor()), connection(self, std::move(socket)));
        }
    }
};

Server::Server(asio::io_context& io, ServerOptions options, std::uint16_t port)
    : impl_(std::make_shared<Impl>(io, std::move(options))) {
    // Certificate and key files load before listening, so a bad path makes the constructor throw.
    if (impl_->use_tls()) {
        impl_->tls.use_certificate_chain_file(impl_->options.tls_chain);
        impl_->tls.use_private_key_file(impl_->options.tls_key, asio::ssl::context::pem);
    }
    impl_->acceptor.open(tcp::v4());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    impl_->acceptor.listen();
    // The accept loop holds impl_ through shared ownership, so Impl stays alive after the Server
    // is destroyed until the loop exits.
    async::spawn(io.get_executor(), Impl::accept(impl_));
}

Server::~Server() {
    boost::system::error_code ec;
    // Closing the acceptor ends the accept loop; connections already running keep their own shared
    // Impl and continue.
    impl_->acceptor.close(ec);
}

std::uint16_t Server::port() const {
    return impl_->acceptor.local_endpoint().port();
}

const std::shared_ptr<Journal>& Server::journal() const {
    return impl_->journal;
}

}  // namespace tarn::test::amux
