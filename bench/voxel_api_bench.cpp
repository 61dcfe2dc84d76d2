// The voxel script API as a handler uses it: reading a variant's properties and building location
// offsets, next to a bare Lua C function call in the same engine (the floor for any native call)
// and the same function registered through the binding (what the dispatcher adds to every call).
#include <benchmark/benchmark.h>

#include "modules/mod.hpp"
#include "modules/voxel.hpp"

namespace {

using namespace kest;
using namespace kest::modules;

int bare_half(lua_State* L) {
    lua_pushnumber(L, luaL_checknumber(L, 1) / 2);
    return 1;
}

double half(double x) { return x / 2; }

const ModuleTable& half_module() {
    static const ModuleTable table = [] {
        ModuleBuilder m("bench");
        m.fn<&half>("half", {"x"});
        return m.build();
    }();
    return table;
}

struct Fixture {
    std::unique_ptr<Engine> engine;
    VoxelVariantHandle variant;
    VoxelPrefabHandle prefab;

    Fixture() {
        EngineOptions o;
        o.instruction_budget = UINT64_MAX / 4;
        o.time_limit = std::chrono::hours(1);
        auto modules = standard_modules();
        modules.push_back(&half_module());
        engine = create_engine(std::make_shared<const ApiRegistry>(modules), o);
        engine->protect([](lua_State* L) {
            lua_pushglobaltable(L);
            lua_pushcfunction(L, bare_half);
            lua_setfield(L, -2, "bare_half");
        });
        auto p = VoxelPrefab::create(Reloader::unwatched("./mods/bench/lamp.lua"));
        p->identifier = VoxelIdentifier("Lamp:Bench");
        p->name = "Lamp";
        MetaDataContainer m;
        m.set("Level", MetaData::i64(3));
        prefab = p;
        variant = prefab->get_variant(VoxelRotation::East, std::move(m));
    }
};

// `body` runs n times inside a Lua loop with `v` (a variant), `p` (its prefab), `loc` and `off`
// (locations) as locals; the figure is per iteration, loop included.
// `limits` false turns the run limits' instruction hook off for the run (the scope is filled after
// the run set it).
void run_loop(benchmark::State& state, const char* body, bool limits = true) {
    Fixture f;
    auto script = make_compiled_script(
        "bench.lua", std::string("function run(n)\n"
                                 "  local v, p, loc, off = variant, prefab, VoxelLocation(10, 64, -3), VoxelLocation(0, 1, 0)\n"
                                 "  local acc\n"
                                 "  for i = 1, n do ") +
                         body + " end\n  return 0\nend");
    auto scope = [&f, limits](lua_State* L, int env) {
        if (!limits) lua_sethook(L, nullptr, 0, 0);
        Conv<VoxelVariantHandle>::push(L, f.variant);
        lua_setfield(L, env, "variant");
        Conv<VoxelPrefabHandle>::push(L, f.prefab);
        lua_setfield(L, env, "prefab");
    };
    constexpr std::int64_t kN = 100000;
    for (auto _ : state) {
        auto r = f.engine->call_scoped<std::int64_t>(*script.value(), "run", scope, kN);
        if (!r) state.SkipWithError(r.error().c_str());
    }
    state.SetItemsProcessed(state.iterations() * kN);
}

void BM_EmptyLuaLoop(benchmark::State& state) { run_loop(state, "acc = i"); }
void BM_BareLuaCFunction(benchmark::State& state) { run_loop(state, "acc = bare_half(1.5)"); }
void BM_DispatchedCFunction(benchmark::State& state) { run_loop(state, "acc = half(1.5)"); }
void BM_BareLuaCFunctionWithoutLimits(benchmark::State& state) { run_loop(state, "acc = bare_half(1.5)", false); }
void BM_DispatchedCFunctionWithoutLimits(benchmark::State& state) { run_loop(state, "acc = half(1.5)", false); }
void BM_VariantRotation(benchmark::State& state) { run_loop(state, "acc = v.rotation"); }
void BM_VariantPrefab(benchmark::State& state) { run_loop(state, "acc = v.prefab"); }
void BM_LocationPlusOffset(benchmark::State& state) { run_loop(state, "acc = loc + off"); }
void BM_LocationNeighbour(benchmark::State& state) { run_loop(state, "acc = loc:east()"); }
void BM_RotationAndOffset(benchmark::State& state) { run_loop(state, "acc = v.rotation; acc = loc + off"); }
void BM_InternedVariantLookup(benchmark::State& state) { run_loop(state, "acc = get_variant(p, voxel.ROT_EAST)"); }

BENCHMARK(BM_EmptyLuaLoop);
BENCHMARK(BM_BareLuaCFunction);
BENCHMARK(BM_DispatchedCFunction);
BENCHMARK(BM_BareLuaCFunctionWithoutLimits);
BENCHMARK(BM_DispatchedCFunctionWithoutLimits);
BENCHMARK(BM_VariantRotation);
BENCHMARK(BM_VariantPrefab);
BENCHMARK(BM_LocationPlusOffset);
BENCHMARK(BM_LocationNeighbour);
BENCHMARK(BM_RotationAndOffset);
BENCHMARK(BM_InternedVariantLookup);

}  // namespace
