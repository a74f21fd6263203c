#include "app/inbound/accept_loop.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/sockets.hpp"
#include "support/test_support.hpp"

namespace tarn::app::network_listener {
namespace {

using namespace std::chrono_literals;
using test::run_until;
using tcp = asio::ip::tcp;

const SocketAddr kLoopbackAny(asio::ip::make_address("127.0.0.1"), 0);

// A listener whose connection task answers each client with "hi" and keeps count.
struct Rig {
    Rig() {
        auto acc = bind_tcp(io.get_executor(), kLoopbackAny);
        EXPECT_TRUE(acc.has_value());
        addr = acc->local_endpoint();
        listener_fd = acc->native_handle();
        asio::co_spawn(
            io,
            [this, a = std::move(*acc)]() mutable -> asio::awaitable<void> {
                co_await accept_loop(std::move(a), [this](tcp::socket s) -> asio::awaitable<void> {
                    ++served;
                    asio::socket_base::keep_alive ka;
                    s.get_option(ka);
                    if (ka.value()) ++with_keepalive;
                    tcp::no_delay nd;
                    s.get_option(nd);
                    if (nd.value()) ++with_nodelay;
                    co_await asio::async_write(s, asio::buffer("hi", 2), asio::use_awaitable);
                });
                loop_ended = true;
            },
            asio::detached);
    }

    // A blocking client on its own context; returns what it read ("" when the connection failed).
    std::string fetch() {
        asio::io_context cio;
        tcp::socket c(cio);
        c.connect(addr);
        bool got = false;
        std::string out(2, '\0');
        asio::async_read(c, asio::buffer(out), [&](boost::system::error_code ec, std::size_t) { got = !ec; });
        run_until(io, [&] {
            cio.poll();
            return got;
        });
        return got ? out : "";
    }

    asio::io_context io;
    SocketAddr addr;
    int listener_fd = -1;
    int served = 0;
    int with_keepalive = 0;
    int with_nodelay = 0;
    bool loop_ended = false;
};

// Small writes of an accepted connection (a handshake reply, a short answer) leave at once: Nagle's
// algorithm would hold one back behind the peer's delayed acknowledgement.
TEST(AcceptLoop, EachConnectionGetsItsTaskWithKeepAliveAndNoDelay) {
    Rig rig;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.fetch(), "hi");
    EXPECT_EQ(rig.served, 3);
    EXPECT_EQ(rig.with_keepalive, 3);
    EXPECT_EQ(rig.with_nodelay, 3);
    EXPECT_FALSE(rig.loop_ended);
}

TEST(AcceptLoop, KeepsAcceptingAfterClientsReset) {
    Rig rig;
    for (int i = 0; i < 5; ++i) {
        asio::io_context cio;
        tcp::socket c(cio);
        c.connect(rig.addr);
        test::set_linger_zero(c);
        c.close();  // a reset before (or right after) the listener takes the connection
    }
    EXPECT_EQ(rig.fetch(), "hi");
    EXPECT_FALSE(rig.loop_ended);
}

TEST(AcceptLoop, ListenerFailureEndsTheLoopWithItsLine) {
    auto& log = test::LogCapture::get();
    ASSERT_TRUE(log.active());
    const auto mark = log.mark();
    Rig rig;
    EXPECT_EQ(rig.fetch(), "hi");
    // A listening socket shut down under the loop: accept fails with EINVAL, which no client caused.
    ASSERT_EQ(::shutdown(rig.listener_fd, SHUT_RDWR), 0);
    ASSERT_TRUE(run_until(rig.io, [&] { return rig.loop_ended; }));
    EXPECT_TRUE(test::contains(log.text_since(mark), "[ERROR] accept connection failed: Invalid argument"))
        << log.text_since(mark);
}

TEST(AcceptLoop, CancelledLoopEndsQuietly) {
    asio::io_context io;
    auto acc = bind_tcp(io.get_executor(), kLoopbackAny);
    ASSERT_TRUE(acc.has_value());
    bool ended = false;
    asio::cancellation_signal cancel;
    asio::co_spawn(io, accept_loop(std::move(*acc), [](tcp::socket) -> asio::awaitable<void> { co_return; }),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended = true; }));
    io.poll();
    cancel.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(run_until(io, [&] { return ended; }));
}

// A listener that runs on a strand (as a runtime's runners may) still gives each connection a strand
// of its own directly on the context, so connections are not serialised behind the listener's strand.
TEST(AcceptLoop, ConnectionStrandsDoNotNestInTheListenersStrand) {
    asio::io_context io;
    auto listener_strand = asio::make_strand(io.get_executor());
    auto acc = bind_tcp(listener_strand, kLoopbackAny);
    ASSERT_TRUE(acc.has_value());
    const auto addr = acc->local_endpoint();
    std::optional<bool> nested;
    asio::co_spawn(listener_strand,
                   accept_loop(std::move(*acc),
                               [&](tcp::socket s) -> asio::awaitable<void> {
                                   // A strand straight over the io_context's own executor.
                                   nested = s.get_executor().target<asio::strand<asio::io_context::executor_type>>() ==
                                            nullptr;
                                   co_return;
                               }),
                   asio::detached);
    asio::io_context cio;
    tcp::socket c(cio);
    c.connect(addr);
    ASSERT_TRUE(run_until(io, [&] { return nested.has_value(); }));
    EXPECT_FALSE(*nested);
}

