/*
 * Saves the host's routing state and changes it around the TUN device's lifetime, driving the `ip`
 * program and the /proc/sys forwarding switches. get_net_info must run first. It lists each
 * family's main-table default routes as JSON, keeps the lowest-metric one when it can be rebuilt,
 * and reads the forwarding switches into a NetInfo. post_tun_creation_setup then brings the device
 * up, gives it addresses, moves each recorded default route into it while a copy stays on the
 * physical interface at a spare metric, and turns forwarding on in gateway mode. Flags in each
 * FamilyRecord note which changes took effect, so post_tun_completion_setup undoes only those.
 */
#include "sys/sys.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/cmd/cmd.hpp"
#include "log/log.hpp"
#include "option/option.hpp"

namespace tarn::sys {
namespace {

using nlohmann::json;

spdlog::logger& logger() {
    // The logger is looked up once, on first use, and the reference is kept.
    static auto& lg = log::get("tarn::sys");
    return lg;
}

// Searched in this order.
constexpr std::string_view kIpCandidates[] = {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"};
constexpr const char* kIpv4Forwarding = "/proc/sys/net/ipv4/ip_forward";
constexpr const char* kIpv6Forwarding = "/proc/sys/net/ipv6/conf/all/forwarding";

// Route metrics that `ip route` takes back as "NAME VALUE" with a plain number.
constexpr std::string_view kPlainMetrics[] = {"mtu",      "advmss",   "window",     "cwnd",     "ssthresh",
                                              "initcwnd", "initrwnd", "reordering", "hoplimit", "quickack"};

std::string_view family_flag(Family f) {
    return f == Family::V4 ? "-4" : "-6";
}
std::string_view family_name(Family f) {
    return f == Family::V4 ? "ipv4" : "ipv6";
}

// The standard text form of an address of the family (dotted decimal; RFC 5952 for IPv6), or none.
std::optional<std::string> canonical_ip(std::string_view text, Family family) {
    // inet_pton needs a NUL-terminated string, so the text is copied into a buffer with room for
    // the terminator. Text this long cannot be an address of either family.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    char in[INET6_ADDRSTRLEN];
    text.copy(in, text.size());
    in[text.size()] = '\0';
    const int af = family == Family::V4 ? AF_INET : AF_INET6;
    unsigned char bytes[16];
    if (::inet_pton(af, in, bytes) != 1) return std::nullopt;
    char out[INET6_ADDRSTRLEN];
    // Printing the parsed bytes back yields the canonical form, so "2001:DB8:0::1" comes out as
    // "2001:db8::1".
    if (::inet_ntop(af, bytes, out, sizeof out) == nullptr) return std::nullopt;
    return std::string(out);
}

bool plain_word(std::string_view w) {
    // Allows 1 to 32 letters, digits, '_', '-' or '.', so a protocol name reaches `ip` as one
    // plain word.
    if (w.empty() || w.size() > 32) return false;
    for (char c : w) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                  c == '.';
        if (!ok) return false;
    }
    return true;
}

std::optional<std::uint32_t> metric_of(const json& entry) {
    auto it = entry.find("metric");
    if (it == entry.end()) return 0u;  // the table omits metric 0
    // A negative, fractional or text metric, or one above 32 bits, is unreadable, and
    // parse_default_routes then fails as a whole.
    if (!it->is_number_unsigned()) return std::nullopt;
    auto v = it->get<std::uint64_t>();
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

// Reads one listed default route; an error text says why it cannot be put back by `ip route`.
[[nodiscard]] std::expected<DefaultRoute, std::string> read_route(const json& e, Family family, std::uint32_t metric) {
    // An entry without "type" counts as unicast; any other type is refused.
    if (auto t = e.find("type"); t != e.end() && !(t->is_string() && t->get<std::string>() == "unicast"))
        return std::unexpected("it is not a unicast route");
    // Each refusal makes the route unusable, and record_family then leaves that family's default
    // route alone.
    if (e.contains("nexthops")) return std::unexpected("it has several next hops");
    if (e.contains("nhid")) return std::unexpected("it uses a next-hop object");
    if (e.contains("via")) return std::unexpected("its gateway is of the other address family");
    auto gw = e.find("gateway");
    if (gw == e.end() || !gw->is_string()) return std::unexpected("it has no gateway");
    DefaultRoute r;
    // The gateway is stored in canonical form, and route_words passes that form back to `ip`.
    auto canon = canonical_ip(gw->get<std::string>(), family);
    if (!canon) return std::unexpected("its gateway is not an address of its family");
    r.gateway = *canon;
    auto dev = e.find("dev");
    if (dev == e.end() || !dev->is_string() || !valid_interface_name(dev->get<std::string>()))
        return std::unexpected("it has no usable interface name");
    r.dev = dev->get<std::string>();
    r.metric = metric;

    // Optional attributes: a readable one is kept for rebuilding the route, while an unreadable
    // one is named in `dropped` and the route is used without it.
    if (auto p = e.find("protocol"); p != e.end()) {
        if (p->is_string() && plain_word(p->get<std::string>()))
            r.protocol = p->get<std::string>();
        else
            r.dropped.emplace_back("protocol");
    }
    if (auto s = e.find("prefsrc"); s != e.end()) {
        auto src = s->is_string() ? canonical_ip(s->get<std::string>(), family) : std::nullopt;
        if (src)
            r.prefsrc = *src;
        else
            r.dropped.emplace_back("prefsrc");
    }
    if (auto p = e.find("pref"); p != e.end()) {
        std::string v = p->is_string() ? p->get<std::string>() : std::string();
        if (v == "low" || v == "medium" || v == "high")
            r.pref = v;
        else
            r.dropped.emplace_back("pref");
    }
    // Of the flags, only "onlink" is carried over; the others are ignored without a note.
    if (auto f = e.find("flags"); f != e.end() && f->is_array()) {
        for (const auto& flag : *f) {
            if (flag.is_string() && flag.get<std::string>() == "onlink") r.onlink = true;
        }
    }
    // "metrics" is an array of objects. Each name in them is either kept as NAME VALUE (a known
    // name with an unsigned number) or listed in `dropped`. Elements that are not objects are
    // skipped without a note.
    if (auto m = e.find("metrics"); m != e.end() && m->is_array()) {
        for (const auto& group : *m) {
            if (!group.is_object()) continue;
            for (const auto& [name, value] : group.items()) {
                bool known = false;
                for (auto k : kPlainMetrics) known = known || name == k;
                if (known && value.is_number_unsigned())
                    r.metrics.emplace_back(name, value.get<std::uint64_t>());
                else
                    r.dropped.push_back(name);
            }
        }
    }
    return r;
}

[[nodiscard]] std::expected<std::string, std::string> run_ip(const std::vector<std::string>& words) {
    // The search runs once per process, so when no candidate exists at the first call, every later
    // call fails too.
    static const std::string path = cmd::find_program(kIpCandidates);
    if (path.empty()) return std::unexpected("no ip program in /usr/sbin, /sbin, /usr/bin or /bin");
    logger().debug("run {}", cmd::command_line(path, words));
    auto r = cmd::run(path, words);
    if (!r) return std::unexpected(std::move(r.error().message));
    // The command's standard output is the result.
    return std::move(r->out);
}

// Runs one changing command; a failure is logged with the tool's message.
bool change(const std::vector<std::string>& words, std::string_view what) {
    // Only success counts; the output of a changing command is not used.
    auto r = run_ip(words);
    if (!r) {
        logger().error("{} failed: {}", what, r.error());
        return false;
    }
    return true;
}

std::optional<bool> read_forwarding(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        logger().warn("read {} failed: {}", path, std::strerror(errno));
        return std::nullopt;
    }
    // One read of at most 64 bytes covers the short number these files hold; a read cut short by a
    // signal is retried.
    char buf[64];
    ssize_t n;
    do {
        n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    // errno is saved before close, which may overwrite it.
    int err = errno;
    ::close(fd);
    if (n < 0) {
        logger().warn("read {} failed: {}", path, std::strerror(err));
        return std::nullopt;
    }
    // For example, "1\n" gives true and "0\n" gives false.
    auto v = parse_forwarding(std::string_view(buf, static_cast<std::size_t>(n)));
    if (!v) logger().warn("read {} failed: not a number", path);
    return v;
}

bool write_forwarding(const char* path, bool on) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        logger().error("set {} to {} failed: {}", path, on ? 1 : 0, std::strerror(errno));
        return false;
    }
    const char* text = on ? "1\n" : "0\n";
    ssize_t n;
    do {
        // Exactly the two bytes "1\n" or "0\n" are written; a short write counts as a failure.
        n = ::write(fd, text, 2);
    } while (n < 0 && errno == EINTR);
    int err = errno;
    // A /proc/sys write reports a refused value on close as well.
    bool closed = ::close(fd) == 0;
    if (n != 2 || !closed) {
        // The message uses write's errno when the write fell short, and close's errno otherwise.
        logger().error("set {} to {} failed: {}", path, on ? 1 : 0, std::strerror(n != 2 ? err : errno));
        return false;
    }
    logger().info("set {} to {}", path, on ? 1 : 0);
    return true;
}

void record_family(Family family, FamilyRecord& rec) {
    // Runs, for IPv4, `ip -4 -j route show table main default`.
    auto out = run_ip({std::string(family_flag(family)), "-j", "route", "show", "table", "main", "default"});
    if (!out) {
        logger().warn("read the {} default route failed: {}", family_name(family), out.error());
        return;
    }
    auto parsed = parse_default_routes(*out, family);
    if (!parsed) {
        logger().warn("read the {} default route failed: {}", family_name(family), parsed.error());
        return;
    }
    // On any failure `rec` keeps no route, so moving and restoring later do nothing for this
    // family.
    if (!parsed->unusable.empty()) {
        logger().warn("the {} default route is left alone: {}", family_name(family), parsed->unusable);
        return;
    }
    // Having no default route is not an error; nothing is recorded.
    if (!parsed->active) return;
    for (const auto& d : parsed->active->dropped)
        logger().warn("the {} default route's attribute {} is not carried over", family_name(family), d);
    rec.route = std::move(parsed->active);
    // spare_metric stays empty when the highest metric is already the 32-bit maximum; move_default
    // then leaves the route where it is.
    rec.spare_metric = parsed->spare_metric;
}

// The route through the TUN gateway that takes the recorded route's metric.
DefaultRoute tun_route(const std::string& gateway, const std::string& dev, std::uint32_t metric) {
    // Only gateway, device and metric are set; none of the recorded route's attributes go along.
    DefaultRoute r;
    r.gateway = gateway;
    r.dev = dev;
    r.metric = metric;
    return r;
}

// The copy of the recorded route kept on the physical interface, identified for deletion by its
// gateway, interface and metric.
DefaultRoute kept_route(const DefaultRoute& recorded, std::uint32_t spare_metric) {
    // Every attribute of the recorded route is kept. The spare metric is above every listed
    // default route's metric, so the copy is the least preferred of them.
    DefaultRoute r = recorded;
    r.metric = spare_metric;
    return r;
}

// route_words stops after the metric for "del", so these three fields are all a deletion matches
// on; they equal kept_route's.
DefaultRoute kept_route_key(const DefaultRoute& recorded, std::uint32_t spare_metric) {
    DefaultRoute r;
    r.gateway = recorded.gateway;
    r.dev = recorded.dev;
    r.metric = spare_metric;
    return r;
}

// Moves the family's default route into the TUN device through `tun_gw`.
void move_default(Family family, FamilyRecord& rec, const std::string& tun, const std::string& tun_gw) {
    if (!rec.route) return;
    const auto fam = family_name(family);
    if (!rec.spare_metric) {
        logger().warn("no free metric for the {} default route copy; the default route stays", fam);
        return;
    }
    // The copy first: from here on the machine has a default route on the physical interface
    // whatever happens next.
    if (!change(route_words(family, "add", kept_route(*rec.route, *rec.spare_metric)),
                fmt::format("add the {} default route copy on {}", fam, rec.route->dev))) {
        logger().error("the {} default route stays on {}", fam, rec.route->dev);
        return;
    }
    // Set at once, so restore_default still deletes the copy if a later step fails.
    rec.kept_route_added = true;
    // One step: the route of the recorded metric now leads into the device.
    if (!change(route_words(family, "replace", tun_route(tun_gw, tun, rec.route->metric)),
                fmt::format("set the {} default route through {}", fam, tun))) {
        // The copy is removed again; the flag is cleared only when that deletion worked, so
        // restore_default can try once more.
        if (change(route_words(family, "del", kept_route_key(*rec.route, *rec.spare_metric)),
                   fmt::format("remove the {} default route copy on {}", fam, rec.route->dev)))
            rec.kept_route_added = false;
        logger().error("the {} default route stays on {}", fam, rec.route->dev);
        return;
    }
    // Only with this flag set does restore_default put the recorded route back.
    rec.default_moved = true;
    logger().info("{} default route moved to {} via {}; via {} kept for sockets bound to {}", fam, tun, tun_gw,
                  rec.route->gateway, rec.route->dev);
}

void restore_default(Family family, FamilyRecord& rec) {
    if (!rec.route) return;
    const auto fam = family_name(family);
    if (rec.default_moved) {
        // "replace" with the recorded route's own fields and metric overwrites the TUN route that
        // held that metric.
        if (!change(route_words(family, "replace", *rec.route),
                    fmt::format("restore the {} default route via {}", fam, rec.route->gateway))) {
            // The copy stays: it is then the machine's only way out.
            return;
        }
        rec.default_moved = false;
        logger().info("{} default route restored via {} on {}", fam, rec.route->gateway, rec.route->dev);
    }
    // The copy is deleted only after the original is back; a failed restore returns early and
    // keeps it.
    if (rec.kept_route_added && rec.spare_metric) {
        if (change(route_words(family, "del", kept_route_key(*rec.route, *rec.spare_metric)),
                   fmt::format("remove the {} default route copy on {}", fam, rec.route->dev)))
            rec.kept_route_added = false;
    }
}

void enable_forwarding(const char* path, bool recorded_on, FamilyRecord& rec) {
    // Forwarding is turned on only in gateway mode and only when it was recorded as off. A switch
    // that could not be read was recorded as on and is left alone.
    if (!option::GATEWAY_MODE() || recorded_on) return;
    // The flag makes disable_forwarding undo only a change made here.
    if (write_forwarding(path, true)) rec.forwarding_turned_on = true;
}

void disable_forwarding(const char* path, FamilyRecord& rec) {
    if (!rec.forwarding_turned_on) return;
    if (write_forwarding(path, false)) rec.forwarding_turned_on = false;
}

}  // namespace

