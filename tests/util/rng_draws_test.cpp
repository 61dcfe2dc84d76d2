#include "util/rng_draws.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "util/rng.hpp"

namespace {

using namespace kest;

// Hands out fixed 64-bit values and counts how many were taken.
struct ScriptedRng {
    std::vector<std::uint64_t> values;
    std::size_t taken = 0;
    std::uint64_t next_u64() { return values.at(taken++); }
};

std::uint64_t hi(std::uint32_t x) { return std::uint64_t{x} << 32; }

TEST(RngDraws, Next32IsTheUpperHalf) {
    Xoshiro256pp a(0), b(0);
    EXPECT_EQ(draws::next_u32(a), 0x53175d61u);
    EXPECT_EQ(b.next_u64() >> 32, 0x53175d61u);
    EXPECT_EQ(a, b);  // one 64-bit step per 32-bit draw
}

// Hand-computed: m = x * n, result a + (m >> 32); a second draw only when (m mod 2^32) > 2^32 - n.
TEST(RngDraws, UniformU32) {
    struct Case {
        std::uint32_t a, n;
        std::vector<std::uint64_t> values;
        std::uint32_t expected;
        std::size_t draws;
    } cases[] = {
        {0, 7, {hi(0)}, 0, 1},
        {0, 7, {hi(0xFFFFFFFF)}, 6, 1},              // low 0xFFFFFFF9 = 2^32 - 7: not above, one draw
        {0, 7, {hi(0xDB6DB6DB), hi(0)}, 5, 2},       // m = 0x5_FFFFFFFD: second draw, no carry
        {0, 7, {hi(0xDB6DB6DB), hi(0xFFFFFFFF)}, 6, 2},  // (y * 7) >> 32 = 6 carries
        {0, 7, {hi(0xDB6DB6DB), hi(0x6DB6DB6D)}, 5, 2},  // (y * 7) >> 32 = 2: 0xFFFFFFFD + 2 does not carry
        {0, 7, {hi(0xDB6DB6DB), hi(0x6DB6DB6E)}, 6, 2},  // (y * 7) >> 32 = 3: carries
        {10, 4, {hi(0xC0000000)}, 13, 1},            // powers of two never draw twice
        {0, 4, {0x00000000FFFFFFFFull}, 0, 1},       // only the upper half of a draw counts
    };
    for (const auto& c : cases) {
        ScriptedRng rng{c.values};
        EXPECT_EQ(draws::uniform_u32(rng, c.a, c.n), c.expected) << c.n << " " << std::hex << c.values[0];
        EXPECT_EQ(rng.taken, c.draws);
    }
}

TEST(RngDraws, UniformI64Inclusive) {
    struct Case {
        std::int64_t a, b;
        std::vector<std::uint64_t> values;
        std::int64_t expected;
        std::size_t draws;
    } cases[] = {
        {3, 6, {0}, 3, 1},
        {3, 6, {~0ull}, 6, 1},
        {3, 6, {0x7FFFFFFFFFFFFFFFull}, 4, 1},
        {2, 4, {0xAAAAAAAAAAAAAAAAull, 0}, 3, 2},      // m = 0x1_FFFFFFFFFFFFFFFE: second draw, no carry
        {2, 4, {0xAAAAAAAAAAAAAAAAull, ~0ull}, 4, 2},  // (y * 3) >> 64 = 2 carries
        {2, 2, {0x1234}, 2, 1},                         // one value still draws
        {-5, -2, {0x8000000000000000ull}, -3, 1},
    };
    for (const auto& c : cases) {
        ScriptedRng rng{c.values};
        EXPECT_EQ(draws::uniform_i64_inclusive(rng, c.a, c.b), c.expected) << c.a << ".." << c.b;
        EXPECT_EQ(rng.taken, c.draws);
    }
}

TEST(RngDraws, ChanceThresholdIsPointFourOfTheRange) {
    ScriptedRng rng{{0, 0x66666666666667FFull, 0x6666666666666800ull, ~0ull}};
    EXPECT_TRUE(draws::chance_04(rng));
    EXPECT_TRUE(draws::chance_04(rng));
    EXPECT_FALSE(draws::chance_04(rng));
    EXPECT_FALSE(draws::chance_04(rng));
}

}  // namespace
