#include "proxy/tls/client.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "common/async/timeout.hpp"
#include "common/io/wrapped_stream.hpp"
#include "proxy/tls/pem.hpp"

namespace tarn::proxy::tls {

namespace {

// The sessions a server gave us, kept to resume later connections to it: a resumed handshake skips the
// certificate chain (parsing and verifying it, the server's signature), which was most of the client's
// cost of a connection. Sessions are kept per server (the name sent and the address the stream goes
// to), a few each; a TLS 1.3 session (ticket) is used once, as RFC 8446 advises, and the server sends
// new ones with every connection; a TLS 1.2 session stays for reuse until a newer one replaces it.
// Shared by the connections of one configuration, on any thread: the lock is held only to take or put
// one session.
class SessionCache {
public:
    SessionCache() = default;
    ~SessionCache() {
        for (auto& [key, list] : sessions_) {
            for (SSL_SESSION* s : list) SSL_SESSION_free(s);
        }
    }
    SessionCache(const SessionCache&) = delete;
    SessionCache& operator=(const SessionCache&) = delete;

    // A session to offer to `key`'s server (the caller frees it), or null.
    SSL_SESSION* take(const std::string& key) {
        std::lock_guard g(lock_);
        auto it = sessions_.find(key);
        if (it == sessions_.end() || it->second.empty()) return nullptr;
        SSL_SESSION* s = it->second.back();
        if (SSL_SESSION_get_protocol_version(s) >= TLS1_3_VERSION) {
            it->second.pop_back();
        } else {
            SSL_SESSION_up_ref(s);
        }
        return s;
    }

    // Keeps a session `key`'s server gave (taking over the caller's reference).
    void put(const std::string& key, SSL_SESSION* s) {
        if (!SSL_SESSION_is_resumable(s)) {
            SSL_SESSION_free(s);
            return;
        }
        std::lock_guard g(lock_);
        if (sessions_.size() >= kMaxServers && !sessions_.contains(key)) {
            // Room for a new server: forget the sessions of another one.
            for (SSL_SESSION* old : sessions_.begin()->second) SSL_SESSION_free(old);
            sessions_.erase(sessions_.begin());
        }
        auto& list = sessions_[key];
        if (SSL_SESSION_get_protocol_version(s) < TLS1_3_VERSION) {
            for (SSL_SESSION* old : list) SSL_SESSION_free(old);
            list.clear();
        } else if (list.size() >= kPerServer) {
            SSL_SESSION_free(list.front());
            list.erase(list.begin());
        }
        list.push_back(s);
    }

private:
    static constexpr std::size_t kMaxServers = 64;
    static constexpr std::size_t kPerServer = 4;
    std::mutex lock_;
    std::unordered_map<std::string, std::vector<SSL_SESSION*>> sessions_;
};

// What a connection's SSL object carries for the new-session callback: where to keep what the server
// gives, and under which key. Owned by the connection's stream, which outlives its SSL object.
struct ResumeSlot {
    std::shared_ptr<SessionCache> cache;
    std::string key;
};

int resume_slot_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// The library hands over each session a server gives (TLS 1.3: each NewSessionTicket, read after the
// handshake). Returning 1 keeps its reference.
int on_new_session(SSL* ssl, SSL_SESSION* session) {
    auto* slot = static_cast<ResumeSlot*>(SSL_get_ex_data(ssl, resume_slot_index()));
    if (slot == nullptr) return 0;
    slot->cache->put(slot->key, session);
    return 1;
}

}  // namespace

class TlsClientConfig {
public:
    explicit TlsClientConfig(SSL_CTX* ctx) : ctx_(ctx), sessions_(std::make_shared<SessionCache>()) {}
    ~TlsClientConfig() { SSL_CTX_free(ctx_); }
    TlsClientConfig(const TlsClientConfig&) = delete;
    TlsClientConfig& operator=(const TlsClientConfig&) = delete;
    SSL_CTX* ctx() const noexcept { return ctx_; }
    // Outlives the configuration while connections made with it live (a reload drops the configuration).
    const std::shared_ptr<SessionCache>& sessions() const noexcept { return sessions_; }

private:
    SSL_CTX* ctx_;
    std::shared_ptr<SessionCache> sessions_;
};

namespace {

// Record plaintext is at most 16 KiB. A write hands the library at most two records' worth, and the
// outgoing buffer holds both sealed records plus room for the few bytes that may wait in front of them
// (the handshake's last flight, a key update or an alert a read queued), so sealing never stops half way
// for lack of room.
constexpr std::size_t kRecordPlain = 16 * 1024;
constexpr std::size_t kWriteChunk = 2 * kRecordPlain;
constexpr std::size_t kOutgoingRing = kWriteChunk + 2048;
constexpr std::size_t kIncomingRing = 2 * kRecordPlain + 2048;

// TLS 1.3 suites and TLS 1.2 suites, in order of preference.
constexpr const char* kSuites13 = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kSuites12 =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:P-256:P-384";

// The reasons queued by the library, oldest first, joined with "; "; the queue is emptied.
std::string library_errors() {
    std::string out;
    while (unsigned long e = ERR_get_error()) {
        const char* reason = ERR_reason_error_string(e);
        if (!out.empty()) out += "; ";
        if (reason != nullptr) {
            out += reason;
        } else {
            char buf[256];
            ERR_error_string_n(e, buf, sizeof buf);
            out += buf;
        }
    }
    return out;
}

IoError config_error(std::string text) {
    return IoError(IoErrorKind::InvalidData, std::move(text));
}

[[nodiscard]] std::expected<std::string, IoError> read_whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        const int err = errno;
        return std::unexpected(IoError(err == ENOENT ? IoErrorKind::NotFound : IoErrorKind::Other,
                                       "open certificate file " + path + " failed: " + std::strerror(err)));
    }
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) return std::unexpected(IoError::other("read certificate file " + path + " failed"));
    return std::move(s).str();
}

