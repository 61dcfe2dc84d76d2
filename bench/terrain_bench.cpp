// World generation costs: terrain per 32^3 chunk (noise function built anew, map, fill), decoration
// per chunk on generated ground, and the scheduler's walk once everything in range is decorated (what
// every tick pays). Read the median of the repetitions.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "../tests/support/test_content.hpp"
#include "assets/setting.hpp"
#include "chunk.hpp"
#include "decoration.hpp"
#include "game_state.hpp"
#include "noise/noise.hpp"
#include "terrain.hpp"
#include "world.hpp"

using namespace kest;

namespace {

struct Content : test::TestContent {
    Content() {
        air = add_voxel(test::air_builder().with_replacable_by_growth());
        add_base_voxels();
        for (const char* id : {"RenderDistance:Kestrunia", "TerrainRate:Kestrunia"}) {
            auto s = std::make_shared<const Setting>(SettingBuilder(id, id, "General", "World", 0,
                                                                    {SettingBehavior::IntegerSliderSetting{-1, 64}},
                                                                    SettingValue::integer(8))
                                                         .to_setting());
            assets.settings.insert_or_assign(s->identifier, s);
        }
        terrain = std::get<terrain::TerrainContent>(terrain::TerrainContent::resolve(assets));
        decoration = std::get<DecorationContent>(DecorationContent::resolve(assets));
    }
    void set(std::string_view id, std::int64_t v) const {
        assets.get_setting(SettingIdentifier(id))->set_current(SettingValue::integer(v));
    }
    terrain::TerrainContent terrain;
    DecorationContent decoration;
};

const Content& content() {
    static const Content c;
    return c;
}

constexpr std::uint64_t kSeed = 0x0123456789ABCDEFULL;

// One chunk at the given layer, noise function included (the scheduler builds it once per call; the
// chunk's own map and fill are the bulk). Layer 0 is the worst case: floor, stone, dirt and grass in
// every column.
void BM_TerrainChunk(benchmark::State& state) {
    const Content& c = content();
    const std::int64_t layer = state.range(0);
    std::int64_t cx = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Chunk chunk(ChunkLocation{cx, layer, -cx}, c.air_variant());
        state.ResumeTiming();
        const noise::TerrainNoise noise(kSeed);
        terrain::generate_chunk_terrain(chunk, c.terrain, noise);
        benchmark::DoNotOptimize(chunk.volume.voxels().data());
        state.PauseTiming();
        { Chunk gone = std::move(chunk); }
        state.ResumeTiming();
        cx = (cx + 1) & 63;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TerrainChunk)->Arg(0)->Arg(1)->Arg(2)->Repetitions(5)->ReportAggregatesOnly(true);

// A world of 3 x 3 columns (layers 0 and 1) with terrain; each iteration decorates a copy of the centre
// ground chunk's neighbourhood state: plants, trees and veins written through the world.
void BM_DecorateChunk(benchmark::State& state) {
    const Content& c = content();
    World base("bench", kSeed);
    const noise::TerrainNoise noise(kSeed);
    for (std::int64_t x = -1; x <= 1; ++x)
        for (std::int64_t z = -1; z <= 1; ++z)
            for (std::int64_t y = 0; y <= 1; ++y) {
                Chunk chunk(ChunkLocation{x, y, z}, c.air_variant());
                terrain::generate_chunk_terrain(chunk, c.terrain, noise);
                base.chunks.emplace(chunk.location, std::move(chunk));
            }
    std::uint64_t seed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        World world("bench", kSeed);
        world.chunks = base.chunks;
        world.random.reseed(seed++);
        state.ResumeTiming();
        decoration::decorate_chunk(world, ChunkLocation{0, 0, 0}, c.decoration);
        benchmark::DoNotOptimize(world.random.state().data());
        state.PauseTiming();
        { World gone = std::move(world); }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecorateChunk)->Repetitions(5)->ReportAggregatesOnly(true);

// The walk every tick makes once all of RenderDistance 8 (19 x 19 columns, 1805 chunks) is decorated:
// no chunk to create, fill or decorate, only the look-ups.
void BM_SchedulerSettledWalk(benchmark::State& state) {
    const Content& c = content();
    c.set("RenderDistance:Kestrunia", 8);
    c.set("TerrainRate:Kestrunia", -1);
    auto assets = std::shared_ptr<const Assets>(std::shared_ptr<void>{}, &c.assets);
    GameState gs(World("bench", kSeed), assets);
    for (int i = 0; i < 3; ++i) terrain::generate(gs);
    for (auto& [at, chunk] : gs.world.chunks) chunk.generation_state = 2;
    for (auto _ : state) {
        terrain::generate(gs);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SchedulerSettledWalk)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// A fresh world grown to RenderDistance 2 (7 x 7 columns, 245 chunks) with no terrain cap: creation,
// terrain for all, and decoration of the ready chunks, over three calls.
void BM_GrowFreshWorldRd2(benchmark::State& state) {
    const Content& c = content();
    c.set("RenderDistance:Kestrunia", 2);
    c.set("TerrainRate:Kestrunia", -1);
    auto assets = std::shared_ptr<const Assets>(std::shared_ptr<void>{}, &c.assets);
    for (auto _ : state) {
        GameState gs(World("bench", kSeed), assets);
        for (int i = 0; i < 3; ++i) terrain::generate(gs);
        benchmark::DoNotOptimize(gs.world.chunks.size());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GrowFreshWorldRd2)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace
