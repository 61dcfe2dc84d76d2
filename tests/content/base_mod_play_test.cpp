// The base game's player and dropped-item scripts at play time, on a small stone world loaded with
// the shipped content: looking and choosing a slot from the client's "Input" action, then walking,
// falling, jumping, breaking a voxel, picking up what it dropped and placing it back.
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>

#include "bytehelper.hpp"
#include "chunk.hpp"
#include "client_events.hpp"
#include "client_resources.hpp"
#include "client_state.hpp"
#include "content/game_content.hpp"
#include "dispatch.hpp"
#include "game_state.hpp"
#include "networking/messages.hpp"
#include "networking/transport.hpp"
#include "support/jumping_cpu_clock.hpp"
#include "support/mods_folder.hpp"
#include "ui/gui.hpp"

namespace kest {
namespace {

// Stone below y = 0 over four chunks around the origin; air above.
class BaseModPlay : public ::testing::Test {
protected:
    void SetUp() override {
        folder_.copy_base_mod();
        add_mods(folder_);
        content::DiscoveryOptions options;
        options.loader.watch_scripts = false;
        options.loader.preferences.clear();
        HeadlessClientSink sink;
        testing::internal::CaptureStdout();
        auto loaded = content::load_game_content(sink, options);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(std::holds_alternative<LoadedAssets>(loaded)) << std::get<std::string>(loaded);
        assets_ = std::get<LoadedAssets>(loaded).assets;

        const auto air = variant("Air:Kestrunia");
        const auto stone = variant("Stone:Kestrunia");
        World world = World::create("Play", 1);
        for (std::int64_t x = -1; x <= 0; ++x)
            for (std::int64_t y = -1; y <= 0; ++y)
                for (std::int64_t z = -1; z <= 0; ++z) {
                    const ChunkLocation at{x, y, z};
                    world.chunks.insert_or_assign(at, Chunk(at, y < 0 ? stone : air));
                }
        game_ = make_game_state(std::move(world), assets_);

        DispatchOptions dispatch;
        dispatch.engine.time_limit = std::chrono::seconds(10);  // a loaded machine compiles slowly
        dispatch.tick_script_budget = std::chrono::seconds(10);
        dispatch.output = [this](std::string_view s) { out_ += s; };
        dispatch.engine.output = [this](std::string_view s) { out_ += s; };
        sink_ = std::make_unique<ScriptEventSink>(dispatch);
        installed_ = std::make_unique<ScopedEventSink>(*sink_);
    }
    void TearDown() override {
        installed_.reset();
        sink_.reset();
        EXPECT_EQ(out_, "");  // no script failed
    }

    // Further mods beside the base game.
    virtual void add_mods(const test::ModsFolder&) {}

    VoxelVariantHandle variant(const std::string& id) const {
        return assets_->voxel_prefabs.at(VoxelIdentifier(id))->get_variant();
    }
    std::string voxel_at(VoxelLocation at) const {
        auto v = game_.borrow()->world.get_voxel(at);
        return v ? (*v)->prefab->identifier.identifier() : "unloaded";
    }

    // The player "P1" as the server spawns it: 40 empty slots and its owner's id.
    EntityCell spawn_player(glm::dvec3 position) {
        Entity e;
        e.prefab = assets_->entity_prefabs.at(EntityIdentifier("Player:Kestrunia"));
        e.position = position;
        e.metadata.set("State:Inventory", MetaData::inventory(Inventory(40)));
        e.metadata.set("PlayerIdentifier", MetaData::string("P1"));
        auto gs = game_.borrow_mut();
        return gs->world.get_entity(gs->world.spawn_entity(std::move(e)));
    }

    // One frame's "Input": the held keys as tags, the mouse movement, and any further keys.
    void input(const EntityCell& player, std::initializer_list<const char*> tags, double look_x = 0.0,
               double look_y = 0.0, const std::string& from = "P1",
               const std::function<void(MetaDataContainer&)>& more = {}) {
        MetaDataContainer m;
        for (const char* tag : tags) m.set(std::string("Input:") + tag, MetaData::tag());
        m.set("Input:HeadLookX", MetaData::f64(look_x));
        m.set("Input:HeadLookY", MetaData::f64(look_y));
        if (more) more(m);
        const EntityId id = player.borrow()->id;  // borrowed apart: the script changes the entity
        GameState::handle_action(game_, from, ActionTarget{id}, "Input", m);
    }
    // The entities' part of n ticks; the world's tick goes on as after each tick.
    void ticks(int n) {
        for (int i = 0; i < n; ++i) {
            World::update_entities(game_);
            ++game_.borrow_mut()->world.tick;
        }
    }
    static glm::dvec3 position(const EntityCell& e) { return e.borrow()->position; }
    static const Inventory& inventory(const EntityCell& e) {
        return *e.borrow()->metadata.get_as<Inventory>("State:Inventory");
    }
    std::size_t entity_count() const { return game_.borrow()->world.entities.size(); }
    void give(const EntityCell& player, std::size_t slot, const char* item, std::uint32_t quantity) {
        auto e = player.borrow_mut();
        Inventory slots = *e->metadata.get_as<Inventory>("State:Inventory");
        slots[slot] = ItemStack{assets_->items.at(ItemIdentifier(item)), quantity, {}};
        e->metadata.set("State:Inventory", MetaData::inventory(std::move(slots)));
    }
    static std::string item_in(const EntityCell& player, std::size_t slot) {
        const auto& stack = inventory(player)[slot];
        return stack ? stack->item->identifier.identifier() : "";
    }
    static std::optional<std::uint64_t> state_u64(const EntityCell& player, const char* key) {
        const auto* v = player.borrow()->metadata.get_as<std::uint64_t>(key);
        return v ? std::optional<std::uint64_t>(*v) : std::nullopt;
    }

