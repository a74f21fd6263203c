// Drives the automatic TUN route set-up for the end-to-end test, inside a network namespace the test
// made: opens a TUN device named DEFAULT_TUN_NAME (it vanishes with this process), records the network
// facts, runs the set-up and prints "ready"; on a line (or the end) of standard input it closes the
// device, runs the restore and prints "restored".
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "log/log.hpp"
#include "option/option.hpp"
#include "sys/sys.hpp"

namespace {

int open_tun(const std::string& name) {
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int main() {
    tarn::config::Log cfg;
    cfg.set_level(tarn::config::Log_Level_DEBUG);
    cfg.set_output(tarn::config::Log_Output_CONSOLE);
    if (auto r = tarn::log::log_setup(cfg, tarn::log::LogOptions{}); !r) {
        std::cerr << "log setup failed: " << r.error() << "\n";
        return 2;
    }

    int tun = open_tun(tarn::option::DEFAULT_TUN_NAME());
    if (tun < 0) {
        std::cerr << "open tun failed: " << std::strerror(errno) << "\n";
        return 2;
    }

    tarn::sys::NetInfo info = tarn::sys::get_net_info();
    std::cout << "recorded interface=" << info.interface.value_or("")
              << " ipv4_gateway=" << info.ipv4_gateway.value_or("")
              << " ipv6_gateway=" << info.ipv6_gateway.value_or("") << " ipv4_forwarding=" << info.ipv4_forwarding
              << " ipv6_forwarding=" << info.ipv6_forwarding << std::endl;

    tarn::sys::post_tun_creation_setup(info);
    std::cout << "ready" << std::endl;

    std::string line;
    std::getline(std::cin, line);

    // As at the end of a runtime: the device is gone before the routes are restored.
    ::close(tun);
    tarn::sys::post_tun_completion_setup(info);
    std::cout << "restored" << std::endl;
    return 0;
}
