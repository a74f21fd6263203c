#pragma once

#include <ifaddrs.h>

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "WebService/QNRoutes.hpp"

namespace tarn::host {

// Routes under "tools": POST /tools/interface.
class QNToolsController {
public:
    // The only interface the front end asks about.
    static constexpr std::string_view kInterfaceName = "en1";

    void boot(QNRoutes& routes);

    // The first IPv4 address of kInterfaceName while it is up and running, as "<address>:0"; empty when
    // there is none.
    static std::string interface_address();
    // The same over a given address list and interface name.
    static std::string interface_address_of(const ifaddrs* list, std::string_view name);

private:
    static boost::asio::awaitable<QNResult> interface(QNRequest& req);
};

}  // namespace tarn::host
