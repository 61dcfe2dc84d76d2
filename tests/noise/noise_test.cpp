/*
 * Tests the noise stack from the bottom up: seeded Perlin gradient noise, a ridged multifractal
 * built from consecutively seeded Perlin octaves, a linear scale-bias, and a terrace curve.
 * TerrainNoise ties them together, seeding from the high 32 bits of the world seed and producing
 * values within [-5, 35]. fill_chunk_map fills a 32×32 map per chunk column, and it must match
 * sampling get over the plane bit for bit. column_height then truncates those values to integer
 * heights. Golden hashes and height sums pin the exact output for fixed seeds.
 */
#include "noise/noise.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

namespace kest::noise {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Factories give either the object or an error string. On an error the failure is recorded, and
// std::get then throws, which ends the test.
template <class T>
T unwrap(std::variant<T, std::string> made) {
    if (auto* error = std::get_if<std::string>(&made)) ADD_FAILURE() << *error;
    return std::get<T>(std::move(made));
}

// The 64-bit FNV-1a hash over each double's raw bits, fed low byte first. Hashing bits rather than
// values makes any difference in sign, rounding or NaN payload change the result.
std::uint64_t fnv1a(std::span<const double> values) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (double v : values) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        for (int b = 0; b < 8; ++b) {
            h ^= (bits >> (8 * b)) & 0xFF;
            h *= 0x100000001b3ULL;
        }
    }
    return h;
}

// ---- Perlin ----

TEST(Perlin, TableIsAPermutationStoredTwiceAndDependsOnSeed) {
    const Perlin a(1), b(2);
    for (const Perlin* p : {&a, &b}) {
        std::array<int, 256> seen{};
        for (int i = 0; i < 256; ++i) {
            // Counts each value in the first 256 entries; every count being 1 means they are a
            // permutation. The second half must repeat the first entry by entry.
            ++seen[p->table()[static_cast<std::size_t>(i)]];
            EXPECT_EQ(p->table()[static_cast<std::size_t>(i)], p->table()[static_cast<std::size_t>(i + 256)]);
        }
        EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int n) { return n == 1; }));
    }
    EXPECT_NE(a.table(), b.table());
    EXPECT_EQ(Perlin(1).table(), a.table());
    EXPECT_NE(Perlin().table(), a.table());  // seeding really shuffles
}