[[nodiscard]] std::expected<DefaultRoutes, std::string> parse_default_routes(std::string_view text, Family family) {
    // With exceptions off, text that is not JSON gives a discarded value instead of a throw.
    json doc = json::parse(text.begin(), text.end(), nullptr, false);
    if (doc.is_discarded()) return std::unexpected("the route listing is not JSON");
    if (!doc.is_array()) return std::unexpected("the route listing is not a JSON array");
    DefaultRoutes result;
    const json* active = nullptr;
    std::uint32_t active_metric = 0;
    std::uint64_t highest = 0;
    bool any = false;
    for (const auto& e : doc) {
        if (!e.is_object()) continue;
        auto dst = e.find("dst");
        if (dst == e.end() || !dst->is_string() || dst->get<std::string>() != "default") continue;
        // A listing of table main carries no "table" key, so entries that have one are skipped.
        if (e.contains("table")) continue;  // another table's route; main shows none
        auto metric = metric_of(e);
        if (!metric) return std::unexpected("a default route has an unreadable metric");
        // `highest` runs over every default route, the unusable ones included, so the spare metric
        // is above all of them.
        if (!any || *metric > highest) highest = *metric;
        // The lowest metric is the active one; with a strict "<", the first listed of equal
        // metrics stays.
        if (!active || *metric < active_metric) {
            active = &e;
            active_metric = *metric;
        }
        any = true;
    }
    // With no default route the result is empty: neither active nor unusable.
    if (!active) return result;
    // Example: metrics 0, 100 and 600 make metric 0 active and 601 spare. When the highest is
    // 4294967295, no spare metric exists.
    if (highest < std::numeric_limits<std::uint32_t>::max())
        result.spare_metric = static_cast<std::uint32_t>(highest + 1);
    // Only the active route is read. Its failure text goes to `unusable` instead of failing the
    // whole parse.
    auto route = read_route(*active, family, active_metric);
    if (!route) {
        result.unusable = route.error();
        return result;
    }
    result.active = std::move(*route);
    return result;
}

