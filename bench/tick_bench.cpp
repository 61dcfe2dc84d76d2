// One full host tick with RenderDistance 8 round one player, after the terrain in range has been
// generated and decorated (steady state: the scheduler's walk finds nothing to do, the chunk pass
// visits all 19 x 19 x 5 chunks). Measured with the accepting sink (the tick's own cost) and with
// the script dispatcher installed, every voxel having a script without Random or Tick handlers.
//
// And the host's tick as the game runs it: the base mod from the source tree, render distance 8,
// eight players walking with their own scripts, scripts watched for changes. Each tick's CPU time
// on the calling thread is recorded: median, p99 and the cost per loaded chunk. Paced (/paced:1),
// as the host runs it: each tick starts a tick period after the previous one's start, so that
// in between the host sleeps and the tick's data leaves the caches. Back to back (/paced:0), with
// warm caches, for comparison.
//
// And players standing together where they joined, as a crowd does round the spawn: N players
// idle on one spot, paced, their bodies overlapping, so every player's scripts find all the
// others close by.
#include "support/source_dir.hpp"
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <unistd.h>

#include "../tests/support/test_content.hpp"
#include "assets/setting.hpp"
#include "content/game_content.hpp"
#include "dispatch.hpp"
#include "physics_world.hpp"
#include "support/temp_dir.hpp"
#include "bench_stats.hpp"
#include "game_state.hpp"
#include "host_server_state.hpp"
#include "util/precise_sleep.hpp"
#include "terrain.hpp"
#include "world.hpp"

using namespace kest;

namespace {

// C++ allocations made on this thread while counting is on (the tick's own; Lua's heap is apart).
thread_local bool t_count_news = false;
thread_local std::uint64_t t_news = 0;

}  // namespace

void* operator new(std::size_t size) {
    if (t_count_news) ++t_news;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// The non-throwing form too (temporary buffers of the standard algorithms), so that every block
// freed below came from malloc.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (t_count_news) ++t_news;
    return std::malloc(size ? size : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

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
    GameState::tick(gs);
    t_news = 0;
    for (auto _ : state) {
        t_count_news = true;
        GameState::tick(gs);
        t_count_news = false;
    }
    report(state, gs);
    state.counters["allocations_per_tick"] = static_cast<double>(t_news) / static_cast<double>(state.iterations());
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

// ---- the base mod with eight walking players

// The base game's content loaded from the source tree with render distance 8 and a fast terrain
// rate (so growing the world first is quick); progress lines silenced.
std::shared_ptr<const Assets> base_mod_assets(const fs::path& preferences) {
    {
        std::ofstream out(preferences);
        out << "\"RenderDistance:Kestrunia\" = { Integer = 8 }\n\"TerrainRate:Kestrunia\" = { Integer = 32 }\n";
    }
    const fs::path previous = fs::current_path();
    fs::current_path(KEST_SOURCE_DIR);
    std::streambuf* cout = std::cout.rdbuf(nullptr);
    content::DiscoveryOptions options;
    options.loader.preferences = preferences;
    HeadlessClientSink sink;
    auto loaded = content::load_game_content(sink, options);
    std::cout.rdbuf(cout);
    fs::current_path(previous);
    if (auto* error = std::get_if<std::string>(&loaded)) throw std::runtime_error(*error);
    return std::get<LoadedAssets>(loaded).assets;
}

constexpr int kWalkTicks = 150;  // 6.5 blocks at walking speed: each player stays in its chunk

// Walking players stand at the middle of chunks two apart round the origin, facing +x and -x in
// turn; players together all stand at the middle of the chunk next to the origin.
glm::dvec3 player_start(int i, bool together) {
    if (together) return {16.0, 100.0, 16.0};
    const double x = 32.0 * (i % 4 - 2) * 2 + 16.0, z = 32.0 * (i / 4 - 1) * 2 + 16.0;
    return {x, 100.0, z};
}

void place_players(GameState& g, const std::vector<EntityId>& ids, bool together) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
        glm::dvec3 at = player_start(static_cast<int>(i), together);
        if (auto hit = physics::raycast(g.world, at, {0.0, -1.0, 0.0}, false, 100.0))
            at.y = static_cast<double>(hit->location.y + 1);
        EntityCell cell = g.world.get_entity(ids[i]);
        auto e = cell.borrow_mut();
        e->position = at;
        e->velocity = {};
    }
}

