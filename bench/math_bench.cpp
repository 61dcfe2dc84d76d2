#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "modules/mod.hpp"

namespace {

using namespace kest::modules;

// The math API as scripts use it: operators dispatch over the seven `*` overloads of all the math
// sub-modules, properties go through the type's getter table.
void run_math_loop(benchmark::State& state, const char* setup, const char* body) {
    EngineOptions o;
    o.instruction_budget = UINT64_MAX / 4;
    o.time_limit = std::chrono::hours(1);
    auto e = create_execution_engine(o);
    auto s = make_compiled_script("math_bench.lua", std::string("function run(n) ") + setup +
                                                        " for i = 1, n do " + body + " end return 0 end")
                 .value();
    constexpr std::int64_t kN = 100000;
    for (auto _ : state) {
        auto r = e->call<std::int64_t>(*s, "run", kN);
        if (!r) state.SkipWithError(r.error().c_str());
    }
    state.SetItemsProcessed(state.iterations() * kN);
}

const char* kVectors = "local v, w, q = Vec3(1, 2, 3), Vec3(0.5, 0.5, 0.5), Euler(10, 20, 30)";

void BM_MathVec3Add(benchmark::State& state) { run_math_loop(state, kVectors, "v = v + w"); }
// Sixth of the seven `*` rows, found in the first pass.
void BM_MathVec3TimesFloat(benchmark::State& state) { run_math_loop(state, kVectors, "v = v * 1.0"); }
// The integer only matches in the widening pass, after all seven rows were tried once.
void BM_MathVec3TimesInteger(benchmark::State& state) { run_math_loop(state, kVectors, "v = v * 1"); }
void BM_MathQuaternionTimesVec3(benchmark::State& state) { run_math_loop(state, kVectors, "v = q * v"); }
void BM_MathPropertyRead(benchmark::State& state) { run_math_loop(state, kVectors, "local x = v.x"); }

BENCHMARK(BM_MathVec3Add);
BENCHMARK(BM_MathVec3TimesFloat);
BENCHMARK(BM_MathVec3TimesInteger);
BENCHMARK(BM_MathQuaternionTimesVec3);
BENCHMARK(BM_MathPropertyRead);

}  // namespace
