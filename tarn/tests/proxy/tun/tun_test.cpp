/*
 * Checks the TUN inbound from its settings down to the packets on the descriptor. new_inbound and
 * plan_inbound turn serialized settings into either a given descriptor or device parameters, plus
 * a fake-DNS mode and filter list, and fail with fixed texts in a fixed check order;
 * check_device_name and parse_dotted_ipv4 are also tested on their own. The codec tests cover
 * family detection, frame decoding and header encoding for the three PacketInfo framings, and
 * PacketQueue's layout and buffer retention. PacketDevice runs over a sequenced-packet socket
 * pair, once per framing, and the runner tests start run() with waiting hand-over loops and check
 * what its end logs.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/async/tasks.hpp"
#include "common/io/copy.hpp"
#include "common/io_error.hpp"
#include "config.pb.h"
#include "config/proto/settings_codec.hpp"
#include "packets.hpp"
#include "proxy/tun/inbound.hpp"
#include "proxy/tun/packet.hpp"
#include "proxy/tun/packet_device.hpp"
#include "proxy/tun/settings.hpp"
#include "settings.pb.h"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace tarn::proxy::tun {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A baseline that passes every check. Descriptor -1 and auto off leave the device to be created
// from the name, addresses and MTU given here, so each error case can edit one field and get the
// error of that field alone.
config::TunInboundSettings explicit_settings() {
    config::TunInboundSettings s;
    s.set_fd(-1);
    s.set_name("utun7");
    s.set_address("10.9.0.2");
    s.set_gateway("10.9.0.1");
    s.set_netmask("255.255.255.0");
    s.set_mtu(1400);
    return s;
}

// The values plan_inbound takes instead of the settings when auto is on; TunPlan.Sources checks
// that none of the settings' name, addresses or MTU leak through.
AutoDevice auto_device() {
    return {"utun233", "240.255.0.2", "240.255.0.1", "255.255.255.0"};
}

// ---- the constructor's error texts ---------------------------------------------------------------

struct ErrorCase {
    // Label for SCOPED_TRACE, so a failing case names itself.
    const char* what;
    // Applied to a fresh copy of explicit_settings(), so the edits of one case never reach the
    // next.
    std::function<void(config::TunInboundSettings&)> edit;
    // The exact text expected from new_inbound, compared whole, prefix included.
    std::string error;
};

// Address and device-name faults carry the "create tun failed: " prefix, but the auto/descriptor
// clash and the two filter lists do not. Auto is refused with descriptor 3 and with -2, yet -2
// without auto acts like -1 and reaches the explicit name check. The cases with several faults fix
// the order: address before filters, filters before name.
TEST(TunInbound, ErrorTexts) {
    // Prefix for the faults found while working out the device from the settings.
    const std::string create = "create tun failed: ";
    const std::vector<ErrorCase> cases = {
        {"auto with a descriptor", [](auto& s) { s.set_auto_(true), s.set_fd(3); },
         "tun-auto is not compatible with tun-fd"},
        {"auto with descriptor -2", [](auto& s) { s.set_auto_(true), s.set_fd(-2); },
         "tun-auto is not compatible with tun-fd"},
        {"empty address", [](auto& s) { s.set_address(""); }, create + "invalid address"},
        {"short gateway", [](auto& s) { s.set_gateway("10.9.0"); }, create + "invalid address"},
        {"netmask with a blank", [](auto& s) { s.set_netmask("255.255.255.0 "); }, create + "invalid address"},
        {"IPv6 address", [](auto& s) { s.set_address("fd00::2"); }, create + "invalid address"},
        {"both filter lists",
         [](auto& s) {
             // Both lists at once are refused whatever domains they hold.
             s.add_fake_dns_include("a.example");
             s.add_fake_dns_exclude("b.example");
         },
         "fake DNS run in either include mode or exclude mode"},
        {"address checked before the filters",
         [](auto& s) {
             // "x" is a bad address and the filters clash too; the address text wins, so the
             // address is checked first.
             s.set_address("x");
             s.add_fake_dns_include("a.example");
             s.add_fake_dns_exclude("b.example");
         },
         create + "invalid address"},
        {"filters checked before the name",
         [](auto& s) {
             // "tun0" is a bad name and the filters clash too; the filter text wins, so the name
             // is checked after the filters.
             s.set_name("tun0");
             s.add_fake_dns_include("a.example");
             s.add_fake_dns_exclude("b.example");
         },
         "fake DNS run in either include mode or exclude mode"},
        {"name without utun", [](auto& s) { s.set_name("tun0"); }, create + "invalid device name"},
        {"descriptor -2 takes the explicit settings", [](auto& s) { s.set_fd(-2), s.set_name("eth0"); },
         create + "invalid device name"},
        {"utun without a number", [](auto& s) { s.set_name("utun"); }, create + "empty device number"},
        {"utun with a bad digit", [](auto& s) { s.set_name("utun1x"); }, create + "invalid digit in device number"},
        {"number above 32 bits", [](auto& s) { s.set_name("utun2147483648"); }, create + "device number out of range"},
        {"17-byte name", [](auto& s) { s.set_name("utun0000000000001"); }, create + "device name too long"},
        // Passes the name rules; Linux names hold 15 bytes.
        {"16-byte name", [](auto& s) { s.set_name("utun000000000001"); }, create + os_error_text(EINVAL)},
    };
    // One io_context serves every case; new_inbound only gets its executor.
    boost::asio::io_context io;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh baseline per case, since each edit changes the settings in place.
        auto s = explicit_settings();
        c.edit(s);
        config::Inbound in;
        in.set_tag("tun-in");
        in.set_protocol("tun");
        // The settings reach new_inbound serialized inside the Inbound message, so the decode step
        // is run by every case.
        in.set_settings(s.SerializeAsString());
        // The result holds either the inbound or an error string; every case here must fail.
        auto r = new_inbound(in, io.get_executor());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.error);
    }
}

// The expected text comes from running the same decoder directly, so the test holds whatever
// wording that decoder gives instead of pinning it.
TEST(TunInbound, UndecodableSettingsGiveTheDecoderText) {
    config::Inbound in;
    in.set_protocol("tun");
    in.set_settings(std::string("\x0a\xff", 2));  // a length running past the end
    // Decoding the same bytes by hand gives the error new_inbound is expected to pass on
    // unchanged.
    auto expected = config::parse_from_bytes<config::TunInboundSettings>(in.settings());
    ASSERT_FALSE(expected.has_value());
    boost::asio::io_context io;
    auto r = new_inbound(in, io.get_executor());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), expected.error().message());
    // Keeps the equality above from passing with two empty texts.
    EXPECT_FALSE(r.error().empty());
}

// One end of a socket pair stands in for a TUN descriptor. A name of "not checked" still passes,
// so with a descriptor given the name rules are skipped, and the device then has no name, the
// fallback framing MTU and no packet-info header.
TEST(TunInbound, GivenDescriptorIsTakenAsItIs) {
    int sv[2];
    // SOCK_SEQPACKET keeps message boundaries, so each send arrives as one frame, as a read from a
    // TUN device gives one packet.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    config::TunInboundSettings s = explicit_settings();
    s.set_fd(sv[0]);
    s.set_name("not checked");
    // A single exclude entry should give Exclude mode with that one filter.
    s.add_fake_dns_exclude("a.example");
    config::Inbound in;
    in.set_tag("tun-in");
    in.set_settings(s.SerializeAsString());
    boost::asio::io_context io;
    auto r = new_inbound(in, io.get_executor());
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->tag, "tun-in");
    EXPECT_EQ(r->mode, FakeDnsMode::Exclude);
    EXPECT_EQ(r->filters, std::vector<std::string>{"a.example"});
    EXPECT_FALSE(r->device.name().has_value());
    // With a bare descriptor there is no MTU from the device, so the fallback value is used.
    EXPECT_EQ(r->device.framing_mtu(), kFallbackFramingMtu);
    EXPECT_EQ(r->device.packet_info(), PacketInfo::None);  // TUN_PACKET_INFO is off by default
    // new_inbound switches the descriptor to non-blocking; the device owns sv[0] from here, so the
    // test closes only sv[1].
    EXPECT_NE(::fcntl(sv[0], F_GETFL) & O_NONBLOCK, 0);
    ::close(sv[1]);
}

// ---- the plan: device source, fake-DNS mode and filters --------------------------------------------

TEST(TunPlan, Sources) {
    {
        // A descriptor of 5 without auto becomes a GivenDescriptor holding that number; nothing is
        // opened at plan time.
        SCOPED_TRACE("descriptor 5, not auto");
        auto s = explicit_settings();
        s.set_fd(5);
        // plan_inbound takes the settings and the auto values and returns the device source as a
        // variant of GivenDescriptor or DeviceParams.
        auto p = plan_inbound(s, auto_device());
        ASSERT_TRUE(p.has_value());
        ASSERT_TRUE(std::holds_alternative<GivenDescriptor>(p->device));
        EXPECT_EQ(std::get<GivenDescriptor>(p->device).fd, 5);
    }
    {
        // The settings say utun7, 10.9.0.x and MTU 1400, but auto yields the auto_device() values
        // and MTU 1500.
        SCOPED_TRACE("auto takes the options and MTU 1500, not the settings");
        auto s = explicit_settings();
        s.set_auto_(true);
        auto p = plan_inbound(s, auto_device());
        ASSERT_TRUE(p.has_value());
        const auto& d = std::get<DeviceParams>(p->device);
        EXPECT_EQ(d.name, "utun233");
        EXPECT_EQ(d.address, (Ipv4Octets{240, 255, 0, 2}));
        EXPECT_EQ(d.destination, (Ipv4Octets{240, 255, 0, 1}));
        EXPECT_EQ(d.netmask, (Ipv4Octets{255, 255, 255, 0}));
        EXPECT_EQ(d.mtu, 1500);
    }
    {
        // Descriptor -2 is treated like -1: the device parameters come from the explicit settings,
        // MTU 1400 included.
        SCOPED_TRACE("explicit, descriptor -2");
        auto s = explicit_settings();
        s.set_fd(-2);
        auto p = plan_inbound(s, auto_device());
        ASSERT_TRUE(p.has_value());
        const auto& d = std::get<DeviceParams>(p->device);
        EXPECT_EQ(d.name, "utun7");
        EXPECT_EQ(d.address, (Ipv4Octets{10, 9, 0, 2}));
        EXPECT_EQ(d.destination, (Ipv4Octets{10, 9, 0, 1}));
        EXPECT_EQ(d.mtu, 1400);
    }
    {
        // A bad auto value fails with the same text as a bad address in the settings, so the auto
        // values go through the same address check.
        SCOPED_TRACE("auto with a bad option value");
        auto s = explicit_settings();
        s.set_auto_(true);
        auto bad = auto_device();
        bad.netmask = "255.255.255";
        auto p = plan_inbound(s, bad);
        ASSERT_FALSE(p.has_value());
        EXPECT_EQ(p.error(), "create tun failed: invalid address");
    }
}

// With neither list the mode is Exclude with no filters, so nothing is excluded; a list's domains
// are kept in the order given.
TEST(TunPlan, FakeDnsModes) {
    struct Case {
        const char* what;
        std::vector<std::string> include, exclude;
        FakeDnsMode mode;
        std::vector<std::string> filters;
    };
    const std::vector<Case> cases = {
        {"neither list", {}, {}, FakeDnsMode::Exclude, {}},
        {"only exclude", {}, {"a.example", "b.example"}, FakeDnsMode::Exclude, {"a.example", "b.example"}},
        {"only include", {"c.example"}, {}, FakeDnsMode::Include, {"c.example"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = explicit_settings();
        for (const auto& d : c.include) s.add_fake_dns_include(d);
        for (const auto& d : c.exclude) s.add_fake_dns_exclude(d);
        auto p = plan_inbound(s, auto_device());
        ASSERT_TRUE(p.has_value()) << p.error();
        EXPECT_EQ(p->mode, c.mode);
        EXPECT_EQ(p->filters, c.filters);
    }
}

// check_device_name wants the lowercase prefix "utun" and then a decimal number with an optional
// sign that fits in 32 signed bits: -2147483648 passes, -2147483649 does not. A lone sign counts
// as an empty number, a second sign or a blank as a bad digit. The 17-byte name fails on length
// though its number is valid; the 16-byte one passes here and only fails later when Linux creates
// the device.
TEST(TunPlan, NameRules) {
    struct Case {
        const char* name;
        // A null error means the name is expected to pass.
        const char* error;  // null: passes
    };
    const Case cases[] = {
        {"utun233", nullptr},
        {"utun+5", nullptr},
        {"utun-1", nullptr},
        {"utun0000000000001", "device name too long"},
        {"utun000000000001", nullptr},
        {"utun2147483647", nullptr},
        {"utun-2147483648", nullptr},
        {"utun-2147483649", "device number out of range"},
        {"utun", "empty device number"},
        {"utun-", "empty device number"},
        {"utun--1", "invalid digit in device number"},
        {"utun 1", "invalid digit in device number"},
        {"Utun1", "invalid device name"},
        {"", "invalid device name"},
        {"tun0", "invalid device name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Run on its own, outside the settings, so each name rule can be tested without the other
        // checks.
        auto r = check_device_name(c.name);
        if (c.error) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), c.error);
        } else {
            EXPECT_TRUE(r.has_value()) << r.error();
        }
    }
}

// Exactly four decimal parts of 0 to 255 with nothing around them: no trailing dot, no leading
// blank, no IPv6-mapped form, no letters.
TEST(TunPlan, DottedIpv4) {
    // The largest value of each part is accepted.
    EXPECT_EQ(parse_dotted_ipv4("255.255.255.255"), (Ipv4Octets{255, 255, 255, 255}));
    for (const char* bad : {"", "1.2.3", "1.2.3.4.", " 1.2.3.4", "1.2.3.256", "::ffff:1.2.3.4", "a.b.c.d"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_dotted_ipv4(bad).has_value());
    }
}

// ---- the packet codec -------------------------------------------------------------------------------

const Bytes kIpv4 = {0x45, 0, 0, 20, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
// Shorter than a full IPv6 header, yet DecodeFrame still classes it as IPv6, so family detection
// does not check the length.
const Bytes kIpv6 = {0x60, 0, 0, 0, 0, 0, 17, 64};

// Only the first byte's high four bits choose the family: 0x4f is still IPv4, 0x50 and 0x00 are
// neither, and an empty buffer is neither rather than an error.
TEST(TunPacket, Family) {
    struct Case {
        Bytes bytes;
        PacketFamily family;
    };
    const Case cases[] = {
        {kIpv4, PacketFamily::Ipv4},     {kIpv6, PacketFamily::Ipv6},     {{0x4f}, PacketFamily::Ipv4},
        {{0x50}, PacketFamily::Neither}, {{0x00}, PacketFamily::Neither}, {{}, PacketFamily::Neither},
    };
    // packet_family gives a plain value, never an error, for every input here.
    for (const auto& c : cases) EXPECT_EQ(packet_family(c.bytes), c.family);
}

// The decoded packet is a view into the frame, not a copy. With the Linux header, the first four
// bytes are dropped and the family is read from the packet, not from the protocol the header
// names. A frame of exactly four header bytes gives an empty packet; three bytes give ShortHeader.
TEST(TunPacket, DecodeFrame) {
    {
        SCOPED_TRACE("no header: the frame is the packet");
        auto p = decode_frame(kIpv6, PacketInfo::None);
        ASSERT_TRUE(p.has_value());
        // Same address as the input: with no header the frame itself is the packet.
        EXPECT_EQ(p->bytes.data(), kIpv6.data());
        EXPECT_EQ(p->bytes.size(), kIpv6.size());
        EXPECT_EQ(p->family, PacketFamily::Ipv6);
    }
    {
        SCOPED_TRACE("Linux header dropped; a header naming IPv6 does not change the family");
        Bytes frame = {0, 0, 0x86, 0xdd};
        frame.insert(frame.end(), kIpv4.begin(), kIpv4.end());
        auto p = decode_frame(frame, PacketInfo::Linux);
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(Bytes(p->bytes.begin(), p->bytes.end()), kIpv4);
        EXPECT_EQ(p->family, PacketFamily::Ipv4);
    }
    {
        SCOPED_TRACE("header only: an empty packet of neither family");
        Bytes frame = {0, 0, 8, 0};
        auto p = decode_frame(frame, PacketInfo::Linux);
        ASSERT_TRUE(p.has_value());
        EXPECT_TRUE(p->bytes.empty());
        EXPECT_EQ(p->family, PacketFamily::Neither);
    }
    {
        SCOPED_TRACE("short header");
        Bytes frame = {0, 0, 8};
        EXPECT_EQ(decode_frame(frame, PacketInfo::Linux).error(), FrameError::ShortHeader);
    }
    {
        SCOPED_TRACE("cut by the kernel");
        Bytes frame = {0, 0, 8, 0};
        std::uint16_t strip = 1;  // TUN_PKT_STRIP, host byte order
        // The flag field is copied in host byte order, as the kernel writes it, so the set strip
        // bit marks the packet as cut short.
        std::memcpy(frame.data(), &strip, 2);
        frame.insert(frame.end(), kIpv4.begin(), kIpv4.end());
        EXPECT_EQ(decode_frame(frame, PacketInfo::Linux).error(), FrameError::Truncated);
    }
}

// A virtio header as the kernel writes it: flags, GSO type, then four 16-bit fields in host order.
Bytes virtio(std::uint8_t flags, std::uint8_t gso, std::uint16_t hdr_len = 0, std::uint16_t gso_size = 0,
             std::uint16_t csum_start = 0, std::uint16_t csum_offset = 0) {
    // Starts zeroed, so every byte not set below stays zero.
    Bytes h(kVirtioHeaderLen);
    h[0] = flags;
    h[1] = gso;
    // Each 16-bit field is copied in host byte order, matching what decode_frame and
    // encode_virtio_header expect.
    for (auto [at, v] : {std::pair{2, hdr_len}, {4, gso_size}, {6, csum_start}, {8, csum_offset}})
        std::memcpy(h.data() + at, &v, 2);
    return h;
}

// By the cases: flag 1 gives Partial, 2 gives Valid and 0 gives Unchecked. The large IPv4 and IPv6
// segment kinds are taken, the ECN bit on the IPv6 one included, while the large UDP segment kind
// and kind 5 are refused as Unsupported.
TEST(TunPacket, DecodeVirtioFrame) {
    struct Case {
        const char* what;
        Bytes header;
        std::optional<Checksum> checksum;  // none: refused
        // Read only when checksum is empty, that is for a refused frame.
        FrameError error = FrameError::ShortHeader;
    };
    const Case cases[] = {
        {"plain packet", virtio(0, 0), Checksum::Unchecked},
        {"checked by the kernel", virtio(2, 0), Checksum::Valid},
        {"partial checksum", virtio(1, 0, 0, 0, 20, 16), Checksum::Partial},
        {"large IPv4 segment", virtio(1, 1, 40, 1460, 20, 16), Checksum::Partial},
        {"large IPv6 segment with ECN", virtio(1, 4 | 0x80, 60, 1440, 40, 16), Checksum::Partial},
        {"large UDP segment", virtio(1, 3, 28, 1472, 20, 6), std::nullopt, FrameError::Unsupported},
        {"unknown segment kind", virtio(0, 5), std::nullopt, FrameError::Unsupported},
        {"header cut short", Bytes(kVirtioHeaderLen - 1), std::nullopt, FrameError::ShortHeader},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes frame = c.header;
        // Only a complete header gets the packet behind it; the short case is header bytes alone.
        if (c.header.size() == kVirtioHeaderLen) frame.insert(frame.end(), kIpv4.begin(), kIpv4.end());
        auto p = decode_frame(frame, PacketInfo::Virtio);
        if (!c.checksum) {
            ASSERT_FALSE(p.has_value());
            EXPECT_EQ(p.error(), c.error);
            continue;
        }
        ASSERT_TRUE(p.has_value());
        // The packet is a view starting right after the virtio header in the caller's frame.
        EXPECT_EQ(p->bytes.data(), frame.data() + kVirtioHeaderLen);
        EXPECT_EQ(Bytes(p->bytes.begin(), p->bytes.end()), kIpv4);
        EXPECT_EQ(p->checksum, *c.checksum);
    }
}

// Traced from the cases, an Offload lists csum_start, gso_size, hdr_len and whether the packet is
// IPv6: {20, 1460, 40, false} gives flags 1, kind 1, hdr_len 40, gso_size 1460, csum_start 20 and
// csum_offset 16. With gso_size 0 the kind and hdr_len stay 0 though 40 is given, the default
// Offload gives an all-zero header, and no ECN bit is ever set.
TEST(TunPacket, EncodeVirtioHeader) {
    auto as_bytes = [](const std::array<std::uint8_t, kVirtioHeaderLen>& a) { return Bytes(a.begin(), a.end()); };
    EXPECT_EQ(as_bytes(encode_virtio_header({})), virtio(0, 0));
    EXPECT_EQ(as_bytes(encode_virtio_header({20, 0, 40, false})), virtio(1, 0, 0, 0, 20, 16));
    EXPECT_EQ(as_bytes(encode_virtio_header({20, 1460, 40, false})), virtio(1, 1, 40, 1460, 20, 16));
    EXPECT_EQ(as_bytes(encode_virtio_header({40, 1440, 60, true})), virtio(1, 4, 60, 1440, 40, 16));
}

// The output queue: packets back to back with room for any device header in front, lengthened in
// place, swapped and cleared without losing what another queue holds.
TEST(TunPacketQueue, PushExtendPopSwap) {
    // push hands back a writable span of exactly the size asked for; offload(i) is the per-packet
    // setting, zero until set.
    PacketQueue q;
    auto a = q.push(3);
    std::memcpy(a.data(), "abc", 3);
    auto b = q.push(2);
    std::memcpy(b.data(), "de", 2);
    q.offload(1).gso_size = 7;
    // The last packet grows from 2 to 100002 bytes and the buffer is reallocated, yet the packets
    // before it and the 'de' already written keep their bytes.
    std::memcpy(q.extend_back(100000).data(), Bytes(100000, 'f').data(), 100000);  // the buffer grows
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(std::string(q.packet(0).begin(), q.packet(0).end()), "abc");
    EXPECT_EQ(q.packet(1).size(), 100002u);
    EXPECT_EQ(std::string(q.packet(1).begin(), q.packet(1).begin() + 3), "def");
    EXPECT_EQ(q.offload(1).gso_size, 7);
    EXPECT_EQ(q.offload(0).gso_size, 0);
    // frame(i, h) is the packet with h bytes in front of it, which fits for every header size
    // because room is kept ahead of each packet.
    for (std::size_t h : {std::size_t{0}, kPacketInfoLen, kVirtioHeaderLen}) {
        EXPECT_EQ(q.frame(0, h).data() + h, q.packet(0).data());
        EXPECT_EQ(q.frame(0, h).size(), 3 + h);
    }
    // bytes() counts kMaxHeaderLen of room for each packet plus the payload: 2 * kMaxHeaderLen + 3
    // + 100002.
    EXPECT_EQ(q.bytes(), 2 * kMaxHeaderLen + 100005);

    // pop_back drops the last packet with its room, leaving kMaxHeaderLen + 3.
    q.pop_back();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q.bytes(), kMaxHeaderLen + 3);
    // The next push takes index 1 again, where the popped packet was.
    auto c = q.push(1);
    c[0] = 'g';
    EXPECT_EQ(q.packet(1)[0], 'g');

    PacketQueue other;
    // The swap moves every packet across and leaves q empty.
    other.swap(q);
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(other.size(), 2u);
    EXPECT_EQ(std::string(other.packet(0).begin(), other.packet(0).end()), "abc");
    other.clear();
    EXPECT_TRUE(other.empty());
    EXPECT_EQ(other.bytes(), 0u);
    EXPECT_EQ(other.push(4).size(), 4u);  // usable again after a clear that gave the grown buffer back
}

// A queue keeps a buffer that grew for a burst while the traffic goes on, light rounds between heavy
// ones included, and gives it back once its rounds have been light for a while.
TEST(TunPacket, QueueKeepsItsGrownBufferUntilTheTrafficStaysLight) {
    // A push of 300000 bytes makes the buffer grow; clear() alone keeps that capacity.
    PacketQueue q;
    (void)q.push(300000);
    const std::size_t grown = q.capacity();
    ASSERT_GE(grown, 300000u);
    q.clear();
    for (int burst = 0; burst < 2; ++burst) {
        SCOPED_TRACE("after burst " + std::to_string(burst + 1));
        // For kLightRounds - 1 rounds of 1000 bytes each, the grown buffer is kept after each
        // clear.
        for (std::size_t i = 1; i < PacketQueue::kLightRounds; ++i) {
            (void)q.push(1000);
            q.clear();
            ASSERT_EQ(q.capacity(), grown) << "given back after " << i << " light rounds";
        }
        (void)q.push(burst == 0 ? 300000 : 1000);  // a heavy round starts the count again
        q.clear();
    }
    // Given back completely: no capacity is left.
    EXPECT_EQ(q.capacity(), 0u);
    EXPECT_EQ(q.push(4).size(), 4u);
    // The next push takes only what it needs, less than the buffer held before.
    EXPECT_LT(q.capacity(), grown);
}

// The Linux packet-info header is two zero flag bytes, then the EtherType in network byte order; a
// packet of neither family gets the same error text PacketDevice's write reports.
TEST(TunPacket, EncodeHeader) {
    EXPECT_EQ(encode_packet_info(PacketFamily::Ipv4), (std::array<std::uint8_t, 4>{0, 0, 0x08, 0x00}));
    EXPECT_EQ(encode_packet_info(PacketFamily::Ipv6), (std::array<std::uint8_t, 4>{0, 0, 0x86, 0xdd}));
    EXPECT_EQ(encode_packet_info(PacketFamily::Neither).error(), "neither an IPv4 or IPv6 packet");
}

// ---- the packet device, over a sequenced-packet socket pair standing in for the descriptor ----------

class TunPacketDevice : public ::testing::TestWithParam<PacketInfo> {
protected:
    // Every test starts with a fresh device and peer.
    void SetUp() override { open_pair(); }
    // A new device and peer (the ones before are closed).
    void open_pair() {
        // Destroying the old device closes its descriptor before a new pair is made.
        device_.reset();
        if (peer_ >= 0) ::close(std::exchange(peer_, -1));
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
        peer_ = sv[1];
        fd_ = sv[0];
        // A status flag set before registration stays set.
        ASSERT_EQ(::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_APPEND), 0);
        // adopt wraps the descriptor with the framing under test; open must keep flags that were
        // set earlier.
        auto d = PacketDevice::open(TunDevice::adopt(sv[0], GetParam()), io_.get_executor());
        ASSERT_TRUE(d.has_value()) << d.error();
        // open adds O_NONBLOCK on top of the existing flags without clearing O_APPEND.
        const int flags = ::fcntl(sv[0], F_GETFL);
        EXPECT_NE(flags & O_NONBLOCK, 0);
        EXPECT_NE(flags & O_APPEND, 0);
        device_.emplace(std::move(*d));
    }
    // The device closes its own descriptor when the fixture is destroyed, so only the peer is
    // closed here.
    void TearDown() override {
        if (peer_ >= 0) ::close(peer_);
    }
    // None frames carry no header, Virtio gets an all-zero header for every family, and only Linux
    // names the family.
    Bytes header(PacketFamily f) const {
        if (GetParam() == PacketInfo::None) return {};
        if (GetParam() == PacketInfo::Virtio) return Bytes(kVirtioHeaderLen);  // one complete packet
        auto h = *encode_packet_info(f);
        return {h.begin(), h.end()};
    }
    Bytes frame(PacketFamily f, const Bytes& packet) const {
        Bytes b = header(f);
        b.insert(b.end(), packet.begin(), packet.end());
        return b;
    }
    // MSG_DONTWAIT makes an empty queue give an empty result instead of blocking; each recv takes
    // exactly one frame.
    Bytes peer_receive() {
        Bytes buf(4096);
        ssize_t n = ::recv(peer_, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0) return {};
        buf.resize(static_cast<std::size_t>(n));
        return buf;
    }
    // The whole frame must go in one send, so the device reads it as one packet.
    void peer_send(const Bytes& frame) {
        ASSERT_EQ(::send(peer_, frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
    }

    boost::asio::io_context io_;
    std::optional<PacketDevice> device_;
    int fd_ = -1;  // the device's descriptor (the device owns it)
    // The other end of the pair, which the test reads from and writes to as the kernel side.
    int peer_ = -1;
};

TEST_P(TunPacketDevice, WritesOnePacketBehindItsHeader) {
    // A socket pair has no MTU, so the device uses the fallback.
    EXPECT_EQ(device_->framing_mtu(), kFallbackFramingMtu);
    // Virtio frames can carry large segments, so room is kMaxLargePacket instead of the MTU, plus
    // the header of the framing.
    EXPECT_EQ(device_->frame_capacity(),
              (GetParam() == PacketInfo::Virtio ? kMaxLargePacket : kFallbackFramingMtu) + header_len(GetParam()));
    for (const auto& [packet, family] : {std::pair{kIpv4, PacketFamily::Ipv4}, std::pair{kIpv6, PacketFamily::Ipv6}}) {
        // run_coro drives the write to completion on io_; write puts the framing's header in front
        // of the packet.
        test::run_coro(io_, device_->write(packet));
        Bytes want = header(family);
        want.insert(want.end(), packet.begin(), packet.end());
        EXPECT_EQ(peer_receive(), want);
    }
}

// A packet of neither family, the empty one included, throws IoError with InvalidInput, and
// nothing reaches the peer.
TEST_P(TunPacketDevice, RefusesPacketsOfNeitherFamily) {
    for (const Bytes& packet : {Bytes{0x50, 1, 2, 3}, Bytes{}}) {
        try {
            test::run_coro(io_, device_->write(packet));
            ADD_FAILURE() << "written";
        } catch (const IoError& e) {
            EXPECT_EQ(e.kind(), IoErrorKind::InvalidInput);
            EXPECT_EQ(e.message(), "neither an IPv4 or IPv6 packet");
        }
    }
    EXPECT_TRUE(peer_receive().empty());
}

// read gives an error value for a bad frame, a packet view on success, and an empty optional at
// the end of the stream.
TEST_P(TunPacketDevice, ReadsOnePacketPerReadIntoTheCallersBuffer) {
    Bytes v4 = header(PacketFamily::Ipv6);  // a header naming another family does not matter
    v4.insert(v4.end(), kIpv4.begin(), kIpv4.end());
    Bytes v6 = header(PacketFamily::Ipv6);
    v6.insert(v6.end(), kIpv6.begin(), kIpv6.end());
    peer_send(v4);
    peer_send(v6);

    // One frame_capacity buffer is reused by each read; the packet views point into it.
    Bytes buf(device_->frame_capacity());
    for (const auto& [packet, family] : {std::pair{kIpv4, PacketFamily::Ipv4}, std::pair{kIpv6, PacketFamily::Ipv6}}) {
        auto r = test::run_coro(io_, device_->read(buf));
        ASSERT_TRUE(r.has_value());
        ASSERT_TRUE(r->has_value());
        EXPECT_EQ((*r)->family, family);
        EXPECT_EQ((*r)->bytes.data(), buf.data() + header_len(GetParam()));  // a view, no copy
        EXPECT_EQ(Bytes((*r)->bytes.begin(), (*r)->bytes.end()), packet);
    }

    ::close(std::exchange(peer_, -1));
    // Closing the peer ends the stream: no error and no packet.
    auto end = test::run_coro(io_, device_->read(buf));
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());
}

// Frame faults are error values and the next read still works; only misuse of the buffer throws.
TEST_P(TunPacketDevice, BadFramesAreErrorValuesAndReadingGoesOn) {
    Bytes buf(device_->frame_capacity());
    // With no header any frame is a packet, so the short-header case exists only for the Linux and
    // Virtio framings.
    if (GetParam() != PacketInfo::None) {
        peer_send({0, 0, 8});
        auto r = test::run_coro(io_, device_->read(buf));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), FrameError::ShortHeader);
    }
    // A one-byte packet of neither family still passes the device and is left to the stack.
    Bytes junk = header(PacketFamily::Ipv4);
    junk.push_back(0x10);
    peer_send(junk);
    auto r = test::run_coro(io_, device_->read(buf));
    ASSERT_TRUE(r.has_value() && r->has_value());
    EXPECT_EQ((*r)->family, PacketFamily::Neither);  // passed on; the stack drops it
    EXPECT_EQ((*r)->bytes.size(), 1u);

    // An empty buffer cannot hold any frame, so read throws IoError instead of giving an error
    // value.
    EXPECT_THROW(test::run_coro(io_, device_->read(std::span<std::uint8_t>())), IoError);
}

// Every packet ready at a wake-up in one batch, in order, at most the batch's count at a time; frames
// that cannot be read are skipped and counted; the end of the stream ends the batches.
TEST_P(TunPacketDevice, ReadsABatchUntilNothingIsLeft) {
    // A frame without its whole header is skipped (a bare frame is always a packet).
    const bool bad = GetParam() != PacketInfo::None;
    // sent keeps the packets without their headers, in the order sent.
    std::vector<Bytes> sent;
    for (int i = 0; i < 5; ++i) {
        Bytes p = i % 2 ? kIpv6 : kIpv4;
        // Appending the index makes every packet different, so the order can be checked.
        p.push_back(static_cast<std::uint8_t>(i));
        sent.push_back(p);
        peer_send(frame(i % 2 ? PacketFamily::Ipv6 : PacketFamily::Ipv4, p));
        // A one-byte frame after packet 1 is shorter than any header, so it is skipped in the
        // Linux and Virtio framings.
        if (i == 1 && bad) peer_send({0});
    }
    // Frames of frame_capacity bytes each, at most 4 per batch.
    ReadBatch batch(device_->frame_capacity(), 4);
    // With the bad frame the first batch holds p0, p1, the skipped frame and p2; without it p0 to
    // p3. The second batch takes the rest.
    ASSERT_TRUE(test::run_coro(io_, device_->read_batch(batch)));
    ASSERT_EQ(batch.packets().size() + batch.skipped(), 4u);  // the bound, a bad frame included
    EXPECT_EQ(batch.skipped(), bad ? 1u : 0u);
    std::vector<Bytes> got;
    for (const auto& p : batch.packets()) got.emplace_back(p.bytes.begin(), p.bytes.end());
    ASSERT_TRUE(test::run_coro(io_, device_->read_batch(batch)));
    // The skipped count is per batch and starts again from zero.
    EXPECT_EQ(batch.skipped(), 0u);
    for (const auto& p : batch.packets()) got.emplace_back(p.bytes.begin(), p.bytes.end());
    EXPECT_EQ(got, sent);

    ::close(std::exchange(peer_, -1));
    // read_batch returns false at the end of the stream and leaves the batch empty.
    EXPECT_FALSE(test::run_coro(io_, device_->read_batch(batch)));
    EXPECT_TRUE(batch.packets().empty());
}

// A whole queue in one go: each packet in its own write behind the device's header (a virtio header
// saying what the queue says about finishing it); a packet of neither version is left out.
TEST_P(TunPacketDevice, WritesAQueueBehindTheHeaders) {
    PacketQueue q;
    // The middle packet, starting with 0x50, is of neither family.
    for (const Bytes& p : {kIpv4, Bytes{0x50, 1}, kIpv6}) std::memcpy(q.push(p.size()).data(), p.data(), p.size());
    // The offload of the IPv6 packet shapes its virtio header; the Linux and None framings do not
    // use it.
    q.offload(2) = Offload{40, 1440, 60, true};
    test::run_coro(io_, device_->write_batch(q));
    // write_batch leaves the queue as it was; clearing it is up to the caller.
    EXPECT_EQ(q.size(), 3u);
    // For Virtio, header(Ipv4) is the all-zero header that a packet with a default offload gets.
    EXPECT_EQ(peer_receive(), frame(PacketFamily::Ipv4, kIpv4));
    Bytes six = GetParam() == PacketInfo::Virtio ? virtio(1, 4, 60, 1440, 40, 16) : header(PacketFamily::Ipv6);
    six.insert(six.end(), kIpv6.begin(), kIpv6.end());
    EXPECT_EQ(peer_receive(), six);
    // Only two frames: the packet of neither family was left out.
    EXPECT_TRUE(peer_receive().empty());
}

// The device refuses packets of a queue (here ones too large for the socket standing in for it): those
// packets alone are left out, with one debug line for the batch, and the packets behind them are written.
TEST_P(TunPacketDevice, APacketTheDeviceRefusesIsSkippedAndTheRestWritten) {
    // LogCapture collects the log lines so the single debug line can be counted.
    auto& log = test::LogCapture::get();
    ASSERT_TRUE(log.active());
    const int sndbuf = 16384;
    // A small send buffer on the device's end makes the 256 KiB frames too large for the socket,
    // so their writes are refused.
    ASSERT_EQ(::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf), 0);
    // Starting the big packet with 0x45 makes it IPv4, so it reaches the device instead of being
    // left out as neither.
    const Bytes big = [] {
        Bytes b(256 * 1024);
        b[0] = 0x45;
        return b;
    }();
    PacketQueue q;
    for (const Bytes* p : {&kIpv4, &big, &kIpv6, &big, &kIpv4})
        std::memcpy(q.push(p->size()).data(), p->data(), p->size());
    // Only lines logged after this mark are read.
    const auto mark = log.mark();
    test::run_coro(io_, device_->write_batch(q));
    EXPECT_EQ(peer_receive(), frame(PacketFamily::Ipv4, kIpv4));
    EXPECT_EQ(peer_receive(), frame(PacketFamily::Ipv6, kIpv6));
    EXPECT_EQ(peer_receive(), frame(PacketFamily::Ipv4, kIpv4));
    EXPECT_TRUE(peer_receive().empty());
    const std::string lines = log.text_since(mark);
    // One line for the whole batch, with both refusals counted: 2 of the 5 packets.
    EXPECT_EQ(test::occurrences(lines, "[DEBUG] the TUN device refused 2 of 5 packets of a batch: "), 1u) << lines;
    // No other line mentions the device, so refusals are not logged one by one.
    EXPECT_EQ(test::occurrences(lines, "TUN device"), 1u) << lines;
}

// A failure of the descriptor itself is no refused packet: the batch ends with the device's error at
// the first packet, and nothing behind it is written.
TEST_P(TunPacketDevice, AFailingDeviceEndsTheBatchWithItsError) {
    struct Case {
        const char* what;
        std::function<void(int fd)> break_device;
        std::string error;
    };
    const Case cases[] = {
        // The writing side shut down: EPIPE (SIGPIPE is blocked below).
        {"its writing side shut down", [](int fd) { ASSERT_EQ(::shutdown(fd, SHUT_WR), 0); },
         "write tun failed: Broken pipe"},
        // The descriptor now names a file that is not open for writing: EBADF.
        {"a descriptor not open for writing",
         [](int fd) {
             // dup2 puts a read-only /dev/null under the device's descriptor number, so the device
             // writes to a file that refuses writes.
             const int ro = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
             ASSERT_GE(ro, 0);
             ASSERT_EQ(::dup2(ro, fd), fd);
             ::close(ro);
         },
         "write tun failed: Bad file descriptor"},
    };
    // Held across every case, so a write to the shut-down socket returns EPIPE instead of raising
    // a signal.
    const io::SigpipeBlock no_sigpipe;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new pair per case, since each case breaks the device it gets.
        open_pair();
        c.break_device(fd_);
        PacketQueue q;
        for (const Bytes* p : {&kIpv4, &kIpv6}) std::memcpy(q.push(p->size()).data(), p->data(), p->size());
        try {
            // write_batch throws IoError whose text is "write tun failed: " followed by the
            // system's error text.
            test::run_coro(io_, device_->write_batch(q));
            ADD_FAILURE() << "the batch was taken for written";
        } catch (const IoError& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        // Nothing reached the peer: the first packet failed and the second was never written.
        EXPECT_TRUE(peer_receive().empty());
    }
}

// Each framing gets a readable name in the test output.
INSTANTIATE_TEST_SUITE_P(Modes, TunPacketDevice,
                         ::testing::Values(PacketInfo::None, PacketInfo::Linux, PacketInfo::Virtio),
                         [](const auto& info) {
                             switch (info.param) {
                                 case PacketInfo::None: return "None";
                                 case PacketInfo::Linux: return "Linux";
                                 case PacketInfo::Virtio: return "Virtio";
                             }
                             return "";
                         });

// ---- the runner ----------------------------------------------------------------------------------

// Hand-over loops that take what the stack hands over and keep waiting for more; each counts itself in
// `started` when it begins, and the accept loop fails at once when `accept_breaks`.
StackLoops waiting_loops(int& started, bool accept_breaks = false) {
    // The loops keep a reference to the caller's counter, which must outlive them.
    StackLoops loops;
    loops.accept_tcp = [&started, accept_breaks](std::unique_ptr<StackTcpListener> l) -> boost::asio::awaitable<void> {
        // Counted before the throw, so the caller's wait for two starts also ends when the accept
        // loop breaks.
        ++started;
        if (accept_breaks) throw std::runtime_error("accept loop broke");
        // These loops never end on their own; only cancelling the runner ends them.
        for (;;) (void)co_await l->next();
    };
    loops.handle_udp = [&started](std::unique_ptr<StackUdpSocket> u) -> boost::asio::awaitable<void> {
        ++started;
        for (;;) (void)co_await u->receive();
    };
    return loops;
}

// What the runtime logs when a runner ends with `e` ("<level> <text>" lines).
std::string runner_log(std::exception_ptr e) {
    // A logger writing "<level> <text>" lines into a string, handed to the same failure handler
    // the runtime uses.
    std::ostringstream out;
    spdlog::logger lg("tun-runner-test", std::make_shared<spdlog::sinks::ostream_sink_st>(out));
    lg.set_pattern("%l %v");
    // log_failure gives a handler for a coroutine's end; it is called here with the runner's
    // exception_ptr.
    async::log_failure(lg, "runner")(e);
    return out.str();
}

// The runtime stops a runner by cancelling it, and logs what it ends with unless that is a
// cancellation: the stop of a TUN runner logs nothing. A loop that broke on its own leaves the others
// running, and its own text is what the log shows once the runner ends.
TEST(TunRunner, AStopLogsNothingAndAFaultKeepsItsText) {
    // A stop alone logs nothing, so the cancellation the runner ends with is not logged. When the
    // accept loop broke earlier, the runner still ran until the stop and then ended with that
    // loop's text, not the cancellation.
    struct Case {
        const char* what;
        bool accept_breaks;
        std::string log;
    };
    const Case cases[] = {
        {"a stop", false, ""},
        {"a stop after the accept loop broke", true, "error runner failed: accept loop broke\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
        {
            boost::asio::io_context io;
            auto dev = PacketDevice::open(TunDevice::adopt(sv[0], PacketInfo::None), io.get_executor());
            ASSERT_TRUE(dev.has_value()) << dev.error();
            int started = 0;
            StackLoops loops = waiting_loops(started, c.accept_breaks);
            boost::asio::cancellation_signal stop;
            // Empty until the runner's completion runs; a null exception_ptr inside would mean it
            // ended without an exception.
            std::optional<std::exception_ptr> ended;
            // The runner's cancellation slot is bound to stop, as the runtime stops a runner.
            boost::asio::co_spawn(
                io, run(TunInbound{{}, FakeDnsMode::Exclude, "tun", std::move(*dev)}, std::move(loops)),
                boost::asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e) { ended = e; }));
            while (started < 2) io.run_one();
            // Any handlers still ready run here, so an early end of the runner would show before
            // the stop.
            io.poll();
            EXPECT_FALSE(ended.has_value()) << "the runner ended before the stop";
            // Terminal cancellation, then the io_context runs until the completion handler sets
            // ended.
            stop.emit(boost::asio::cancellation_type::terminal);
            while (!ended) io.run_one();

            // The log the runtime would write for how the runner ended.
            EXPECT_EQ(runner_log(*ended), c.log);
        }
        ::close(sv[1]);
    }
}

// A device that fails under the output pump (here its writing side is shut down, and the stack answers
// a SYN) ends the runner with the device's error, which the runtime logs; it does not run on with every
// packet dropped.
TEST(TunRunner, AFailingDeviceEndsTheRunnerWithItsError) {
    const io::SigpipeBlock no_sigpipe;  // a write to the shut-down socket fails with EPIPE
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    {
        boost::asio::io_context io;
        auto dev = PacketDevice::open(TunDevice::adopt(sv[0], PacketInfo::None), io.get_executor());
        ASSERT_TRUE(dev.has_value()) << dev.error();
        // Shutting the writing side after open leaves reads working while every write fails with
        // EPIPE.
        ASSERT_EQ(::shutdown(sv[0], SHUT_WR), 0);
        int started = 0;
        StackLoops loops = waiting_loops(started);
        boost::asio::cancellation_signal stop;
        std::optional<std::exception_ptr> ended;
        boost::asio::co_spawn(
            io, run(TunInbound{{}, FakeDnsMode::Exclude, "tun", std::move(*dev)}, std::move(loops)),
            boost::asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e) { ended = e; }));
        const Bytes syn = tcp(ep("10.0.0.2", 40000), ep("203.0.113.1", 80), 1000, 0, kTcpSyn);
        ASSERT_EQ(::send(sv[1], syn.data(), syn.size(), 0), static_cast<ssize_t>(syn.size()));
        // done is false if the runner did not end by itself.
        const bool done = test::run_until(io, [&] { return ended.has_value(); });
        // A runner that did not end is stopped, so the io_context is not torn down with it still
        // pending.
        if (!done) {
            stop.emit(boost::asio::cancellation_type::terminal);
            while (!ended) io.run_one();
        }
        EXPECT_TRUE(done) << "the runner went on with a failed device";
        // The device's write error reaches the log whole, prefix and system text included.
        EXPECT_EQ(runner_log(*ended), "error runner failed: write tun failed: Broken pipe\n");
    }
    ::close(sv[1]);
}

}  // namespace
}  // namespace tarn::proxy::tun