std::optional<bool> parse_forwarding(std::string_view text) {
    // Whitespace at both ends and one leading sign are allowed.
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    // from_chars must consume all that is left, so "1x" or "1 2" is refused.
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    // Values from -128 to 127 are accepted: "-1" gives true, "0" and "-0" give false, and "128"
    // gives none.
    if (value > (negative ? 128u : 127u)) return std::nullopt;
    return value != 0;
}

std::optional<int> netmask_prefix_len(std::string_view mask) {
    // The canonical text is parsed again below to get the mask's bytes.
    auto canon = canonical_ip(mask, Family::V4);
    if (!canon) return std::nullopt;
    in_addr a{};
    if (::inet_pton(AF_INET, canon->c_str(), &a) != 1) return std::nullopt;
    std::uint32_t m = ntohl(a.s_addr);
    int len = 0;
    while (len < 32 && (m & (0x80000000u >> len)) != 0) ++len;
    std::uint32_t expected = len == 0 ? 0 : ~std::uint32_t{0} << (32 - len);
    if (m != expected) return std::nullopt;  // holes in the mask
    return len;
}

bool valid_interface_name(std::string_view name) {
    // Linux names fit in 15 bytes plus a NUL. "." and "..", '/', ':', spaces, control bytes and
    // DEL are refused.
    if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        if (c == '/' || c == ':' || u <= 0x20 || u == 0x7f) return false;
    }
    return true;
}

