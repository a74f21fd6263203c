#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The machine's default routes, the TUN device's addresses and IP forwarding, as the automatic TUN
// set-up reads and changes them on Linux. Changes go through the `ip` program (run by absolute path
// with an argument vector) and /proc/sys; they apply to the network namespace of the calling process.
//
// The set-up moves the default route into the TUN device without ever leaving the machine with no
// default route: it first adds a copy of the old default route on the physical interface with a
// metric above every other default route (the copy that sockets bound to that interface with
// SO_BINDTODEVICE select), then replaces the old route, in one step, by a route of the same metric
// through the TUN gateway. The restore replaces whatever holds that metric by the recorded route, in
// one step, and only then removes the copy. If the process dies instead, the kernel drops the routes
// through the vanished TUN device and the copy remains.
namespace tarn::sys {

enum class Family { V4, V6 };

// One default route of the main table, with what is needed to add it again as it was.
struct DefaultRoute {
    std::string gateway;  // the standard text form of the address
    std::string dev;
    std::uint32_t metric = 0;
    std::string protocol;  // "static", "dhcp", ...; empty when the table shows none
    std::string prefsrc;   // preferred source address, or empty
    std::string pref;      // IPv6 router preference ("low", "medium", "high"), or empty
    bool onlink = false;
    std::vector<std::pair<std::string, std::uint64_t>> metrics;  // route metrics: mtu, advmss, ...
    std::vector<std::string> dropped;  // attributes shown by the table that are not carried over
};

// What a listing of the default routes yields.
struct DefaultRoutes {
    std::optional<DefaultRoute> active;         // the route in use: the lowest metric, if it is usable
    std::optional<std::uint32_t> spare_metric;  // a metric above every default route's
    std::string unusable;                       // why the route in use cannot be recorded, if so
};

// Parses the output of `ip -j -4|-6 route show table main default`.
[[nodiscard]] std::expected<DefaultRoutes, std::string> parse_default_routes(std::string_view json, Family family);

// Reads a forwarding switch's text: an optional sign and decimal digits within -128..127 between
// blanks; any value but 0 means on.
std::optional<bool> parse_forwarding(std::string_view text);

// The prefix length of a contiguous IPv4 netmask in dotted decimal.
std::optional<int> netmask_prefix_len(std::string_view mask);

// An interface name the kernel would accept: 1 to 15 bytes, no '/', ':', blank or control byte,
// neither "." nor "..".
bool valid_interface_name(std::string_view name);

// The words after the `ip` program that add ("add"), replace ("replace") or delete ("del") the route.
std::vector<std::string> route_words(Family family, std::string_view verb, const DefaultRoute& route);

// The recorded state of one address family and what the set-up changed in it.
struct FamilyRecord {
    std::optional<DefaultRoute> route;          // the default route in use when recorded
    std::optional<std::uint32_t> spare_metric;  // the metric of the copy kept on the physical interface
    bool kept_route_added = false;              // the copy exists (set-up added it)
    bool default_moved = false;                 // the route of the recorded metric leads into the TUN device
    bool forwarding_turned_on = false;          // the set-up switched forwarding on
};

// The network facts recorded before the automatic TUN set-up and used to restore them. An empty value
// (no gateway, no interface) makes the set-up and the restore run no command.
struct NetInfo {
    std::optional<std::string> ipv4_gateway;
    std::optional<std::string> ipv6_gateway;  // only with ENABLE_IPV6
    std::optional<std::string> interface;     // the interface of the IPv4 default route
    bool ipv4_forwarding = false;
    bool ipv6_forwarding = false;  // only with ENABLE_IPV6

    FamilyRecord ipv4;
    FamilyRecord ipv6;
};

// Records the default routes, their interface and the forwarding switches. Never fails: what cannot
// be read stays empty (a forwarding switch that cannot be read counts as on, so it is never touched).
NetInfo get_net_info();

// Gives the TUN device (DEFAULT_TUN_NAME) its addresses and moves the default route into it; with
// GATEWAY_MODE turns forwarding on when it was off. Records each change in `info`.
void post_tun_creation_setup(NetInfo& info);

// Puts back what the set-up changed, and only that, then clears the record of those changes.
void post_tun_completion_setup(NetInfo& info);

}  // namespace tarn::sys
