// One GUI frame of the base mod's player interface with the inventory open: the Player script's
// on_observe draws the crosshair-less screen, the quickbar, the 40-slot inventory window with the
// hand recipes, and the item tooltip of the slot under the pointer; then the same with a mod's
// 5,000 hand recipes. Headless GUI: the CPU side of the frame (scripts, layout, draw lists),
// without painting. The handlers run with the game's own limits.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "chunk.hpp"
#include "client_events.hpp"
#include "client_resources.hpp"
#include "client_state.hpp"
#include "content/game_content.hpp"
#include "dispatch.hpp"
#include "game_state.hpp"
#include "networking/transport.hpp"
#include "support/mods_folder.hpp"
#include "support/source_dir.hpp"
#include "ui/gui.hpp"

using namespace kest;

namespace {

// A mod adding `count` hand recipes after the base game's (recipe i turns one cobblestone into i
// stones), as a large mod pack might.
void write_recipe_mod(const test::ModsFolder& folder, int count) {
    folder.write("many/mod.toml", test::manifest("many", "Many recipes", "many/main.lua"));
    folder.write("many/main.lua", "function setup(mod_data)\n"
                                  "    for i = 1, " + std::to_string(count) + " do\n"
                                  "        mod_data:add(RecipeBuilder('Many' .. i .. ':Many', 'Stone ' .. i, 100 + i,\n"
                                  "            'StoneIcon:Kestrunia'):crafted_in('Hand')\n"
                                  "            :with_input(WeakItemStack('Cobblestone:Kestrunia', 1))\n"
                                  "            :with_output(WeakItemStack('Stone:Kestrunia', i)))\n"
                                  "    end\n"
                                  "    return mod_data\n"
                                  "end\n");
}

struct InventoryFrame {
    std::unique_ptr<test::ModsFolder> folder;  // with extra recipes: the base mod and the recipe mod
    std::shared_ptr<const Assets> assets;
    GameStateCell game;
    ClientStateCell client;
    std::unique_ptr<ScriptEventSink> sink;
    std::unique_ptr<ScopedEventSink> installed;
    std::unique_ptr<ScopedClientEventSink> client_installed;
    ui::HeadlessGuiBackend* backend = new ui::HeadlessGuiBackend();
    ui::Gui gui{std::unique_ptr<ui::GuiBackend>(backend)};
    std::uint64_t failures = 0;  // handler runs that failed (a stopped run among them)

    explicit InventoryFrame(int extra_recipes = 0) {
        if (extra_recipes > 0) {
            folder = std::make_unique<test::ModsFolder>();
            folder->copy_base_mod();
            write_recipe_mod(*folder, extra_recipes);
        } else {
            std::filesystem::current_path(KEST_SOURCE_DIR);
        }
        content::DiscoveryOptions options;
        options.loader.watch_scripts = false;
        options.loader.preferences.clear();
        HeadlessClientSink client_sink;
        std::ostringstream quiet;
        std::streambuf* saved = std::cout.rdbuf(quiet.rdbuf());
        auto loaded = content::load_game_content(client_sink, options);
        std::cout.rdbuf(saved);
        if (auto* error = std::get_if<std::string>(&loaded)) throw std::runtime_error(*error);
        assets = std::get<LoadedAssets>(loaded).assets;

        World world = World::create("Bench", 1);
        const ChunkLocation at{0, -1, 0};
        world.chunks.insert_or_assign(at, Chunk(at, assets->voxel_prefabs.at(VoxelIdentifier("Stone:Kestrunia"))->get_variant()));
        // Every slot filled, from all the items there are, so every slot draws an icon and a count.
        Inventory slots(40);
        std::size_t i = 0;
        for (const auto& [id, item] : assets->items) {
            if (i == slots.size()) break;
            slots[i] = ItemStack{item, static_cast<std::uint32_t>(i + 1), {}};
            ++i;
        }
        for (; i < slots.size(); ++i) slots[i] = slots[i % assets->items.size()];
        Entity player;
        player.prefab = assets->entity_prefabs.at(EntityIdentifier("Player:Kestrunia"));
        player.metadata.set("State:Inventory", MetaData::inventory(std::move(slots)));
        player.metadata.set("PlayerIdentifier", MetaData::string("P1"));
        player.metadata.set("State:OpenMenu", MetaData::string("Inventory"));
        world.players["P1"] = world.spawn_entity(std::move(player));
        game = make_game_state(std::move(world), assets);

        // The game's own handler limits; a failed or stopped run is counted, not printed.
        DispatchOptions dispatch;
        dispatch.output = [this](std::string_view) { ++failures; };
        sink = std::make_unique<ScriptEventSink>(dispatch);
        installed = std::make_unique<ScopedEventSink>(*sink);
        client_installed = std::make_unique<ScopedClientEventSink>(*sink);
        ClientSetup setup;
        setup.assets = assets;
        setup.resources = std::make_shared<ClientResourceTable>();
        setup.player_id = "P1";
        client = ClientState::create(std::move(setup));
        client.borrow_mut()->replica.game_state = game;

        // Settle the windows' sizes, then rest the pointer on a filled slot of the inventory.
        gui.set_recording(true);
        for (int n = 0; n < 3; ++n) frame();
        const ui::ItemRecord* hovered = nullptr;
        for (const auto& r : gui.items())
            if (r.max_x - r.min_x == 50.0f && r.max_y < 600.0f) {
                hovered = &r;
                break;
            }
        if (!hovered) throw std::runtime_error("the inventory window was not drawn");
        backend->mouse_x = (hovered->min_x + hovered->max_x) / 2 + 100.0f;  // the third slot
        backend->mouse_y = (hovered->min_y + hovered->max_y) / 2 + 50.0f;   // of the second row
        gui.set_recording(false);
        frame();
        failures = 0;
    }

    void frame() {
        gui.run_pass([&] {
            auto lease = std::make_shared<ui::GuiLease>(ui::GuiLease{&gui});
            send_observe(client, GuiContext{lease});
            lease->gui = nullptr;
        });
    }
};

void BM_OpenInventoryFrame(benchmark::State& state) {
    InventoryFrame f;
    for (auto _ : state) f.frame();
    state.SetLabel("40 slots, recipes and an item tooltip");
}
BENCHMARK(BM_OpenInventoryFrame)->Unit(benchmark::kMillisecond);

// The same frame with a mod's 5,000 hand recipes in the list. "failed" counts the handler runs
// per frame that did not finish (stopped at the handler's time limit).
void BM_OpenInventoryFrameManyRecipes(benchmark::State& state) {
    InventoryFrame f(static_cast<int>(state.range(0)));
    for (auto _ : state) f.frame();
    state.counters["failed"] = benchmark::Counter(static_cast<double>(f.failures), benchmark::Counter::kAvgIterations);
    state.SetLabel("40 slots, base recipes and 5,000 more, an item tooltip");
}
BENCHMARK(BM_OpenInventoryFrameManyRecipes)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