    test::ModsFolder folder_;
    std::shared_ptr<const Assets> assets_;
    GameStateCell game_;
    std::string out_;
    std::unique_ptr<ScriptEventSink> sink_;
    std::unique_ptr<ScopedEventSink> installed_;
};

TEST_F(BaseModPlay, InputTurnsTheHeadAndChoosesTheSlotOnlyForItsOwner) {
    EntityCell player = spawn_player({0, 0, 0});
    // Moving the mouse right turns right (the yaw falls, wrapping into 0..360); up looks up.
    input(player, {"Forward", "Jump"}, 90.0, -30.0, "P1", [](auto& m) { m.set("Input:Quickbar", MetaData::u64(3)); });
    {
        const Entity& e = *player.borrow();
        EXPECT_EQ(e.heading, glm::dvec2(270.0, 30.0));
        EXPECT_TRUE(e.metadata.contains("Held:Forward"));
        EXPECT_TRUE(e.metadata.contains("Held:Jump"));
        EXPECT_FALSE(e.metadata.contains("Held:Back"));
        ASSERT_NE(e.metadata.get_as<std::uint64_t>("Player:Quickbar"), nullptr);
        EXPECT_EQ(*e.metadata.get_as<std::uint64_t>("Player:Quickbar"), 3u);
    }
    // Keys let go are forgotten; the pitch stops short of straight up; the slot stays chosen.
    input(player, {"Back"}, -100.0, -500.0);
    {
        const Entity& e = *player.borrow();
        EXPECT_EQ(e.heading, glm::dvec2(10.0, 89.0));
        EXPECT_FALSE(e.metadata.contains("Held:Forward"));
        EXPECT_TRUE(e.metadata.contains("Held:Back"));
        EXPECT_EQ(*e.metadata.get_as<std::uint64_t>("Player:Quickbar"), 3u);
    }
    // Another player cannot steer this body.
    input(player, {"Forward"}, 45.0, 45.0, "P2");
    const Entity& e = *player.borrow();
    EXPECT_EQ(e.heading, glm::dvec2(10.0, 89.0));
    EXPECT_FALSE(e.metadata.contains("Held:Forward"));
}

TEST_F(BaseModPlay, WalkingFallingAndJumpingGoThroughThePhysics) {
    // Dropped from a height, the body lands on the stone and stays there.
    EntityCell player = spawn_player({0, 6, 0});
    ticks(150);
    EXPECT_NEAR(position(player).y, 0.0, 1e-3);

    // Facing -z (yaw 0), a second of walking covers the walking speed.
    input(player, {"Forward"});
    ticks(100);
    EXPECT_NEAR(position(player).z, -4.3, 0.05);
    EXPECT_NEAR(position(player).x, 0.0, 1e-9);
    EXPECT_NEAR(position(player).y, 0.0, 1e-3);
    // Sprinting is faster, and turning a quarter to the right walks towards +x.
    input(player, {"Forward", "Sprint"}, 90.0);
    const double x0 = position(player).x;
    ticks(100);
    EXPECT_NEAR(position(player).x - x0, 6.4, 0.05);

    // A jump leaves the ground and comes back to it.
    input(player, {"Jump"});
    double highest = 0.0;
    for (int i = 0; i < 40; ++i) {
        ticks(1);
        highest = std::max(highest, position(player).y);
    }
    input(player, {});
    ticks(60);
    EXPECT_GT(highest, 1.0);
    EXPECT_NEAR(position(player).y, 0.0, 1e-3);
}

TEST_F(BaseModPlay, BreakingDropsTheItemWhichIsPickedUpAndPlacedBack) {
    const VoxelLocation dirt_at{0, -1, -2};
    game_.borrow_mut()->world.set_voxel(dirt_at, variant("Dirt:Kestrunia"));
    EntityCell player = spawn_player({0, 0, 0});
    ticks(1);

    // Looking 45 degrees down towards -z, the eye's ray meets the dirt; one click breaks it.
    input(player, {"Primary"}, 0.0, 45.0);
    ticks(1);
    input(player, {});
    EXPECT_EQ(voxel_at(dirt_at), "Air:Kestrunia");
    EXPECT_EQ(entity_count(), 2u);  // the player and the dropped dirt

    // After a short delay the dropped item goes into the first free slot and disappears.
    ticks(100);
    EXPECT_EQ(entity_count(), 1u);
    ASSERT_TRUE(inventory(player)[0].has_value());
    EXPECT_EQ(inventory(player)[0]->item->identifier.identifier(), "Dirt:Kestrunia");
    EXPECT_EQ(inventory(player)[0]->quantity, 1u);

    // The ray now passes the hole and meets the side of the stone beyond it: placing fills the
    // hole from the first quickbar slot, which is used up.
    input(player, {"Secondary"}, 0.0, 0.0, "P1", [](auto& m) { m.set("Input:Quickbar", MetaData::u64(0)); });
    ticks(1);
    input(player, {});
    EXPECT_EQ(voxel_at(dirt_at), "Dirt:Kestrunia");
    EXPECT_FALSE(inventory(player)[0].has_value());

    // Nothing is placed where the body stands: looking straight down at the stone below the feet
    // would put a voxel into the feet's cell.
    game_.borrow_mut()->world.set_voxel(dirt_at, variant("Air:Kestrunia"));
    {
        auto e = player.borrow_mut();
        Inventory slots(40);
        slots[0] = ItemStack{assets_->items.at(ItemIdentifier("Dirt:Kestrunia")), 5, {}};
        e->metadata.set("State:Inventory", MetaData::inventory(slots));
    }
    input(player, {"Secondary"}, 0.0, 90.0);
    ticks(1);
    input(player, {});
    EXPECT_EQ(voxel_at({0, 0, 0}), "Air:Kestrunia");
    EXPECT_EQ(inventory(player)[0]->quantity, 5u);

    // Picking the voxel looked at chooses the quickbar slot holding its item.
    {
        auto e = player.borrow_mut();
        Inventory slots(40);
        slots[0] = ItemStack{assets_->items.at(ItemIdentifier("Dirt:Kestrunia")), 5, {}};
        slots[2] = ItemStack{assets_->items.at(ItemIdentifier("Stone:Kestrunia")), 1, {}};
        e->metadata.set("State:Inventory", MetaData::inventory(slots));
    }
    input(player, {"Pipette"});
    ticks(1);
    ASSERT_NE(player.borrow()->metadata.get_as<std::uint64_t>("Player:Quickbar"), nullptr);
    EXPECT_EQ(*player.borrow()->metadata.get_as<std::uint64_t>("Player:Quickbar"), 2u);
}

TEST_F(BaseModPlay, AClickActsOnceAndAHeldButtonRepeatsAfterAPause) {
    // Frames and ticks: "Input" messages arrive between ticks, as many or as few as the frame rate
    // makes. The wall in front of the eye has more voxels than any row breaks.
    struct Row {
        const char* what;
        std::vector<std::pair<bool, int>> frames;  // (button held in this frame's input, ticks after it)
        int broken;
    } rows[] = {
        {"pressed and released between two ticks", {{true, 0}, {false, 100}}, 1},
        {"a click of half a second", {{true, 50}, {false, 100}}, 1},
        {"held for 1.2 s at 3 frames a second", {{true, 33}, {true, 33}, {true, 33}, {true, 21}, {false, 50}}, 4},
        {"two quick clicks", {{true, 10}, {false, 10}, {true, 10}, {false, 50}}, 2},
        // The button was down in one frame, up in the next, 0.7 s later: one click, not a hold
        // the host saw repeat.
        {"a frame longer than the pause before repeating", {{true, 70}, {false, 50}}, 1},
    };
    for (const Row& row : rows) {
        for (std::int64_t z = -1; z >= -5; --z) game_.borrow_mut()->world.set_voxel({0, 1, z}, variant("Stone:Kestrunia"));
        EntityCell player = spawn_player({0, 0, 0});
        ticks(1);
        for (const auto& [held, after] : row.frames) {
            if (held) input(player, {"Primary"});
            else input(player, {});
            ticks(after);
        }
        int broken = 0;
        for (std::int64_t z = -1; z >= -5; --z) broken += voxel_at({0, 1, z}) == "Air:Kestrunia";
        EXPECT_EQ(broken, row.broken) << row.what;
        // Clean up the player and the drops for the next row.
        auto gs = game_.borrow_mut();
        std::vector<EntityId> ids;
        for (const auto& [id, e] : gs->world.entities) ids.push_back(id);
        for (EntityId id : ids) gs->world.remove_entity(id);
    }
}

TEST_F(BaseModPlay, CameraFlipAndPickBlockKeysAct) {
    EntityCell player = spawn_player({0.0, 0.0, 0.0});
    input(player, {}, 0.0, 89.0);  // looking straight down at the stone under the feet
    ticks(1);

    input(player, {"CameraCycle"});
    EXPECT_EQ(state_u64(player, "Player:Camera"), 1u) << "the camera moves behind the player";
    input(player, {"CameraCycle"});
    EXPECT_EQ(state_u64(player, "Player:Camera"), 0u) << "and back to the eyes";

    input(player, {"Flip"});
    EXPECT_NE(player.borrow()->metadata.get_as<MetaTag>("Player:Flipped"), nullptr);
    input(player, {"Flip"});
    EXPECT_FALSE(player.borrow()->metadata.contains("Player:Flipped"));

    // Picking the stone with stone in the quickbar chooses that slot.
    give(player, 6, "Stone:Kestrunia", 3);
    input(player, {"Pipette"});
    ticks(1);
    EXPECT_EQ(state_u64(player, "Player:Quickbar"), 6u);

    // Held only beyond the quickbar, the stone changes places with the chosen slot's stack.
    give(player, 6, "Dirt:Kestrunia", 1);
    give(player, 25, "Stone:Kestrunia", 3);
    input(player, {"Pipette"});
    ticks(1);
    EXPECT_EQ(item_in(player, 6), "Stone:Kestrunia");
    EXPECT_EQ(item_in(player, 25), "Dirt:Kestrunia");
    EXPECT_EQ(inventory(player)[6]->quantity, 3u);
}

TEST_F(BaseModPlay, DroppedItemsReachAPlayerStandingNextToThemWhateverTheGround) {
    // Holes are dug from y -1 down in the columns (x, z); the item lies on the floor of its
    // column, the player stands on the floor of its own.
    struct Hole {
        std::int64_t x, z;
        int depth;
    };
    struct Row {
        const char* what;
        std::vector<Hole> holes;
        std::pair<std::int64_t, std::int64_t> player, item;
        bool picked;
    } rows[] = {
        {"on the ground beside the player", {}, {0, 0}, {1, 0}, true},
        {"in a hole two deep beside the player", {{0, -1, 2}}, {0, 0}, {0, -1}, true},
        {"on the rim of a hole two deep the player stands in", {{0, 0, 2}}, {0, 0}, {0, -1}, true},
        {"on the rim of a hole three deep the player stands in", {{0, 0, 3}}, {0, 0}, {0, -1}, true},
        {"beside the player at the bottom of a wide pit", {{0, 0, 4}, {1, 0, 4}}, {0, 0}, {1, 0}, true},
        {"five voxels away on the ground", {}, {0, 0}, {5, 0}, false},
    };
    for (const Row& row : rows) {
        auto floor_of = [&](std::pair<std::int64_t, std::int64_t> column) {
            for (const Hole& h : row.holes)
                if (h.x == column.first && h.z == column.second) return -static_cast<double>(h.depth);
            return 0.0;
        };
        for (const Hole& h : row.holes)
            for (int d = 1; d <= h.depth; ++d) game_.borrow_mut()->world.set_voxel({h.x, -d, h.z}, variant("Air:Kestrunia"));
        EntityCell player = spawn_player({static_cast<double>(row.player.first), floor_of(row.player),
                                          static_cast<double>(row.player.second)});
        {
            Entity item;
            item.prefab = assets_->entity_prefabs.at(EntityIdentifier("DroppedItem:Kestrunia"));
            item.position = glm::dvec3(row.item.first + 0.5, floor_of(row.item), row.item.second + 0.5);
            item.metadata.set("State:Inventory",
                              MetaData::inventory(Inventory{ItemStack{assets_->items.at(ItemIdentifier("Dirt:Kestrunia")), 1, {}}}));
            game_.borrow_mut()->world.spawn_entity(std::move(item));
        }
        ticks(150);
        EXPECT_EQ(entity_count(), row.picked ? 1u : 2u) << row.what;
        EXPECT_EQ(inventory(player)[0].has_value(), row.picked) << row.what;
        auto gs = game_.borrow_mut();
        std::vector<EntityId> ids;
        for (const auto& [id, e] : gs->world.entities) ids.push_back(id);
        for (EntityId id : ids) gs->world.remove_entity(id);
        for (const Hole& h : row.holes)
            for (int d = 1; d <= h.depth; ++d) gs->world.set_voxel({h.x, -d, h.z}, variant("Stone:Kestrunia"));
    }
}

// An item thrown up lands and comes to rest without its record changing any more (so the host has
// nothing of it to send while it lies), falls as soon as the ground under it is gone, and is picked
// up only once it has lain for a while.
TEST_F(BaseModPlay, DroppedItemsSettleFallWhenTheGroundGoesAndWaitToBePickedUp) {
    auto drop = [&](glm::dvec3 at, glm::dvec3 velocity) {
        Entity item;
        item.prefab = assets_->entity_prefabs.at(EntityIdentifier("DroppedItem:Kestrunia"));
        item.position = at;
        item.velocity = velocity;
        item.metadata.set("State:Inventory",
                          MetaData::inventory(Inventory{ItemStack{assets_->items.at(ItemIdentifier("Dirt:Kestrunia")), 1, {}}}));
        auto gs = game_.borrow_mut();
        return gs->world.get_entity(gs->world.spawn_entity(std::move(item)));
    };
    EntityCell thrown = drop({8.5, 0.5, 8.5}, {0.7, 1.2, 0.4});
    const MetaDataContainer metadata = thrown.borrow()->metadata;
    ticks(150);
    const Entity lying = *thrown.borrow();
    EXPECT_NEAR(lying.position.y, 0.0, 1e-9);
    EXPECT_EQ(lying.velocity, glm::dvec3(0.0));
    EXPECT_GT(lying.position.x, 8.5);
    ticks(50);
    EXPECT_LT(glm::distance(thrown.borrow()->position, lying.position), 1e-9);
    EXPECT_EQ(thrown.borrow()->metadata, metadata);

    VoxelLocation under = World::entity_cell(lying.position + glm::dvec3(0.0, 0.5, 0.0));
    --under.y;
    game_.borrow_mut()->world.set_voxel(under, variant("Air:Kestrunia"));
    ticks(30);
    EXPECT_LT(thrown.borrow()->position.y, -0.5) << "still lying on the air";

    // Beside a player: still there after 40 ticks, gone into the inventory by the 60th.
    EntityCell player = spawn_player({-8.0, 0.0, -8.0});
    EntityCell near = drop({-6.5, 0.0, -7.5}, {});
    ticks(40);
    EXPECT_TRUE(game_.borrow()->world.get_entity(near.borrow()->id));
    ticks(20);
    EXPECT_FALSE(game_.borrow()->world.get_entity(near.borrow()->id));
    EXPECT_EQ(item_in(player, 0), "Dirt:Kestrunia");
}

// On a busy machine the system takes the processor from the host's thread again and again, and the
// thread's CPU clock then reads ahead by the time it waited: here 12 ms, after every other reading,
// so that a run sees several such jumps, and what a run forgives leaves room for one more of the
// machine's own. Under the game's limits (10 ms a run, 8 ms of a tick) the base game's handlers,
// which do well under a millisecond of work a run, are never stopped for it: two players walking
// and items falling and sliding round them.
TEST_F(BaseModPlay, TheBaseGamesHandlersAreNotStoppedWhileTheirThreadIsDescheduled) {
    EntityCell walking = spawn_player({0, 0, 0});
    spawn_player({4, 3, 4});
    for (int i = 0; i < 6; ++i) {
        Entity item;
        item.prefab = assets_->entity_prefabs.at(EntityIdentifier("DroppedItem:Kestrunia"));
        item.position = glm::dvec3(-4.5 + i, 0.5 + 0.5 * i, -3.5);
        item.velocity = glm::dvec3(0.6, 1.0, 0.3 * i);
        item.metadata.set("State:Inventory",
                          MetaData::inventory(Inventory{ItemStack{assets_->items.at(ItemIdentifier("Dirt:Kestrunia")), 1, {}}}));
        game_.borrow_mut()->world.spawn_entity(std::move(item));
    }
    input(walking, {"Forward"}, 30.0);
    ticks(5);  // the scripts compiled and imported under the fixture's own limits

    const DispatchOptions game;
    sink_->set_limits(game.engine.instruction_budget,
                      std::chrono::duration_cast<std::chrono::milliseconds>(game.engine.time_limit),
                      game.tick_script_budget);
    {
        test::DeschedulingCpuClock clock(std::chrono::milliseconds(12), {true, false});
        for (int i = 0; i < 30; ++i) {
            sink_->tick_started();
            World::update_entities(game_);
            ++game_.borrow_mut()->world.tick;
            sink_->tick_finished();
        }
        EXPECT_GE(test::DeschedulingCpuClock::descheduled(), 30);  // a jump a tick or more
    }
    EXPECT_EQ(out_.find("script stopped"), std::string::npos) << out_;
    EXPECT_EQ(out_.find("Error executing"), std::string::npos) << out_;
    // The runs a tick had no time left for (its own clock jumps too) wait for the next tick.
    out_.clear();
}

// The client's side of the same world: its transport keeps the actions it sends, which the test
// hands to the host as the server would.
class ActionLog final : public NetworkTransport {
public:
    explicit ActionLog(std::vector<ClientNetworkMessage::Action>& sent) : sent_(sent) {}
    void send_to_player(std::string, ServerNetworkMessage) override {}
    void broadcast(ServerNetworkMessage) override {}
    void send(ClientNetworkMessage message) override {
        if (auto* a = std::get_if<ClientNetworkMessage::Action>(&message.kind)) sent_.push_back(std::move(*a));
    }
    void kick(std::string, const std::string&) override {}
    std::optional<NetworkEvent> try_dequeue_event() override { return std::nullopt; }
    void process(std::uint64_t) override {}

private:
    std::vector<ClientNetworkMessage::Action>& sent_;
};

// The player's interface drawn by the base mod's scripts in a headless GUI, with the client seeing
// the host's world as soon as it changes (a follower with no delay).
class BaseModInterface : public BaseModPlay {
protected:
    void SetUp() override {
        BaseModPlay::SetUp();
        if (HasFatalFailure()) return;
        client_sink_ = std::make_unique<ScopedClientEventSink>(*sink_);
        player_ = spawn_player({0, 0, 0});
        game_.borrow_mut()->world.players["P1"] = player_.borrow()->id;
        ClientSetup setup;
        setup.assets = assets_;
        setup.resources = std::make_shared<ClientResourceTable>();
        setup.player_id = "P1";
        setup.transport = std::make_unique<ActionLog>(sent_);
        client_ = ClientState::create(std::move(setup));
        client_.borrow_mut()->replica.game_state = game_;
        gui_.set_recording(true);
        ticks(1);
    }
    void TearDown() override {
        client_sink_.reset();
        BaseModPlay::TearDown();
    }

