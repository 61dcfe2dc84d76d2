// One full host tick with RenderDistance 8 round one player, after the terrain in range has been
// generated and decorated (steady state: the scheduler's walk finds nothing to do, the chunk pass
// visits all 19 x 19 x 5 chunks). Measured with the accepting sink (the tick's own cost) and with
// the script dispatcher installed, every voxel having a script without Random or Tick handlers.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

#include "../tests/support/test_content.hpp"
#include "assets/setting.hpp"
#include "dispatch.hpp"
#include "game_state.hpp"
#include "terrain.hpp"
#include "world.hpp"

using namespace kest;

namespace {

namespace fs = std::filesystem;

struct Content : test::TestContent {
    Content() {
        air = add_voxel(test::air_builder().with_replacable_by_growth());
        add_base_voxels();
        for (auto [id, v] : {std::pair{"RenderDistance:Kestrunia", 8}, std::pair{"TerrainRate:Kestrunia", 64}}) {
            auto s = std::make_shared<const Setting>(SettingBuilder(id, id, "General", "World", 0,
                                                                    {SettingBehavior::IntegerSliderSetting{-1, 64}},
                                                                    SettingValue::integer(v))
                                                         .to_setting());
            assets.settings.insert_or_assign(s->identifier, s);
        }
    }
    std::shared_ptr<const Assets> shared() const {
        return std::shared_ptr<const Assets>(std::shared_ptr<void>{}, &assets);
    }
};

// The test content's scripts live at ./mods/test/<identifier>.lua: a temporary working folder
// holds them for the scripted run.
struct ScriptFolder {
    ScriptFolder(const Assets& assets) {
        dir = fs::temp_directory_path() / ("kest_tick_bench_" + std::to_string(::getpid()));
        fs::create_directories(dir / "mods" / "test");
        for (const auto& [id, prefab] : assets.voxel_prefabs) {
            std::ofstream(dir / "mods" / "test" / (id.identifier() + ".lua"))
                << "function on_break(v, l, o, e, gs) return event.ACCEPT end\n";
        }
        previous = fs::current_path();
        fs::current_path(dir);
    }
    ~ScriptFolder() {
        fs::current_path(previous);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path dir, previous;
};

GameStateCell grown_world(const Content& c) {
    GameStateCell gs = make_game_state(World("bench", 0x0123456789ABCDEFULL), c.shared());
    {
        auto g = gs.borrow_mut();
        Entity player;
        player.position = {8.0, 120.0, 8.0};
        g->world.players["STEAM_1"] = g->world.spawn_entity(std::move(player));
    }
    // Until every chunk in range is decorated.
    for (int i = 0; i < 100; ++i) {
        World::generate_terrain(gs);
        bool done = true;
        for (const auto& [at, chunk] : gs.borrow()->world.chunks) done = done && chunk.generation_state == 2;
        if (done && i > 0) break;
    }
    gs.borrow_mut()->world.changed_chunks.clear();
    return gs;
}

void report(benchmark::State& state, const GameStateCell& gs) {
    state.counters["chunks"] = static_cast<double>(gs.borrow()->world.chunks.size());
}

void BM_TickRenderDistance8(benchmark::State& state) {
    static const Content c;
    GameStateCell gs = grown_world(c);
    for (auto _ : state) GameState::tick(gs);
    report(state, gs);
}
BENCHMARK(BM_TickRenderDistance8)->Unit(benchmark::kMillisecond);

void BM_TickRenderDistance8Scripted(benchmark::State& state) {
    static const Content c;
    ScriptFolder folder(c.assets);
    GameStateCell gs = grown_world(c);
    DispatchOptions o;
    o.output = [](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); };
    ScriptEventSink sink(std::move(o));
    ScopedEventSink scoped(sink);
    GameState::tick(gs);  // compiles the scripts once
    for (auto _ : state) GameState::tick(gs);
    report(state, gs);
}
BENCHMARK(BM_TickRenderDistance8Scripted)->Unit(benchmark::kMillisecond);

}  // namespace
