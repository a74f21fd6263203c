#include "proxy/tun/lwip/block_pool.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t kKeep = 1 << 20;

// A pool that returns what it keeps when the test ends, however it ends.
struct Pool {
    tarn_block_pool pool{};
    explicit Pool(std::size_t keep = kKeep) { pool.keep_bytes = keep; }
    ~Pool() { tarn_pool_drain(&pool); }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    void* alloc(std::size_t size) {
        void* p = tarn_pool_alloc(&pool, size);
        // The whole size is usable (the sanitizers check a block's bounds in their builds).
        if (p != nullptr) std::memset(p, 0xa5, size);
        return p;
    }
    void free(void* p) { tarn_pool_free(&pool, p); }
    std::size_t kept() const { return tarn_pool_kept_bytes(&pool); }
};

// The sizes lwIP asks for: control blocks and segment records, full-sized segments, and the large
// segments of a device with offloads, up to the largest (a 64 KiB IP packet with its pbuf record).
constexpr std::size_t kSizes[] = {1,    48,    200,   1600,  2032,       3000,
                                  9000, 20000, 40000, 65000, 65535 + 24, TARN_POOL_LARGEST};

TEST(BlockPool, ABlockGivenBackIsTheNextOfItsSizeHandedOut) {
    for (const std::size_t size : kSizes) {
        SCOPED_TRACE(size);
        Pool pool;
        void* first = pool.alloc(size);
        ASSERT_NE(first, nullptr);
        pool.free(first);
        EXPECT_GE(pool.kept(), size);
        void* again = pool.alloc(size);
        EXPECT_EQ(again, first);
        EXPECT_EQ(pool.pool.fresh, 1u);  // one block from the C library for both
        EXPECT_EQ(pool.kept(), 0u);
        pool.free(again);
    }
}

TEST(BlockPool, LargeSegmentsOfDifferentLengthsShareBlocks) {
    // The device's large segments vary in length from one read to the next.
    Pool pool;
    void* a = pool.alloc(40000);
    pool.free(a);
    void* b = pool.alloc(65535 + 24);
    EXPECT_EQ(b, a);
    pool.free(b);
    void* c = pool.alloc(33000);
    EXPECT_EQ(c, a);
    pool.free(c);
    EXPECT_EQ(pool.pool.fresh, 1u);
}

TEST(BlockPool, KeepsAtMostItsBoundOfEachClass) {
    for (const std::size_t size : {std::size_t{100}, std::size_t{3000}, std::size_t{65000}}) {
        SCOPED_TRACE(size);
        Pool pool;
        std::vector<void*> blocks;
        for (std::size_t i = 0; i < 2 * kKeep / size + 2; ++i) blocks.push_back(pool.alloc(size));
        for (void* p : blocks) pool.free(p);
        const std::size_t kept = pool.kept();
        EXPECT_LE(kept, kKeep);
        EXPECT_GT(kept, kKeep / 2);  // a class keeps what its bound allows, not one block
        // Another class keeps its own blocks beside a full one.
        void* other = pool.alloc(size < 1000 ? 60000 : 100);
        pool.free(other);
        EXPECT_GT(pool.kept(), kept);
        // What was kept is handed out again before the C library is asked for more.
        const std::size_t fresh = pool.pool.fresh;
        blocks.clear();
        for (std::size_t i = 0; i < 4; ++i) blocks.push_back(pool.alloc(size));
        EXPECT_EQ(pool.pool.fresh, fresh);
        for (void* p : blocks) pool.free(p);
    }
}

TEST(BlockPool, BlocksLargerThanTheLargestClassAndAPoolWithoutBoundKeepNothing) {
    struct Case {
        const char* name;
        std::size_t keep;
        std::size_t size;
    };
    const Case cases[] = {
        {"larger than the largest class", kKeep, TARN_POOL_LARGEST + 1},
        {"no bound, small", 0, 100},
        {"no bound, large", 0, 60000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pool pool(c.keep);
        void* p = pool.alloc(c.size);
        ASSERT_NE(p, nullptr);
        pool.free(p);
        EXPECT_EQ(pool.kept(), 0u);
        pool.free(pool.alloc(c.size));
        EXPECT_EQ(pool.pool.fresh, 2u);
    }
}

TEST(BlockPool, RefusesASizeThatOverflowsAndTakesBackNothing) {
    Pool pool;
    EXPECT_EQ(tarn_pool_alloc(&pool.pool, static_cast<std::size_t>(-1)), nullptr);
    tarn_pool_free(&pool.pool, nullptr);
    EXPECT_EQ(pool.kept(), 0u);
}

}  // namespace
