#include "proxy/tun/device.hpp"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/io_error.hpp"

namespace tarn::proxy::tun {

namespace {

std::string last_os_error() {
    return os_error_text(errno);
}

ifreq request_for(const std::string& name) {
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name.data(), name.size());  // the caller checked it fits with its NUL
    return ifr;
}

void put_ipv4(sockaddr& sa, const Ipv4Octets& octets) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    std::memcpy(&sin.sin_addr, octets.data(), octets.size());
    std::memcpy(&sa, &sin, sizeof(sin));
}

}  // namespace

std::expected<TunDevice, std::string> TunDevice::create(const DeviceParams& p) {
    if (auto ok = check_device_name(p.name); !ok) return std::unexpected(ok.error());
    // The request's name field holds 15 bytes and a NUL. The kernel would silently cut a longer name
    // short; refuse it the way the kernel refuses any name it cannot take.
    if (p.name.size() >= IFNAMSIZ) return std::unexpected(os_error_text(EINVAL));

    TunDevice dev;
    dev.fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (dev.fd_ < 0) return std::unexpected(last_os_error());

    // Every packet behind a virtio header, so that the kernel and the stack may hand each other TCP
    // packets with partial checksums and large TCP segments (TSO) instead of one packet per MTU.
    ifreq ifr = request_for(p.name);
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    if (::ioctl(dev.fd_, TUNSETIFF, &ifr) != 0) return std::unexpected(last_os_error());
    dev.name_ = std::string(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
    dev.info_ = PacketInfo::Virtio;
    const unsigned offloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
    if (::ioctl(dev.fd_, TUNSETOFFLOAD, offloads) != 0) return std::unexpected(last_os_error());

    dev.request_socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (dev.request_socket_ < 0) return std::unexpected(last_os_error());

    // Address, destination, netmask, MTU, then up and running added to the flags read.
    ifr = request_for(*dev.name_);
    put_ipv4(ifr.ifr_addr, p.address);
    if (::ioctl(dev.request_socket_, SIOCSIFADDR, &ifr) != 0) return std::unexpected(last_os_error());
    ifr = request_for(*dev.name_);
    put_ipv4(ifr.ifr_dstaddr, p.destination);
    if (::ioctl(dev.request_socket_, SIOCSIFDSTADDR, &ifr) != 0) return std::unexpected(last_os_error());
    ifr = request_for(*dev.name_);
    put_ipv4(ifr.ifr_netmask, p.netmask);
    if (::ioctl(dev.request_socket_, SIOCSIFNETMASK, &ifr) != 0) return std::unexpected(last_os_error());
    ifr = request_for(*dev.name_);
    ifr.ifr_mtu = p.mtu;
    if (::ioctl(dev.request_socket_, SIOCSIFMTU, &ifr) != 0) return std::unexpected(last_os_error());
    ifr = request_for(*dev.name_);
    if (::ioctl(dev.request_socket_, SIOCGIFFLAGS, &ifr) != 0) return std::unexpected(last_os_error());
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(dev.request_socket_, SIOCSIFFLAGS, &ifr) != 0) return std::unexpected(last_os_error());
    return dev;
}

TunDevice TunDevice::adopt(int fd, PacketInfo info) {
    TunDevice dev;
    dev.fd_ = fd;
    dev.info_ = info;
    return dev;
}

TunDevice::TunDevice(TunDevice&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      request_socket_(std::exchange(other.request_socket_, -1)),
      name_(std::exchange(other.name_, std::nullopt)),
      info_(other.info_) {}

TunDevice& TunDevice::operator=(TunDevice&& other) noexcept {
    if (this != &other) {
        close_all();
        fd_ = std::exchange(other.fd_, -1);
        request_socket_ = std::exchange(other.request_socket_, -1);
        name_ = std::exchange(other.name_, std::nullopt);
        info_ = other.info_;
    }
    return *this;
}

TunDevice::~TunDevice() {
    close_all();
}

void TunDevice::close_all() {
    if (fd_ >= 0) ::close(fd_);
    if (request_socket_ >= 0) ::close(request_socket_);
    fd_ = -1;
    request_socket_ = -1;
}

std::size_t TunDevice::framing_mtu() const {
    if (!name_ || request_socket_ < 0) return kFallbackFramingMtu;
    ifreq ifr = request_for(*name_);
    if (::ioctl(request_socket_, SIOCGIFMTU, &ifr) != 0 || ifr.ifr_mtu <= 0) return kFallbackFramingMtu;
    return static_cast<std::size_t>(ifr.ifr_mtu);
}

std::expected<void, std::string> TunDevice::set_non_blocking() {
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0) return std::unexpected(last_os_error());
    if (::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(last_os_error());
    return {};
}

int TunDevice::release() {
    return std::exchange(fd_, -1);
}

}  // namespace tarn::proxy::tun
