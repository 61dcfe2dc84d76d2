// What a runaway handler costs the host under the game's limits (10 ms of script time a run, 8 ms a
// tick): the thread's CPU time of one run and of one tick in which 12 voxels run it, with the runs
// that tick started, for handler bodies whose work is charged as it costs (an empty loop) and
// bodies whose calls cost more than their charge: print with the output going to a file or to a
// sink that takes 20 us a line (a slow terminal), and natives that keep the thread busy 0.5 ms and
// 3 ms a call.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <utility>

#include "dispatch.hpp"
#include "util/thread_cpu_clock.hpp"

namespace {

using namespace kest;
namespace fs = std::filesystem;
using std::chrono::duration;

void spin_us(std::int64_t us) {
    const auto until = thread_cpu_time() + std::chrono::microseconds(us);
    while (thread_cpu_time() < until) {
    }
}

std::shared_ptr<const modules::ApiRegistry> spin_api() {
    static const modules::ModuleTable table = [] {
        modules::ModuleBuilder m("bench_spin");
        m.fn<&spin_us>("spin", {"us"});
        return m.build();
    }();
    static const auto api = [] {
        auto list = modules::standard_modules();
        list.push_back(&table);
        return std::make_shared<const modules::ApiRegistry>(list);
    }();
    return api;
}

enum class Output { File, Slow };

void runaway_tick(benchmark::State& state, const char* body, Output output = Output::File) {
    const fs::path dir = fs::temp_directory_path() / ("kest_limits_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path script = dir / "runaway.lua";
    std::ofstream(script) << "function on_tick(v, l, gs)\n" << body << "\nreturn event.ACCEPT\nend\n";
    std::FILE* file = std::fopen((dir / "printed.txt").c_str(), "w");

    auto prefab = VoxelPrefab::create(Reloader::unwatched(script.string()));
    prefab->identifier = VoxelIdentifier("Bench:Runaway");
    prefab->default_variant = WeakVoxelVariant{prefab->identifier};
    const std::shared_ptr<const VoxelPrefab> keep = prefab;
    auto game = make_game_state(World::create("Bench", 1), std::make_shared<const Assets>());

    DispatchOptions o;  // the game's limits
    const auto api = spin_api();
    o.make_engine = [api](const modules::EngineOptions& e) { return modules::create_engine(api, e); };
    std::int64_t failures = 0;
    o.output = [&](std::string_view line) { failures += line.find("Call error") != std::string_view::npos; };
    o.engine.output = [file, output](std::string_view text) {
        if (output == Output::Slow) spin_us(20);
        std::fwrite(text.data(), 1, text.size(), file);
        std::fflush(file);
    };
    ScriptEventSink sink(o);
    sink.voxel_receives(*keep, VoxelEvent::Tick{});  // compiled before the first tick

    constexpr int kVoxels = 12;
    double run_ms = 0, tick_ms = 0;
    for (auto _ : state) {
        const auto tick_start = thread_cpu_time();
        sink.tick_started();
        bool first = true;
        for (std::int64_t x = 0; x < kVoxels; ++x) {
            const auto run_start = thread_cpu_time();
            const std::int64_t failed = failures;
            sink.voxel_event(keep->get_variant(), {x, 0, 0}, VoxelEvent::Tick{}, game);
            // The tick's first run (a tick goes on from where the one before ran out).
            if (failures > failed && std::exchange(first, false))
                run_ms += duration<double, std::milli>(thread_cpu_time() - run_start).count();
        }
        sink.tick_finished();
        tick_ms += duration<double, std::milli>(thread_cpu_time() - tick_start).count();
    }
    state.counters["run_ms"] = benchmark::Counter(run_ms, benchmark::Counter::kAvgIterations);
    state.counters["tick_ms"] = benchmark::Counter(tick_ms, benchmark::Counter::kAvgIterations);
    state.counters["runs_started"] = benchmark::Counter(static_cast<double>(failures), benchmark::Counter::kAvgIterations);
    std::fclose(file);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

void BM_RunawayEmptyLoop(benchmark::State& state) { runaway_tick(state, "while true do end"); }
void BM_RunawayPrintToFile(benchmark::State& state) { runaway_tick(state, "while true do print('x') end"); }
void BM_RunawayPrintToSlowSink(benchmark::State& state) {
    runaway_tick(state, "while true do print('x') end", Output::Slow);
}
void BM_RunawayNative500us(benchmark::State& state) { runaway_tick(state, "while true do spin(500) end"); }
void BM_RunawayNative3ms(benchmark::State& state) { runaway_tick(state, "while true do spin(3000) end"); }

BENCHMARK(BM_RunawayEmptyLoop)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunawayPrintToFile)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunawayPrintToSlowSink)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunawayNative500us)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunawayNative3ms)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
