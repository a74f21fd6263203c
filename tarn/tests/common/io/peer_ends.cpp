/*
 * Builds the test's two ends of a relay's streams for each stream kind, plus a TUN-device road
 * whose packet stack hands out inbound flows. TlsServerEnd runs an OpenSSL server over a
 * non-blocking socket: each operation retries the library call and, through wait_for, waits on the
 * socket for the direction the library asks for. WsServerEnd parses the client's masked frames
 * from an inner stream and writes each buffer as one unmasked binary frame. peer_pair connects a
 * TCP pair and wraps the far end by kind, finishing both TLS handshakes before it returns.
 * TunRoad's accept loop and connect share a queue of accepted flows with a notifier, so connect
 * must come after the road is built.
 */
#include "peer_ends.hpp"

#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <stdexcept>

#include "common/async/notify.hpp"
#include "common/async/tasks.hpp"
#include "common/io/tcp_stream.hpp"
#include "common/io_error.hpp"
#include "proxy/tls/client.hpp"
#include "proxy/tun/inbound.hpp"
#include "proxy/ws/stream.hpp"
#include "support/memory_stream.hpp"

namespace tarn::test {

namespace asio = boost::asio;
using asio::ip::tcp;

// The fallback return is reached only for a value outside the five enumerators.
std::string_view name_of(StreamKind kind) {
    switch (kind) {
        case StreamKind::Plain: return "plain";
        case StreamKind::WebSocket: return "websocket";
        case StreamKind::Tls: return "tls";
        case StreamKind::Memory: return "memory";
        case StreamKind::TunFlow: return "tun";
    }
    return "?";
}

namespace {

// Turns a failed option into an exception with the errno text, so set-up stops rather than running
// with default buffers, without the cork or without NODELAY.
void set_int(int fd, int level, int name, int value) {
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
        throw std::runtime_error(std::string("setsockopt failed: ") + std::strerror(errno));
    }
}

}  // namespace

// ---- TLS -------------------------------------------------------------------------------------------

TlsServerEnd::TlsServerEnd(tcp::socket socket, const std::string& chain, const std::string& key)
    : socket_(std::move(socket)), ssl_(nullptr) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) throw std::runtime_error("SSL_CTX_new failed");
    // With this option a peer that closes TCP without close_notify makes reads report
    // SSL_ERROR_ZERO_RETURN, which read() turns into an ordinary end of stream.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Partial writes let write() report fewer bytes than given. The moving-buffer mode allows a
    // retry after WANT_WRITE to pass the same bytes from another address.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_use_certificate_chain_file(ctx, chain.c_str()) == 1 &&
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) == 1) {
        // The connection is created only when both the chain and the key load. Otherwise ssl_
        // stays null and the throw below fires after the context is freed.
        ssl_ = SSL_new(ctx);
    }
    SSL_CTX_free(ctx);  // the connection holds a reference of its own
    if (ssl_ == nullptr) throw std::runtime_error("tls server set-up failed");
    // Non-blocking mode makes the library return WANT_READ or WANT_WRITE instead of blocking the
    // io_context thread. wait_for then turns those into asynchronous socket waits.
    socket_.non_blocking(true);
    SSL_set_fd(ssl_, socket_.native_handle());  // the socket is closed by socket_, not by the library
    // Sets the server role, so the first SSL_do_handshake, read or write answers the client's
    // hello.
    SSL_set_accept_state(ssl_);
}

TlsServerEnd::~TlsServerEnd() {
    // Runs before socket_ is destroyed, so the library lets go of the descriptor before the socket
    // closes it.
    SSL_free(ssl_);
}

asio::awaitable<void> TlsServerEnd::wait_for(int r) {
    // Called right after the library met a socket that could not go on: the next edge wakes the wait.
    const int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ) {
        co_await socket_.async_wait(tcp::socket::wait_read, asio::use_awaitable);
    } else if (e == SSL_ERROR_WANT_WRITE) {
        co_await socket_.async_wait(tcp::socket::wait_write, asio::use_awaitable);
    } else {
        // errno is read at once, before anything else can overwrite it. For example,
        // SSL_ERROR_SYSCALL with ECONNRESET becomes that errno's kind, while a zero errno or any
        // other library error becomes Other.
        const int err = errno;
        throw IoError(e == SSL_ERROR_SYSCALL && err != 0 ? IoError::from_errno(err).kind() : IoErrorKind::Other,
                      "tls server end: error " + std::to_string(e));
    }
}

asio::awaitable<void> TlsServerEnd::handshake() {
    for (;;) {
        // SSL_get_error consults the thread's error queue, so a stale entry from an earlier call
        // would misreport this call's outcome.
        ERR_clear_error();
        const int r = SSL_do_handshake(ssl_);
        if (r == 1) co_return;
        co_await wait_for(r);
    }
}