// The store of a certificate file: only its certificates, each an anchor.
[[nodiscard]] std::expected<X509_STORE*, IoError> file_store(const std::string& path) {
    auto text = read_whole_file(path);
    if (!text) return std::unexpected(text.error());
    auto ders = pem_certificates(*text);
    if (!ders) return std::unexpected(config_error("certificate file " + path + ": " + ders.error()));
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return std::unexpected(IoError(IoErrorKind::OutOfMemory, "out of memory"));
    std::size_t index = 0;
    for (const auto& der : *ders) {
        ++index;
        const unsigned char* p = der.data();
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        if (cert == nullptr || p != der.data() + der.size()) {
            X509_free(cert);
            X509_STORE_free(store);
            ERR_clear_error();
            return std::unexpected(config_error("certificate file " + path + ": certificate " + std::to_string(index) +
                                                " is not a valid certificate"));
        }
        const int ok = X509_STORE_add_cert(store, cert);
        X509_free(cert);
        if (ok != 1) {
            X509_STORE_free(store);
            return std::unexpected(config_error("certificate file " + path + ": " + library_errors()));
        }
    }
    // Every certificate of the file is a trust anchor of its own, not only self-signed roots.
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
    return store;
}

// ---- the stream ------------------------------------------------------------------------------------

// Where the server's byte stream stands in its record framing (RFC 8446 section 5.1: type (1), version
// (2), length (2), then `length` bytes). The library reads the end of the transport as a clean close
// wherever it comes; only an end between two whole records is one, an end inside a header or a body is
// a cut.
class RecordBoundary {
public:
    void feed(const std::uint8_t* p, std::size_t n) noexcept {
        while (n > 0) {
            if (body_left_ > 0) {
                const std::size_t take = std::min(n, body_left_);
                body_left_ -= take;
                p += take;
                n -= take;
                continue;
            }
            head_[head_have_++] = *p++;
            --n;
            if (head_have_ == kHeaderLen) {
                body_left_ = static_cast<std::size_t>(head_[3]) << 8 | head_[4];
                head_have_ = 0;
            }
        }
    }
    bool at_boundary() const noexcept { return head_have_ == 0 && body_left_ == 0; }

private:
    static constexpr std::size_t kHeaderLen = 5;
    std::array<std::uint8_t, kHeaderLen> head_{};
    std::size_t head_have_ = 0;
    std::size_t body_left_ = 0;
};

// A TLS client session over any inner stream. The library works on a memory BIO pair: what it seals
// goes into the outgoing ring, which this class writes to the inner stream straight from the ring; what
// the inner stream delivers is read straight into the incoming ring, from which the library opens it.
// Nothing is allocated per read or write.
//
// The inner stream's read side belongs to read() (and the handshake). Its write side is used by write(),
// shutdown() and, for the few bytes a read makes the library send (an alert, a key update), by read()
// when no write is running; a flag with a timer as wake-up keeps them one at a time.
class TlsStream final : public io::WrappedStream {
public:
    TlsStream(AnyStream inner, SSL* ssl, BIO* net, const asio::any_io_executor& ex, ResumeSlot slot)
        : WrappedStream(std::move(inner)), ssl_(ssl), net_(net), gate_(ex), resume_(std::move(slot)) {
        SSL_set_ex_data(ssl_, resume_slot_index(), &resume_);
    }
    ~TlsStream() override {
        SSL_free(ssl_);  // frees the library's end of the pair
        BIO_free(net_);
    }