TEST(Perlin, StaysInUnitRangeButUsesIt) {
    const Perlin p(12345);
    double lo = 0, hi = 0;
    for (int i = 0; i < 200; ++i)
        for (int j = 0; j < 200; ++j)
            for (int k = 0; k < 8; ++k) {
                // The steps are not whole numbers, so samples avoid the lattice, where the value
                // is always 0 and would hide the spread.
                const double v = p.get(i * 0.0731 - 7, j * 0.0533 - 5, k * 0.117);
                ASSERT_TRUE(v >= -1.0 && v <= 1.0) << v;
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
    // A lost scale factor would squash the terrain flat; too large a one would cut plateaus at the
    // clamp (and push the ridged signal 1 - |n| out of [0, 1]).
    EXPECT_LT(lo, -0.6);
    EXPECT_GT(hi, 0.6);
    EXPECT_GT(lo, -1.0);
    EXPECT_LT(hi, 1.0);
}

TEST(Perlin, ZeroOnLatticeAndContinuousAcrossCells) {
    const Perlin p(99);
    for (double x : {-3.0, 0.0, 1.0, 17.0, 255.0})
        for (double y : {-1.0, 0.0, 4.0}) {
            // z = 2.0 is also an integer, so every point here lies on the lattice.
            EXPECT_EQ(p.get(x, y, 2.0), 0.0);
            // Crossing a cell boundary on each axis (the corner set changes there).
            const double e = 1e-9;
            // A step of 2e-9 across an integer on each axis in turn must change the value by at
            // most 1e-7.
            EXPECT_NEAR(p.get(x - e, y + 0.3, 0.6), p.get(x + e, y + 0.3, 0.6), 1e-7);
            EXPECT_NEAR(p.get(x + 0.4, y - e, 0.6), p.get(x + 0.4, y + e, 0.6), 1e-7);
            EXPECT_NEAR(p.get(x + 0.4, y + 0.7, -e), p.get(x + 0.4, y + 0.7, e), 1e-7);
        }
}

TEST(Perlin, PeriodicAndSafeForExtremeCoordinates) {
    const Perlin p(5);
    // The period is 256 on each axis: shifting by +256, −512 and +256 must give identical bits.
    for (double x : {0.25, 3.5, -10.125}) EXPECT_EQ(p.get(x, 1.75, 0.5), p.get(x + 256.0, 1.75 - 512.0, 0.5 + 256.0));
    // Far beyond any integer range: no undefined conversion (UBSan watches), a value in range.
    for (double far : {0x1p62 + 3.5 * 1024, -0x1p62, 1e19, -1e19, 1e300, -1e300}) {
        const double v = p.get(far, 0.3, far);
        EXPECT_TRUE(v >= -1.0 && v <= 1.0) << far;
    }
    // A NaN or an infinity on any one axis must give exactly 0.
    for (double bad : {kNaN, kInf, -kInf}) {
        EXPECT_EQ(p.get(bad, 0.5, 0.5), 0.0);
        EXPECT_EQ(p.get(0.5, bad, 0.5), 0.0);
        EXPECT_EQ(p.get(0.5, 0.5, bad), 0.0);
    }
}

// ---- Ridged multifractal ----

TEST(RidgedMulti, Normaliser) {
    EXPECT_EQ(unwrap(RidgedMulti::create(0, TerrainNoise::kRidged)).normaliser(), 1.5799421407907426);
    // One octave: w1 = clamp(1 / 2) * 0.5 = 0.25, k = 2 / 1.25.
    EXPECT_EQ(unwrap(RidgedMulti::create(0, {1, 0.1, 2.16, 0.5, 2.0})).normaliser(), 1.6);
    // Attenuation below 1 saturates the clamp: w1 = 1 * 0.5, w2 = 1 * 0.25.
    EXPECT_EQ(unwrap(RidgedMulti::create(0, {2, 1.0, 2.0, 0.5, 0.25})).normaliser(), 2.0 / 1.75);
}

TEST(RidgedMulti, OctavesSeededConsecutivelyWithWrap) {
    // Octave i is seeded with seed + i in 32-bit unsigned arithmetic, so 0xFFFFFFFE is followed by
    // 0xFFFFFFFF, 0 and 1.
    const RidgedMulti r = unwrap(RidgedMulti::create(0xFFFFFFFEu, {4, 0.1, 2.16, 0.5, 2.0}));
    EXPECT_EQ(r.octave(0).table(), Perlin(0xFFFFFFFEu).table());
    EXPECT_EQ(r.octave(1).table(), Perlin(0xFFFFFFFFu).table());
    EXPECT_EQ(r.octave(2).table(), Perlin(0u).table());
    EXPECT_EQ(r.octave(3).table(), Perlin(1u).table());
}

TEST(RidgedMulti, FollowsTheOctaveRecurrence) {
    const RidgedMulti r = unwrap(RidgedMulti::create(77, TerrainNoise::kRidged));
    for (auto [x, y, z] : {std::array{3.3, -4.1, 0.0}, std::array{120.5, 7.25, 1.0}, std::array{-0.7, 0.2, 9.9}}) {
        // Recomputes get by hand. signal = (1 − |n|)² × weight, the next weight = clamp(signal /
        // 2, 0, 1), and the result is sum × normaliser − 1. Exact equality means the order of
        // operations must match.
        double px = x * 0.1, py = y * 0.1, pz = z * 0.1, weight = 1, amplitude = 1, sum = 0;
        for (int i = 0; i < 3; ++i) {
            double signal = 1 - std::fabs(r.octave(i).get(px, py, pz));
            signal = signal * signal * weight;
            sum += amplitude * signal;
            weight = std::clamp(signal / 2.0, 0.0, 1.0);
            px *= 2.16, py *= 2.16, pz *= 2.16;
            amplitude *= 0.5;
        }
        EXPECT_EQ(r.get(x, y, z), sum * 1.5799421407907426 - 1);
    }
}

TEST(RidgedMulti, RangeIsBoundedByTheNormalisedMaximum) {
    const RidgedMulti r = unwrap(RidgedMulti::create(4242, TerrainNoise::kRidged));
    // Each signal is at most its weight, and each weight is at most half the previous signal. The
    // bound is therefore 1·1 + 0.5·0.5 + 0.25·0.25 = 1.3125, and 1.3125 × 1.5799… − 1 ≈ 1.074.
    const double top = (1 + 0.25 + 0.0625) * r.normaliser() - 1;  // every signal at its ceiling
    double lo = 1, hi = -1;
    for (int i = 0; i < 300; ++i)
        for (int j = 0; j < 300; ++j) {
            const double v = r.get(i * 0.37 - 50, j * 0.29 - 40, 0);
            ASSERT_TRUE(v >= -1.0 && v <= top) << v;
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    EXPECT_LT(lo, -0.5);
    EXPECT_GT(hi, 0.8);
}

TEST(RidgedMulti, RejectsBadParameters) {
    // Refused: zero octaves, one past kMaxOctaves, a NaN frequency, an infinite multiplier, a NaN
    // amplitude factor, and a divisor that is zero, negative or NaN. Exactly kMaxOctaves is
    // accepted.
    const RidgedMultiParams bad[] = {
        {0, 0.1, 2.16, 0.5, 2.0},  {RidgedMulti::kMaxOctaves + 1, 0.1, 2.16, 0.5, 2.0},
        {3, kNaN, 2.16, 0.5, 2.0}, {3, 0.1, kInf, 0.5, 2.0},
        {3, 0.1, 2.16, kNaN, 2.0}, {3, 0.1, 2.16, 0.5, 0.0},
        {3, 0.1, 2.16, 0.5, -2.0}, {3, 0.1, 2.16, 0.5, kNaN},
        {1, 0.1, 2.16, -1.0, 0.5},  // 1 + w1 = 0: no finite normaliser
    };
    for (const auto& params : bad) {
        const auto made = RidgedMulti::create(1, params);
        ASSERT_TRUE(std::holds_alternative<std::string>(made)) << params.octaves << " " << params.persistence;
        EXPECT_FALSE(std::get<std::string>(made).empty());
    }
    EXPECT_TRUE(std::holds_alternative<RidgedMulti>(
        RidgedMulti::create(1, {RidgedMulti::kMaxOctaves, 0.1, 2.16, 0.5, 2.0})));
}

// ---- Scale and bias, terrace ----

TEST(ScaleBias, Applies) {
    // The three cases fit out = 20·in + 15, so [-1, 1] maps onto [-5, 35].
    EXPECT_EQ(TerrainNoise::kScaleBias.apply(-1.0), -5.0);
    EXPECT_EQ(TerrainNoise::kScaleBias.apply(1.0), 35.0);
    EXPECT_EQ(TerrainNoise::kScaleBias.apply(0.25), 20.0);
}

TEST(Terrace, TerrainControlPoints) {
    // The cases fit control points −5, 15, 20 and 35, rising as the square of the position within
    // each span. For 17, a = (17 − 15)/5 = 0.4 and 15 + 5·0.16 = 15.8. For 0, a = 5/20 and −5 +
    // 20/16 = −3.75. Inputs outside the points clamp to the end points.
    const Terrace t = unwrap(Terrace::create(TerrainNoise::kTerracePoints));
    const struct {
        double in, out;
    } cases[] = {
        {-10, -5},  {-5, -5},  {0, -3.75}, {15, 15},  {17, 15.8},     {20, 20},
        {30, 20 + 15.0 * (10.0 / 15) * (10.0 / 15)}, {35, 35},   {40, 35},
        {kInf, 35}, {-kInf, -5}, {kNaN, -5},  // NaN is below no point: the first one
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(t.apply(c.in), c.out) << c.in;
    EXPECT_NEAR(t.apply(30), 26.667, 1e-3);
}

TEST(Terrace, MonotoneContinuousAndBounded) {
    const Terrace t = unwrap(Terrace::create(TerrainNoise::kTerracePoints));
    double previous = t.apply(-20.0);
    for (double v = -20.0; v <= 50.0; v += 1.0 / 64) {
        const double out = t.apply(v);
        EXPECT_GE(out, previous) << v;
        // Walks in steps of 1/64: each step may not fall and may rise by at most twice the step,
        // and every output stays within the outer points.
        EXPECT_LE(out - previous, 1.0 / 64 * 2 + 1e-12) << v;  // slope at most 2 (a^2 rising into c1)
        EXPECT_TRUE(out >= -5.0 && out <= 35.0) << v;
        previous = out;
    }
}

TEST(Terrace, SinglePointIsConstantAndBadListsAreRefused) {
    const double one[] = {7.0};
    const Terrace t = unwrap(Terrace::create(one));
    EXPECT_EQ(t.apply(-100), 7.0);
    EXPECT_EQ(t.apply(100), 7.0);

    // Refused: an empty list, a decreasing pair, a repeated point, a NaN, an infinity, and one
    // point too many. kMaxPoints ascending values are accepted.
    const std::vector<std::vector<double>> bad = {
        {}, {1, 0}, {1, 1, 2}, {0, kNaN}, {-kInf, 0}, std::vector<double>(Terrace::kMaxPoints + 1, 0.0)};
    for (const auto& points : bad) EXPECT_TRUE(std::holds_alternative<std::string>(Terrace::create(points)));
    std::vector<double> full(Terrace::kMaxPoints);
    std::iota(full.begin(), full.end(), 0.0);
    EXPECT_TRUE(std::holds_alternative<Terrace>(Terrace::create(full)));
}

// ---- Planar maps ----

TEST(PlaneMap, LayoutAndRefusals) {
    struct Probe {
        // Packs its arguments into the result, with x in thousands, y in units and z in millions,
        // so each output shows where it was sampled.
        double get(double x, double y, double z) const { return x * 1000 + y + z * 1e6; }
    };
    std::array<double, 6> out{};
    // Starting at (2, −1) with step 0.5, 2 samples along x and 3 along y. The y index runs
    // fastest: out[1] is (2, −0.5) = 1999.5, and out[3] is (2.5, −1) = 2499.
    ASSERT_TRUE(fill_plane(Probe{}, {2.0, -1.0, 0.5, 2, 3}, out));
    EXPECT_EQ(out, (std::array<double, 6>{1999, 1999.5, 2000, 2499, 2499.5, 2500}));

    out.fill(-7);
    // A 3×3 plane needs 9 slots but only 6 are given, a count is negative, or the sample count
    // would be 2^60. Each refusal must leave the buffer untouched, and a zero-width plane succeeds
    // even with an empty span.
    EXPECT_FALSE(fill_plane(Probe{}, {0, 0, 1, 3, 3}, out));  // needs 9
    EXPECT_FALSE(fill_plane(Probe{}, {0, 0, 1, -1, 3}, out));
    EXPECT_FALSE(fill_plane(Probe{}, {0, 0, 1, 1 << 30, 1 << 30}, out));
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](double v) { return v == -7; }));
    EXPECT_TRUE(fill_plane(Probe{}, {0, 0, 1, 0, 5}, std::span<double>{}));
}