asio::awaitable<std::size_t> TlsServerEnd::read(MutableBytes buf) {
    for (;;) {
        ERR_clear_error();
        std::size_t n = 0;
        const int r = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
        if (r == 1) co_return n;
        // A close_notify (or a bare EOF, given the option above) is checked here first, because
        // wait_for would throw on it. The caller sees 0 as the end.
        if (SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN) co_return 0;
        co_await wait_for(r);
    }
}

asio::awaitable<std::size_t> TlsServerEnd::write(ConstBytes buf) {
    for (;;) {
        ERR_clear_error();
        std::size_t n = 0;
        const int r = SSL_write_ex(ssl_, buf.data(), buf.size(), &n);
        // In partial-write mode n may be smaller than buf.size(); write_all is what loops over the
        // remainder.
        if (r == 1) co_return n;
        co_await wait_for(r);
    }
}

asio::awaitable<void> TlsServerEnd::shutdown() {
    for (;;) {
        ERR_clear_error();
        const int r = SSL_shutdown(ssl_);  // 0: close_notify sent, the client's not read (nor waited for)
        // Both 0 and 1 mean the alert went out, so only a negative result waits and retries.
        if (r >= 0) break;
        co_await wait_for(r);
    }
    boost::system::error_code ec;
    // Sends the TCP FIN after the alert. The error is ignored because the client may already have
    // gone.
    socket_.shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> TlsServerEnd::send_last_and_close_notify(ConstBytes last) {
    // Corked, the record and the alert leave together when the cork comes out (far below the segment
    // size of loopback).
    set_int(socket_.native_handle(), IPPROTO_TCP, TCP_CORK, 1);
    co_await write_all(last);
    for (;;) {
        ERR_clear_error();
        const int r = SSL_shutdown(ssl_);
        if (r >= 0) break;
        co_await wait_for(r);
    }
    // Removing the cork flushes the queued record and alert together. The connection stays open,
    // with no FIN.
    set_int(socket_.native_handle(), IPPROTO_TCP, TCP_CORK, 0);
}

// ---- WebSocket -------------------------------------------------------------------------------------

asio::awaitable<std::size_t> WsServerEnd::read(MutableBytes buf) {
    for (;;) {
        // After a close frame every read returns 0, without touching the inner stream again.
        if (closed_) co_return 0;
        if (payload_left_ > 0) {
            // For example, a 2048-byte buffer with 300 payload bytes left reads 300, so a read
            // never crosses into the next frame's header.
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), payload_left_));
            const std::size_t n = co_await inner_->read(buf.first(want));
            if (n == 0) throw IoError(IoErrorKind::UnexpectedEof, "early eof inside a frame");
            // offset_ carries the mask position across partial reads. With offset_ 5, the first
            // byte read is XORed with mask_[1].
            for (std::size_t i = 0; i < n; ++i) buf[i] ^= mask_[(offset_ + i) % 4];
            offset_ += n;
            payload_left_ -= n;
            co_return n;
        }
        std::array<std::uint8_t, 8> head{};
        // The first byte is read alone so that a clean EOF between frames can be told from a
        // header cut short, which read_exact would report.
        const std::size_t first = co_await inner_->read(MutableBytes(head.data(), 1));
        if (first == 0) co_return 0;  // the end between frames
        co_await inner_->read_exact(MutableBytes(head.data() + 1, 1));
        const unsigned opcode = head[0] & 0x0Fu;
        const bool masked = (head[1] & 0x80u) != 0;
        std::uint64_t len = head[1] & 0x7Fu;
        if (len >= 126) {
            const std::size_t width = len == 126 ? 2 : 8;
            co_await inner_->read_exact(MutableBytes(head.data(), width));
            len = 0;
            // Extended lengths are big-endian. For example, 126 followed by bytes 0x01 0x2C gives
            // 300.
            for (std::size_t i = 0; i < width; ++i) len = len << 8 | head[i];
        }
        if (masked) co_await inner_->read_exact(mask_);
        // Unmasking restarts at each frame's first payload byte.
        offset_ = 0;
        if (opcode >= 0x8) {  // a control frame: a close ends the stream, others are skipped
            std::array<std::uint8_t, 125> skip{};
            // A WebSocket control frame carries at most 125 payload bytes, which is the size of
            // the skip buffer.
            co_await inner_->read_exact(MutableBytes(skip.data(), static_cast<std::size_t>(len)));
            if (opcode == 0x8) closed_ = true;
            // Pings and pongs are consumed silently, and the loop goes on to the next frame.
            continue;
        }
        // Text, binary and continuation frames are all treated alike: the FIN bit is not looked
        // at, so fragments read as one byte stream.
        payload_left_ = len;
    }
}