    asio::awaitable<bool> handshake();
    std::string alpn() const {
        const unsigned char* p = nullptr;
        unsigned int len = 0;
        SSL_get0_alpn_selected(ssl_, &p, &len);
        return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), len);
    }

    asio::awaitable<std::size_t> read(MutableBytes buf) override;
    asio::awaitable<std::size_t> write(ConstBytes buf) override;
    // Sends close_notify, then shuts the stream under it down. (abort() sends no close_notify: the
    // stream under it is ended abortively.)
    asio::awaitable<void> shutdown() override;
    // Returns at once while the library holds received bytes (records, or ciphertext in the ring), has
    // bytes to send that a read would send, a read took the server's end (or a failure) already, or the
    // inner stream has ended; otherwise waits on the inner stream.
    asio::awaitable<void> wait_readable() override {
        if (holds_readable()) co_return;
        co_await inner_->wait_readable();
    }
    bool read_ready() noexcept override { return holds_readable() || inner_->read_ready(); }

private:
    // Moves what the inner stream has into the incoming ring (one inner read). At the inner stream's end
    // the ring is closed, which the library reads as the end of the transport.
    asio::awaitable<void> fill();
    // Writes everything in the outgoing ring to the inner stream. The caller holds the write side.
    asio::awaitable<void> drain();
    // For a read: sends what the library queued unless a write is running, which sends it with its own
    // records. A read never waits for a write: a write may be waiting for the peer, which may be waiting
    // for this read.
    asio::awaitable<void> drain_if_idle();
    bool outgoing_pending() const { return BIO_ctrl_pending(net_) > 0; }
    // Whether a read finds what it returns without the inner stream (see wait_readable).
    bool holds_readable() const {
        return end_taken_ || inner_eof_ || SSL_has_pending(ssl_) == 1 || BIO_ctrl_pending(SSL_get_rbio(ssl_)) > 0 ||
               outgoing_pending();
    }
    asio::awaitable<void> acquire_write_side();
    void release_write_side() {
        writing_ = false;
        gate_.cancel();
    }
    IoError failure(int ssl_error, bool handshake);

    struct WriteSide {
        TlsStream* s;
        ~WriteSide() { s->release_write_side(); }
    };

    SSL* ssl_;
    BIO* net_;
    RecordBoundary incoming_;
    bool inner_eof_ = false;
    bool end_taken_ = false;  // a read that handed out records met the end or a failure behind them
    bool writing_ = false;
    asio::steady_timer gate_;
    ResumeSlot resume_;
};

IoError TlsStream::failure(int ssl_error, bool handshake) {
    const long verify = SSL_get_verify_result(ssl_);
    std::string reasons = library_errors();
    if (handshake && verify != X509_V_OK) {
        return IoError(IoErrorKind::InvalidData,
                       std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify));
    }
    // The ring was closed (the inner stream ended) where the library needed more. During the handshake
    // the library reports an end (with or without close_notify) as a close: the session never began.
    const bool ended = ssl_error == SSL_ERROR_SYSCALL || (handshake && ssl_error == SSL_ERROR_ZERO_RETURN);
    if (ended && reasons.empty()) {
        return IoError(IoErrorKind::UnexpectedEof, handshake ? "tls handshake eof" : "tls: unexpected eof");
    }
    if (reasons.empty()) reasons = "tls error " + std::to_string(ssl_error);
    return IoError(IoErrorKind::InvalidData, std::move(reasons));
}

asio::awaitable<void> TlsStream::fill() {
    char* p = nullptr;
    const int space = BIO_nwrite0(net_, &p);
    if (space <= 0) throw IoError::other("tls: incoming buffer full");
    // Nothing is committed to the ring before the read returns: a cancelled read leaves it as it was.
    const std::size_t n =
        co_await inner_->read(MutableBytes(reinterpret_cast<std::uint8_t*>(p), static_cast<std::size_t>(space)));
    if (n == 0) {
        inner_eof_ = true;
        BIO_shutdown_wr(net_);
        co_return;
    }
    incoming_.feed(reinterpret_cast<const std::uint8_t*>(p), n);
    BIO_nwrite(net_, &p, static_cast<int>(n));
}