TEST(TerrainNoise, ChunkMapSamplesWorldOverThirtyTwo) {
    const TerrainNoise noise(0xDEADBEEF00C0FFEEULL);
    ChunkNoiseMap map;
    for (auto [cx, cz] : {std::array<std::int64_t, 2>{0, 0}, {-1, 3}, {5, -8}}) {
        // NaN equals nothing, so any entry that fill_chunk_map leaves unwritten fails the
        // comparison.
        map.values.fill(kNaN);  // a reused map is fully overwritten
        noise.fill_chunk_map(cx, cz, map);
        for (int i = 0; i < 32; ++i)
            for (int j = 0; j < 32; ++j) {
                // Entry (i, j) is sampled at (cx + i/32, cz + j/32, 0). The second form, (cx·32 +
                // i)/32, must round to the same double.
                ASSERT_EQ(map.at(i, j), noise.get(double(cx) + i / 32.0, double(cz) + j / 32.0, 0.0));
                ASSERT_EQ(map.at(i, j), noise.get(double(cx * 32 + i) / 32, double(cz * 32 + j) / 32, 0.0));
            }
    }
}

// The chunk map is computed apart from `get`; it must give the same bits for every seed and column,
// near the origin, across the 256-cell period and far out.
TEST(TerrainNoise, ChunkMapIsBitForBitTheFunction) {
    std::uint64_t seed = 0x9E3779B97F4A7C15ULL;
    const std::array<std::int64_t, 2> columns[] = {{0, 0},        {-1, -1},       {79, -80},     {80, 81},
                                                   {2559, -2560}, {-123457, 9999}, {1LL << 45, 3}, {-(1LL << 53), 1LL << 53},
                                                   {INT64_MAX, INT64_MIN}};
    ChunkNoiseMap map;
    for (int i = 0; i < 16; ++i) {
        // A 64-bit linear congruential step wrapping modulo 2^64, giving 15 varied seeds after the
        // seed-0 round.
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        const TerrainNoise noise(i == 0 ? 0 : seed);
        for (auto [cx, cz] : columns) {
            noise.fill_chunk_map(cx, cz, map);
            ChunkNoiseMap plain;
            // The reference is the generic plane fill over get. memcmp compares raw bits, so even
            // −0.0 against 0.0 would fail.
            ASSERT_TRUE(fill_plane(noise, {double(cx), double(cz), 1.0 / 32, 32, 32}, plain.values));
            for (std::size_t k = 0; k < map.values.size(); ++k)
                ASSERT_EQ(std::memcmp(&map.values[k], &plain.values[k], sizeof(double)), 0)
                    << std::hex << seed << std::dec << " column " << cx << "," << cz << " entry " << k << ": "
                    << map.values[k] << " vs " << plain.values[k];
        }
    }
}

