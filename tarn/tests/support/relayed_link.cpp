/*
 * Runs io::relay_link under a timeout and catches any exception, so both streams are reset before
 * it is rethrown; an empty result becomes a TimedOut error.
 */
#include "support/relayed_link.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "common/async/timeout.hpp"

namespace tarn::test {

boost::asio::awaitable<io::RelayResult> relayed_link(AnyStream& lhs, AnyStream& rhs, std::size_t size,
                                                     io::RelayLimits limits, std::chrono::steady_clock::duration hung) {
    std::optional<io::RelayResult> r;
    std::exception_ptr thrown;
    try {
        r = co_await async::with_timeout(io::relay_link(*lhs, *rhs, size, limits), hung);
    } catch (...) {
        thrown = std::current_exception();
    }
    // Reset before rethrowing, so the peers see the streams end even when the relay threw.
    lhs.reset();
    rhs.reset();
    if (thrown) std::rethrow_exception(thrown);
    if (!r) co_return std::unexpected(IoError(IoErrorKind::TimedOut, "the relay did not end"));
    co_return std::move(*r);
}

}  // namespace tarn::test
