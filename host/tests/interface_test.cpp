/*
 * Checks which address QNToolsController::interface_address_of reports for the name en1, using
 * address lists built by FakeIfaddrs instead of the system's. The cases expect the first IPv4
 * address of an en1 entry that is up, running and not loopback, written with a ":0" port. IPv6
 * entries and entries without an address are passed over, and names must match exactly. Anything
 * else gives an empty string.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>

#include <deque>
#include <string>
#include <vector>

#include "WebService/App/Controllers/QNToolsController.hpp"

namespace tarn::host {
namespace {

// An address list built by hand, linked in the order of the entries.
class FakeIfaddrs {
public:
    struct Entry {
        std::string name;
        unsigned flags;
        std::string address;  // IPv4 or IPv6 text; empty for an entry without address
    };

    // Deques keep their elements' addresses across push_back, so the name and address pointers
    // taken from their backs stay valid as later entries are added.
    explicit FakeIfaddrs(const std::vector<Entry>& entries) {
        for (const auto& e : entries) {
            names_.push_back(e.name);
            ifaddrs ifa{};
            ifa.ifa_name = names_.back().data();
            ifa.ifa_flags = e.flags;
            if (!e.address.empty()) {
                sockaddr_storage ss{};
                if (e.address.find(':') == std::string::npos) {
                    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
                    sin->sin_family = AF_INET;
                    ::inet_pton(AF_INET, e.address.c_str(), &sin->sin_addr);
                } else {
                    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
                    sin6->sin6_family = AF_INET6;
                    ::inet_pton(AF_INET6, e.address.c_str(), &sin6->sin6_addr);
                }
                addrs_.push_back(ss);
                ifa.ifa_addr = reinterpret_cast<sockaddr*>(&addrs_.back());
            }
            list_.push_back(ifa);
        }
        // Linking runs only after every push. The last node keeps the null ifa_next that ifa{}
        // gave it, which ends the list.
        for (std::size_t i = 0; i + 1 < list_.size(); ++i) list_[i].ifa_next = &list_[i + 1];
    }
    // No entries give a null head, which the "empty list" case passes on unchanged.
    const ifaddrs* head() const { return list_.empty() ? nullptr : &list_.front(); }

private:
    std::deque<std::string> names_;
    std::deque<sockaddr_storage> addrs_;
    std::deque<ifaddrs> list_;
};

TEST(InterfaceAddress, FirstIpv4OfEn1WhileUpAndRunning) {
    constexpr unsigned up = IFF_UP | IFF_RUNNING;
    struct Case {
        const char* name;
        std::vector<FakeIfaddrs::Entry> entries;
        std::string want;
    };
    const Case cases[] = {
        {"en1 up", {{"en1", up, "192.168.1.20"}}, "192.168.1.20:0"},
        {"first of two", {{"en1", up, "10.0.0.1"}, {"en1", up, "10.0.0.2"}}, "10.0.0.1:0"},
        {"after other interfaces",
         {{"lo", up | IFF_LOOPBACK, "127.0.0.1"}, {"en0", up, "192.168.1.5"}, {"en1", up, "192.168.2.6"}},
         "192.168.2.6:0"},
        {"IPv6 first", {{"en1", up, "fe80::1"}, {"en1", up, "172.16.0.9"}}, "172.16.0.9:0"},
        {"entry without address first", {{"en1", up, ""}, {"en1", up, "172.16.0.9"}}, "172.16.0.9:0"},
        {"only en0", {{"en0", up, "192.168.1.5"}}, ""},
        {"en1 down", {{"en1", IFF_RUNNING, "192.168.1.20"}}, ""},
        {"en1 up, not running", {{"en1", IFF_UP, "192.168.1.20"}}, ""},
        {"en1 loopback", {{"en1", up | IFF_LOOPBACK, "127.0.0.2"}}, ""},
        {"en1 IPv6 only", {{"en1", up, "2001:db8::1"}}, ""},
        {"en10 is another name", {{"en10", up, "10.1.1.1"}}, ""},
        {"EN1 is another name", {{"EN1", up, "10.1.1.1"}}, ""},
        {"empty list", {}, ""},
    };
    for (const auto& c : cases) {
        // Names the failing case in the message, since every case runs inside one test.
        SCOPED_TRACE(c.name);
        FakeIfaddrs list(c.entries);
        EXPECT_EQ(QNToolsController::interface_address_of(list.head(), "en1"), c.want);
    }
}

}  // namespace
}  // namespace tarn::host