TEST(TerrainNoise, SeamlessAcrossChunkBorders) {
    const TerrainNoise noise(0x0000000700000000ULL);
    ChunkNoiseMap left, right;
    noise.fill_chunk_map(-1, 2, left);
    noise.fill_chunk_map(0, 2, right);
    double inside = 0, across = 0;
    for (int j = 0; j < 32; ++j) {
        inside = std::max(inside, std::fabs(left.at(31, j) - left.at(30, j)));
        // The step from the last column of chunk −1 to the first of chunk 0 may be at most three
        // times the largest step inside chunk −1, or 1.0 if that is larger.
        across = std::max(across, std::fabs(right.at(0, j) - left.at(31, j)));
    }
    EXPECT_LE(across, std::max(inside * 3, 1.0));
}

// ---- The terrain function ----

TEST(TerrainNoise, SeedsFromTheHighHalfOfTheWorldSeed) {
    const TerrainNoise noise(0x1234567890ABCDEFULL);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(noise.ridged().octave(i).table(), Perlin(0x12345678u + static_cast<std::uint32_t>(i)).table());
    EXPECT_EQ(noise.ridged().params().octaves, 3);

    ChunkNoiseMap a, b, c;
    TerrainNoise(0x1234567800000000ULL).fill_chunk_map(3, 4, a);
    TerrainNoise(0x12345678FFFFFFFFULL).fill_chunk_map(3, 4, b);
    TerrainNoise(0x1234567900000000ULL).fill_chunk_map(3, 4, c);
    EXPECT_EQ(a.values, b.values);  // the low half plays no part
    EXPECT_NE(a.values, c.values);
}

