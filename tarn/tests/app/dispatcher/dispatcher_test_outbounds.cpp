/*
 * Builds dispatcher test fixtures: an outbound manager made from Spec entries through the
 * runtime's protobuf list and factory, and a rule-less router whose domain lookup is cancelled.
 * That lookup either throws at once or emits the caller's signal and waits.
 */
#include "app/dispatcher/dispatcher_test_outbounds.hpp"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

#include "common/io_error.hpp"
#include "config.pb.h"
#include "settings.pb.h"

namespace tarn::app::test_outbounds {

std::shared_ptr<const OutboundManager> make(const std::vector<Spec>& specs,
                                            const std::shared_ptr<Snapshot<DnsClient>>& dns) {
    OutboundManager::Outbounds list;
    for (const auto& s : specs) {
        auto* o = list.Add();
        o->set_tag(s.tag);
        o->set_protocol(s.protocol);
        // Only redirect gets settings; for direct and drop specs, address and port are ignored.
        if (s.protocol == "redirect") {
            config::RedirectOutboundSettings r;
            r.set_address(s.address);
            r.set_port(s.port);
            o->set_settings(r.SerializeAsString());
        }
    }
    auto built = OutboundManager::create(list, dns->load());
    // A factory error becomes an exception carrying its message, so a bad spec list fails the test
    // at setup.
    if (!built) throw std::runtime_error("outbounds: " + built.error());
    return *built;
}

namespace {

class CancelledLookup final : public DomainResolver {
public:
    explicit CancelledLookup(boost::asio::cancellation_signal* emit) : emit_(emit) {}

    boost::asio::awaitable<std::vector<IpAddr>> lookup(std::string) const override {
        namespace asio = boost::asio;
        if (!emit_) throw IoError(IoErrorKind::Cancelled, "operation cancelled");
        auto ex = co_await asio::this_coro::executor;
        // The emit is posted rather than made inline, and the timer at time_point::max never
        // expires on its own, so only a cancellation ends the wait.
        asio::post(ex, [s = emit_] { s->emit(asio::cancellation_type::terminal); });
        asio::steady_timer never(ex, asio::steady_timer::time_point::max());
        co_await never.async_wait(asio::use_awaitable);
        co_return std::vector<IpAddr>{};
    }

private:
    boost::asio::cancellation_signal* emit_;
};

}  // namespace

std::shared_ptr<const Router> router_with_cancelled_lookup(boost::asio::cancellation_signal* emit) {
    return std::make_shared<const Router>(std::vector<Rule>{}, true, std::make_shared<const CancelledLookup>(emit));
}

}  // namespace tarn::app::test_outbounds