std::vector<std::string> route_words(Family family, std::string_view verb, const DefaultRoute& r) {
    std::vector<std::string> w{std::string(family_flag(family)),
                               "route",
                               std::string(verb),
                               "default",
                               "via",
                               r.gateway,
                               "dev",
                               r.dev,
                               "metric",
                               std::to_string(r.metric)};
    // A deletion matches on gateway, device and metric only.
    if (verb == "del") return w;
    // Each attribute kept by read_route follows, as "proto", "src", "pref", each metric as NAME
    // VALUE, then "onlink".
    if (!r.protocol.empty()) {
        w.emplace_back("proto");
        w.push_back(r.protocol);
    }
    if (!r.prefsrc.empty()) {
        w.emplace_back("src");
        w.push_back(r.prefsrc);
    }
    if (!r.pref.empty()) {
        w.emplace_back("pref");
        w.push_back(r.pref);
    }
    for (const auto& [name, value] : r.metrics) {
        w.push_back(name);
        w.push_back(std::to_string(value));
    }
    if (r.onlink) w.emplace_back("onlink");
    return w;
}

NetInfo get_net_info() {
    NetInfo info;
    record_family(Family::V4, info.ipv4);
    if (info.ipv4.route) {
        info.ipv4_gateway = info.ipv4.route->gateway;
        // The device name comes only from the IPv4 route.
        info.interface = info.ipv4.route->dev;
    }
    // A switch that cannot be read counts as on, so the forwarding steps leave it untouched.
    info.ipv4_forwarding = read_forwarding(kIpv4Forwarding).value_or(true);
    // With IPv6 off, nothing is recorded for IPv6 here.
    if (option::ENABLE_IPV6()) {
        record_family(Family::V6, info.ipv6);
        if (info.ipv6.route) info.ipv6_gateway = info.ipv6.route->gateway;
        info.ipv6_forwarding = read_forwarding(kIpv6Forwarding).value_or(true);
    }
    logger().debug("recorded default interface {}, ipv4 gateway {}, ipv6 gateway {}, forwarding {}/{}",
                   info.interface.value_or("(none)"), info.ipv4_gateway.value_or("(none)"),
                   info.ipv6_gateway.value_or("(none)"), info.ipv4_forwarding, info.ipv6_forwarding);
    return info;
}

