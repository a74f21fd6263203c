#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

#include "common/net.hpp"

namespace tarn::proxy::socks::inbound {

// The clients of one SOCKS5 inbound that have a UDP association open: the IP address of every control
// connection whose UDP ASSOCIATE is still open. The stream part opens one per UDP ASSOCIATE and holds
// it while the control connection lasts; the datagram part serves only datagrams whose sender has one,
// as RFC 1928 asks of a relay (a datagram from elsewhere is dropped). Shared by both parts; safe to
// use from any thread. IPv4-mapped IPv6 addresses count as their IPv4 address.
class UdpAssociations : public std::enable_shared_from_this<UdpAssociations> {
public:
    // Keeps one association of `client` open until it is destroyed.
    class Lease {
    public:
        Lease() = default;
        Lease(Lease&& o) noexcept : owner_(std::move(o.owner_)), client_(o.client_) {}
        Lease& operator=(Lease&& o) noexcept;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { release(); }

    private:
        friend class UdpAssociations;
        Lease(std::shared_ptr<UdpAssociations> owner, IpAddr client) : owner_(std::move(owner)), client_(client) {}
        void release();

        std::shared_ptr<UdpAssociations> owner_;
        IpAddr client_;
    };

    Lease open(const IpAddr& client);
    bool allows(const IpAddr& client) const;
    std::size_t size() const;

private:
    void close(const IpAddr& client);

    mutable std::mutex lock_;
    std::map<IpAddr, std::size_t> open_;  // client address -> number of open associations
};

}  // namespace tarn::proxy::socks::inbound
