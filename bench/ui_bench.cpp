// One GUI frame of the base mod's player interface with the inventory open: the Player script's
// on_observe draws the crosshair-less screen, the quickbar, the 40-slot inventory window with the
// hand recipes, and the item tooltip of the slot under the pointer. Headless GUI: the CPU side of
// the frame (scripts, layout, draw lists), without painting.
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
#include "support/source_dir.hpp"
#include "ui/gui.hpp"

using namespace kest;

namespace {

struct InventoryFrame {
    std::shared_ptr<const Assets> assets;
    GameStateCell game;
    ClientStateCell client;
    std::unique_ptr<ScriptEventSink> sink;
    std::unique_ptr<ScopedEventSink> installed;
    std::unique_ptr<ScopedClientEventSink> client_installed;
    ui::HeadlessGuiBackend* backend = new ui::HeadlessGuiBackend();
    ui::Gui gui{std::unique_ptr<ui::GuiBackend>(backend)};

    InventoryFrame() {
        std::filesystem::current_path(KEST_SOURCE_DIR);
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

        sink = std::make_unique<ScriptEventSink>(DispatchOptions{});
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

}  // namespace
