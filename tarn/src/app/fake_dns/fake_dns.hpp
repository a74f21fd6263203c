#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/net.hpp"

namespace tarn::config {
class TunInboundSettings;
}

namespace tarn::app {

// Include: only domains that match a filter get fake answers. Exclude: every domain but those.
enum class FakeDnsMode { Include, Exclude };

// The fake-DNS pool: answers the DNS queries of applications behind the TUN device with addresses
// from 198.18.0.0 to 198.18.4.255 (1,280 addresses) and remembers which domain each address stands
// for, so that a later connection to the address can be routed by the domain.
//
// Addresses are handed out in order from 198.18.0.0 and wrap around after 198.18.4.255; handing an
// address out again takes it away from the domain that held it (there is no expiry by time). The two
// maps (address to domain, domain to address) are always mirror images.
//
// One plain mutex guards the maps and the cursor; it is held for single map operations and for one
// allocation, never across a wait, so every operation here is synchronous and safe from any thread.
// The filters are set before the pool is shared and only read afterwards.
class FakeDns {
public:
    // First and last address of the pool, and the TTL of every answer record (seconds).
    static constexpr std::uint32_t kMin = (198u << 24) | (18u << 16);
    static constexpr std::uint32_t kMax = (198u << 24) | (18u << 16) | (4u << 8) | 255u;
    static constexpr std::uint32_t kTtl = 1;

    explicit FakeDns(FakeDnsMode mode);

    // The pool of a TUN inbound's settings: Include with `fake_dns_include` (the conf's
    // "always-fake-ip") when that list is not empty, else Exclude with `fake_dns_exclude`
    // ("always-real-ip", possibly empty). Error: "fake DNS run in either include mode or exclude mode"
    // when both lists are given.
    [[nodiscard]] static std::expected<std::shared_ptr<FakeDns>, std::string> from_settings(
        const config::TunInboundSettings& s);

    FakeDnsMode mode() const { return mode_; }

    // Appends a filter. Call only before the pool is shared.
    void add_filter(std::string filter);

    // Whether `domain` may get a fake answer. A filter matches a domain that contains it anywhere
    // (byte for byte, case-sensitive); "*" and the empty filter match every domain.
    bool accept(std::string_view domain) const;

    // The address handed out for `domain` (compared byte for byte), if it still holds one.
    std::optional<IpAddr> query_fake_ip(std::string_view domain) const;
    // The domain that `ip` was handed out for, if it still stands for one (never for IPv6).
    std::optional<std::string> query_domain(const IpAddr& ip) const;
    // Whether `ip` lies in the pool's range, handed out or not (never for IPv6).
    static bool is_fake_ip(const IpAddr& ip);

    // The answer to a DNS query message (RFC 1035): for the first question, of class IN and type A,
    // AAAA or HTTPS, for an accepted domain: the question echoed, an A record with the domain's fake
    // address and TTL 1 for an A question, no record for AAAA and HTTPS; the domain gets an address in
    // every case. Header: the request's id and opcode, QR set, RD and CD copied for a standard query,
    // RCODE 0; no EDNS. Errors (nothing changes in the pool): the decoder's text ("parse dns request
    // failed: ..."), "no queries in this DNS request", "unsupported query class CH", "unsupported query
    // record type MX", "domain NAME not accepted", or the encoder's text (the allocation then stays).
    [[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> generate_fake_response(
        std::span<const std::uint8_t> request);

private:
    // The address of `domain`, handing out the next one when it has none; the mutex is held.
    std::uint32_t address_for(const std::string& domain);
    std::uint32_t allocate_ip(const std::string& domain);

    const FakeDnsMode mode_;
    std::vector<std::string> filters_;

    // Lets the domain map be searched with a string_view.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };

    mutable std::mutex mutex_;
    std::unordered_map<std::uint32_t, std::string> ip_to_domain_;
    std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> domain_to_ip_;
    std::uint32_t cursor_ = kMin;
};

}  // namespace tarn::app
