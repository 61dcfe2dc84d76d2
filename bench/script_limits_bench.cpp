// What a runaway handler costs the host under the game's limits (10 ms of script time a run, 8 ms a
// tick): the thread's CPU time of one run and of one tick in which 12 voxels run it, with the runs
// that tick started, for handler bodies whose work is charged as it costs (an empty loop) and
// bodies whose calls cost more than their charge: print with the output going to a file or to a
// sink that takes 20 us a line (a slow terminal), and natives that keep the thread busy 0.5 ms and
// 3 ms a call; and rays and movement steps that walk many cells: one ray of the 1,048,576 cells a
// ray may cross, one step through a box of a million cells, and loops of such calls and of steps
// through a box 60 a side after 16 quick calls. And calls of one function that are quick and then
// slow: quick calls alternating with calls of 3, 5, 20 and 100 ms, 16 quick calls and then one of
// 20 ms, `load` of a small text alternating with a loop of 20,000 breaks, and an 8 MB text built by
// doubling given to the metadata setter again and again.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <utility>

#include "dispatch.hpp"
#include "modules/handles.hpp"
#include "support/long_walks.hpp"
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

// The entity the walking rows move, and the runs started in a tick.
EntityCell& walker_cell() {
    static EntityCell cell;
    return cell;
}
modules::EntityHandle walker(const modules::GameStateHandle&) { return modules::entity_handle(walker_cell()); }
std::int64_t& runs_started() {
    static std::int64_t n = 0;
    return n;
}
void started() { ++runs_started(); }

