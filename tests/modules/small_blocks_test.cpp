#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "modules/fixture_module.hpp"
#include "modules/small_blocks.hpp"

namespace kest::modules {
namespace {

// Blocks of every size are aligned, never overlap while taken, keep what is written to them, and
// come back for the next request of their class once given back; a run through more than a slab
// takes more slabs.
TEST(SmallBlocks, BlocksAreSeparateAlignedAndReusedByClass) {
    SmallBlocks blocks;
    struct Taken {
        unsigned char* at;
        std::size_t n;
    };
    std::vector<Taken> taken;
    for (std::size_t n = 1; n <= SmallBlocks::kLargest; ++n) {
        auto* p = static_cast<unsigned char*>(blocks.take(n));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % SmallBlocks::kGrain, 0u) << n;
        std::memset(p, static_cast<int>(n & 0xFF), n);
        taken.push_back({p, n});
    }
    for (const Taken& t : taken) {
        for (std::size_t i = 0; i < t.n; ++i) ASSERT_EQ(t.at[i], t.n & 0xFF) << t.n;
    }
    // Given back, a block is what the next request of its class gets, whatever the exact size.
    blocks.give(taken[40].at, taken[40].n);  // 41 bytes: the 48-byte class
    EXPECT_EQ(blocks.take(33), taken[40].at);
    EXPECT_NE(blocks.take(41), taken[40].at);

    const std::size_t before = blocks.slabs();
    std::set<void*> seen;
    for (std::size_t i = 0; i < 2 * SmallBlocks::kSlab / SmallBlocks::kLargest; ++i)
        EXPECT_TRUE(seen.insert(blocks.take(SmallBlocks::kLargest)).second);
    EXPECT_GT(blocks.slabs(), before);
    EXPECT_FALSE(SmallBlocks::holds(0));
    EXPECT_FALSE(SmallBlocks::holds(SmallBlocks::kLargest + 1));
}

// Scripts whose objects grow from small to large and shrink back (strings, tables, closures)
// compute the same results with the engine's blocks.
TEST(SmallBlocks, ScriptsGrowingAndShrinkingObjectsComputeAlike) {
    auto e = create_execution_engine();
    auto r = e->eval(R"(
        local total = 0
        for round = 1, 20 do
            local t = {}
            for i = 1, round * 10 do t[i] = string.rep('x', i) .. i end
            for i = #t, 1, -1 do total = total + #t[i]; t[i] = nil end
            local fs = {}
            for i = 1, 50 do local k = i fs[i] = function() return k end end
            for i = 1, 50 do total = total + fs[i]() end
        end
        return total)");
    ASSERT_TRUE(r) << r.error();
    std::int64_t want = 0;
    for (int round = 1; round <= 20; ++round) {
        for (int i = 1; i <= round * 10; ++i) want += i + static_cast<std::int64_t>(std::to_string(i).size());
        want += 50 * 51 / 2;
    }
    EXPECT_EQ(r.value(), std::to_string(want));
}

}  // namespace
}  // namespace kest::modules
