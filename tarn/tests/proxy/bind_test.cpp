/*
 * Tests the outbound bind logic: parsing a comma-separated list of addresses and interface names,
 * reading that list from OUTBOUND_INTERFACE, and binding TCP and UDP sockets by it. Each case sets
 * the variable through a scoped guard that restores it afterwards, so cases cannot leak settings
 * into one another. Expected lists are built with addr and iface and compared whole. Sockets made
 * by coroutines are run to completion through socket_of before any check. Bound devices are read
 * back with SO_BINDTODEVICE, and IPv6 cases are skipped when the host cannot bind the IPv6
 * loopback.
 */
#include "proxy/bind.hpp"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/io_error.hpp"
#include "option/env.hpp"
#include "support/test_support.hpp"

namespace tarn::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using tarn::test::run_coro;

// Runs a coroutine that makes a socket (a socket is no default value, which run_coro needs).
udp::socket socket_of(asio::io_context& io, asio::awaitable<udp::socket> make) {
    // Wrapping the socket in a unique_ptr gives run_coro a default-constructible result; the
    // socket is then moved out of the box.
    auto boxed = run_coro(io, [](asio::awaitable<udp::socket> m) -> asio::awaitable<std::unique_ptr<udp::socket>> {
        co_return std::make_unique<udp::socket>(co_await std::move(m));
    }(std::move(make)));
    return std::move(*boxed);
}

// Port 0 is used throughout. A nonzero scope converts the address with to_v6, so it only suits
// IPv6 text; scope 0 leaves the address unscoped.
BindAddress addr(const std::string& ip, unsigned long scope = 0) {
    auto a = asio::ip::make_address(ip);
    if (scope != 0) {
        auto v6 = a.to_v6();
        v6.scope_id(scope);
        a = v6;
    }
    return BindAddress{SocketAddr(a, 0)};
}
BindAddress iface(const std::string& name) {
    return BindAddress{BindAddress::Interface{name}};
}

TEST(BindAddresses, ParsesTheList) {
    struct Case {
        std::string text;
        std::vector<BindAddress> want;
    };
    // An address is recognised only as plain IPv4 or IPv6 text, and IPv6 may carry a decimal scope
    // that fits in 32 bits, with an optional plus sign. Anything else becomes an interface entry
    // holding the whole trimmed piece. For example, 4294967296 is 2^32 and overflows, so
    // "fe80::1%4294967296" becomes an interface entry, as do brackets, ports and the short form
    // "1.2.3".
    const std::vector<Case> cases = {
        {"0.0.0.0,::", {addr("0.0.0.0"), addr("::")}},
        {" 192.0.2.7 ,\teth0 ", {addr("192.0.2.7"), iface("eth0")}},
        {"2001:db8::1", {addr("2001:db8::1")}},
        {"::ffff:192.0.2.1", {addr("::ffff:192.0.2.1")}},
        {"fe80::1%4", {addr("fe80::1", 4)}},
        {"fe80::1%+4", {addr("fe80::1", 4)}},
        {"fe80::1%4294967295", {addr("fe80::1", 4294967295ul)}},
        // Not an address: the whole trimmed piece names an interface.
        {"fe80::1%en0", {iface("fe80::1%en0")}},
        {"fe80::1%4294967296", {iface("fe80::1%4294967296")}},
        {"fe80::1%", {iface("fe80::1%")}},
        {"fe80::1%-1", {iface("fe80::1%-1")}},
        {"192.0.2.1%4", {iface("192.0.2.1%4")}},
        {"fe80::1%4%5", {iface("fe80::1%4%5")}},
        {"[::1]", {iface("[::1]")}},
        {"192.0.2.1:80", {iface("192.0.2.1:80")}},
        {"1.2.3", {iface("1.2.3")}},
        // Empty pieces give entries too.
        {"", {iface("")}},
        {"eth0,", {iface("eth0"), iface("")}},
        {" , ::1", {iface(""), addr("::1")}},
    };
    for (const auto& c : cases) {
        // Failures then name the list text that produced them.
        SCOPED_TRACE("list '" + c.text + "'");
        EXPECT_EQ(parse_bind_addresses(c.text), c.want);
    }
}