// `players` players of the base mod, walking apart or standing together; each tick paced or not.
void host_tick_base_mod(benchmark::State& state, int players, bool together, bool paced) {
    test::TempDir dir{"kest_tick_bench_"};
    const auto assets = base_mod_assets(dir.path / "preferences.toml");
    const fs::path previous = fs::current_path();
    fs::current_path(KEST_SOURCE_DIR);  // scripts are found under ./mods
    GameStateCell gs = make_game_state(World("bench", 0x0123456789ABCDEFULL), assets);
    std::vector<EntityId> ids;
    {
        auto g = gs.borrow_mut();
        const auto prefab = assets->get_entity_prefab(EntityIdentifier("Player:Kestrunia"));
        for (int i = 0; i < players; ++i) {
            const std::string name = "STEAM_" + std::to_string(i + 1);
            Entity player;
            player.prefab = prefab;
            player.position = player_start(i, together);
            player.heading = {i % 2 ? 90.0 : 270.0, 0.0};
            player.metadata.set("State:Inventory", MetaData::inventory(Inventory(40)));
            player.metadata.set("PlayerIdentifier", MetaData::string(name));
            if (!together) player.metadata.set("Held:Forward", MetaData::tag());
            const EntityId id = g->world.spawn_entity(std::move(player));
            g->world.players[name] = id;
            ids.push_back(id);
        }
    }
    for (int i = 0; i < 200; ++i) {
        World::generate_terrain(gs);
        bool done = true;
        for (const auto& [at, chunk] : gs.borrow()->world.chunks) done = done && chunk.generation_state == 2;
        if (done && i > 0) break;
    }
    place_players(*gs.borrow_mut(), ids, together);

    DispatchOptions o;
    o.output = [](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); };
    ScriptEventSink sink(std::move(o));
    ScopedEventSink scoped(sink);
    for (int i = 0; i < 20; ++i) GameState::tick(gs);  // compiles the scripts, settles the players

    std::vector<double> cpu_ms;
    cpu_ms.reserve(state.max_iterations);
    int walked = 0;
    t_news = 0;
    auto next = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (paced) {
            next += HostServerState::kTickPeriod;
            precise_sleep_until(next);
            next = std::chrono::steady_clock::now();
        }
        const double start = bench::thread_cpu_ms();
        t_count_news = true;
        GameState::tick(gs);
        t_count_news = false;
        gs.borrow_mut()->world.changed_chunks.clear();  // what the host's update takes away each tick
        cpu_ms.push_back(bench::thread_cpu_ms() - start);
        if (!together && ++walked == kWalkTicks) {
            state.PauseTiming();
            place_players(*gs.borrow_mut(), ids, together);
            walked = 0;
            state.ResumeTiming();
        }
    }
    fs::current_path(previous);
    const double chunks = static_cast<double>(gs.borrow()->world.chunks.size());
    const double p50 = bench::percentile(cpu_ms, 0.5);
    state.counters["chunks"] = chunks;
    state.counters["cpu_p50_ms"] = p50;
    state.counters["cpu_p99_ms"] = bench::percentile(cpu_ms, 0.99);
    state.counters["ns_per_chunk"] = p50 * 1e6 / chunks;
    state.counters["allocations_per_tick"] = static_cast<double>(t_news) / static_cast<double>(cpu_ms.size());
}

void BM_HostTickBaseMod8Players(benchmark::State& state) { host_tick_base_mod(state, 8, false, state.range(0) != 0); }
BENCHMARK(BM_HostTickBaseMod8Players)->ArgName("paced")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1500);

void BM_HostTickBaseModPlayersTogether(benchmark::State& state) {
    host_tick_base_mod(state, static_cast<int>(state.range(0)), true, true);
}
BENCHMARK(BM_HostTickBaseModPlayersTogether)->ArgName("players")->Arg(8)->Arg(56)->Unit(benchmark::kMillisecond)->Iterations(1000);

}  // namespace