std::shared_ptr<const modules::ApiRegistry> spin_api() {
    static const modules::ModuleTable table = [] {
        modules::ModuleBuilder m("bench_spin");
        m.fn<&spin_us>("spin", {"us"});
        m.fn<&walker>("walker", {"game_state"});
        m.fn<&started>("started", {});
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

void runaway_tick(benchmark::State& state, const std::string& body, Output output = Output::File) {
    const fs::path dir = fs::temp_directory_path() / ("kest_limits_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path script = dir / "runaway.lua";
    std::ofstream(script) << "function on_tick(v, l, gs)\nstarted()\n" << body << "\nreturn event.ACCEPT\nend\n";
    std::FILE* file = std::fopen((dir / "printed.txt").c_str(), "w");

    auto prefab = VoxelPrefab::create(Reloader::unwatched(script.string()));
    prefab->identifier = VoxelIdentifier("Bench:Runaway");
    prefab->default_variant = WeakVoxelVariant{prefab->identifier};
    const std::shared_ptr<const VoxelPrefab> keep = prefab;
    auto game = make_game_state(World::create("Bench", 1), std::make_shared<const Assets>());
    auto empty = VoxelPrefab::create(Reloader::unwatched(""));
    empty->identifier = VoxelIdentifier("Bench:Empty");
    empty->default_variant = WeakVoxelVariant{empty->identifier};
    if (body.find("raycast") != std::string::npos || body.find("physics") != std::string::npos)
        walker_cell() = test::lay_out_long_walks(game, empty);

    DispatchOptions o;  // the game's limits
    const auto api = spin_api();
    o.make_engine = [api](const modules::EngineOptions& e) { return modules::create_engine(api, e); };
    o.output = [](std::string_view) {};
    o.engine.output = [file, output](std::string_view text) {
        if (output == Output::Slow) spin_us(20);
        std::fwrite(text.data(), 1, text.size(), file);
        std::fflush(file);
    };
    ScriptEventSink sink(o);
    sink.voxel_receives(*keep, VoxelEvent::Tick{});  // compiled before the first tick

    constexpr int kVoxels = 12;
    double run_ms = 0, tick_ms = 0;
    runs_started() = 0;
    for (auto _ : state) {
        const auto tick_start = thread_cpu_time();
        sink.tick_started();
        bool first = true;
        for (std::int64_t x = 0; x < kVoxels; ++x) {
            const auto run_start = thread_cpu_time();
            const std::int64_t before = runs_started();
            sink.voxel_event(keep->get_variant(), {x, 0, 0}, VoxelEvent::Tick{}, game);
            // The tick's first run (a tick goes on from where the one before ran out).
            if (runs_started() > before && std::exchange(first, false))
                run_ms += duration<double, std::milli>(thread_cpu_time() - run_start).count();
        }
        sink.tick_finished();
        tick_ms += duration<double, std::milli>(thread_cpu_time() - tick_start).count();
    }
    state.counters["run_ms"] = benchmark::Counter(run_ms, benchmark::Counter::kAvgIterations);
    state.counters["tick_ms"] = benchmark::Counter(tick_ms, benchmark::Counter::kAvgIterations);
    state.counters["runs_started"] =
        benchmark::Counter(static_cast<double>(runs_started()), benchmark::Counter::kAvgIterations);
    walker_cell() = {};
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

const std::string kRay = "raycast(gs, Vec3(0.5, 0.5, 0.5), Vec3(1, 0, 0), ";
const std::string kStep = "physics(walker(gs), Vec3(";
const std::string kShortSteps = "for i = 1, 16 do " + kStep + "1, 1, 1), Vec3(0, 0, 0), gs) end ";
void BM_RunawayOneLongRay(benchmark::State& state) { runaway_tick(state, kRay + "2e6)"); }
void BM_RunawayOneLargeStep(benchmark::State& state) {
    runaway_tick(state, kStep + "99, 99, 99), Vec3(0, 0, 0), gs)");
}
void BM_RunawayLongRaysAfterShort(benchmark::State& state) {
    runaway_tick(state, "for i = 1, 16 do " + kRay + "4) end while true do " + kRay + "2e6) end");
}
void BM_RunawayLargeStepsAfterShort(benchmark::State& state) {
    runaway_tick(state, kShortSteps + "while true do " + kStep + "99, 99, 99), Vec3(0, 0, 0), gs) end");
}
void BM_RunawaySteps60AfterShort(benchmark::State& state) {
    runaway_tick(state, kShortSteps + "while true do " + kStep + "60, 60, 60), Vec3(0, 0, 0), gs) end");
}

void BM_RunawayQuickAnd3msCalls(benchmark::State& state) { runaway_tick(state, "while true do spin(1) spin(3000) end"); }
void BM_RunawayQuickAnd5msCalls(benchmark::State& state) { runaway_tick(state, "while true do spin(1) spin(5000) end"); }
void BM_RunawayQuickAnd20msCalls(benchmark::State& state) {
    runaway_tick(state, "while true do spin(1) spin(20000) end");
}
void BM_RunawayQuickAnd100msCalls(benchmark::State& state) {
    runaway_tick(state, "while true do spin(1) spin(100000) end");
}
void BM_RunawayQuickThenOne20msCall(benchmark::State& state) {
    runaway_tick(state, "for i = 1, 16 do spin(1) end spin(20000)");
}
void BM_RunawayLoadSmallAndBreaks(benchmark::State& state) {
    runaway_tick(state, "local small, breaks = 'return 1', 'while a do ' .. string.rep('break ', 20000) .. 'end'\n"
                        "while true do load(small) load(breaks) end");
}
void BM_RunawayMetadata8MB(benchmark::State& state) {
    runaway_tick(state, "local s = 'x' for i = 1, 23 do s = s .. s end local m = MetaData()\n"
                        "while true do m:set_string('k', s) end");
}

BENCHMARK(BM_RunawayEmptyLoop)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunawayPrintToFile)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunawayPrintToSlowSink)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunawayNative500us)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunawayNative3ms)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunawayOneLongRay)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunawayOneLargeStep)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunawayLongRaysAfterShort)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunawayLargeStepsAfterShort)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunawaySteps60AfterShort)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunawayQuickAnd3msCalls)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunawayQuickAnd5msCalls)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunawayQuickAnd20msCalls)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunawayQuickAnd100msCalls)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunawayQuickThenOne20msCall)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunawayLoadSmallAndBreaks)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunawayMetadata8MB)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