    // One frame of the client: the player's entity draws the interface; then the host carries out
    // what the clicks sent.
    void frame() {
        gui_.run_pass([&] {
            auto lease = std::make_shared<ui::GuiLease>(ui::GuiLease{&gui_});
            send_observe(client_, GuiContext{lease});
            lease->gui = nullptr;
        });
        for (auto& a : std::exchange(sent_, {})) {
            ByteCursorReader reader(std::move(a.metadata));
            auto metadata = bytehelper::read_short_metadata(reader, "v3", *assets_);
            ASSERT_TRUE(metadata.has_value()) << a.action;
            GameState::handle_action(game_, "P1", a.target, a.action, *metadata);
        }
    }
    // Pressed and let go over the widget, one frame each.
    void click(const ui::ItemRecord& r) {
        backend_->mouse_x = (r.min_x + r.max_x) / 2;
        backend_->mouse_y = (r.min_y + r.max_y) / 2;
        backend_->mouse_down[0] = true;
        frame();
        backend_->mouse_down[0] = false;
        frame();
    }
    // Shift held or let go from the next frame on.
    void hold_shift(bool down) {
        ImGuiContext* was = ImGui::GetCurrentContext();
        ImGui::SetCurrentContext(gui_.context());
        ImGui::GetIO().KeyShift = down;
        ImGui::SetCurrentContext(was);
    }
    // The construct the player builds with, or "" when none.
    std::string chosen_construct() const {
        const auto* id = player_.borrow()->metadata.get_as<ConstructIdentifier>("Player:Construct");
        return id ? id->identifier() : "";
    }
    // The build key pressed and let go; the menu's window drawn (a new window is sized in its first
    // frame).
    void press_build_key() {
        input(player_, {"BuildMenu"});
        input(player_, {});
        frame();
        frame();
    }
    // With `cobblestone` stones in the first slot, looking down at the floor two cells ahead, the
    // stair chosen in the build menu.
    void choose_the_stair(std::uint32_t cobblestone) {
        give(player_, 0, "Cobblestone:Kestrunia", cobblestone);
        input(player_, {}, 0.0, 45.0);
        ticks(1);
        press_build_key();
        auto slots = window_slots();
        ASSERT_EQ(slots.size(), 4u);
        click(slots[2]);
        ASSERT_EQ(chosen_construct(), "CobblestoneStair:Kestrunia");
    }
    // The voxels the interface queues for drawing in one frame (the construct's preview).
    std::vector<VoxelRenderCommand> previewed() {
        client_.borrow_mut()->render_commands.clear();
        frame();
        return client_.borrow()->render_commands;
    }
    // The 50-point slots drawn above the quickbar (in a window), in drawing order, and their texts.
    std::vector<ui::ItemRecord> window_slots() const {
        std::vector<ui::ItemRecord> out;
        for (const auto& r : gui_.items())
            if (r.max_x - r.min_x == 50.0f && r.max_y < 600.0f) out.push_back(r);
        return out;
    }
    bool shown(std::string_view text) const {
        return std::any_of(gui_.items().begin(), gui_.items().end(), [&](const auto& r) { return r.text == text; });
    }
    bool on_quickbar(std::string_view text) const {
        return std::any_of(gui_.items().begin(), gui_.items().end(),
                           [&](const auto& r) { return r.text == text && r.min_y > 600.0f; });
    }
    // How many of the item the player and the crate hold together.
    std::uint64_t held(const char* item, const std::optional<VoxelLocation>& crate = std::nullopt) const {
        std::uint64_t n = 0;
        auto count = [&](const Inventory& slots) {
            for (const auto& s : slots)
                if (s && s->item->identifier.identifier() == item) n += s->quantity;
        };
        count(inventory(player_));
        if (crate) {
            auto v = game_.borrow()->world.get_voxel(*crate);
            if (const Inventory* slots = v ? (*v)->metadata.get_as<Inventory>("State:Inventory") : nullptr)
                count(*slots);
        }
        return n;
    }
    std::size_t slot_of(const char* item) const {
        const Inventory& slots = inventory(player_);
        for (std::size_t i = 0; i < slots.size(); ++i)
            if (slots[i] && slots[i]->item->identifier.identifier() == item) return i;
        return slots.size();
    }

