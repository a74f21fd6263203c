// Opens a TUN device the way the core's TUN inbound does, for the end-to-end test, inside a network
// namespace the test made:
//
//   tun_tool create V4DST V6SRC V6DST PORT         the automatic device (DEFAULT_TUN_* options)
//   tun_tool given NAME pi|nopi V4DST V6SRC V6DST PORT
//                                                  a descriptor opened here on the existing device
//                                                  NAME, with or without packet information, handed
//                                                  over as the settings' descriptor (TUN_PACKET_INFO
//                                                  must match)
//
// It prints "ready NAME", reads packets until an IPv4 ICMP echo request arrives and describes it
// ("read ipv4 LEN total TOTAL dst ADDR"), then writes one UDP datagram over IPv4 (from the echo's
// destination to V4DST:PORT, payload "v4 MODE") and one over IPv6 (V6SRC to V6DST:PORT, payload
// "v6 MODE") into the device, prints "wrote" and exits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "config.pb.h"
#include "proxy/tun/inbound.hpp"
#include "settings.pb.h"

namespace asio = boost::asio;
using namespace tarn::proxy::tun;
using Bytes = std::vector<std::uint8_t>;

namespace {

std::uint32_t sum16(const std::uint8_t* p, std::size_t n, std::uint32_t acc = 0) {
    for (std::size_t i = 0; i + 1 < n; i += 2) acc += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
    if (n % 2) acc += static_cast<std::uint32_t>(p[n - 1] << 8);
    return acc;
}

std::uint16_t fold(std::uint32_t acc) {
    while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
    return static_cast<std::uint16_t>(~acc & 0xffff);
}

void put16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v & 0xff);
}

Bytes udp(std::uint16_t port, const std::string& payload) {
    Bytes u(8 + payload.size());
    put16(u, 0, 40000);
    put16(u, 2, port);
    put16(u, 4, static_cast<std::uint16_t>(u.size()));
    std::memcpy(u.data() + 8, payload.data(), payload.size());
    return u;
}

// IPv4 header (RFC 791) without options, UDP checksum left at zero (allowed over IPv4).
Bytes udp4(const std::uint8_t src[4], const std::uint8_t dst[4], std::uint16_t port, const std::string& payload) {
    Bytes u = udp(port, payload);
    Bytes p(20);
    p[0] = 0x45;
    put16(p, 2, static_cast<std::uint16_t>(20 + u.size()));
    p[8] = 64;
    p[9] = 17;
    std::memcpy(&p[12], src, 4);
    std::memcpy(&p[16], dst, 4);
    put16(p, 10, fold(sum16(p.data(), 20)));
    p.insert(p.end(), u.begin(), u.end());
    return p;
}

// IPv6 header (RFC 8200) and UDP with its checksum over the pseudo-header, required over IPv6.
Bytes udp6(const std::uint8_t src[16], const std::uint8_t dst[16], std::uint16_t port, const std::string& payload) {
    Bytes u = udp(port, payload);
    Bytes pseudo(40);
    std::memcpy(&pseudo[0], src, 16);
    std::memcpy(&pseudo[16], dst, 16);
    put16(pseudo, 34, static_cast<std::uint16_t>(u.size()));
    pseudo[39] = 17;
    std::uint16_t c = fold(sum16(u.data(), u.size(), sum16(pseudo.data(), pseudo.size())));
    put16(u, 6, c == 0 ? 0xffff : c);
    Bytes p(40);
    p[0] = 0x60;
    put16(p, 4, static_cast<std::uint16_t>(u.size()));
    p[6] = 17;
    p[7] = 64;
    std::memcpy(&p[8], src, 16);
    std::memcpy(&p[24], dst, 16);
    p.insert(p.end(), u.begin(), u.end());
    return p;
}

int open_given(const std::string& name, bool pi) {
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    ifr.ifr_flags = static_cast<short>(IFF_TUN | (pi ? 0 : IFF_NO_PI));
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int usage() {
    std::cerr << "usage: tun_tool create V4DST V6SRC V6DST PORT\n"
                 "       tun_tool given NAME pi|nopi V4DST V6SRC V6DST PORT\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    tarn::config::TunInboundSettings s;
    std::string mode;
    if (args.size() == 5 && args[0] == "create") {
        s.set_fd(-1);
        s.set_auto_(true);
        mode = "create";
        args.erase(args.begin());
    } else if (args.size() == 7 && args[0] == "given" && (args[2] == "pi" || args[2] == "nopi")) {
        int fd = open_given(args[1], args[2] == "pi");
        if (fd < 0) {
            std::cerr << "open " << args[1] << " failed: " << std::strerror(errno) << "\n";
            return 1;
        }
        s.set_fd(fd);
        mode = args[2];
        args.erase(args.begin(), args.begin() + 3);
    } else {
        return usage();
    }
    std::uint8_t v4dst[4], v6src[16], v6dst[16];
    if (::inet_pton(AF_INET, args[0].c_str(), v4dst) != 1 || ::inet_pton(AF_INET6, args[1].c_str(), v6src) != 1 ||
        ::inet_pton(AF_INET6, args[2].c_str(), v6dst) != 1) {
        return usage();
    }
    const auto port = static_cast<std::uint16_t>(std::stoi(args[3]));

    tarn::config::Inbound in;
    in.set_tag("tun");
    in.set_protocol("tun");
    in.set_settings(s.SerializeAsString());
    asio::io_context io;
    auto inbound = new_inbound(in, io.get_executor());
    if (!inbound) {
        std::cerr << inbound.error() << "\n";
        return 1;
    }
    std::cout << "ready " << inbound->device.name().value_or("-") << std::endl;

    int rc = 1;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            PacketDevice& dev = inbound->device;
            Bytes buf(dev.frame_capacity());
            for (;;) {
                auto r = co_await dev.read(buf);
                if (!r) {
                    std::cout << "frame error: " << to_string(r.error()) << std::endl;
                    continue;
                }
                if (!*r) {
                    std::cout << "end of stream" << std::endl;
                    co_return;
                }
                auto p = (*r)->bytes;
                if ((*r)->family != PacketFamily::Ipv4 || p.size() < 20 || p[9] != 1 || p[20] != 8) {
                    std::cout << "skip " << p.size() << " bytes" << std::endl;
                    continue;
                }
                char dst[INET_ADDRSTRLEN];
                ::inet_ntop(AF_INET, &p[16], dst, sizeof dst);
                std::cout << "read ipv4 " << p.size() << " total " << (p[2] << 8 | p[3]) << " dst " << dst << std::endl;
                std::uint8_t echo_dst[4];
                std::memcpy(echo_dst, &p[16], 4);
                co_await dev.write(udp4(echo_dst, v4dst, port, "v4 " + mode));
                co_await dev.write(udp6(v6src, v6dst, port, "v6 " + mode));
                std::cout << "wrote" << std::endl;
                rc = 0;
                co_return;
            }
        },
        [&](std::exception_ptr e) {
            if (e) {
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& ex) {
                    std::cerr << "failed: " << ex.what() << "\n";
                }
            }
        });
    io.run();
    return rc;
}
