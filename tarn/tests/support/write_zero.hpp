#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "common/io_error.hpp"
#include "support/memory_stream.hpp"
#include "support/test_support.hpp"

namespace tarn::test {

// Runs `open(stream)` (a protocol handler that writes its request header, and the first payload it goes
// with) over a stream that takes nothing it is given, and expects it to fail with the WriteZero error
// "write zero".
template <class Open>
void expect_write_zero(Open open) {
    boost::asio::io_context io;
    MemoryStreamOptions zero;
    zero.write_zero = true;
    auto pair = memory_stream_pair(io.get_executor(), zero);
    try {
        run_coro(io, open(std::move(pair.a)));
        ADD_FAILURE() << "no error";
    } catch (const IoError& e) {
        EXPECT_EQ(e.kind(), IoErrorKind::WriteZero);
        EXPECT_EQ(e.message(), "write zero");
    }
}

}  // namespace tarn::test
