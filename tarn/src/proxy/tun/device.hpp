#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "proxy/tun/packet.hpp"
#include "proxy/tun/settings.hpp"

// The TUN device on Linux: /dev/net/tun with IFF_TUN, configured through the SIOCSIF* requests of an
// AF_INET datagram socket, or a descriptor handed to the core.
namespace tarn::proxy::tun {

// The MTU a packet read is framed for when the interface's own MTU is unknown (a given descriptor, or
// a failed SIOCGIFMTU).
inline constexpr std::size_t kFallbackFramingMtu = 1504;

class TunDevice {
public:
    // Opens a device named `p.name` (check_device_name's rules first, then the kernel's) whose packets
    // carry the virtio header, with checksum and TCP segmentation offloads, and sets its IPv4 address,
    // destination, netmask and MTU and the flags up and running.
    // Errors are the name rules' texts or the system's text of the failing call; whatever was opened is
    // closed again.
    [[nodiscard]] static std::expected<TunDevice, std::string> create(const DeviceParams& p);

    // Takes ownership of an open descriptor. No interface request is made; `info` says whether its
    // packets carry the packet-information header.
    static TunDevice adopt(int fd, PacketInfo info);

    TunDevice(TunDevice&& other) noexcept;
    TunDevice& operator=(TunDevice&& other) noexcept;
    TunDevice(const TunDevice&) = delete;
    TunDevice& operator=(const TunDevice&) = delete;
    ~TunDevice();

    int fd() const { return fd_; }
    // The interface name (devices created here only).
    const std::optional<std::string>& name() const { return name_; }
    PacketInfo packet_info() const { return info_; }

    // The interface MTU read with SIOCGIFMTU, or kFallbackFramingMtu.
    std::size_t framing_mtu() const;

    // Sets O_NONBLOCK on the descriptor, keeping its other status flags. Error: the system's text.
    [[nodiscard]] std::expected<void, std::string> set_non_blocking();

    // Gives up the descriptor (the caller closes it); the interface-request socket stays here.
    int release();

private:
    TunDevice() = default;
    void close_all();

    int fd_ = -1;
    int request_socket_ = -1;
    std::optional<std::string> name_;
    PacketInfo info_ = PacketInfo::None;
};

}  // namespace tarn::proxy::tun
