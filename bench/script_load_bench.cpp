// What a script's `load` costs one run under the handler limits (5,000,000 instructions, 10 ms):
// the thread's CPU time of a fresh run that loads a text, and how the load ended (compiled, refused
// with its message, or the run stopped), for texts that compile slowly for their size (code),
// quickly (comments), and many small texts in one run. And for each shape of text in
// tests/support/compile_shapes.hpp: what the compile-cost scan judges it (`estimate_ms`, at 2 ns a
// unit), what compiling it takes with Lua 5.4 alone (`compile_ms`, the least of the iterations), and
// the handler run that loads it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include <lua.hpp>

#include "modules/compile_cost.hpp"
#include "modules/mod.hpp"
#include "support/compile_shapes.hpp"
#include "util/thread_cpu_clock.hpp"

namespace {

using namespace kest;
using std::chrono::duration;

std::string repeated(std::string_view line, std::size_t bytes) {
    std::string text;
    while (text.size() + line.size() <= bytes) text += line;
    return text;
}

void load_in_a_run(benchmark::State& state, const std::string& text, const char* body = nullptr) {
    auto engine = modules::create_execution_engine(modules::EngineOptions::for_handlers());
    engine->protect([&](lua_State* L) {
        lua_pushlstring(L, text.data(), text.size());
        lua_setglobal(L, "text");
    });
    const std::string code = body ? body : "local f, err = load(text) return f and 'compiled' or 'refused'";
    double run_ms = 0, compiled = 0, refused = 0, stopped = 0;
    for (auto _ : state) {
        const auto start = thread_cpu_time();
        auto r = engine->eval(code);
        run_ms += duration<double, std::milli>(thread_cpu_time() - start).count();
        if (!r) ++stopped;
        else if (r.value() == "compiled") ++compiled;
        else ++refused;
    }
    using benchmark::Counter;
    state.counters["run_ms"] = Counter(run_ms, Counter::kAvgIterations);
    state.counters["compiled"] = Counter(compiled, Counter::kAvgIterations);
    state.counters["refused"] = Counter(refused, Counter::kAvgIterations);
    state.counters["stopped"] = Counter(stopped, Counter::kAvgIterations);
}

void BM_LoadCode128KB(benchmark::State& state) { load_in_a_run(state, repeated("x = 1 ", 128 << 10)); }
void BM_LoadCode1MB(benchmark::State& state) { load_in_a_run(state, repeated("x = 1 ", 1 << 20)); }
void BM_LoadCode10MB(benchmark::State& state) { load_in_a_run(state, repeated("x = 1 ", 10 << 20)); }
void BM_LoadBlockComment2_6MB(benchmark::State& state) {
    load_in_a_run(state, "--[[" + std::string(2'600'000, 'x') + "]] return 1");
}
void BM_LoadLineComments2_6MB(benchmark::State& state) {
    load_in_a_run(state, repeated("-- a comment on a line of its own\n", 2'600'000));
}
// A thousand small texts in one run: what the judging adds to a load that is always affordable.
void BM_Load1000SmallTexts(benchmark::State& state) {
    load_in_a_run(state, "local a, b = ... return a + b",
                  "for i = 1, 1000 do assert(load(text)) end return 'compiled'");
}

// One shape: its estimate, its plain compile, and a handler run that loads it.
void load_shape(benchmark::State& state, const test::CompileShape* shape) {
    double least = 1e300;
    for (int i = 0; i < 3; ++i) {
        lua_State* L = luaL_newstate();
        const auto start = thread_cpu_time();
        luaL_loadbufferx(L, shape->text.data(), shape->text.size(), "shape", "t");
        least = std::min(least, duration<double, std::milli>(thread_cpu_time() - start).count());
        lua_close(L);
    }
    load_in_a_run(state, shape->text);
    state.counters["estimate_ms"] = modules::scan_compile_work(shape->text, 1e18).units() * 2e-6;
    state.counters["compile_ms"] = least;
}

// A library of ordinary code of 100 KB (the base game's scripts), loaded in a fresh run again and
// again, as a voxel that loads it every tick: how often such a run is stopped.
void BM_Load100KBLibraryEveryTick(benchmark::State& state) { load_in_a_run(state, test::base_game_module(100'270)); }

const bool kShapesRegistered = [] {
    static const auto shapes = test::compile_shapes();
    for (const auto& shape : shapes)
        benchmark::RegisterBenchmark(("BM_LoadShape/" + shape.name).c_str(), load_shape, &shape)
            ->Iterations(5)
            ->Unit(benchmark::kMillisecond);
    return true;
}();

BENCHMARK(BM_Load100KBLibraryEveryTick)->Iterations(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadCode128KB)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadCode1MB)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadCode10MB)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadBlockComment2_6MB)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadLineComments2_6MB)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load1000SmallTexts)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
