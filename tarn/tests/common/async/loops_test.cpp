/*
 * Checks how connections are spread over event loops. Until loops are registered for a context,
 * each connection stays on the listener's own executor. After registration the loops are handed
 * out in turn, and an empty registration brings back the first behaviour. A cheap strand is
 * checked to wrap the io_context's own executor type on the same context.
 */
#include "common/async/loops.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace tarn::async {
namespace {

TEST(ConnectionLoops, ListenersOwnLoopUntilLoopsAreRegisteredThenEachInTurn) {
    asio::io_context main, a, b;
    const asio::any_io_executor own = main.get_executor();
    // Before any loops are registered, the listener's own executor comes straight back.
    EXPECT_EQ(next_connection_loop(own), own);

    set_connection_loops(main, {own, a.get_executor(), b.get_executor()});
    const asio::any_io_executor expected[] = {own, a.get_executor(), b.get_executor(), own, a.get_executor()};
    // Five picks over three loops wrap around once: own, a, b, then own and a again, so the turn
    // starts from the first registered loop.
    for (const auto& e : expected) EXPECT_EQ(next_connection_loop(own), e);

    set_connection_loops(main, {});  // forgotten again
    EXPECT_EQ(next_connection_loop(own), own);
}

TEST(ConnectionLoops, CheapStrandsAreStrandsOnTheSameContext) {
    asio::io_context io;
    const asio::any_io_executor plain = io.get_executor();
    EXPECT_FALSE(is_strand(plain));
    const auto cheap = make_cheap_strand(plain);
    EXPECT_TRUE(is_strand(cheap));
    // Over the io_context's own executor, not over the type-erased one.
    EXPECT_NE(cheap.target<asio::strand<asio::io_context::executor_type>>(), nullptr);
    // The strand reports the io_context itself as its execution context, so its work stays on that
    // loop.
    EXPECT_EQ(&asio::query(cheap, asio::execution::context), &static_cast<asio::execution_context&>(io));
    // Any other executor still gets a strand.
    const asio::any_io_executor wrapped = asio::make_strand(plain);
    EXPECT_TRUE(is_strand(make_cheap_strand(wrapped)));
}

}  // namespace
}  // namespace tarn::async
