// Apart from the socket code: the kernel's header of TCP_INFO clashes with the C library's, which Asio
// includes.
#include "common/io/tcp_info.hpp"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

namespace tarn::io {

namespace {

// The kernel's states of a connection (the C library's header, which names them, cannot be included
// beside the kernel's): over (closed or reset), and those in which this side has not ended.
constexpr std::uint8_t kTcpClose = 7;
constexpr std::uint8_t kTcpEstablished = 1;
constexpr std::uint8_t kTcpSynSent = 2;
constexpr std::uint8_t kTcpSynRecv = 3;
constexpr std::uint8_t kTcpCloseWait = 8;

bool read_info(int fd, tcp_info& info) noexcept {
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
    // An older kernel fills a shorter structure.
    return len >= offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked;
}

}  // namespace

std::optional<std::uint64_t> tcp_bytes_acked(int fd) noexcept {
    tcp_info info{};
    if (!read_info(fd, info)) return std::nullopt;
    return info.tcpi_bytes_acked;
}

std::optional<std::uint64_t> tcp_bytes_unacked(int fd) noexcept {
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
    return static_cast<std::uint64_t>(queued);
}

std::optional<std::uint64_t> tcp_write_end(int fd) noexcept {
    // The queue counts from the first byte not yet acknowledged: the two readings fit together only
    // when no acknowledgement came between them, which a reading after the queue's confirms.
    for (int tries = 0;; ++tries) {
        const auto before = tcp_bytes_acked(fd);
        const auto queued = before ? tcp_bytes_unacked(fd) : std::nullopt;
        if (!queued) return std::nullopt;
        const auto after = tcp_bytes_acked(fd);
        if (!after) return std::nullopt;
        // Still moving after a few tries: the mark then falls short by the bytes acknowledged between
        // the readings, which only a peer that is taking bytes at that moment makes.
        if (*after == *before || tries == 8) return *before + *queued;
    }
}

std::optional<bool> tcp_write_open(int fd) noexcept {
    tcp_info info{};
    if (!read_info(fd, info)) return std::nullopt;
    const std::uint8_t state = info.tcpi_state;
    return state == kTcpEstablished || state == kTcpCloseWait || state == kTcpSynSent || state == kTcpSynRecv;
}

std::optional<TcpAckState> tcp_ack_state(int fd) noexcept {
    tcp_info info{};
    if (!read_info(fd, info)) return std::nullopt;
    return TcpAckState{info.tcpi_bytes_acked, info.tcpi_state == kTcpClose};
}

}  // namespace tarn::io