TEST(AcceptLoop, ClassifiesFailures) {
    using boost::system::error_code;
    using boost::system::system_category;
    struct Case {
        int err;
        AcceptFailure want;
    };
    const Case cases[] = {
        {ECONNABORTED, AcceptFailure::Client}, {ECONNRESET, AcceptFailure::Client},
        {EPROTO, AcceptFailure::Client},       {EPERM, AcceptFailure::Client},
        {ENETUNREACH, AcceptFailure::Client},  {EHOSTUNREACH, AcceptFailure::Client},
        {EMFILE, AcceptFailure::Shortage},     {ENFILE, AcceptFailure::Shortage},
        {ENOBUFS, AcceptFailure::Shortage},    {ENOMEM, AcceptFailure::Shortage},
        {EBADF, AcceptFailure::Listener},      {EINVAL, AcceptFailure::Listener},
        {ENOTSOCK, AcceptFailure::Listener},   {EFAULT, AcceptFailure::Listener},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        EXPECT_EQ(classify_accept_error(error_code(c.err, system_category())), c.want);
    }
    EXPECT_EQ(classify_accept_error(asio::error::connection_aborted), AcceptFailure::Client);
    EXPECT_EQ(classify_accept_error(asio::error::no_descriptors), AcceptFailure::Shortage);
}

TEST(AcceptLoop, ShortagePausesGrowToOneSecond) {
    EXPECT_EQ(shortage_pause(1), 10ms);
    EXPECT_EQ(shortage_pause(2), 20ms);
    EXPECT_EQ(shortage_pause(7), 640ms);
    EXPECT_EQ(shortage_pause(8), 1000ms);
    EXPECT_EQ(shortage_pause(1000), 1000ms);
}

TEST(AcceptLoop, BindFailsOnAnAddressInUse) {
    asio::io_context io;
    auto first = bind_tcp(io.get_executor(), kLoopbackAny);
    ASSERT_TRUE(first.has_value());
    // The first listener holds the port; a second bind on it fails.
    auto second = bind_tcp(io.get_executor(), first->local_endpoint());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), asio::error::address_in_use);

    auto udp = bind_udp(io.get_executor(), kLoopbackAny);
    ASSERT_TRUE(udp.has_value());
    auto udp_again = bind_udp(io.get_executor(), from_udp(udp->local_endpoint()));
    EXPECT_FALSE(udp_again.has_value());
}

// Out of descriptors: the loop logs the shortage, waits, and serves the waiting clients once
// descriptors are free again. It changes the process's descriptor limit and restores it.
TEST(AcceptLoop, RunsOutOfDescriptorsAndRecovers) {
    auto& log = test::LogCapture::get();
    ASSERT_TRUE(log.active());
    const auto mark = log.mark();
    asio::io_context io;
    auto acc = bind_tcp(io.get_executor(), kLoopbackAny);
    ASSERT_TRUE(acc.has_value());
    const auto addr = acc->local_endpoint();
    std::vector<tcp::socket> kept;
    bool ended = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await accept_loop(std::move(*acc), [&](tcp::socket s) -> asio::awaitable<void> {
                kept.push_back(std::move(s));
                co_return;
            });
            ended = true;
        },
        asio::detached);

    // Clients whose connections wait in the backlog (the kernel completes their handshakes).
    asio::io_context cio;
    std::vector<tcp::socket> clients;
    for (int i = 0; i < 3; ++i) {
        clients.emplace_back(cio);
        clients.back().connect(addr);
    }

    // The log is read through a descriptor opened before the limit is tightened.
    const int log_fd = ::open(log.path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(log_fd, 0);
    auto log_has = [&](std::string_view line) {
        std::string text(1 << 16, '\0');
        const ssize_t n = ::pread(log_fd, text.data(), text.size(), static_cast<off_t>(mark));
        text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return test::contains(text, line);
    };

    // Fill every free descriptor below the highest one in use and set the limit just above it.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    int highest = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        highest = std::max(highest, std::stoi(e.path().filename().string()));
    }
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(highest + 1);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> fillers;
    for (;;) {
        int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        fillers.push_back(fd);
    }

    const bool saw_shortage = run_until(
        io, [&] { return log_has("[ERROR] accept connection failed: Too many open files"); }, 5s);

    for (int fd : fillers) ::close(fd);
    ::close(log_fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_TRUE(saw_shortage) << log.text_since(mark);
    EXPECT_TRUE(run_until(io, [&] { return kept.size() == clients.size(); }));
    EXPECT_FALSE(ended);
}

}  // namespace
}  // namespace tarn::app::network_listener
