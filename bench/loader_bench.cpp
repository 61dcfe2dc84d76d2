// Loading the base game as the game does at start, without a display: mod discovery and the set-up
// script, every stage of the loader (shader sources, models, textures, voxels with their scripts and
// texture layers, entities, items, constructs, recipes, settings, sounds decoded), and the end of
// loading into the registries. Runs in the source tree, whose ./mods holds the base mod.
#include "support/source_dir.hpp"
#include <benchmark/benchmark.h>

#include <filesystem>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "content/discovery.hpp"
#include "content/game_content.hpp"

using namespace kest;

namespace {

// Standard output is silenced while loading prints its progress lines.
class QuietOutput {
public:
    QuietOutput() : previous_(std::cout.rdbuf(sink_.rdbuf())) {}
    ~QuietOutput() { std::cout.rdbuf(previous_); }

private:
    std::ostringstream sink_;
    std::streambuf* previous_;
};

content::DiscoveryOptions bench_options() {
    content::DiscoveryOptions options;
    options.loader.watch_scripts = false;
    options.loader.preferences.clear();
    return options;
}

AssetLoader discover() {
    auto found = content::find_all_content(bench_options());
    if (auto* fatal = std::get_if<std::string>(&found)) throw std::runtime_error(*fatal);
    return std::get<AssetLoader>(std::move(found));
}

void load_all(AssetLoader& loader, ClientSink& sink) {
    for (;;) {
        LoadStatus s = loader.iterate(sink);
        if (s.done()) return;
        if (s.error()) throw std::runtime_error(*s.error());
    }
}

void in_source_tree() { std::filesystem::current_path(KEST_SOURCE_DIR); }

// From the start of discovery to the filled registries, with the check of the base content: what
// the game's entry point does, without the GPU uploads.
void BM_LoadBaseModWhole(benchmark::State& state) {
    in_source_tree();
    QuietOutput quiet;
    HeadlessClientSink sink;
    std::size_t assets = 0;
    for (auto _ : state) {
        auto loaded = content::load_game_content(sink, bench_options());
        if (auto* error = std::get_if<std::string>(&loaded)) throw std::runtime_error(*error);
        assets = std::get<LoadedAssets>(loaded).assets->asset_count;
    }
    state.counters["assets"] = static_cast<double>(assets);
}
BENCHMARK(BM_LoadBaseModWhole)->Unit(benchmark::kMillisecond)->Iterations(10);

// Discovery alone: the manifest and the set-up script in its own engine.
void BM_LoadBaseModSetup(benchmark::State& state) {
    in_source_tree();
    QuietOutput quiet;
    for (auto _ : state) benchmark::DoNotOptimize(discover());
}
BENCHMARK(BM_LoadBaseModSetup)->Unit(benchmark::kMillisecond)->Iterations(10);

// The stages alone, one builder per call.
void BM_LoadBaseModStages(benchmark::State& state) {
    in_source_tree();
    QuietOutput quiet;
    HeadlessClientSink sink;
    for (auto _ : state) {
        state.PauseTiming();
        AssetLoader loader = discover();
        state.ResumeTiming();
        load_all(loader, sink);
    }
}
BENCHMARK(BM_LoadBaseModStages)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
