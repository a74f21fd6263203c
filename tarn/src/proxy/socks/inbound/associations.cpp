/*
 * Counts the open UDP associations of each client address under one mutex. open canonicalises the
 * address, raises its count and returns a Lease holding the table. Destroying or overwriting the
 * lease calls close, which drops the entry when its count reaches zero.
 */
#include "proxy/socks/inbound/associations.hpp"

#include <utility>

namespace tarn::proxy::socks::inbound {

namespace {

IpAddr canonical(const IpAddr& ip) {
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
    }
    return ip;
}

}  // namespace

UdpAssociations::Lease& UdpAssociations::Lease::operator=(Lease&& o) noexcept {
    if (this != &o) {
        release();
        owner_ = std::move(o.owner_);
        client_ = o.client_;
    }
    return *this;
}

void UdpAssociations::Lease::release() {
    // Clearing owner_ first makes a second release, or one on a moved-from lease, do nothing.
    if (auto owner = std::exchange(owner_, nullptr)) owner->close(client_);
}

UdpAssociations::Lease UdpAssociations::open(const IpAddr& client) {
    const IpAddr ip = canonical(client);
    {
        std::lock_guard g(lock_);
        ++open_[ip];
    }
    return Lease(shared_from_this(), ip);
}

void UdpAssociations::close(const IpAddr& client) {
    std::lock_guard g(lock_);
    auto it = open_.find(client);
    if (it != open_.end() && --it->second == 0) open_.erase(it);
}

bool UdpAssociations::allows(const IpAddr& client) const {
    const IpAddr ip = canonical(client);
    std::lock_guard g(lock_);
    return open_.contains(ip);
}

std::size_t UdpAssociations::size() const {
    std::lock_guard g(lock_);
    return open_.size();
}

}  // namespace tarn::proxy::socks::inbound