// OUTBOUND_INTERFACE is read at every bind, so the tests set it around each case.
class OutboundInterface {
public:
    // The old value is captured before anything is changed, so the destructor can put it back or
    // unset the variable again; nullopt means the variable is unset.
    explicit OutboundInterface(std::optional<std::string> value) : old_(option::env_get("OUTBOUND_INTERFACE")) {
        if (value) {
            option::env_set("OUTBOUND_INTERFACE", *value);
        } else {
            option::env_unset("OUTBOUND_INTERFACE");
        }
    }
    ~OutboundInterface() {
        if (old_) {
            option::env_set("OUTBOUND_INTERFACE", *old_);
        } else {
            option::env_unset("OUTBOUND_INTERFACE");
        }
    }

private:
    std::optional<std::string> old_;
};

std::string bound_device(int fd) {
    // The buffer is zeroed and one byte longer than len allows, so a name that fills len still
    // ends with a NUL. strnlen then cuts at the first NUL within len.
    char name[IFNAMSIZ + 1] = {};
    socklen_t len = IFNAMSIZ;
    // "?" matches no expected device, so a failed read makes the comparison fail rather than
    // throw.
    if (::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len) != 0) return "?";
    return std::string(name, ::strnlen(name, len));
}

// IPv6 counts as usable only if a UDP socket can both open as IPv6 and bind to ::1; any error from
// either step means no.
bool has_ipv6_loopback() {
    asio::io_context io;
    udp::socket s(io);
    boost::system::error_code ec;
    s.open(udp::v6(), ec);
    if (!ec) s.bind(udp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
    return !ec;
}

// The writer flips between a two-entry list and a three-entry list 2000 times. Every read must
// equal one list whole; a mix of both would fail the assertion.
TEST(BindAddresses, AConcurrentChangeIsSeenWholeOrNotAtAll) {
    OutboundInterface env("192.0.2.1,eth0");
    const auto a = parse_bind_addresses("192.0.2.1,eth0");
    const auto b = parse_bind_addresses("2001:db8::1,eth1,eth2");
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i)
            option::env_set("OUTBOUND_INTERFACE", i % 2 ? "192.0.2.1,eth0" : "2001:db8::1,eth1,eth2");
        stop = true;
    });
    int reads = 0;
    // The reads == 0 test makes the loop read at least once, even if the writer finishes before
    // the loop starts.
    while (!stop || reads == 0) {
        const auto got = bind_addresses();
        ASSERT_TRUE(got == a || got == b) << "a list made of two values";
        ++reads;
    }
    writer.join();
}

// Empty strings mean "not checked". A case expects success when want_error is empty, and want_kind
// is compared only when bind_socket throws.
struct BindCase {
    std::string name;
    std::optional<std::string> list;  // none: OUTBOUND_INTERFACE unset
    std::string indicator;            // the address the socket will talk to
    std::string want_local;           // the address bound ("" when none), or
    std::string want_device;          // the interface bound, or
    std::string want_error;           // the error text
    IoErrorKind want_kind = IoErrorKind::Other;
};

TEST(BindSocket, FollowsTheBindList) {
    // The expected messages come from IoError::from, so they match this platform's wording for
    // ENODEV and EADDRNOTAVAIL.
    const std::string no_such_device =
        IoError::from(boost::system::error_code(ENODEV, boost::system::system_category())).message();
    const std::string not_available =
        IoError::from(boost::system::error_code(EADDRNOTAVAIL, boost::system::system_category())).message();
    // The cases show the rules. A loopback indicator binds the loopback whatever the list says.
    // Entries of the other family are skipped, and a failing entry gives way to the next.
    // Interface entries bind the device for either family. With no entry of the indicator's
    // family, the error is InvalidInput; otherwise the last entry's error is reported.
    const std::vector<BindCase> cases = {
        {"default list, IPv4", std::nullopt, "192.0.2.1", "0.0.0.0", "", ""},
        {"default list, IPv6", std::nullopt, "2001:db8::1", "::", "", ""},
        {"loopback whatever the list says", "no-such-if0", "127.0.0.9", "127.0.0.1", "", ""},
        {"IPv6 loopback", "no-such-if0", "::1", "::1", "", ""},
        {"an address entry", "127.0.0.5", "192.0.2.1", "127.0.0.5", "", ""},
        {"entries of the other family are skipped", "::1,127.0.0.6", "192.0.2.1", "127.0.0.6", "", ""},
        {"a failing entry gives way to the next", "192.0.2.55,127.0.0.7", "192.0.2.1", "127.0.0.7", "", ""},
        {"an interface entry", "lo", "192.0.2.1", "", "lo", ""},
        {"an interface entry for IPv6", "lo", "2001:db8::1", "", "lo", ""},
        {"no entry of the family", "::1", "192.0.2.1", "", "", "could not bind to any address or interface",
         IoErrorKind::InvalidInput},
        {"unknown interface", "no-such-if0", "192.0.2.1", "", "", no_such_device},
        {"an IPv6 entry of a name that is no interface", "fe80::1%en0", "192.0.2.1", "", "", no_such_device},
        {"the last entry's error", "no-such-if0,192.0.2.55", "192.0.2.1", "", "", not_available,
         IoErrorKind::AddrNotAvailable},
    };
    const bool v6 = has_ipv6_loopback();
    asio::io_context io;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto indicator = SocketAddr(asio::ip::make_address(c.indicator), 443);
        // Only the indicator's family decides whether a case needs IPv6.
        if (indicator.address().is_v6() && !v6) continue;
        // The guard lives for one iteration, so each case starts from its own list.
        OutboundInterface env(c.list);
        tcp::socket s(io);
        s.open(indicator.protocol());
        try {
            bind_socket(s, indicator);
            // If bind_socket succeeds where an error was expected, this fails. If it throws where
            // success was expected, the message comparison against "" fails instead.
            EXPECT_EQ(c.want_error, "") << "bound where an error was expected";
            if (!c.want_local.empty()) {
                EXPECT_EQ(s.local_endpoint().address(), asio::ip::make_address(c.want_local));
            }
            if (!c.want_device.empty()) {
                EXPECT_EQ(bound_device(s.native_handle()), c.want_device);
            }
        } catch (const IoError& e) {
            EXPECT_EQ(e.message(), c.want_error);
            EXPECT_EQ(e.kind(), c.want_kind);
        }
    }
}