asio::awaitable<std::size_t> WsServerEnd::write(ConstBytes buf) {
    // An empty write sends no frame at all.
    if (buf.empty()) co_return 0;
    // 0x82 is FIN plus the binary opcode. The mask bit is left clear, as a server's frames are
    // unmasked.
    std::array<std::uint8_t, 10> head{0x82};
    std::size_t hsize = 2;
    if (buf.size() < 126) {
        head[1] = static_cast<std::uint8_t>(buf.size());
    } else if (buf.size() <= 0xFFFF) {
        head[1] = 126;
        head[2] = static_cast<std::uint8_t>(buf.size() >> 8);
        head[3] = static_cast<std::uint8_t>(buf.size());
        // For example, 300 bytes give the header 0x82 0x7E 0x01 0x2C.
        hsize = 4;
    } else {
        head[1] = 127;
        for (std::size_t i = 0; i < 8; ++i) head[2 + i] = static_cast<std::uint8_t>(buf.size() >> (8 * (7 - i)));
        hsize = 10;
    }
    const std::array<ConstBytes, 2> parts{ConstBytes(head.data(), hsize), buf};
    // The header and payload go out in one vectored write, so the frame is not split by a separate
    // header write.
    co_await inner_->write_all_vectored(parts);
    co_return buf.size();
}

asio::awaitable<void> WsServerEnd::shutdown() {
    // 0x88 is FIN plus the close opcode, and 0x03E8 is status 1000. The inner TCP stream is left
    // open.
    const std::array<std::uint8_t, 4> close{0x88, 0x02, 0x03, 0xE8};  // normal closure
    co_await inner_->write_all(close);
}

// ---- pairs -----------------------------------------------------------------------------------------

asio::awaitable<PeerPair> peer_pair(StreamKind kind, asio::io_context& io, const PeerOptions& options) {
    using namespace asio::experimental::awaitable_operators;
    PeerPair p;
    if (kind == StreamKind::Memory) {
        MemoryStreamOptions near;
        near.capacity = options.memory_capacity;
        // Only the relay's side is bounded by memory_capacity; the far side keeps the default
        // options.
        auto m = memory_stream_pair(io.get_executor(), near, {});
        p.near = std::move(m.a);
        p.far = std::move(m.b);
        co_return p;
    }
    auto [c, s] = connected_tcp_pair(io, options.buffers);
    AnyStream near_tcp = io::make_tcp_stream(std::move(c));
    // The wrapper goes under any WebSocket or TLS layer, so it sees the bytes on the socket
    // itself.
    if (options.wrap_tcp) near_tcp = options.wrap_tcp(std::move(near_tcp));
    switch (kind) {
        case StreamKind::Plain:
        case StreamKind::TunFlow: {
            auto far = std::make_unique<io::TcpStream>(std::move(s));
            // Taken before the move: moving the unique_ptr keeps the TcpStream, and so the socket,
            // at the same address.
            p.far_socket = &far->socket();
            p.far = std::move(far);
            p.near = std::move(near_tcp);
            break;
        }
        case StreamKind::WebSocket: {
            auto inner = std::make_unique<io::TcpStream>(std::move(s));
            p.far_socket = &inner->socket();
            p.far = std::make_unique<WsServerEnd>(std::move(inner));
            p.near = proxy::ws::make_ws_stream(std::move(near_tcp), {}, io.get_executor());
            break;
        }
        case StreamKind::Tls: {
            auto far = std::make_unique<TlsServerEnd>(std::move(s), options.chain, options.key);
            p.far_socket = &far->socket();
            // The client trusts only options.ca and checks the server's certificate for the name
            // "localhost" passed below.
            auto config = proxy::tls::make_client_config({}, options.ca);
            if (!config) throw config.error();
            // The client's handshake ends before the server's: its last flight waits for its first
            // records or its first read.
            auto done = co_await (proxy::tls::connect(*config, "localhost", std::move(near_tcp)) || far->handshake());
            // Index 0 means the client finished first; finishing second would mean the server's
            // side ended without the client completing.
            if (done.index() != 0) throw std::runtime_error("the tls client did not finish its handshake");
            p.near = std::move(std::get<0>(done));
            // A read sends that flight before it waits; it is given up once the server's end is through,
            // so that the server may send first even before anyone reads.
            std::array<std::uint8_t, 1> byte{};
            auto through = co_await (p.near->read(byte) || far->handshake());
            if (through.index() != 1) throw std::runtime_error("the tls server did not finish its handshake");
            p.far = std::move(far);
            break;
        }
        // Unreachable, because memory pairs returned above; the case only keeps the switch
        // covering every enumerator.
        case StreamKind::Memory: break;
    }
    co_return p;
}

