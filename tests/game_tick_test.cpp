// The world tick (order of its steps, iteration while handlers change the world) and player
// actions through real Lua scripts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "assets/entity_event.hpp"
#include "assets/voxel_event.hpp"
#include "dispatch.hpp"
#include "game_state.hpp"
#include "support/generation_fixture.hpp"
#include "support/test_entities.hpp"
#include "util/rng_draws.hpp"

namespace kest {
namespace {

using namespace kest::test;
namespace fs = std::filesystem;

// Records every event with the world's tick and chunk count at that moment; `on_voxel` /
// `on_entity` let a test act as a handler would (edit voxels, spawn and remove entities).
class RecordingSink final : public EventSink {
public:
    struct Seen {
        std::string kind;  // "random", "tick", "entity"
        VoxelLocation at{};
        std::uint64_t world_tick = 0;
        std::size_t chunks = 0;
    };
    std::vector<Seen> seen;
    std::function<void(const VoxelLocation&, const VoxelEvent&, const GameStateCell&)> on_voxel;
    std::function<void(const EntityCell&, const GameStateCell&)> on_entity;
    // Which types receive Random (null: all of them), and how often each was asked.
    std::function<bool(const VoxelPrefab&)> receives;
    std::map<std::string, int> asked;

    bool voxel_event(const VoxelVariantHandle&, const VoxelLocation& location, const VoxelEvent& event,
                     const GameStateCell& gs) override {
        std::string kind = std::holds_alternative<VoxelEvent::Random>(event.kind) ? "random"
                           : std::holds_alternative<VoxelEvent::Tick>(event.kind) ? "tick"
                                                                                   : "other";
        record(kind, location, gs);
        if (on_voxel) on_voxel(location, event, gs);
        return false;
    }
    bool entity_event(const std::shared_ptr<const EntityPrefab>&, const EntityCell& entity, const EntityEvent& event,
                      const GameStateCell& gs) override {
        if (std::holds_alternative<EntityEvent::Tick>(event.kind)) record("entity", {}, gs);
        if (on_entity) on_entity(entity, gs);
        return false;
    }

    bool voxel_receives(const VoxelPrefab& prefab, const VoxelEvent&) override {
        ++asked[prefab.identifier.identifier()];
        return !receives || receives(prefab);
    }

private:
    void record(std::string kind, VoxelLocation at, const GameStateCell& gs) {
        auto g = gs.borrow();  // also proves the sender released its borrow
        seen.push_back({std::move(kind), at, g->world.tick, g->world.chunks.size()});
    }
};

std::uint16_t local_of(const VoxelLocation& l) { return ChunkLocation::local_index_of(l); }

class TickTest : public ::testing::Test {
protected:
    TickTest() : content(-1, 1) {
        lamp = content.add_voxel(voxel_builder("Lamp:Test").with_tick());
        for (int i = 0; i < 9; ++i) fillers.push_back(content.add_voxel(voxel_builder("Filler" + std::to_string(i) + ":Test")));
        mob = add_entity_prefab(content.assets, "Mob:Test");
        gs = content.game_state(7);
    }
    EntityId spawn(glm::dvec2 heading = {}) {
        Entity e;
        e.prefab = mob;
        e.heading = heading;
        return gs.borrow_mut()->world.spawn_entity(std::move(e));
    }

