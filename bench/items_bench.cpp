// The host with items lying round its player: the base mod at render distance 8, the hosting
// player standing still, and N single items of cobblestone lying on the ground six blocks from it
// (out of its reach), as a player leaves them who breaks blocks and walks on. Measured: each
// pass's CPU time on the host thread, paced as the game runs, and the handler runs that the
// passes' script time left out (skipped) or that a run limit stopped.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench_host.hpp"
#include "dispatch.hpp"
#include "physics_world.hpp"

namespace {

using namespace kest;
using namespace kest::bench;
using namespace kest::bench::host;

// What the dispatcher's lines say: handler runs skipped for lack of the tick's script time, and
// runs stopped by a limit.
struct HandlerLines {
    std::uint64_t skipped = 0, stopped = 0;
    void add(std::string_view line) {
        constexpr std::string_view kSkipped = " handler runs skipped";
        if (const auto end = line.find(kSkipped); end != std::string_view::npos) {
            const auto start = line.rfind(' ', end - 1) + 1;
            skipped += std::strtoull(std::string(line.substr(start, end - start)).c_str(), nullptr, 10);
        }
        for (std::string_view stop : {"script stopped: ", "not enough memory"})
            for (auto at = line.find(stop); at != std::string_view::npos; at = line.find(stop, at + 1)) ++stopped;
    }
};

// Sets base-mod settings for as long as it lives.
class ScopedSettings {
public:
    ScopedSettings(std::initializer_list<std::pair<const char*, std::int64_t>> values) {
        for (const auto& [id, value] : values) {
            auto setting = base_mod().assets->get_setting(SettingIdentifier(id));
            saved_.emplace_back(setting, setting->current_value());
            setting->set_current(SettingValue::integer(value));
        }
    }
    ~ScopedSettings() {
        for (auto& [setting, value] : saved_) setting->set_current(value);
    }
    ScopedSettings(const ScopedSettings&) = delete;
    ScopedSettings& operator=(const ScopedSettings&) = delete;

private:
    std::vector<std::pair<std::shared_ptr<const Setting>, std::optional<SettingValue>>> saved_;
};

bool all_decorated(const World& world) {
    return std::all_of(world.chunks.begin(), world.chunks.end(),
                       [](const auto& c) { return c.second.generation_state == 2; });
}

// The world grown round the hosting player at render distance 8, once per process.
const std::vector<std::uint8_t>& grown_world_8() {
    static const std::vector<std::uint8_t> bytes = [] {
        Host host(World("Bench", 0x0123456789ABCDEFULL));
        for (int pass = 0; pass < 3000; ++pass) {
            host.step();
            const World& world = host.server->game_state.borrow()->world;
            if (all_decorated(world) && world.changed_chunks.empty() && pass > 50) break;
        }
        return host.server->game_state.borrow()->world.save();
    }();
    return bytes;
}

void BM_HostItemsRoundAPlayer(benchmark::State& state) {
    if (!base_mod().error.empty()) {
        state.SkipWithError(base_mod().error.c_str());
        return;
    }
    const int items = static_cast<int>(state.range(0));
    const ScopedSettings settings{{"RenderDistance:Kestrunia", 8}, {"TerrainRate:Kestrunia", 32}};
    HandlerLines lines;
    std::vector<double> cpu;
    std::size_t entities = 0;
    for (auto _ : state) {
        auto loaded = World::load_bytes(grown_world_8(), "Bench", *base_mod().assets);
        Host host(std::get<World>(std::move(loaded)), [&lines] {
            DispatchOptions o;
            o.output = [&lines](std::string_view s) { lines.add(s); };
            return std::make_unique<ScriptEventSink>(std::move(o));
        });
        // The hosting player joins and lands.
        for (int i = 0; i < 100; ++i) host.paced_step();
        {
            auto gs = host.server->game_state.borrow_mut();
            World& world = gs->world;
            const auto player = world.players.at("STEAM_1");
            if (!player) {
                state.SkipWithError("the hosting player has no entity");
                return;
            }
            const glm::dvec3 feet = world.get_entity(*player).borrow()->position;
            const auto prefab = gs->assets->get_entity_prefab(EntityIdentifier("DroppedItem:Kestrunia"));
            const auto cobblestone = gs->assets->items.at(ItemIdentifier("Cobblestone:Kestrunia"));
            for (int i = 0; i < items; ++i) {
                // On a circle six blocks from the middle of the player's body, on the ground.
                const double angle = 6.283185307179586 * i / items;
                glm::dvec3 at{feet.x + 0.5 + 6.0 * std::cos(angle), feet.y + 8.0, feet.z + 0.5 + 6.0 * std::sin(angle)};
                if (auto hit = physics::raycast(world, at, {0.0, -1.0, 0.0}, false, 100.0))
                    at.y = static_cast<double>(hit->location.y + 1);
                Entity item;
                item.prefab = prefab;
                item.position = at;
                item.metadata.set("State:Inventory", MetaData::inventory(Inventory{ItemStack{cobblestone, 1, {}}}));
                world.spawn_entity(std::move(item));
            }
        }
        // The items settle and lie longer than a player needs to wait before picking them up.
        for (int i = 0; i < 100; ++i) host.paced_step();
        lines = {};
        for (int i = 0; i < 1000; ++i) cpu.push_back(host.paced_step());
        entities = host.server->game_state.borrow()->world.entities.size();
    }
    state.counters["items"] = items;
    state.counters["entities"] = static_cast<double>(entities);
    state.counters["tick_cpu_p50_ms"] = percentile(cpu, 0.5);
    state.counters["tick_cpu_p99_ms"] = percentile(cpu, 0.99);
    state.counters["runs_skipped"] = static_cast<double>(lines.skipped);
    state.counters["runs_stopped"] = static_cast<double>(lines.stopped);
}
BENCHMARK(BM_HostItemsRoundAPlayer)->ArgName("items")->Arg(0)->Arg(240)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
