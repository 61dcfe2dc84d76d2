/*
 * Benchmarks the physics ray cast and entity movement against a fixed voxel grid. DenseGrid
 * answers each cell query from a flat byte array filled once from a seeded generator, so every run
 * sees the same terrain. The rays are also drawn from a fixed seed, so each run casts the same
 * sequence. NullIndex ignores the entity index updates, so the movement step measures only moving
 * the entity through the grid.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "physics.hpp"
#include "util/rng.hpp"

using namespace kest;

namespace {

// One default box shared by every solid cell; it lives in a static array, so the pointer handed
// out in each GridCell stays valid.
const AABB kCube[] = {AABB{}};

// A dense 128 x 64 x 128 test world: rolling terrain around y = 24 with scattered floating blocks;
// everything outside it is unloaded.
class DenseGrid final : public VoxelGridView {
public:
    static constexpr std::int64_t kX = 128, kY = 64, kZ = 128;

    DenseGrid() : solid_(kX * kY * kZ, 0) {
        Xoshiro256pp rng(7);
        for (std::int64_t x = 0; x < kX; ++x)
            for (std::int64_t z = 0; z < kZ; ++z) {
                // Surface height swings about 24 by at most 11, so roughly 13 to 35; cells below
                // it are solid, and 1 in 200 cells above it is solid too.
                const double h = 24 + 6 * std::sin(x * 0.11) + 5 * std::cos(z * 0.07 + x * 0.03);
                for (std::int64_t y = 0; y < kY; ++y) {
                    bool s = y < h || (rng.next_u64() % 200 == 0);
                    solid_[index(x, y, z)] = s ? 1 : 0;
                }
            }
    }

    GridCell cell(std::int64_t x, std::int64_t y, std::int64_t z) const override {
        GridCell c;
        // Coordinates outside the grid get a default GridCell, which the cast and the movement
        // treat as unloaded.
        if (x < 0 || y < 0 || z < 0 || x >= kX || y >= kY || z >= kZ) return c;
        c.loaded = true;
        if (solid_[index(x, y, z)]) {
            c.voxel = 1;
            c.colliders = kCube;
        } else {
            c.air = true;
        }
        return c;
    }

private:
    static std::size_t index(std::int64_t x, std::int64_t y, std::int64_t z) {
        // Index with z varying fastest, then y, then x; for example (1, 0, 0) gives 64 * 128 =
        // 8192.
        return static_cast<std::size_t>((x * kY + y) * kZ + z);
    }
    std::vector<std::uint8_t> solid_;
};

struct Ray {
    glm::dvec3 origin, direction;
};

std::vector<Ray> make_rays(std::size_t n) {
    Xoshiro256pp rng(42);
    // Takes the top 53 bits and scales them by 2^-53, which gives a uniform double in [0, 1).
    auto unit = [&] { return static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53; };
    std::vector<Ray> rays(n);
    for (Ray& r : rays) {
        r.origin = {16 + unit() * 96, 36 + unit() * 20, 16 + unit() * 96};
        // Origins start at y 36 to 56, above most of the terrain; the y direction lies in [-1.2,
        // 0.8), so most rays point downward.
        r.direction = {unit() * 2 - 1, unit() * 2 - 1.2, unit() * 2 - 1};
    }
    return rays;
}

void BM_RaycastTerrain(benchmark::State& state) {
    const DenseGrid grid;
    const std::vector<Ray> rays = make_rays(4096);
    const double max_distance = static_cast<double>(state.range(0));
    std::size_t i = 0, hits = 0;
    for (auto _ : state) {
        // Masking with 4095 wraps the index over the 4096 rays.
        const Ray& r = rays[i++ & 4095];
        auto hit = physics::cast_ray(grid, r.origin, r.direction, false, max_distance);
        hits += hit.has_value();
        benchmark::DoNotOptimize(hit);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.counters["hit_ratio"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RaycastTerrain)->Arg(8)->Arg(64)->Arg(100);

void BM_SpawnSearchCast(benchmark::State& state) {
    const DenseGrid grid;
    for (auto _ : state) {
        auto hit = physics::cast_ray(grid, {64.5, 63.5, 64.5}, {0, -1, 0}, false, 100.0);
        benchmark::DoNotOptimize(hit);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SpawnSearchCast);

struct NullIndex final : EntityIndexView {
    void remove_from(const VoxelLocation&) override {}
    void add_to(const VoxelLocation&) override {}
};

// A player-sized entity walking and falling over the terrain, one movement step per iteration.
void BM_EntityStep(benchmark::State& state) {
    const DenseGrid grid;
    NullIndex index;
    glm::dvec3 position{64.5, 40.0, 64.5}, velocity{4, -10, 3};
    for (auto _ : state) {
        velocity.y = -10;
        // Sends the entity back near the low corner before it reaches the grid's far edge at 128.
        if (position.x > 120 || position.z > 120) position = {8.5, 40.0, 8.5};
        // Restores a horizontal speed that the previous step left at zero, so that the entity
        // keeps walking.
        if (velocity.x == 0) velocity.x = 4;
        if (velocity.z == 0) velocity.z = 3;
        auto report = physics::move_entity(position, velocity, {0.6, 1.8, 0.6}, {0, 0.9, 0}, grid, index);
        benchmark::DoNotOptimize(report);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_EntityStep);

}  // namespace
