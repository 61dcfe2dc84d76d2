/*
 * Measures the cost of calling native functions from Lua through the module dispatcher, against a
 * bare Lua C function and a plain Lua loop, along with a handler call, pattern matching, the
 * instruction-budget hook and engine creation. bench_api builds one registry from the event module
 * and a bench module, and every benchmark reuses it. bench_engine creates an engine on that
 * registry with its limits raised and adds bare_half as a global. Each benchmark compiles its
 * script once, calls into it every iteration, and reports items or bytes processed.
 */
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "modules/event.hpp"
#include "modules/mod.hpp"
#include "modules/script.hpp"

namespace {

using namespace kest;
using namespace kest::modules;

struct BVec {
    double x, y, z;
};

}  // namespace

KEST_SCRIPT_TYPE(BVec, "BVec")

namespace {

double half(double x) { return x / 2; }
BVec make_vec(double x, double y, double z) { return {x, y, z}; }
// Registered under the name "+", so the a + b in BM_CustomTypeOperator's loop reaches it.
BVec add(BVec a, BVec b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
std::int64_t pick_int(std::int64_t v) { return v; }
std::int64_t pick_two(std::int64_t a, std::int64_t b) { return a + b; }
double pick_float(double v) { return v; }

// Uses the raw Lua C API with no argument dispatch, as the baseline for half: luaL_checknumber
// raises a Lua error if argument 1 is not a number, and the return value 1 is the number of
// results pushed.
int bare_half(lua_State* L) {
    lua_pushnumber(L, luaL_checknumber(L, 1) / 2);
    return 1;
}

std::shared_ptr<const ApiRegistry> bench_api() {
    // Function-local statics are initialised once, so every benchmark shares this table and the
    // registry built from it.
    static const ModuleTable table = [] {
        ModuleBuilder m("bench");
        m.type<BVec>();
        m.fn<&half>("half", {"x"});
        m.fn<&make_vec>("BVec", {"x", "y", "z"});
        m.fn<&add>("+", {"a", "b"});
        // There are three "pick" overloads. pick(1.5) is a float with one argument, so of the
        // three only pick_float, the last one registered, accepts it.
        m.fn<&pick_int>("pick", {"v"});
        m.fn<&pick_two>("pick", {"a", "b"});
        m.fn<&pick_float>("pick", {"v"});
        return m.build();
    }();
    static auto api = std::make_shared<const ApiRegistry>(std::vector<const ModuleTable*>{&event_module(), &table});
    return api;
}

std::unique_ptr<Engine> bench_engine() {
    EngineOptions o;
    // The raised budget and hour-long time limit keep the 100,000-iteration loops from being
    // stopped partway.
    o.instruction_budget = UINT64_MAX / 4;
    o.time_limit = std::chrono::hours(1);
    auto e = create_engine(bench_api(), o);
    e->protect([](lua_State* L) {
        lua_pushglobaltable(L);
        lua_pushcfunction(L, bare_half);
        lua_setfield(L, -2, "bare_half");
    });
    return e;
}

std::shared_ptr<const CompiledScript> script(const std::string& source) {
    return make_compiled_script("bench.lua", source).value();
}

// One call per loop iteration; the loop itself is in Lua, so the figure includes its few instructions.
void run_loop(benchmark::State& state, const char* body) {
    auto e = bench_engine();
    // The body is spliced into the loop of a run(n) function, so each call runs it n times.
    auto s = script(std::string("function run(n) local acc = 0 for i = 1, n do ") + body + " end return 0 end");
    constexpr std::int64_t kN = 100000;
    for (auto _ : state) {
        auto r = e->call<std::int64_t>(*s, "run", kN);
        if (!r) state.SkipWithError(r.error().c_str());
    }
    // Items count loop iterations: for example, 50 iterations of the benchmark give 50 × 100,000 =
    // 5,000,000 items.
    state.SetItemsProcessed(state.iterations() * kN);
}

void BM_EmptyLuaLoop(benchmark::State& state) { run_loop(state, "acc = acc + 1"); }
void BM_BareLuaCFunction(benchmark::State& state) { run_loop(state, "acc = bare_half(1.5)"); }
void BM_NativeThroughDispatcher(benchmark::State& state) { run_loop(state, "acc = half(1.5)"); }
// Passes the integer 3 to a function that takes a double, so the call goes through the
// int-to-float widening path.
void BM_NativeWidenedIntToFloat(benchmark::State& state) { run_loop(state, "acc = half(3)"); }
void BM_NativeThirdOverload(benchmark::State& state) { run_loop(state, "acc = pick(1.5)"); }
void BM_CustomTypeOperator(benchmark::State& state) {
    auto e = bench_engine();
    auto s = script("function run(n) local a, b = BVec(1, 2, 3), BVec(4, 5, 6) for i = 1, n do a = a + b end return 0 end");
    constexpr std::int64_t kN = 100000;
    for (auto _ : state) {
        auto r = e->call<std::int64_t>(*s, "run", kN);
        if (!r) state.SkipWithError(r.error().c_str());
    }
    state.SetItemsProcessed(state.iterations() * kN);
}

void BM_HandlerCall(benchmark::State& state) {
    auto e = bench_engine();
    auto s = script(
        "local limit = 10\n"
        "function on_tick(n)\n"
        "  if n > limit then return event.CANCEL end\n"
        "  return event.ACCEPT\n"
        "end\n");
    for (auto _ : state) {
        // With n = 5, which is not above limit 10, every call takes the event.ACCEPT branch.
        auto r = e->call<EventResponse>(*s, "on_tick", std::int64_t{5});
        if (!r) state.SkipWithError(r.error().c_str());
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
}

// The cost of the run limits on pure Lua: the same tight loop with the budget hook on (as every
// script runs) and off. Items are VM instructions (two per iteration: add, loop).
void tight_loop(benchmark::State& state, bool limits) {
    auto e = bench_engine();
    constexpr lua_Integer kN = 5'000'000;
    for (auto _ : state) {
        auto err = e->protect([&](lua_State* L) {
            // Removing the hook lasts for the engine's lifetime, which is harmless because each
            // call of tight_loop creates its own engine.
            if (!limits) lua_sethook(L, nullptr, 0, 0);
            luaL_loadstring(L, "local n = ... local acc = 0 for i = 1, n do acc = acc + i end return acc");
            lua_pushinteger(L, kN);
            lua_call(L, 1, 1);
            benchmark::DoNotOptimize(lua_tointeger(L, -1));
        });
        if (err) state.SkipWithError(err->c_str());
    }
    // Two VM instructions per Lua iteration gives 10,000,000 items per benchmark iteration.
    state.SetItemsProcessed(state.iterations() * kN * 2);
}
void BM_TightLoopWithLimits(benchmark::State& state) { tight_loop(state, true); }
void BM_TightLoopWithoutLimits(benchmark::State& state) { tight_loop(state, false); }

// Pattern functions run in a matcher that charges every step; bytes of subject per second.
void BM_PatternGsubWords(benchmark::State& state) {
    auto e = bench_engine();
    auto s = script("local text = string.rep('the quick brown fox jumps over the lazy dog ', 2000)\n"
                    "function run(n) local c = 0 for i = 1, n do local _, k = text:gsub('%a+', '') c = c + k end return c end");
    for (auto _ : state) {
        auto r = e->call<std::int64_t>(*s, "run", std::int64_t{10});
        if (!r) state.SkipWithError(r.error().c_str());
    }
    // The repeated phrase is 44 bytes, so the text is 44 × 2000 = 88,000 bytes, and run(10) scans
    // it ten times.
    state.SetBytesProcessed(state.iterations() * 10 * 44 * 2000);
}

void BM_CreateEngine(benchmark::State& state) {
    // The returned engine is a temporary destroyed at the end of the statement, so its teardown is
    // timed along with its creation.
    for (auto _ : state) benchmark::DoNotOptimize(create_execution_engine());
}

BENCHMARK(BM_EmptyLuaLoop);
BENCHMARK(BM_BareLuaCFunction);
BENCHMARK(BM_NativeThroughDispatcher);
BENCHMARK(BM_NativeWidenedIntToFloat);
BENCHMARK(BM_NativeThirdOverload);
BENCHMARK(BM_CustomTypeOperator);
BENCHMARK(BM_HandlerCall);
BENCHMARK(BM_PatternGsubWords);
BENCHMARK(BM_TightLoopWithLimits);
BENCHMARK(BM_TightLoopWithoutLimits);
BENCHMARK(BM_CreateEngine);

}  // namespace