TEST(NewUdpSocket, BindsByTheListEvenForALoopbackIndicator) {
    asio::io_context io;
    {
        // A client on the loopback gets a socket bound by the list, not to the loopback.
        OutboundInterface env("127.0.0.8");
        auto s = socket_of(io, new_udp_socket(SocketAddr(asio::ip::make_address("127.0.0.1"), 5353)));
        EXPECT_EQ(s.local_endpoint().address(), asio::ip::make_address("127.0.0.8"));
        EXPECT_TRUE(s.non_blocking());
    }
    {
        OutboundInterface env("lo");
        auto s = socket_of(io, new_udp_socket(SocketAddr(asio::ip::make_address("192.0.2.1"), 53)));
        EXPECT_EQ(bound_device(s.native_handle()), "lo");
    }
    {
        OutboundInterface env(std::nullopt);
        auto s = socket_of(io, new_udp_socket(SocketAddr(asio::ip::make_address("192.0.2.1"), 53)));
        // The port is taken from the socket itself, so only the IPv4 wildcard address is really
        // checked.
        EXPECT_EQ(s.local_endpoint(), udp::endpoint(asio::ip::address_v4::any(), s.local_endpoint().port()));
    }
}

TEST(NewUdpSocket, AnIPv6LoopbackClientGetsAnIPv6Socket) {
    if (!has_ipv6_loopback()) TARN_SKIP_MISSING("no IPv6 here");
    asio::io_context io;
    OutboundInterface env(std::nullopt);
    // The unspecified bind address is IPv4 (ENABLE_IPV6 is off); the IPv6 socket still binds "::".
    auto s = socket_of(io, new_udp_socket(SocketAddr(asio::ip::address_v6::loopback(), 5353)));
    EXPECT_EQ(s.local_endpoint().address(), asio::ip::address_v6::any());
}

// The socket must reach a loopback peer even though the list names an interface that does not
// exist.
TEST(NewUdpSocket, AQueryToALoopbackPeerStaysOnTheLoopback) {
    asio::io_context io;
    // An interface-bound socket could not reach the loopback; a loopback peer is reached from it.
    OutboundInterface env("no-such-if0");
    udp::socket peer = tarn::test::loopback_udp_socket(io);
    auto s = socket_of(io, new_udp_socket_for_peer(from_udp(peer.local_endpoint())));
    EXPECT_EQ(s.local_endpoint().address(), asio::ip::address_v4::loopback());
    s.send_to(asio::buffer("q", 1), peer.local_endpoint());
    char buf[4];
    udp::endpoint from;
    // One byte arriving from the socket's own endpoint shows that the datagram left through the
    // loopback-bound socket.
    EXPECT_EQ(peer.receive_from(asio::buffer(buf), from), 1u);
    EXPECT_EQ(from, s.local_endpoint());

    // Any other peer gets a socket of new_udp_socket, bound by the list (whose one interface is unknown).
    EXPECT_THROW(socket_of(io, new_udp_socket_for_peer(SocketAddr(asio::ip::make_address("192.0.2.1"), 53))), IoError);
}

}  // namespace
}  // namespace tarn::proxy
