/*
 * Picks the selected actor for one session and logs its tag, checking the level first so nothing
 * is formatted when debug is off.
 */
#include "proxy/select/cell.hpp"

#include "log/log.hpp"

namespace tarn::proxy::select {

const AnyOutboundHandler& pick(const std::vector<AnyOutboundHandler>& actors, const SelectedCell& cell,
                               spdlog::logger& lg) {
    const auto& a = selected_actor(actors, cell);
    if (lg.should_log(spdlog::level::debug)) lg.debug("select handles to [{}]", a->tag());
    return a;
}

}  // namespace tarn::proxy::select