void post_tun_creation_setup(NetInfo& info) {
    // Without a recorded IPv4 default route nothing is set up, IPv6 included.
    if (!info.ipv4_gateway || !info.interface || !info.ipv4.route) return;
    const std::string& tun = option::DEFAULT_TUN_NAME();
    // The name goes into `ip` arguments and must pass the same check as a recorded device.
    if (!valid_interface_name(tun)) {
        logger().warn("DEFAULT_TUN_NAME is no interface name; the routes stay");
        return;
    }
    // A failure to bring the device up is logged, and setup goes on.
    change({"link", "set", "dev", tun, "up"}, fmt::format("bring {} up", tun));

    auto addr = canonical_ip(option::DEFAULT_TUN_IPV4_ADDR(), Family::V4);
    auto prefix = netmask_prefix_len(option::DEFAULT_TUN_IPV4_MASK());
    if (!addr)
        logger().warn("DEFAULT_TUN_IPV4_ADDR is no IPv4 address; {} gets no IPv4 address", tun);
    else if (!prefix)
        logger().warn("DEFAULT_TUN_IPV4_MASK is no IPv4 netmask; {} gets no IPv4 address", tun);
    else
        change({"-4", "addr", "replace", fmt::format("{}/{}", *addr, *prefix), "dev", tun},
               fmt::format("set the ipv4 address of {}", tun));

    if (auto gw = canonical_ip(option::DEFAULT_TUN_IPV4_GW(), Family::V4))
        move_default(Family::V4, info.ipv4, tun, *gw);
    else
        logger().warn("DEFAULT_TUN_IPV4_GW is no IPv4 address; the ipv4 default route stays");
    // Forwarding is switched even when the default route stayed where it was.
    enable_forwarding(kIpv4Forwarding, info.ipv4_forwarding, info.ipv4);

    if (!option::ENABLE_IPV6()) return;
    auto addr6 = canonical_ip(option::DEFAULT_TUN_IPV6_ADDR(), Family::V6);
    const std::int32_t prefix6 = option::DEFAULT_TUN_IPV6_PREFIXLEN();
    if (!addr6)
        logger().warn("DEFAULT_TUN_IPV6_ADDR is no IPv6 address; {} gets no IPv6 address", tun);
    else if (prefix6 < 0 || prefix6 > 128)
        logger().warn("DEFAULT_TUN_IPV6_PREFIXLEN {} is out of 0..128; {} gets no IPv6 address", prefix6, tun);
    else
        change({"-6", "addr", "replace", fmt::format("{}/{}", *addr6, prefix6), "dev", tun, "nodad"},
               fmt::format("set the ipv6 address of {}", tun));
    // The IPv6 route is moved only when one was recorded.
    if (info.ipv6_gateway && info.ipv6.route) {
        if (auto gw6 = canonical_ip(option::DEFAULT_TUN_IPV6_GW(), Family::V6))
            move_default(Family::V6, info.ipv6, tun, *gw6);
        else
            logger().warn("DEFAULT_TUN_IPV6_GW is no IPv6 address; the ipv6 default route stays");
    }
    enable_forwarding(kIpv6Forwarding, info.ipv6_forwarding, info.ipv6);
}

void post_tun_completion_setup(NetInfo& info) {
    // Same guard as setup, so a run that set nothing up undoes nothing.
    if (!info.ipv4_gateway || !info.interface) return;
    // Each family's route is restored before its forwarding switch. The IPv6 steps do nothing when
    // nothing was recorded or changed for IPv6.
    restore_default(Family::V4, info.ipv4);
    disable_forwarding(kIpv4Forwarding, info.ipv4);
    restore_default(Family::V6, info.ipv6);
    disable_forwarding(kIpv6Forwarding, info.ipv6);
}

}  // namespace tarn::sys
