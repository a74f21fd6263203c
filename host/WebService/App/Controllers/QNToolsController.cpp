/*
 * Answers POST /tools/interface with the IPv4 address of one fixed interface, found by walking the
 * system's interface address list. The walk takes the list and the name as parameters, so it can
 * run over any list.
 */
#include "WebService/App/Controllers/QNToolsController.hpp"

#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "WebService/App/Models/QNModels.hpp"

namespace tarn::host {

void QNToolsController::boot(QNRoutes& routes) {
    routes.add("POST", "/tools/interface", [](QNRequest& req) { return interface(req); });
}

boost::asio::awaitable<QNResult> QNToolsController::interface(QNRequest&) {
    co_return encode(QNInterface::make());
}

std::string QNToolsController::interface_address_of(const ifaddrs* list, std::string_view name) {
    for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_name == nullptr || name != ifa->ifa_name) continue;
        unsigned flags = ifa->ifa_flags;
        // Entries that are down, not running, or loopback are skipped, so a matching name alone
        // never yields an address.
        if (!(flags & IFF_UP) || !(flags & IFF_RUNNING) || (flags & IFF_LOOPBACK)) continue;
        if (ifa->ifa_addr->sa_family != AF_INET) continue;
        char host[NI_MAXHOST];
        // sizeof(sockaddr_in) fits because only AF_INET entries reach this call; NI_NUMERICHOST
        // gives the dotted address without a name lookup.
        if (::getnameinfo(ifa->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
            continue;
        }
        return std::string(host) + ":0";
    }
    return {};
}

std::string QNToolsController::interface_address() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    std::string address = interface_address_of(list, kInterfaceName);
    ::freeifaddrs(list);
    return address;
}

}  // namespace tarn::host
