#include <benchmark/benchmark.h>

#include <cstdint>

#include "noise/noise.hpp"

namespace {

using namespace kest::noise;

// Everything terrain generation does with noise for one 32x32 chunk column: build the noise function
// from the world seed (three shuffled tables) and fill the chunk's 32x32 map.
void BM_TerrainChunkMap(benchmark::State& state) {
    ChunkNoiseMap map;
    std::int64_t cx = 0;
    for (auto _ : state) {
        const TerrainNoise noise(0x0123456789ABCDEFULL);
        noise.fill_chunk_map(cx, -cx, map);
        benchmark::DoNotOptimize(map.values.data());
        benchmark::ClobberMemory();
        cx = (cx + 1) & 63;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TerrainChunkMap);

// The map fill alone, with the noise function kept.
void BM_TerrainChunkMapFillOnly(benchmark::State& state) {
    const TerrainNoise noise(0x0123456789ABCDEFULL);
    ChunkNoiseMap map;
    std::int64_t cx = 0;
    for (auto _ : state) {
        noise.fill_chunk_map(cx, -cx, map);
        benchmark::DoNotOptimize(map.values.data());
        benchmark::ClobberMemory();
        cx = (cx + 1) & 63;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TerrainChunkMapFillOnly);

// Building the noise function alone.
void BM_TerrainNoiseBuild(benchmark::State& state) {
    std::uint64_t seed = 1;
    for (auto _ : state) {
        const TerrainNoise noise(seed);
        benchmark::DoNotOptimize(&noise);
        seed += 0x100000000ULL;
    }
}
BENCHMARK(BM_TerrainNoiseBuild);

void BM_PerlinSample(benchmark::State& state) {
    const Perlin perlin(7);
    double x = 0.0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(perlin.get(x, x * 0.5, 0.25));
        x += 0.0371;
    }
}
BENCHMARK(BM_PerlinSample);

}  // namespace