// ---- the TUN road ---------------------------------------------------------------------------------

bool enter_private_network() {
    // Returns false with nothing changed when the call is refused, for example with EPERM without
    // the needed privilege.
    if (::unshare(CLONE_NEWNET) != 0) return false;
    // A new namespace has its loopback down.
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) throw std::runtime_error(std::string("socket failed: ") + std::strerror(errno));
    ifreq ifr{};
    // The value-initialised ifreq keeps the last byte zero, so the name stays terminated.
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up =
        ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
    // errno is saved before close, which could change it.
    const int err = errno;
    ::close(s);
    if (!up) throw std::runtime_error(std::string("the loopback did not come up: ") + std::strerror(err));
    return true;
}

namespace {

// The device's side of the road: the kernel's address and its peer, behind which the stack answers.
constexpr proxy::tun::Ipv4Octets kDeviceAddress{10, 77, 0, 1};
constexpr proxy::tun::Ipv4Octets kStackAddress{10, 77, 0, 2};

}  // namespace

// Shared through a shared_ptr with the accept loop, so the spawned loop keeps it alive even after
// the TunRoad that made it is gone.
struct TunRoad::Impl {
    explicit Impl(const asio::any_io_executor& ex) : ready(ex) {}
    std::deque<proxy::tun::AcceptedTcp> accepted;
    async::Notify ready;
};

namespace {

asio::awaitable<void> keep_accepted(std::shared_ptr<TunRoad::Impl> road,
                                    std::unique_ptr<proxy::tun::StackTcpListener> listener) {
    for (;;) {
        // Each flow the stack accepts is queued in order; connect takes them from the front.
        road->accepted.push_back(co_await listener->next());
        road->ready.notify();
    }
}

asio::awaitable<void> drop_datagrams(std::unique_ptr<proxy::tun::StackUdpSocket> socket) {
    // UDP flows are received and dropped, so the stack never holds their datagrams.
    for (;;) (void)co_await socket->receive();
}

}  // namespace

TunRoad::TunRoad(asio::io_context& io) : impl_(std::make_shared<Impl>(io.get_executor())) {
    using namespace proxy::tun;
    // The device name, its address, the peer address behind which the stack answers, the netmask
    // and an MTU of 1500.
    auto dev = TunDevice::create(DeviceParams{"utun77", kDeviceAddress, kStackAddress, {255, 255, 255, 0}, 1500});
    if (!dev) throw std::runtime_error("the TUN device could not be made: " + dev.error());
    auto packets = PacketDevice::open(std::move(*dev), io.get_executor());
    if (!packets) throw std::runtime_error("the TUN device could not be opened: " + packets.error());
    StackLoops loops;
    loops.accept_tcp = [road = impl_](std::unique_ptr<StackTcpListener> l) {
        return keep_accepted(road, std::move(l));
    };
    loops.handle_udp = [](std::unique_ptr<StackUdpSocket> u) { return drop_datagrams(std::move(u)); };
    async::spawn(io.get_executor(),
                 run(TunInbound{{}, FakeDnsMode::Exclude, "tun", std::move(*packets)}, std::move(loops)));
}

TunRoad::~TunRoad() = default;

asio::awaitable<PeerPair> TunRoad::connect(SocketBuffers buffers) {
    tcp::socket s(co_await asio::this_coro::executor);
    s.open(tcp::v4());
    // Set before connecting, because the kernel announces its window scale in the SYN, based on
    // the receive buffer it has then.
    if (buffers.receive > 0) set_int(s.native_handle(), SOL_SOCKET, SO_RCVBUF, buffers.receive);
    set_int(s.native_handle(), IPPROTO_TCP, TCP_NODELAY, 1);
    // The port is arbitrary: any connection to kStackAddress reaches the stack's listener.
    co_await s.async_connect(tcp::endpoint(asio::ip::address_v4(kStackAddress), 80), asio::use_awaitable);
    while (impl_->accepted.empty()) co_await impl_->ready.wait();
    PeerPair p;
    // Takes the oldest accepted flow, assumed to be the one for the socket just connected.
    p.near = std::move(impl_->accepted.front().stream);
    impl_->accepted.pop_front();
    auto far = std::make_unique<io::TcpStream>(std::move(s));
    p.far_socket = &far->socket();
    p.far = std::move(far);
    co_return p;
}

}  // namespace tarn::test
