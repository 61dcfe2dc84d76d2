// Script handler dispatches per second: a handler that answers, an event the script does not
// handle (cache lookup and flag test only), and an entity tick.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "dispatch.hpp"

namespace {

using namespace kest;
namespace fs = std::filesystem;

// Each run gets its own temporary directory, named after the process id so that runs at the same
// time do not share files; the destructor removes it through an error code, so a failed removal
// does not throw while the benchmark ends.
struct BenchScripts {
    fs::path dir = fs::temp_directory_path() / ("kest_dispatch_bench_" + std::to_string(::getpid()));
    BenchScripts() { fs::create_directories(dir); }
    ~BenchScripts() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // Replaces any earlier file of that name and returns its full path. The stream is a temporary,
    // so it is flushed and closed at the end of the statement, before the path is handed on and
    // loaded.
    std::string write(const std::string& name, const std::string& source) {
        std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << source;
        return (dir / name).string();
    }
};

// Builds a voxel prefab from an unwatched script and makes its default variant point at its own
// identifier. `keep` owns the prefab in the caller's scope, so the prefab stays alive while the
// returned handle is used in the timed loop.
VoxelVariantHandle bench_voxel(const std::string& path, std::shared_ptr<const VoxelPrefab>& keep) {
    auto p = VoxelPrefab::create(Reloader::unwatched(path));
    p->identifier = VoxelIdentifier("Bench:Voxel");
    p->default_variant = WeakVoxelVariant{p->identifier};
    keep = p;
    return keep->get_variant();
}

void BM_DispatchVoxelTick(benchmark::State& state) {
    BenchScripts scripts;
    std::shared_ptr<const VoxelPrefab> keep;
    const auto v = bench_voxel(scripts.write("tick.lua", "function on_tick(v, l, gs) return event.CANCEL end\n"), keep);
    auto game = make_game_state(World::create("Bench", 1), std::make_shared<const Assets>());
    ScriptEventSink sink;
    std::int64_t cancelled = 0;
    for (auto _ : state) cancelled += sink.voxel_event(v, {1, 2, 3}, VoxelEvent::Tick{}, game);
    // The handler cancels every tick, so each dispatch should add one and the sum should equal the
    // iteration count; any other sum marks the run as failed rather than reporting a rate.
    if (cancelled != static_cast<std::int64_t>(state.iterations())) state.SkipWithError("handler did not cancel");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchVoxelTick);

void BM_DispatchVoxelBreakWithEntity(benchmark::State& state) {
    BenchScripts scripts;
    std::shared_ptr<const VoxelPrefab> keep;
    const auto v = bench_voxel(
        scripts.write("break.lua", "function on_break(v, l, o, e, gs) if e then return event.CANCEL end end\n"), keep);
    auto game = make_game_state(World::create("Bench", 1), std::make_shared<const Assets>());
    Entity e;
    auto mob = EntityCell::make(std::move(e));
    ScriptEventSink sink;
    // The script cancels only when an entity comes with the break, and `mob` is passed on every
    // iteration, so the handler's cancelling branch runs each time.
    for (auto _ : state) benchmark::DoNotOptimize(sink.voxel_event(v, {1, 2, 3}, VoxelEvent::Break{{1, 2, 3}, mob}, game));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchVoxelBreakWithEntity);

void BM_DispatchVoxelNoHandler(benchmark::State& state) {
    BenchScripts scripts;
    std::shared_ptr<const VoxelPrefab> keep;
    const auto v = bench_voxel(scripts.write("none.lua", "function on_break(v, l, o, e, gs) end\n"), keep);
    auto game = make_game_state(World::create("Bench", 1), std::make_shared<const Assets>());
    ScriptEventSink sink;
    // The script defines only `on_break` and the event sent is a tick, so no handler runs and only
    // the lookup is timed.
    for (auto _ : state) benchmark::DoNotOptimize(sink.voxel_event(v, {1, 2, 3}, VoxelEvent::Tick{}, game));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchVoxelNoHandler);

void BM_DispatchEntityTick(benchmark::State& state) {
    BenchScripts scripts;
    auto prefab = std::make_shared<const EntityPrefab>(
        EntityIdentifier("Bench:Mob"), "Mob",
        Reloader::unwatched(scripts.write("mob.lua", "function on_tick(e, gs) return event.ACCEPT end\n")));
    Entity e;
    e.prefab = prefab;
    auto mob = EntityCell::make(std::move(e));
    auto game = make_game_state(World::create("Bench", 1), std::make_shared<const Assets>());
    ScriptEventSink sink;
    // The same prefab and entity are dispatched to each time, so the script's handler is found for
    // one prefab on every pass.
    for (auto _ : state) benchmark::DoNotOptimize(sink.entity_event(prefab, mob, EntityEvent::Tick{}, game));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchEntityTick);

}  // namespace