TEST(TerrainNoise, HeightsBoundedAndVaried) {
    for (std::uint64_t seed : {0ULL, 0xFEDCBA9876543210ULL}) {
        const TerrainNoise noise(seed);
        ChunkNoiseMap map;
        std::int64_t lo = 100, hi = -100;
        for (std::int64_t cx = -4; cx < 4; ++cx)
            for (std::int64_t cz = -4; cz < 4; ++cz) {
                noise.fill_chunk_map(cx, cz, map);
                for (double v : map.values) {
                    // 64 chunk columns around the origin must stay within [-5, 35] yet reach
                    // heights at or below 0 and at or above 25.
                    ASSERT_TRUE(v >= -5.0 && v <= 35.0) << v;
                    lo = std::min(lo, column_height(v));
                    hi = std::max(hi, column_height(v));
                }
            }
        EXPECT_LE(lo, 0) << seed;
        EXPECT_GE(hi, 25) << seed;
    }
    const TerrainNoise noise(1);
    for (double far : {1e15, -1e15, 0x1p62, 1e300}) {
        const double v = noise.get(far, -far, 0.0);
        EXPECT_TRUE(v >= -5.0 && v <= 35.0) << far;
    }
}

// Pinned so that any change to the terrain (tables, gradients, scale, combination) is seen. A change
// here means every existing world regenerates differently: update only on purpose.
TEST(TerrainNoise, GoldenMaps) {
    const struct {
        std::uint64_t seed;
        std::int64_t cx, cz;
        // The FNV-1a hash of the map's bits, alongside the sum of its 1024 column heights.
        std::uint64_t hash;
        std::int64_t height_sum;
    } golden[] = {
        {0x0000000000000000ULL, 0, 0, 0x4DE0B01C4791E777ULL, 13891},
        {0x0000000000000000ULL, -3, 7, 0xBB7885F5BB71185AULL, 24013},
        {0x9E3779B97F4A7C15ULL, 0, 0, 0x97E2D33A5487A08CULL, 21077},
        {0x9E3779B97F4A7C15ULL, 12, -5, 0x57F0388EE6DB64ADULL, 25029},
    };
    ChunkNoiseMap map;
    for (const auto& g : golden) {
        TerrainNoise(g.seed).fill_chunk_map(g.cx, g.cz, map);
        std::int64_t sum = 0;
        for (double v : map.values) sum += column_height(v);
        EXPECT_EQ(fnv1a(map.values), g.hash) << std::hex << g.seed << std::dec << " " << g.cx << "," << g.cz;
        EXPECT_EQ(sum, g.height_sum) << std::hex << g.seed << std::dec << " " << g.cx << "," << g.cz;
    }
}

TEST(ColumnHeight, TruncatesTowardZero) {
    const struct {
        double in;
        std::int64_t out;
    } cases[] = {
        {14.7, 14}, {-0.5, 0}, {1.0, 1}, {0.999, 0}, {-4.99, -4}, {-5.0, -5}, {35.0, 35}, {kNaN, 0},
        {1e300, std::numeric_limits<std::int64_t>::max()}, {kInf, std::numeric_limits<std::int64_t>::max()},
        {-1e300, std::numeric_limits<std::int64_t>::min()}, {-0x1p63, std::numeric_limits<std::int64_t>::min()},
    };
    // Truncation toward zero, with NaN giving 0 and values beyond the int64 range saturating at
    // its limits. −2^63 is exactly representable and maps to the minimum.
    for (const auto& c : cases) EXPECT_EQ(column_height(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kest::noise