asio::awaitable<void> TlsStream::drain() {
    for (;;) {
        char* p = nullptr;
        const int n = BIO_nread0(net_, &p);
        if (n <= 0) co_return;
        // The ring's bytes stay in place until the write took them; reads only append behind them.
        const std::size_t w =
            co_await inner_->write(ConstBytes(reinterpret_cast<const std::uint8_t*>(p), static_cast<std::size_t>(n)));
        if (w == 0) throw IoError(IoErrorKind::WriteZero, "write zero");
        BIO_nread(net_, &p, static_cast<int>(w));
    }
}

asio::awaitable<void> TlsStream::acquire_write_side() {
    while (writing_) {
        // The one other user of the write side (a read sending what the library queued) wakes us.
        gate_.expires_at(asio::steady_timer::time_point::max());
        boost::system::error_code ec;
        co_await gate_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) throw IoError(IoErrorKind::Cancelled, "cancelled");
    }
    writing_ = true;
}

asio::awaitable<bool> TlsStream::handshake() {
    for (;;) {
        ERR_clear_error();
        const int r = SSL_do_handshake(ssl_);
        // The last flight (TLS 1.3: the client's Finished) stays in the ring: it leaves in one write with
        // the first records of the stream, or before the first read waits for the server.
        if (r == 1) co_return true;
        const int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            co_await drain();
            if (e == SSL_ERROR_WANT_READ) co_await fill();
            continue;
        }
        IoError err = failure(e, true);
        // Let the server see the alert the library queued; the failure stays the one to report.
        try {
            if (!inner_eof_) co_await drain();
        } catch (const IoError&) {
        }
        throw err;
    }
}

asio::awaitable<void> TlsStream::drain_if_idle() {
    if (writing_ || !outgoing_pending()) co_return;
    writing_ = true;
    WriteSide side{this};
    co_await drain();
}

asio::awaitable<std::size_t> TlsStream::read(MutableBytes buf) {
    if (buf.empty()) co_return 0;
    for (;;) {
        ERR_clear_error();
        std::size_t total = 0;
        int r = SSL_read_ex(ssl_, buf.data(), buf.size(), &total);
        if (r == 1) {
            // Hand out every record already here, up to the buffer's size, without waiting for more.
            while (total < buf.size()) {
                std::size_t n = 0;
                const int more = SSL_read_ex(ssl_, buf.data() + total, buf.size() - total, &n);
                if (more != 1) {
                    // The server's end (close_notify) or a failure came behind these records: the next
                    // read reports it at once, and a wait for readable bytes must not wait for the
                    // transport, which may stay open after the end.
                    const int e = SSL_get_error(ssl_, more);
                    end_taken_ = e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE;
                    break;
                }
                total += n;
            }
            ERR_clear_error();  // a failure after data is reported by the next read
            if (outgoing_pending() && !writing_) co_await drain_if_idle();
            co_return total;
        }
        const int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_ZERO_RETURN) {
            // close_notify, or the transport's end, which the library takes for one: a clean end only
            // between whole records. A cut record (a truncated download) is no success.
            if (inner_eof_ && !incoming_.at_boundary())
                throw IoError(IoErrorKind::UnexpectedEof, "tls: unexpected eof");
            co_return 0;
        }
        if (e == SSL_ERROR_WANT_WRITE) {
            // The outgoing ring is full: only a write stuck on the inner stream can do that. Wait for it.
            co_await acquire_write_side();
            WriteSide side{this};
            co_await drain();
            continue;
        }
        if (e != SSL_ERROR_WANT_READ) throw failure(e, false);
        if (outgoing_pending() && !writing_) co_await drain_if_idle();
        if (inner_eof_) throw IoError(IoErrorKind::UnexpectedEof, "tls: unexpected eof");
        co_await fill();
    }
}

asio::awaitable<std::size_t> TlsStream::write(ConstBytes buf) {
    if (buf.empty()) co_return 0;
    co_await acquire_write_side();
    WriteSide side{this};
    // What waits in the ring (the handshake's last flight, a few bytes a read queued) goes out with this
    // chunk's records in one write; when they do not fit behind it, the library asks for a drain first.
    const std::size_t len = std::min(buf.size(), kWriteChunk);
    std::size_t written = 0;
    for (;;) {
        ERR_clear_error();
        const int r = SSL_write_ex(ssl_, buf.data(), len, &written);
        if (r == 1) break;
        const int e = SSL_get_error(ssl_, r);
        if (e != SSL_ERROR_WANT_WRITE) throw failure(e, false);
        co_await drain();  // then the same call again, as the library requires
    }
    co_await drain();
    co_return written;
}