    GenerationContent content;
    std::shared_ptr<const VoxelPrefab> lamp;
    std::vector<std::shared_ptr<const VoxelPrefab>> fillers;
    std::shared_ptr<const EntityPrefab> mob;
    GameStateCell gs;
    RecordingSink sink;
    ScopedEventSink scoped{sink};
};

TEST_F(TickTest, StepsRunInOrder) {
    spawn();
    spawn();
    // The five cells must be the first draws after generation and the entity pass: copy the
    // generator as the last entity handler sees it.
    std::optional<Xoshiro256pp> at_chunk_pass;
    sink.on_entity = [&](const EntityCell&, const GameStateCell& g) { at_chunk_pass = g.borrow()->world.random; };

    GameState::tick(gs);

    ASSERT_TRUE(at_chunk_pass.has_value());
    std::set<std::uint16_t> cells;
    std::vector<std::uint16_t> expected;
    for (int i = 0; i < 5; ++i) expected.push_back(draws::next_u32(*at_chunk_pass) & 0x7FFF);

    const std::size_t chunks = gs.borrow()->world.chunks.size();
    ASSERT_EQ(chunks, 5u);  // RenderDistance -1: one column of five chunks, made by this tick
    ASSERT_EQ(sink.seen.size(), 2u + 5u * chunks);
    for (const auto& s : sink.seen) {
        EXPECT_EQ(s.world_tick, 0u);  // handlers see the tick they run in
        EXPECT_EQ(s.chunks, chunks);  // generation ran before every handler
    }
    EXPECT_EQ(sink.seen[0].kind, "entity");
    EXPECT_EQ(sink.seen[1].kind, "entity");
    std::set<ChunkLocation, bool (*)(const ChunkLocation&, const ChunkLocation&)> visited(
        [](const ChunkLocation& a, const ChunkLocation& b) { return std::tie(a.x, a.y, a.z) < std::tie(b.x, b.y, b.z); });
    for (std::size_t c = 0; c < chunks; ++c) {
        for (int i = 0; i < 5; ++i) {
            const auto& s = sink.seen[2 + c * 5 + i];
            EXPECT_EQ(s.kind, "random");
            EXPECT_EQ(local_of(s.at), expected[i]) << c << " " << i;  // same cells, draw order, each chunk
            visited.insert(ChunkLocation::containing(s.at));
        }
    }
    EXPECT_EQ(visited.size(), chunks);
    EXPECT_EQ(gs.borrow()->world.tick, 1u);
    Xoshiro256pp reseeded(1);
    auto copy = gs.borrow()->world.random;
    EXPECT_EQ(copy.next_u64(), reseeded.next_u64());  // reseeded from the new tick

    // A ticking voxel gets Tick after its chunk's Random events; the next tick draws from tick 1.
    const VoxelLocation lamp_at{3, 40, 3};  // chunk (0, 1, 0)
    gs.borrow_mut()->world.set_voxel(lamp_at, lamp->get_variant());
    sink.seen.clear();
    sink.on_entity = nullptr;
    GameState::tick(gs);
    std::size_t lamp_event = 0;
    int ticks = 0;
    for (std::size_t i = 0; i < sink.seen.size(); ++i)
        if (sink.seen[i].kind == "tick") {
            ++ticks;
            lamp_event = i;
            EXPECT_EQ(sink.seen[i].at, lamp_at);
        }
    EXPECT_EQ(ticks, 1);
    EXPECT_EQ(ChunkLocation::containing(sink.seen[lamp_event - 1].at), (ChunkLocation{0, 1, 0}));
    EXPECT_EQ(sink.seen[lamp_event - 1].kind, "random");
    EXPECT_EQ(gs.borrow()->world.tick, 2u);
}

TEST_F(TickTest, EntitiesSpawnedOrRemovedByHandlersDoNotBreakThePass) {
    std::vector<EntityId> ids;
    for (int i = 0; i < 20; ++i) ids.push_back(spawn({1.0 * i, 2.0}));
    EntityId spawned{};
    int first_pass_ticks = 0;
    sink.on_entity = [&](const EntityCell& self, const GameStateCell& g) {
        ++first_pass_ticks;
        if (first_pass_ticks > 1) return;
        // The first ticked entity removes every other one and spawns a new one (which rehashes
        // the map many times over).
        const EntityId me = self.borrow()->id;
        for (EntityId id : ids)
            if (id != me) g.borrow_mut()->world.remove_entity(id);
        for (int i = 0; i < 100; ++i) {
            Entity e;
            e.prefab = mob;
            e.heading = {5.0, 6.0};
            const EntityId id = g.borrow_mut()->world.spawn_entity(std::move(e));
            if (i == 0) spawned = id;
        }
    };
    GameState::tick(gs);
    EXPECT_EQ(first_pass_ticks, 1);  // removed ones skipped, spawned ones wait
    auto heading_of = [&](EntityId id) { return gs.borrow()->world.get_entity(id).borrow()->previous_heading; };
    EXPECT_EQ(heading_of(spawned), glm::dvec2(0.0));  // not yet set: first ticked next tick

    first_pass_ticks = 0;
    sink.on_entity = [&](const EntityCell&, const GameStateCell&) { ++first_pass_ticks; };
    GameState::tick(gs);
    EXPECT_EQ(first_pass_ticks, 101);
    EXPECT_EQ(heading_of(spawned), glm::dvec2(5.0, 6.0));
}

TEST_F(TickTest, VoxelEditsAndNewChunksDuringTheChunkPass) {
    GameState::tick(gs);  // the column exists now
    const std::size_t before = gs.borrow()->world.chunks.size();
    // Every Random handler turns its voxel into a ticking lamp and adds chunks far away; every
    // Tick handler puts another lamp elsewhere in its chunk.
    int added = 0;
    sink.on_voxel = [&](const VoxelLocation& at, const VoxelEvent& event, const GameStateCell& g) {
        if (std::holds_alternative<VoxelEvent::Tick>(event.kind)) {
            GameState::place_block({at.x, at.y ^ 16, at.z}, lamp->get_variant(), g, std::nullopt);
            return;
        }
        if (!std::holds_alternative<VoxelEvent::Random>(event.kind)) return;
        GameState::place_block(at, lamp->get_variant(), g, std::nullopt);
        auto w = g.borrow_mut();
        for (int i = 0; i < 8; ++i, ++added) put_chunk(w->world, content, {1000 + added, 0, 0}, 2);
    };
    sink.seen.clear();
    GameState::tick(gs);
    // New chunks got nothing. The Random lamps are ticked (the ticking set is copied after the
    // chunk's Random events); lamps placed by Tick handlers wait for the next tick.
    std::set<std::uint16_t> random_cells;
    std::size_t randoms = 0, ticks = 0;
    for (const auto& s : sink.seen) {
        EXPECT_LT(ChunkLocation::containing(s.at).x, 1000);
        if (s.kind == "random") {
            ++randoms;
            random_cells.insert(local_of(s.at));
        } else if (s.kind == "tick") {
            ++ticks;
            EXPECT_TRUE(random_cells.count(local_of(s.at))) << local_of(s.at);
        }
    }
    EXPECT_EQ(randoms, 5 * before);
    EXPECT_EQ(ticks, random_cells.size() * before);
    EXPECT_EQ(gs.borrow()->world.chunks.size(), before + added);

    // Next tick the lamps tick (and break themselves while their chunk's set is walked).
    sink.seen.clear();
    sink.on_voxel = [&](const VoxelLocation& at, const VoxelEvent& event, const GameStateCell& g) {
        if (std::holds_alternative<VoxelEvent::Tick>(event.kind)) GameState::break_voxel(at, g, std::nullopt);
    };
    GameState::tick(gs);
    std::size_t ticked = 0;
    for (const auto& s : sink.seen) ticked += s.kind == "tick";
    EXPECT_GE(ticked, 1u);
    std::size_t left = 0;
    for (const auto& [at, chunk] : gs.borrow()->world.chunks) left += chunk.ticking_voxels.size();
    EXPECT_EQ(left, 0u);
}

TEST_F(TickTest, RandomGoesOnlyToChunksHoldingATypeThatReceivesIt) {
    GameState::tick(gs);  // the column exists now
    sink.receives = [&](const VoxelPrefab& p) { return &p == lamp.get(); };
    const VoxelLocation lamp_at{3, 40, 3};  // chunk (0, 1, 0)
    gs.borrow_mut()->world.set_voxel(lamp_at, lamp->get_variant());
    std::vector<ChunkLocation> order;
    for (const auto& [at, chunk] : gs.borrow()->world.chunks) order.push_back(at);
    const auto randoms_by_chunk = [&] {
        std::map<std::size_t, int> out;
        for (const auto& s : sink.seen)
            if (s.kind == "random")
                ++out[std::find(order.begin(), order.end(), ChunkLocation::containing(s.at)) - order.begin()];
        return out;
    };
    const std::size_t lamp_chunk = std::find(order.begin(), order.end(), ChunkLocation{0, 1, 0}) - order.begin();

    // All five cells of the lamp's chunk, whatever stands there; no other chunk. Each type is
    // asked once however many chunks hold it.
    sink.seen.clear();
    sink.asked.clear();
    World::update_chunks(gs);
    EXPECT_EQ(randoms_by_chunk(), (std::map<std::size_t, int>{{lamp_chunk, 5}}));
    for (const auto& [type, times] : sink.asked) EXPECT_EQ(times, 1) << type;
    EXPECT_EQ(sink.asked.count("Lamp:Test"), 1u);

    // A Random handler that puts lamps into every chunk: the chunks after it in the pass get
    // their Random events this very tick, those before it do not.
    sink.seen.clear();
    bool spread = false;
    sink.on_voxel = [&](const VoxelLocation&, const VoxelEvent& event, const GameStateCell& g) {
        if (spread || !std::holds_alternative<VoxelEvent::Random>(event.kind)) return;
        spread = true;
        for (const ChunkLocation& c : order) g.borrow_mut()->world.set_voxel(c.voxel_location(local_index(7, 7, 7)), lamp->get_variant());
    };
    World::update_chunks(gs);
    std::map<std::size_t, int> expected;
    for (std::size_t i = lamp_chunk; i < order.size(); ++i) expected[i] = 5;
    EXPECT_EQ(randoms_by_chunk(), expected);

    // Lamps gone again: a free palette entry receives nothing.
    sink.on_voxel = nullptr;
    {
        auto g = gs.borrow_mut();
        const auto air = Chunk::air_variant(*g->assets);
        for (const ChunkLocation& c : order) g->world.set_voxel(c.voxel_location(local_index(7, 7, 7)), *air);
        g->world.set_voxel(lamp_at, *air);
    }
    sink.seen.clear();
    World::update_chunks(gs);
    EXPECT_TRUE(randoms_by_chunk().empty());

    // A chunk holding many types still finds the one that receives.
    sink.receives = [&](const VoxelPrefab& p) { return &p == fillers.back().get(); };
    {
        auto g = gs.borrow_mut();
        for (std::size_t i = 0; i < fillers.size(); ++i)
            g->world.set_voxel(ChunkLocation{0, 1, 0}.voxel_location(local_index(static_cast<std::uint16_t>(i), 9, 9)),
                               fillers[i]->get_variant());
    }
    sink.seen.clear();
    World::update_chunks(gs);
    EXPECT_EQ(randoms_by_chunk(), (std::map<std::size_t, int>{{lamp_chunk, 5}}));

    // A type that starts receiving is heard at once in chunks that did not change.
    sink.receives = [&](const VoxelPrefab& p) { return p.identifier == VoxelIdentifier("Air:Kestrunia"); };
    std::map<std::size_t, int> with_air;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const Chunk& chunk = gs.borrow()->world.chunks.at(order[i]);
        for (std::size_t j = 0; j < chunk.volume.palette().size(); ++j)
            if (chunk.volume.counts()[j] != 0 && chunk.volume.palette()[j]->prefab->identifier == VoxelIdentifier("Air:Kestrunia"))
                with_air[i] = 5;
    }
    ASSERT_FALSE(with_air.empty());
    sink.seen.clear();
    World::update_chunks(gs);
    EXPECT_EQ(randoms_by_chunk(), with_air);
}

// The pass keeps what it learnt of steady chunks between ticks; no change may hide behind it.
TEST_F(TickTest, WhatThePassKeepsOfSteadyChunksFollowsTheirChanges) {
    GameState::tick(gs);  // the column exists now
    World::update_chunks(gs);
    const ChunkLocation a{0, 1, 0}, b{0, 2, 0}, c{0, 3, 0};
    const auto events = [&](const std::string& kind) {
        std::map<std::int64_t, int> by_layer;
        for (const auto& s : sink.seen)
            if (s.kind == kind) ++by_layer[ChunkLocation::containing(s.at).y];
        return by_layer;
    };

    // A ticking index written straight into a set, with no new voxel type.
    gs.borrow_mut()->world.chunks.at(a).ticking_voxels.insert(local_index(1, 2, 3));
    sink.seen.clear();
    World::update_chunks(gs);
    EXPECT_EQ(events("tick"), (std::map<std::int64_t, int>{{1, 1}}));

    // More types than the pass gives bits to: chunks holding those without one read their palette.
    std::vector<std::shared_ptr<const VoxelPrefab>> many;
    for (int i = 0; i < 70; ++i) many.push_back(content.add_voxel(voxel_builder("Many" + std::to_string(i) + ":Test")));
    {
        auto g = gs.borrow_mut();
        for (int i = 0; i < 70; ++i)
            g->world.set_voxel(a.voxel_location(local_index(static_cast<std::uint64_t>(i % 32), 20 + i / 32, 0)),
                               many[static_cast<std::size_t>(i)]->get_variant());
        g->world.set_voxel(b.voxel_location(0), many.back()->get_variant());
        g->world.set_voxel(c.voxel_location(0), many.front()->get_variant());
    }
    for (const auto& receiver : {many.back(), many.front()}) {
        sink.receives = [&](const VoxelPrefab& p) { return &p == receiver.get(); };
        sink.seen.clear();
        sink.asked.clear();
        World::update_chunks(gs);
        const std::int64_t other = receiver == many.back() ? b.y : c.y;
        EXPECT_EQ(events("random"), (std::map<std::int64_t, int>{{1, 5}, {other, 5}})) << receiver->identifier.identifier();
        for (const auto& [type, times] : sink.asked) EXPECT_EQ(times, 1) << type;
    }
}

TEST_F(TickTest, ActionsToMissingTargetsAreDropped) {
    int entity_events = 0;
    sink.on_entity = [&](const EntityCell&, const GameStateCell&) { ++entity_events; };
    GameState::handle_action(gs, "STEAM_1", ActionTarget{EntityId{12345}}, "use", {});
    GameState::handle_action(gs, "STEAM_1", ActionTarget{VoxelLocation{0, 0, 0}}, "use", {});  // nothing loaded
    GameState::handle_action(gs, "STEAM_1", ActionTarget{ActionTarget::World{}}, "use", {});
    EXPECT_EQ(entity_events, 0);
    EXPECT_TRUE(sink.seen.empty());

    // A null variant (a script bug upstream) is refused before anything is written or sent.
    GameState::tick(gs);
    sink.seen.clear();
    const auto before = gs.borrow()->world.save();
    EXPECT_EQ(GameState::place_block({1, 1, 1}, VoxelVariantHandle{}, gs, std::nullopt), EventResponse::Cancel);
    EXPECT_TRUE(sink.seen.empty());
    EXPECT_EQ(gs.borrow()->world.save(), before);
}

// ---- real scripts

class ScriptedActions : public ::testing::Test {
protected:
    void SetUp() override {
        static std::atomic<int> counter{0};
        dir = fs::temp_directory_path() / ("kest_tick_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        fs::create_directories(dir);
        add("Air:Kestrunia", "-- air has no handlers\n");
        // Each voxel prints what reached it; Keep and Refuse say no.
        add("Keep:Test", R"lua(
function on_break(v, l, o, e, gs) print("keep break") return event.CANCEL end
function on_place(v, l, o, e, gs) print("keep place") return event.CANCEL end
function on_interact(v, l, e, gs) print("keep interact") return event.CANCEL end
function on_action(v, l, p, a, md, gs) print("keep action", p, a) return event.CANCEL end
)lua");
        add("Soft:Test", R"lua(
function on_break(v, l, o, e, gs) print("soft break") return event.ACCEPT end
function on_place(v, l, o, e, gs) print("soft place") return event.ACCEPT end
function on_interact(v, l, e, gs) print("soft interact") return event.ACCEPT end
)lua");
        add("Refuse:Test", R"lua(
function on_place(v, l, o, e, gs) print("refuse place") return event.CANCEL end
)lua");
        const std::string mob_path = write("mob.lua", R"lua(
function on_action(e, p, a, md, gs) print("mob action", p, a) return event.CANCEL end
)lua");
        mob = std::make_shared<const EntityPrefab>(EntityIdentifier("Mob:Test"), "Mob", Reloader::unwatched(mob_path));

        World world("Scripted", 3);
        world.chunks.insert_or_assign(ChunkLocation{}, Chunk(ChunkLocation{}, variant("Air:Kestrunia")));
        world.set_voxel(keep, variant("Keep:Test"));
        world.set_voxel(soft, variant("Soft:Test"));
        Entity e;
        e.prefab = mob;
        mob_id = world.spawn_entity(std::move(e));
        world.changed_chunks.clear();
        gs = make_game_state(std::move(world), std::shared_ptr<const Assets>(std::shared_ptr<void>{}, &content.assets));

        DispatchOptions o;
        o.engine.time_limit = std::chrono::seconds(10);  // not under test here; machines may be slow
        o.output = [this](std::string_view s) { out += s; };
        o.engine.output = [this](std::string_view s) { out += s; };
        sink = std::make_unique<ScriptEventSink>(std::move(o));
        scoped = std::make_unique<ScopedEventSink>(*sink);
    }
    void TearDown() override {
        scoped.reset();
        sink.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string write(const std::string& name, const std::string& source) {
        const fs::path p = dir / name;
        std::ofstream(p, std::ios::binary | std::ios::trunc) << source;
        return p.string();
    }
    void add(const std::string& id, const std::string& source) {
        auto p = VoxelPrefab::create(Reloader::unwatched(write(id.substr(0, id.find(':')) + ".lua", source)));
        p->identifier = VoxelIdentifier(id);
        p->default_variant = WeakVoxelVariant{VoxelIdentifier(id)};
        content.assets.voxel_prefabs.insert_or_assign(p->identifier, p);
    }
    VoxelVariantHandle variant(const std::string& id) { return content.variant(id); }
    std::string at(VoxelLocation l) { return gs.borrow()->world.get_voxel(l).value()->prefab->identifier.identifier(); }
    std::vector<std::uint8_t> body() { return gs.borrow()->world.save(); }
    EntityCell mob_cell() { return gs.borrow()->world.get_entity(mob_id); }

    fs::path dir;
    std::string out;
    TestContent content;
    std::shared_ptr<const EntityPrefab> mob;
    EntityId mob_id{};
    GameStateCell gs;
    std::unique_ptr<ScriptEventSink> sink;
    std::unique_ptr<ScopedEventSink> scoped;
    const VoxelLocation keep{5, 5, 5}, soft{6, 5, 5};
};

TEST_F(ScriptedActions, CancelledActionsLeaveTheWorldExactlyAsItWas) {
    const auto before = body();
    EXPECT_EQ(GameState::break_voxel(keep, gs, mob_cell()), EventResponse::Cancel);
    EXPECT_EQ(out, "keep break\n");  // neighbours are not told
    EXPECT_EQ(body(), before);
    EXPECT_TRUE(gs.borrow()->world.changed_chunks.empty());

    out.clear();
    EXPECT_EQ(GameState::place_block({1, 1, 1}, variant("Refuse:Test"), gs, std::nullopt), EventResponse::Cancel);
    EXPECT_EQ(out, "refuse place\n");
    EXPECT_EQ(at({1, 1, 1}), "Air:Kestrunia");
    EXPECT_EQ(body(), before);

    out.clear();
    EXPECT_EQ(GameState::interact(keep, mob_cell(), gs), EventResponse::Cancel);
    EXPECT_EQ(out, "keep interact\n");
    EXPECT_EQ(body(), before);
}

TEST_F(ScriptedActions, AcceptedActionsTakeEffectAndTellNeighbours) {
    // Soft's own Break accepts; Keep, its -x neighbour, is told and its CANCEL changes nothing.
    EXPECT_EQ(GameState::break_voxel(soft, gs, std::nullopt), EventResponse::Accept);
    EXPECT_EQ(out, "soft break\nkeep break\n");
    EXPECT_EQ(at(soft), "Air:Kestrunia");

    out.clear();
    EXPECT_EQ(GameState::place_block(soft, variant("Soft:Test"), gs, mob_cell()), EventResponse::Accept);
    EXPECT_EQ(out, "soft place\nkeep place\n");
    EXPECT_EQ(at(soft), "Soft:Test");

    out.clear();
    EXPECT_EQ(GameState::interact(soft, mob_cell(), gs), EventResponse::Accept);
    EXPECT_EQ(out, "soft interact\n");
    out.clear();
    EXPECT_EQ(GameState::interact({100, 0, 0}, mob_cell(), gs), EventResponse::Accept);  // not loaded
    EXPECT_EQ(out, "");
}

TEST_F(ScriptedActions, PlayerActionsReachTheirScripts) {
    const auto before = body();
    GameState::handle_action(gs, "STEAM_9", ActionTarget{mob_id}, "poke", {});
    GameState::handle_action(gs, "STEAM_9", ActionTarget{keep}, "open", {});
    GameState::handle_action(gs, "STEAM_9", ActionTarget{soft}, "open", {});  // no on_action: nothing
    GameState::handle_action(gs, "STEAM_9", ActionTarget{ActionTarget::World{}}, "open", {});
    EXPECT_EQ(out, "mob action\tSTEAM_9\tpoke\nkeep action\tSTEAM_9\topen\n");
    EXPECT_EQ(body(), before);
}

}  // namespace
}  // namespace kest

namespace kest {
namespace {

TEST(ActionTargetCodec, RoundTripsAndRefusesBadData) {
    const std::vector<ActionTarget> targets = {
        ActionTarget{ActionTarget::World{}},
        ActionTarget{EntityId{0xFFFFFFFFFFFFFFFFULL}},
        ActionTarget{VoxelLocation{-1, 1LL << 40, -(1LL << 62)}},
    };
    for (std::size_t i = 0; i < targets.size(); ++i) {
        compact::Writer w;
        targets[i].encode(w);
        EXPECT_EQ(w.data().at(0), i);  // the variant index leads
        compact::Reader r(w.data());
        EXPECT_EQ(ActionTarget::decode(r), targets[i]);
        // Every cut short form is refused.
        for (std::size_t n = 0; n < w.data().size(); ++n) {
            compact::Reader cut(std::span(w.data().data(), n));
            EXPECT_EQ(ActionTarget::decode(cut), std::nullopt) << i << " " << n;
        }
    }
    const std::vector<std::uint8_t> unknown{3};
    compact::Reader r(unknown);
    EXPECT_EQ(ActionTarget::decode(r), std::nullopt);
}

}  // namespace
}  // namespace kest
