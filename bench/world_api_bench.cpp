// The play-time world API as handlers use it: reading and writing voxels through the script
// functions next to the same native calls, a voxel handler doing both, listing 1,000 entities in a
// 64-cell cube, and matching inventories against a station of 200 recipes.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "assets/recipe.hpp"
#include "dispatch.hpp"
#include "modules/handles.hpp"
#include "modules/mod.hpp"
#include "util/rng.hpp"

namespace {

using namespace kest;
using namespace kest::modules;
namespace fs = std::filesystem;

struct BenchWorld {
    fs::path dir = fs::temp_directory_path() / ("kest_world_api_bench_" + std::to_string(::getpid()));
    std::shared_ptr<Assets> assets = std::make_shared<Assets>();
    GameStateCell game;
    VoxelVariantHandle air, stone;
    std::unique_ptr<Engine> engine;

    BenchWorld() {
        fs::create_directories(dir);
        air = voxel("Air:Kestrunia", "")->get_variant();
        stone = voxel("Stone:Bench", "")->get_variant();
        auto world = World::create("Bench", 1);
        for (std::int64_t x = 0; x < 2; ++x)
            for (std::int64_t y = 0; y < 2; ++y)
                for (std::int64_t z = 0; z < 2; ++z) world.chunks.insert_or_assign({x, y, z}, Chunk({x, y, z}, air));
        game = make_game_state(std::move(world), assets);
        EngineOptions o;
        o.instruction_budget = UINT64_MAX / 4;
        o.time_limit = std::chrono::hours(1);
        engine = create_execution_engine(o);
    }
    ~BenchWorld() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::shared_ptr<const VoxelPrefab> voxel(const std::string& id, const std::string& source) {
        const fs::path path = dir / (std::to_string(assets->voxel_prefabs.size()) + ".lua");
        std::ofstream(path, std::ios::binary | std::ios::trunc) << source;
        auto p = VoxelPrefab::create(Reloader::unwatched(path.string()));
        p->identifier = VoxelIdentifier(id);
        p->default_variant = WeakVoxelVariant{p->identifier};
        std::shared_ptr<const VoxelPrefab> shared = p;
        assets->voxel_prefabs.insert_or_assign(shared->identifier, shared);
        return shared;
    }
    // Runs `function run(n)` of the source n times per iteration, with game_state, air and stone in scope.
    void loop(benchmark::State& state, const std::string& body, std::int64_t n, std::int64_t calls_per_round,
              const std::function<void(lua_State*, int)>& extra = {}) {
        auto script = make_compiled_script("bench.lua", "function run(n)\n  local gs, air, stone = game_state, air, stone\n"
                                                        "  local loc = VoxelLocation(10, 20, 30)\n  local acc\n"
                                                        "  for i = 1, n do " + body + " end\n  return 0\nend");
        auto scope = [&](lua_State* L, int env) {
            Conv<GameStateHandle>::push(L, game_state_handle(game));
            lua_setfield(L, env, "game_state");
            Conv<VoxelVariantHandle>::push(L, air);
            lua_setfield(L, env, "air");
            Conv<VoxelVariantHandle>::push(L, stone);
            lua_setfield(L, env, "stone");
            if (extra) extra(L, env);
        };
        for (auto _ : state) {
            auto r = engine->call_scoped<std::int64_t>(*script.value(), "run", scope, n);
            if (!r) state.SkipWithError(r.error().c_str());
        }
        state.SetItemsProcessed(state.iterations() * n * calls_per_round);
    }
};

constexpr std::int64_t kRounds = 10000;

void BM_ApiEmptyLoop(benchmark::State& state) { BenchWorld().loop(state, "acc = i", kRounds, 1); }
void BM_ApiGetVoxel(benchmark::State& state) { BenchWorld().loop(state, "acc = gs:get_voxel(loc)", kRounds, 1); }
void BM_ApiGetVoxelXYZ(benchmark::State& state) { BenchWorld().loop(state, "acc = gs:get_voxel(10, 20, 30)", kRounds, 1); }
void BM_ApiSetVoxel(benchmark::State& state) {
    BenchWorld().loop(state, "gs:set_voxel(loc, (i % 2 == 0) and air or stone)", kRounds, 1);
}
void BM_ApiGetThenSetVoxel(benchmark::State& state) {
    BenchWorld().loop(state, "local v = gs:get_voxel(loc) gs:set_voxel(loc, v == air and stone or air)", kRounds, 2);
}
// The same loops with the run limits' instruction hook off (the scope is filled inside the run,
// after the hook is set): what the hook costs these calls, the floor no binding work can lower.
void without_limits(lua_State* L, int) { lua_sethook(L, nullptr, 0, 0); }
void BM_ApiEmptyLoopWithoutLimits(benchmark::State& state) {
    BenchWorld().loop(state, "acc = i", kRounds, 1, without_limits);
}
void BM_ApiGetVoxelWithoutLimits(benchmark::State& state) {
    BenchWorld().loop(state, "acc = gs:get_voxel(loc)", kRounds, 1, without_limits);
}
// Finding a method of a type with properties (the game state has `tick`) takes a call of the
// type's __index function; types without properties find theirs in a plain table.
void BM_ApiMethodLookup(benchmark::State& state) { BenchWorld().loop(state, "acc = gs.get_voxel", kRounds, 1); }
BENCHMARK(BM_ApiEmptyLoop);
BENCHMARK(BM_ApiEmptyLoopWithoutLimits);
BENCHMARK(BM_ApiMethodLookup);
BENCHMARK(BM_ApiGetVoxel);
BENCHMARK(BM_ApiGetVoxelWithoutLimits);
BENCHMARK(BM_ApiGetVoxelXYZ);
BENCHMARK(BM_ApiSetVoxel);
BENCHMARK(BM_ApiGetThenSetVoxel);

// The same work as native calls, borrowing the game state as the script functions do.
void BM_NativeGetVoxel(benchmark::State& state) {
    BenchWorld w;
    const VoxelLocation loc{10, 20, 30};
    for (auto _ : state) {
        auto gs = w.game.borrow();
        benchmark::DoNotOptimize(gs->world.get_voxel(loc));
    }
    state.SetItemsProcessed(state.iterations());
}
void BM_NativeSetVoxel(benchmark::State& state) {
    BenchWorld w;
    const VoxelLocation loc{10, 20, 30};
    bool flip = false;
    for (auto _ : state) {
        auto gs = w.game.borrow_mut();
        benchmark::DoNotOptimize(gs->world.set_voxel(loc, (flip = !flip) ? w.stone : w.air));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NativeGetVoxel);
BENCHMARK(BM_NativeSetVoxel);

// A voxel handler run by the tick's dispatch: 100 reads and 100 writes of its neighbour per event.
void BM_HandlerGetAndSetVoxel(benchmark::State& state) {
    BenchWorld w;
    const auto handler = w.voxel("Handler:Bench", R"(
function on_tick(v, l, gs)
  local east = l:east()
  for i = 1, 100 do
    local n = gs:get_voxel(east)
    gs:set_voxel(east, gs:get_voxel(l))
    gs:set_voxel(east, n)
  end
  return event.ACCEPT
end)");
    w.game.borrow_mut()->world.set_voxel({10, 20, 30}, handler->get_variant());
    DispatchOptions o;
    o.engine.instruction_budget = UINT64_MAX / 4;
    o.engine.time_limit = std::chrono::hours(1);
    ScriptEventSink sink(o);
    const auto variant = handler->get_variant();
    for (auto _ : state) benchmark::DoNotOptimize(sink.voxel_event(variant, {10, 20, 30}, VoxelEvent::Tick{}, w.game));
    state.SetItemsProcessed(state.iterations() * 300);  // world calls per event
}
BENCHMARK(BM_HandlerGetAndSetVoxel);

// A flood search through open air out to max_distance 40 (tens of thousands of cells, clipped by
// the loaded chunks) that finds nothing: what a wide search costs.
void BM_FloodSearchOpenAir40(benchmark::State& state) {
    BenchWorld w;
    w.loop(state,
           "local air_type = gs:get_voxel(loc).prefab "
           "assert(flood_search(gs, VoxelLocation(32, 32, 32), air_type, stone.prefab, 40) == nil)",
           1, 1);
}
BENCHMARK(BM_FloodSearchOpenAir40);

// 1,000 entities scattered in a 64-cell cube, listed by a box around all of them.
void get_entities_in(benchmark::State& state, const char* min, const char* max) {
    BenchWorld w;
    Xoshiro256pp rng(5);
    {
        auto gs = w.game.borrow_mut();
        for (int i = 0; i < 1000; ++i) {
            Entity e;
            e.position = {static_cast<double>(rng.next_u64() % 6400) / 100.0, static_cast<double>(rng.next_u64() % 6400) / 100.0,
                          static_cast<double>(rng.next_u64() % 6400) / 100.0};
            gs->world.spawn_entity(std::move(e));
        }
    }
    w.loop(state,
           std::string("acc = gs:get_entities(") + min + ", " + max + ", function(e) return true end) assert(#acc == 1000)",
           1, 1000);
}
void BM_GetEntities64Cube(benchmark::State& state) { get_entities_in(state, "Vec3(0, 0, 0)", "Vec3(63.9, 63.9, 63.9)"); }
void BM_GetEntitiesHugeBox(benchmark::State& state) { get_entities_in(state, "Vec3(-1e9, -1e9, -1e9)", "Vec3(1e9, 1e9, 1e9)"); }
BENCHMARK(BM_GetEntities64Cube);
BENCHMARK(BM_GetEntitiesHugeBox);

// 200 recipes at one station, each with three inputs; inventories of nine input slots and one
// output slot. Only the last recipe in crafting order matches (every earlier one is tried first).
void BM_FindPossibleRecipe200(benchmark::State& state) {
    BenchWorld w;
    std::vector<std::shared_ptr<const ItemPrefab>> items;
    for (int i = 0; i <= 50; ++i) {
        auto item = std::make_shared<ItemPrefab>();
        item->identifier = ItemIdentifier("Item" + std::to_string(i) + ":Bench");
        items.push_back(item);
        w.assets->items.insert_or_assign(item->identifier, item);
    }
    for (int r = 0; r < 200; ++r) {
        auto recipe = std::make_shared<Recipe>();
        recipe->identifier = RecipeIdentifier("Recipe" + std::to_string(r) + ":Bench");
        recipe->name = "Recipe " + std::to_string(r);
        recipe->priority = r;
        recipe->crafted_in = {"Bench"};
        for (int k = 0; k < 3; ++k) recipe->inputs.push_back(ItemStack{items[(r + k * 7) % 50], 2, {}});
        if (r == 199) recipe->inputs[0].item = items[50];  // the only recipe using item 50
        recipe->outputs.push_back(ItemStack{items[r % 50], 1, {}});
        w.assets->recipes.insert_or_assign(recipe->identifier, recipe);
    }
    index_station_recipes(*w.assets);
    // Holds the inputs of recipe 199 only: items 50, 6 and 13.
    std::vector<std::optional<ItemStack>> inputs(9);
    inputs[2] = ItemStack{items[13], 5, {}};
    inputs[4] = ItemStack{items[50], 5, {}};
    inputs[7] = ItemStack{items[6], 5, {}};
    std::vector<std::optional<ItemStack>> outputs(1);
    w.loop(state, "acc = find_possible_recipe('Bench', inputs, outputs, gs) assert(acc.priority == 199)", 1, 1,
           [&](lua_State* L, int env) {
               Conv<std::vector<std::optional<ItemStack>>>::push(L, inputs);
               lua_setfield(L, env, "inputs");
               Conv<std::vector<std::optional<ItemStack>>>::push(L, outputs);
               lua_setfield(L, env, "outputs");
           });
}
BENCHMARK(BM_FindPossibleRecipe200);

}  // namespace