asio::awaitable<void> TlsStream::shutdown() {
    co_await acquire_write_side();
    WriteSide side{this};
    ERR_clear_error();
    // The first call queues close_notify and does not wait for the server's; reading stays possible.
    if (SSL_shutdown(ssl_) < 0) {
        const int e = SSL_get_error(ssl_, -1);
        if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) throw failure(e, false);
    }
    co_await drain();
    co_await inner_->shutdown();
}

}  // namespace

[[nodiscard]] std::expected<SharedTlsClientConfig, IoError> make_client_config(
    const std::vector<std::string>& alpn, const std::optional<std::string>& certificate_file) {
    std::string alpn_wire;
    for (const auto& name : alpn) {
        if (name.empty() || name.size() > 255) {
            return std::unexpected(
                IoError(IoErrorKind::InvalidInput, "invalid alpn name of " + std::to_string(name.size()) + " bytes"));
        }
        alpn_wire += static_cast<char>(name.size());
        alpn_wire += name;
    }
    X509_STORE* store = nullptr;
    if (certificate_file) {
        auto s = file_store(*certificate_file);
        if (!s) return std::unexpected(s.error());
        store = *s;
    }

    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        X509_STORE_free(store);
        return std::unexpected(IoError::other("tls: " + library_errors()));
    }
    auto config = std::make_shared<TlsClientConfig>(ctx);
    bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
              SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1 &&
              SSL_CTX_set_ciphersuites(ctx, kSuites13) == 1 && SSL_CTX_set_cipher_list(ctx, kSuites12) == 1 &&
              SSL_CTX_set1_groups_list(ctx, kGroups) == 1;
    // Many servers close without close_notify: the library then reports the transport's end as a close,
    // and the stream tells a clean end (between records) from a cut one by the record framing.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Sessions go to the configuration's own cache (SessionCache), none to the library's.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, on_new_session);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (store != nullptr) {
        SSL_CTX_set_cert_store(ctx, store);  // the context owns it now
    } else {
        ok = ok && SSL_CTX_set_default_verify_paths(ctx) == 1;
    }
    // Note: SSL_CTX_set_alpn_protos returns 0 on success.
    if (ok && !alpn_wire.empty()) {
        ok = SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(alpn_wire.data()),
                                     static_cast<unsigned int>(alpn_wire.size())) == 0;
    }
    if (!ok) return std::unexpected(IoError::other("tls: " + library_errors()));
    return config;
}

asio::awaitable<AnyStream> connect(const SharedTlsClientConfig& config, const std::string& name, AnyStream inner,
                                   std::string_view peer, std::chrono::steady_clock::duration limit) {
    ERR_clear_error();
    SSL* ssl = SSL_new(config->ctx());
    if (ssl == nullptr) throw IoError::other("tls: " + library_errors());
    BIO* lib_end = nullptr;
    BIO* net_end = nullptr;
    if (BIO_new_bio_pair(&lib_end, kOutgoingRing, &net_end, kIncomingRing) != 1) {
        SSL_free(ssl);
        throw IoError::other("tls: " + library_errors());
    }
    SSL_set_bio(ssl, lib_end, lib_end);
    auto ex = co_await asio::this_coro::executor;
    ResumeSlot slot{config->sessions(), name};
    slot.key += '\0';
    slot.key += peer;
    if (SSL_SESSION* resumable = slot.cache->take(slot.key)) {
        SSL_set_session(ssl, resumable);
        SSL_SESSION_free(resumable);
    }
    auto stream = std::make_unique<TlsStream>(std::move(inner), ssl, net_end, ex, std::move(slot));

    SSL_set_connect_state(ssl);
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1 || SSL_set1_host(ssl, name.c_str()) != 1) {
        throw IoError::other("tls: " + library_errors());
    }
    auto done = co_await async::handshake_within(stream->handshake(), "tls", limit);
    (void)done;
    co_return stream;
}

std::string negotiated_alpn(const ProxyStream& stream) {
    const auto* tls = dynamic_cast<const TlsStream*>(&stream);
    return tls == nullptr ? std::string() : tls->alpn();
}

}  // namespace tarn::proxy::tls