    ui::HeadlessGuiBackend* backend_ = new ui::HeadlessGuiBackend();
    ui::Gui gui_{std::unique_ptr<ui::GuiBackend>(backend_)};
    std::vector<ClientNetworkMessage::Action> sent_;
    std::unique_ptr<ScopedClientEventSink> client_sink_;
    EntityCell player_;
    ClientStateCell client_;
};

TEST_F(BaseModInterface, PickUpMoveCraftAndStoreKeepEveryItemCounted) {
    // Two logs dropped at the player's feet are picked up into the first quickbar slot.
    {
        Entity dropped;
        dropped.prefab = assets_->entity_prefabs.at(EntityIdentifier("DroppedItem:Kestrunia"));
        dropped.position = {0.2, 0.5, 0.2};
        dropped.metadata.set("State:Inventory", MetaData::inventory(Inventory{
                                                    ItemStack{assets_->items.at(ItemIdentifier("OakLog:Kestrunia")), 2, {}}}));
        game_.borrow_mut()->world.spawn_entity(std::move(dropped));
    }
    ticks(100);
    ASSERT_EQ(slot_of("OakLog:Kestrunia"), 0u);
    frame();
    frame();
    EXPECT_TRUE(on_quickbar("2x Oak log"));
    EXPECT_TRUE(shown("Crosshair:Kestrunia"));
    EXPECT_TRUE(window_slots().empty()) << "no window while playing";

    // The inventory key opens the window: 40 slots, then the hand recipes.
    input(player_, {"InventoryMenu"});
    input(player_, {});
    frame();
    frame();  // a new window is sized in its first frame
    EXPECT_FALSE(shown("Crosshair:Kestrunia"));
    auto slots = window_slots();
    ASSERT_GE(slots.size(), 44u);
    EXPECT_EQ(slots[0].text, "2x Oak log");

    // Moving the logs: take them from slot 0, put them down in slot 15.
    click(slots[0]);
    click(slots[15]);
    EXPECT_EQ(slot_of("OakLog:Kestrunia"), 15u);
    EXPECT_EQ(held("OakLog:Kestrunia"), 2u);
    EXPECT_EQ(player_.borrow()->metadata.get_as<SlotRef>("State:SelectedSlot"), nullptr);

    // Crafting planks twice uses both logs: each makes four planks.
    const auto planks_recipe = window_slots()[40];  // recipes follow the grid, in crafting order
    EXPECT_EQ(planks_recipe.text, "4");
    click(planks_recipe);
    click(planks_recipe);
    EXPECT_EQ(held("OakLog:Kestrunia"), 0u);
    EXPECT_EQ(held("Planks:Kestrunia"), 8u);
    click(planks_recipe);  // nothing left to pay with: the recipe is greyed out and nothing happens
    EXPECT_EQ(held("Planks:Kestrunia"), 8u);

    // Closing the inventory and using a crate in front of the eyes opens the crate's window.
    input(player_, {"InventoryMenu"});
    const VoxelLocation crate{0, 1, -2};
    game_.borrow_mut()->world.set_voxel(crate, variant("Crate:Kestrunia"));
    input(player_, {"Secondary"});
    ticks(1);
    input(player_, {});
    ASSERT_TRUE(player_.borrow()->metadata.contains("State:Interacting"));
    frame();
    frame();
    slots = window_slots();
    ASSERT_EQ(slots.size(), 60u) << "the crate's 20 slots above the player's 40";
    const std::size_t planks_at = slot_of("Planks:Kestrunia");
    click(slots[20 + planks_at]);
    click(slots[3]);
    EXPECT_EQ(held("Planks:Kestrunia"), 0u);
    EXPECT_EQ(held("Planks:Kestrunia", crate), 8u);
    frame();
    EXPECT_EQ(window_slots()[3].text, "8x Oak planks");

    // Shift makes no other click: the crate's stack is grabbed, and nothing moves.
    hold_shift(true);
    click(window_slots()[3]);
    hold_shift(false);
    EXPECT_EQ(held("Planks:Kestrunia"), 0u);
    EXPECT_EQ(held("Planks:Kestrunia", crate), 8u);
    const auto* grab = player_.borrow()->metadata.get_as<SlotRef>("State:SelectedSlot");
    ASSERT_NE(grab, nullptr);
    EXPECT_EQ(grab->inventory_index, 1);
    EXPECT_EQ(grab->slot_index, 3);
}

TEST_F(BaseModInterface, TheBuildMenuChoosesAConstructThatIsPreviewedPlacedAndPaidFor) {
    give(player_, 0, "Planks:Kestrunia", 2);
    input(player_, {}, 0.0, 45.0);  // looking down ahead: the floor cell (0, -1, -2)
    ticks(1);

    // The build key opens the menu: the base constructs by category, "Building" first with the
    // planks (priority 0) before the wall and the stair.
    press_build_key();
    ASSERT_NE(player_.borrow()->metadata.get_as<std::string>("State:OpenMenu"), nullptr);
    EXPECT_EQ(*player_.borrow()->metadata.get_as<std::string>("State:OpenMenu"), "Build");
    auto slots = window_slots();
    ASSERT_EQ(slots.size(), 4u);
    click(slots[0]);
    EXPECT_EQ(chosen_construct(), "Planks:Kestrunia");
    EXPECT_FALSE(player_.borrow()->metadata.contains("State:OpenMenu")) << "choosing closes the menu";

    // While building, each frame previews the planks where they would stand, tinted as fitting.
    client_.borrow_mut()->render_commands.clear();
    frame();
    {
        const auto& commands = client_.borrow()->render_commands;
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_EQ(commands[0].location, (VoxelLocation{0, 0, -2}));
        EXPECT_EQ(commands[0].voxel->prefab->identifier.identifier(), "Planks:Kestrunia");
        EXPECT_EQ(commands[0].tint, (Rgba{1.1f, 1.1f, 1.5f, 0.6f}));
    }
    EXPECT_TRUE(shown("Building: Oak planks"));

    // The primary action places the construct instead of breaking, and pays its cost.
    input(player_, {"Primary"});
    ticks(1);
    input(player_, {});
    ticks(1);
    EXPECT_EQ(voxel_at({0, 0, -2}), "Planks:Kestrunia");
    EXPECT_EQ(voxel_at({0, -1, -2}), "Stone:Kestrunia") << "nothing was broken";
    EXPECT_EQ(held("Planks:Kestrunia"), 1u);

    // Without anything to pay with, nothing is placed.
    give(player_, 0, "Dirt:Kestrunia", 1);
    input(player_, {}, 0.0, -45.0);  // level again: the planks' side faces the eyes
    input(player_, {"Primary"});
    ticks(1);
    input(player_, {});
    ticks(1);
    EXPECT_EQ(voxel_at({0, 1, -2}), "Air:Kestrunia");
    EXPECT_EQ(voxel_at({0, 0, -1}), "Air:Kestrunia");

    // Choosing the chosen construct again stops building.
    press_build_key();
    click(window_slots()[0]);
    EXPECT_FALSE(player_.borrow()->metadata.contains("Player:Construct"));
}

TEST_F(BaseModInterface, TheStairTurnsWithTheHeadingAndTheFlipKeyInThePreviewAndWhenPlaced) {
    ASSERT_NO_FATAL_FAILURE(choose_the_stair(3));

    // The cells the preview draws, sorted, each as a free cobblestone cell.
    auto preview = [&] {
        std::vector<std::string> cells;
        for (const auto& c : previewed()) {
            EXPECT_EQ(c.voxel->prefab->identifier.identifier(), "Cobblestone:Kestrunia");
            EXPECT_EQ(c.tint, (Rgba{1.1f, 1.1f, 1.5f, 0.6f}));
            cells.push_back(std::to_string(c.location.x) + " " + std::to_string(c.location.y) + " " +
                            std::to_string(c.location.z));
        }
        std::sort(cells.begin(), cells.end());
        return cells;
    };
    // The first step stands on the floor cell looked at, the second one further on; flipped, the
    // stair climbs back towards the player.
    struct Row {
        double yaw;
        bool flipped;
        std::vector<std::string> cells;
    };
    const std::vector<Row> rows = {
        {0.0, false, {"0 0 -2", "0 0 -3", "0 1 -3"}},    // looking towards -z
        {90.0, false, {"-2 0 0", "-3 0 0", "-3 1 0"}},   // towards -x
        {180.0, false, {"0 0 2", "0 0 3", "0 1 3"}},     // towards +z
        {270.0, false, {"2 0 0", "3 0 0", "3 1 0"}},     // towards +x
        {90.0, true, {"-1 0 0", "-1 1 0", "-2 0 0"}},
        {0.0, true, {"0 0 -1", "0 0 -2", "0 1 -1"}},
    };
    double yaw = 0.0;
    bool flipped = false;
    for (const Row& row : rows) {
        if (row.flipped != flipped) input(player_, {"Flip"}, yaw - row.yaw);
        else input(player_, {}, yaw - row.yaw);
        yaw = row.yaw;
        flipped = row.flipped;
        EXPECT_EQ(preview(), row.cells) << row.yaw << (row.flipped ? " flipped" : "");
    }

    // Placed as previewed, flipped: the high step next to the player.
    input(player_, {"Primary"});
    ticks(1);
    input(player_, {});
    ticks(1);
    for (const VoxelLocation at : {VoxelLocation{0, 0, -2}, VoxelLocation{0, 0, -1}, VoxelLocation{0, 1, -1}})
        EXPECT_EQ(voxel_at(at), "Cobblestone:Kestrunia") << at.x << " " << at.y << " " << at.z;
    for (const VoxelLocation at : {VoxelLocation{0, 0, -3}, VoxelLocation{0, 1, -3}, VoxelLocation{0, 1, -2}})
        EXPECT_EQ(voxel_at(at), "Air:Kestrunia") << at.x << " " << at.y << " " << at.z;
    EXPECT_EQ(held("Cobblestone:Kestrunia"), 0u);
}

// Nothing is built where a player stands, the builder or another: the preview draws nothing and
// says so, and the primary action places nothing and takes no items.
TEST_F(BaseModInterface, AConstructThatWouldTakeAPlayersBodyIsRefused) {
    ASSERT_NO_FATAL_FAILURE(choose_the_stair(60));
    auto drawn = [&] {
        std::vector<VoxelLocation> cells;
        for (const auto& c : previewed()) cells.push_back(c.location);
        return cells;
    };
    // Another player standing with its feet in `cell`, which its body shares with the cell above.
    std::optional<EntityId> other;
    auto stand_other = [&](std::optional<VoxelLocation> cell) {
        auto gs = game_.borrow_mut();
        if (other) gs->world.remove_entity(*other);
        other.reset();
        if (!cell) return;
        Entity e;
        e.prefab = assets_->entity_prefabs.at(EntityIdentifier("Player:Kestrunia"));
        e.position = {static_cast<double>(cell->x), static_cast<double>(cell->y), static_cast<double>(cell->z)};
        e.metadata.set("PlayerIdentifier", MetaData::string("P2"));
        other = gs->world.spawn_entity(std::move(e));
    };
    auto build = [&] {
        const std::uint64_t before = held("Cobblestone:Kestrunia");
        input(player_, {"Primary"});
        ticks(1);
        input(player_, {});
        ticks(1);
        return before - held("Cobblestone:Kestrunia");
    };
    auto clear_stairs = [&] {
        auto gs = game_.borrow_mut();
        for (std::int64_t x = -4; x <= 4; ++x)
            for (std::int64_t y = 0; y <= 2; ++y)
                for (std::int64_t z = -4; z <= 4; ++z) gs->world.set_voxel({x, y, z}, variant("Air:Kestrunia"));
    };

    // Flipped, looking at the floor one cell ahead: the high step would stand where the builder's
    // own body is.
    input(player_, {"Flip"}, 0.0, 15.0);  // 60 degrees down
    EXPECT_TRUE(drawn().empty());
    EXPECT_TRUE(shown("A player is in the way"));
    EXPECT_EQ(build(), 0u);
    EXPECT_EQ(voxel_at({0, 0, -1}), "Air:Kestrunia");
    EXPECT_EQ(voxel_at({0, 1, 0}), "Air:Kestrunia");

    // Looking further, turned every way: another player standing on the floor in any cell of the
    // stair, or with its head in one, refuses it; standing beside it, it is built.
    input(player_, {"Flip"}, 0.0, -15.0);  // 45 degrees down, not flipped
    double yaw = 0.0;
    for (const double to : {0.0, 90.0, 180.0, 270.0}) {
        input(player_, {}, yaw - to);
        yaw = to;
        stand_other(std::nullopt);
        const std::vector<VoxelLocation> cells = drawn();
        ASSERT_EQ(cells.size(), 3u) << to;
        EXPECT_FALSE(shown("A player is in the way"));
        for (const VoxelLocation& c : cells) {
            for (const VoxelLocation feet : {c, VoxelLocation{c.x, c.y - 1, c.z}}) {
                if (feet.y < 0) continue;  // in the stone below the floor
                SCOPED_TRACE(std::to_string(to) + " degrees, the other's feet at " + std::to_string(feet.x) + " " +
                             std::to_string(feet.y) + " " + std::to_string(feet.z));
                stand_other(feet);
                EXPECT_TRUE(drawn().empty());
                EXPECT_TRUE(shown("A player is in the way"));
                EXPECT_EQ(build(), 0u);
                for (const VoxelLocation& cell : cells) EXPECT_EQ(voxel_at(cell), "Air:Kestrunia");
            }
        }
        // Beside the stair's first cell, on the side away from the builder and the steps.
        const VoxelLocation first = cells.front();
        const VoxelLocation beside = to == 0.0 || to == 180.0 ? VoxelLocation{first.x + 2, 0, first.z}
                                                              : VoxelLocation{first.x, 0, first.z + 2};
        stand_other(beside);
        EXPECT_EQ(drawn().size(), 3u);
        EXPECT_EQ(build(), 3u) << to;
        clear_stairs();
    }
}

// One click builds one construct, however long the button is held and however the click came:
// from a choice in the build menu with the button still down, nothing is built until it is let go
// and pressed again.
TEST_F(BaseModInterface, OneClickBuildsOneConstruct) {
    give(player_, 0, "Cobblestone:Kestrunia", 60);
    input(player_, {}, 0.0, 45.0);
    ticks(1);
    press_build_key();
    input(player_, {"Primary"});  // the button goes down on the menu's slot ...
    click(window_slots()[2]);
    ASSERT_EQ(chosen_construct(), "CobblestoneStair:Kestrunia");
    input(player_, {"Primary"});  // ... and stays down after the menu closed
    ticks(100);
    input(player_, {});
    ticks(1);
    EXPECT_EQ(held("Cobblestone:Kestrunia"), 60u);

    // Held for two seconds, the frames telling it down all along: one stair, though the ray
    // meets a new face in front of the first one.
    input(player_, {"Primary"});
    for (int frame = 0; frame < 40; ++frame) {
        ticks(5);
        input(player_, {"Primary"});
    }
    input(player_, {});
    ticks(1);
    EXPECT_EQ(held("Cobblestone:Kestrunia"), 57u);
    // A click of 0.4 s, facing +x: one more.
    input(player_, {}, -270.0);
    input(player_, {"Primary"});
    ticks(40);
    input(player_, {});
    ticks(100);
    EXPECT_EQ(held("Cobblestone:Kestrunia"), 54u);
}

// A mod adding 5,000 hand recipes after the base game's four: recipe i turns one cobblestone into
// i stones.
class ManyRecipesInterface : public BaseModInterface {
protected:
    void add_mods(const test::ModsFolder& folder) override {
        folder.write("many/mod.toml", test::manifest("many", "Many recipes", "many/main.lua"));
        folder.write("many/main.lua",
                     "function setup(mod_data)\n"
                     "    for i = 1, 5000 do\n"
                     "        mod_data:add(RecipeBuilder('Many' .. i .. ':Many', 'Stone ' .. i, 100 + i, 'StoneIcon:Kestrunia')\n"
                     "            :crafted_in('Hand'):with_input(WeakItemStack('Cobblestone:Kestrunia', 1))\n"
                     "            :with_output(WeakItemStack('Stone:Kestrunia', i)))\n"
                     "    end\n"
                     "    return mod_data\n"
                     "end\n");
    }
    // The corner texts of the recipe slots shown: the window's slots after the player's 40.
    std::vector<std::string> recipes_shown() const {
        std::vector<std::string> out;
        const auto slots = window_slots();
        for (std::size_t i = 40; i < slots.size(); ++i)
            if (slots[i].text != "slot") out.push_back(slots[i].text);  // "slot": a page button
        return out;
    }
    // The page buttons under the recipes: previous, then next.
    std::vector<ui::ItemRecord> page_buttons() const {
        std::vector<ui::ItemRecord> out;
        const auto slots = window_slots();
        for (std::size_t i = 40; i < slots.size(); ++i)
            if (slots[i].text == "slot") out.push_back(slots[i]);
        return out;
    }
};

// The handler draws the open inventory within its instruction budget (a stopped handler fails
// the fixture), and only a page of the list: each frame's work does not grow with the recipes.
TEST_F(ManyRecipesInterface, TheCraftingListShowsOnePageAtATime) {
    {
        auto e = player_.borrow_mut();
        Inventory slots(40);
        slots[0] = ItemStack{assets_->items.at(ItemIdentifier("Cobblestone:Kestrunia")), 1, {}};
        e->metadata.set("State:Inventory", MetaData::inventory(slots));
    }
    input(player_, {"InventoryMenu"});
    input(player_, {});
    frame();
    frame();
    std::vector<std::string> page_one = {"4", "1", "4", "1"};  // the base game's recipes come first
    for (int i = 1; i <= 16; ++i) page_one.push_back(std::to_string(i));
    EXPECT_EQ(recipes_shown(), page_one);
    EXPECT_TRUE(shown("Page 1 of 251"));

    ASSERT_EQ(page_buttons().size(), 2u);
    click(page_buttons()[1]);
    frame();  // the page turns after the frame that drew the click
    std::vector<std::string> page_two;
    for (int i = 17; i <= 36; ++i) page_two.push_back(std::to_string(i));
    EXPECT_EQ(recipes_shown(), page_two);
    EXPECT_TRUE(shown("Page 2 of 251"));

    // A recipe of the second page crafts like any other.
    click(window_slots()[40]);
    EXPECT_EQ(held("Cobblestone:Kestrunia"), 0u);
    EXPECT_EQ(held("Stone:Kestrunia"), 17u);

    ASSERT_EQ(page_buttons().size(), 2u);
    click(page_buttons()[0]);
    frame();
    EXPECT_EQ(recipes_shown(), page_one);
    EXPECT_TRUE(shown("Page 1 of 251"));
}

}  // namespace
}  // namespace kest
