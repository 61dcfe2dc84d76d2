// World body save and load throughput (bytes and chunks per second) for a world of 1,024 chunks
// of varied voxels with a thousand entities, in memory and through the saves folder; and for a
// world as the game grows it (2,205 chunks of generated, decorated terrain, most of them air).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>

#include "../tests/support/generation_fixture.hpp"
#include "../tests/support/test_world.hpp"
#include "world.hpp"

using namespace kest;

namespace {

struct BenchWorld {
    test::WorldContent content;
    World world{"bench", 99};
    std::vector<std::uint8_t> body;

    BenchWorld() {
        std::uint64_t salt = 0;
        for (std::int64_t x = 0; x < 16; ++x)
            for (std::int64_t y = -2; y < 2; ++y)
                for (std::int64_t z = 0; z < 16; ++z)
                    test::fill_varied(test::add_chunk(world, content, {x, y, z}), content, salt++);
        for (int i = 0; i < 1000; ++i) {
            Entity e = content.entity_at({i * 0.5, 40.0, i * 0.25});
            e.metadata.set("Health", MetaData::i64(i));
            world.spawn_entity(std::move(e));
        }
        for (int i = 0; i < 8; ++i) world.players["player" + std::to_string(i)] = std::nullopt;
        body = world.save();
    }
};

BenchWorld& bench_world() {
    static BenchWorld w;
    return w;
}

// Loading prints progress lines; keep them out of the benchmark output.
struct QuietStdout {
    std::ostringstream sink;
    std::streambuf* old = std::cout.rdbuf(sink.rdbuf());
    ~QuietStdout() { std::cout.rdbuf(old); }
};

void report(benchmark::State& state, std::size_t bytes, std::size_t chunks) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["chunks/s"] = benchmark::Counter(static_cast<double>(state.iterations() * chunks),
                                                    benchmark::Counter::kIsRate);
    state.counters["body_MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_WorldSave(benchmark::State& state) {
    BenchWorld& w = bench_world();
    for (auto _ : state) {
        std::vector<std::uint8_t> out;
        w.world.save(out);
        benchmark::DoNotOptimize(out.data());
    }
    report(state, w.body.size(), w.world.chunks.size());
}
BENCHMARK(BM_WorldSave)->Unit(benchmark::kMillisecond);

// Saves into a list whose capacity is kept between saves: the body's own cost, without the page
// faults of growing a fresh multi-megabyte list.
template <class Bench>
void save_into_kept_list(benchmark::State& state, Bench& w) {
    std::vector<std::uint8_t> out;
    for (auto _ : state) {
        out.clear();
        w.world.save(out);
        benchmark::DoNotOptimize(out.data());
    }
    report(state, w.body.size(), w.world.chunks.size());
}

// Loads the saved body from memory; copying it into the reader is left out of the time, and so is
// freeing the loaded world where `free_untimed` says so.
template <class Bench>
void load_from_memory(benchmark::State& state, Bench& w, bool free_untimed) {
    QuietStdout quiet;
    for (auto _ : state) {
        state.PauseTiming();
        ByteCursorReader r(w.body);
        state.ResumeTiming();
        auto loaded = World::load(r, "bench", w.content.assets);
        if (!std::holds_alternative<World>(loaded)) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(loaded);
        if (free_untimed) {
            state.PauseTiming();
            { auto gone = std::move(loaded); }
            state.ResumeTiming();
        }
    }
    report(state, w.body.size(), w.world.chunks.size());
}

void BM_WorldSaveReusedBuffer(benchmark::State& state) { save_into_kept_list(state, bench_world()); }
BENCHMARK(BM_WorldSaveReusedBuffer)->Unit(benchmark::kMillisecond);

void BM_WorldLoad(benchmark::State& state) { load_from_memory(state, bench_world(), false); }
BENCHMARK(BM_WorldLoad)->Unit(benchmark::kMillisecond);

std::filesystem::path bench_saves() {
    auto dir = std::filesystem::temp_directory_path() / ("kest_world_bench_saves_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir;
}

// Includes the fsync of the temporary file and the rename.
void BM_WorldSaveFile(benchmark::State& state) {
    BenchWorld& w = bench_world();
    const auto dir = bench_saves();
    for (auto _ : state) {
        if (auto error = w.world.save_file("bench", dir)) state.SkipWithError(error->c_str());
    }
    report(state, w.body.size(), w.world.chunks.size());
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WorldSaveFile)->Unit(benchmark::kMillisecond);

void BM_WorldLoadFile(benchmark::State& state) {
    BenchWorld& w = bench_world();
    const auto dir = bench_saves();
    if (auto error = w.world.save_file("bench", dir)) {
        state.SkipWithError(error->c_str());
        return;
    }
    QuietStdout quiet;
    for (auto _ : state) {
        auto loaded = World::load_file(dir / "bench.Kest", "bench", w.content.assets);
        if (!std::holds_alternative<World>(loaded)) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(loaded);
    }
    report(state, w.body.size(), w.world.chunks.size());
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WorldLoadFile)->Unit(benchmark::kMillisecond);

// Render distance 9 around the origin: 21 x 21 columns of five chunks.
struct NaturalWorld {
    test::GenerationContent content{9, -1};
    World world = test::grown_world(content, 0x5EED5EED00000000ULL);
    std::vector<std::uint8_t> body = world.save();
};

NaturalWorld& natural_world() {
    static NaturalWorld w;
    return w;
}

void BM_NaturalWorldSave(benchmark::State& state) { save_into_kept_list(state, natural_world()); }
BENCHMARK(BM_NaturalWorldSave)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_NaturalWorldLoad(benchmark::State& state) { load_from_memory(state, natural_world(), true); }
BENCHMARK(BM_NaturalWorldLoad)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
