/*
 * Unit tests for World and the game-state cell. Each test builds a fresh World named "test" with
 * seed 42 on a shared test content fixture, loads chunks through test helpers and checks one area:
 * voxel addressing across chunk borders; what voxel writes record in changed_chunks and in the
 * per-chunk ticking and render sets; the dense chunk list following the map; light-box queries;
 * entity spawning, indexing and removal; and the thread-local event sink. Case tables use
 * SCOPED_TRACE so a failure names its case.
 */
#include "world.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "game_state.hpp"
#include "support/test_world.hpp"

namespace kest {
namespace {

using test::WorldContent;

class WorldTest : public ::testing::Test {
protected:
    WorldContent content;
    // The name and seed are checked exactly by the first test, so changing them breaks it.
    World world{"test", 42};

    // Builds a variant handle from the content by prefab id, with rotation Up and empty metadata
    // unless given.
    VoxelVariantHandle v(std::string_view id, VoxelRotation r = VoxelRotation::Up, MetaDataContainer m = {}) {
        return content.variant(id, r, std::move(m));
    }
    // Metadata with one "Text" string entry; two signs that differ only here test metadata-only
    // writes.
    static MetaDataContainer text(std::string s) {
        MetaDataContainer m;
        m.set("Text", MetaData::string(std::move(s)));
        return m;
    }
    // Copies the set into a vector so it can be compared with a step's expected list; each step
    // expects at most one entry, so order never matters.
    std::vector<ChangedChunk> changed() const {
        return std::vector<ChangedChunk>(world.changed_chunks.begin(), world.changed_chunks.end());
    }
};

TEST_F(WorldTest, NewWorldIsEmptyAndItsGeneratorStartsFromZero) {
    EXPECT_EQ(world.name, "test");
    EXPECT_EQ(world.seed, 42u);
    EXPECT_EQ(world.tick, 0u);
    EXPECT_TRUE(world.chunks.empty() && world.entities.empty() && world.players.empty());
    EXPECT_TRUE(world.entity_index.empty() && world.changed_chunks.empty() && world.removed_entities.empty());
    EXPECT_TRUE(world.metadata.empty());
    // The generator state is pinned word for word; any change to how a new world seeds its
    // generator fails here.
    const std::array<std::uint64_t, 4> words{0xE220A8397B1DCDAFULL, 0x6E789E6AA1B965F4ULL, 0x06C45D188009454FULL,
                                             0xF88BB8A8724C81ECULL};
    EXPECT_EQ(world.random.state(), words);

    // Whatever the seed, the first spawned entity gets the same id.
    World other("other", 7);
    // Seeds 42 and 7 give the same first id, which agrees with the fixed generator state checked
    // above.
    const EntityId a = world.spawn_entity(content.entity_at({0, 0, 0}));
    const EntityId b = other.spawn_entity(content.entity_at({0, 0, 0}));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.value, 0x53175D61490B23DFULL);
}

// Voxel addressing: arithmetic shift for the chunk, low five bits for the local position.
TEST_F(WorldTest, VoxelAddressingAcrossChunkBorders) {
    // Chunk {0,-1,-1} lets one case test negative y and z together.
    for (ChunkLocation at : {ChunkLocation{-1, 0, 0}, ChunkLocation{0, 0, 0}, ChunkLocation{1, 0, 0},
                             ChunkLocation{0, -1, -1}})
        test::add_chunk(world, content, at);
    world.chunks.at({-1, 0, 0}).set_voxel(31, 0, 0, v("Stone:Test"));
    world.chunks.at({1, 0, 0}).set_voxel(0, 0, 0, v("Dirt:Test"));
    world.chunks.at({0, -1, -1}).set_voxel(5, 31, 31, v("Glass:Test"));

    struct Case {
        VoxelLocation at;
        const char* expected;  // null: chunk not loaded
    };
    // Worked examples: x=-1 gives chunk -1>>5=-1 and local -1&31=31, the stone; x=32 gives chunk 1
    // and local 0, the dirt; x=64 gives chunk 2 and x=-33 gives chunk -2, neither loaded; int64
    // min shifts to a huge negative chunk without overflow.
    const Case cases[] = {
        {{-1, 0, 0}, "Stone:Test"}, {{32, 0, 0}, "Dirt:Test"},    {{0, 0, 0}, "Air:Kestrunia"},
        {{31, 0, 0}, "Air:Kestrunia"}, {{5, -1, -1}, "Glass:Test"}, {{64, 0, 0}, nullptr},
        {{0, 32, 0}, nullptr},        {{-33, 0, 0}, nullptr},
        {{std::numeric_limits<std::int64_t>::min(), 0, 0}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.at.x << "," << c.at.y << "," << c.at.z);
        auto got = world.get_voxel(c.at);
        if (!c.expected) {
            EXPECT_FALSE(got);
            // In an unloaded chunk the write fails as well and returns nothing.
            EXPECT_FALSE(world.set_voxel(c.at, v("Stone:Test")));
            continue;
        }
        ASSERT_TRUE(got);
        EXPECT_EQ((*got)->prefab->identifier.identifier(), c.expected);
    }
    // Reads and failed writes never mark a chunk as changed.
    EXPECT_TRUE(world.changed_chunks.empty());
}

// What a write records in the changed-chunk set, and which old voxel it gives back.
TEST_F(WorldTest, SetVoxelRecordsShapeAndMetadataChanges) {
    const ChunkLocation at{2, -1, 0};
    test::add_chunk(world, content, at);
    // x=67 is chunk 2 local 3, y=-28 is chunk -1 local 4, z=5 is chunk 0 local 5, so every write
    // lands in chunk at.
    const std::int64_t x = 64 + 3, y = -32 + 4, z = 5;
    struct Step {
        const char* what;
        VoxelVariantHandle write;
        const char* old_id;
        std::vector<ChangedChunk> expected;  // the set after the step, cleared before it
    };
    // A change of prefab or rotation records the pair with true, a change of metadata alone
    // records it with false, and a write equal to the stored voxel records nothing.
    const Step steps[] = {
        {"air to stone", v("Stone:Test"), "Air:Kestrunia", {{at, true}}},
        {"the same stone again", v("Stone:Test"), "Stone:Test", {}},
        {"rotation only", v("Stone:Test", VoxelRotation::North), "Stone:Test", {{at, true}}},
        {"sign", v("Sign:Test", VoxelRotation::Up, text("a")), "Stone:Test", {{at, true}}},
        {"metadata only", v("Sign:Test", VoxelRotation::Up, text("b")), "Sign:Test", {{at, false}}},
        {"equal metadata", v("Sign:Test", VoxelRotation::Up, text("b")), "Sign:Test", {}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        world.changed_chunks.clear();
        auto old = world.set_voxel(x, y, z, s.write);
        ASSERT_TRUE(old);
        EXPECT_EQ((*old)->prefab->identifier.identifier(), s.old_id);
        EXPECT_EQ(changed(), s.expected);
        // The stored handle is the one passed in, compared by pointer.
        EXPECT_EQ(world.get_voxel(x, y, z)->get(), s.write.get());
    }
    // Both kinds of change in one tick leave both pairs.
    world.changed_chunks.clear();
    world.set_voxel(x, y, z, v("Sign:Test", VoxelRotation::Up, text("c")));
    world.set_voxel(x + 1, y, z, v("Dirt:Test"));
    // The two flags are separate set entries for the same chunk, so both survive.
    EXPECT_EQ(world.changed_chunks.size(), 2u);
    EXPECT_TRUE(world.changed_chunks.contains({at, true}));
    EXPECT_TRUE(world.changed_chunks.contains({at, false}));
    // A null variant changes nothing.
    world.changed_chunks.clear();
    // A null variant returns nothing and leaves the set untouched.
    EXPECT_FALSE(world.set_voxel(x, y, z, nullptr));
    EXPECT_TRUE(world.changed_chunks.empty());
}

TEST_F(WorldTest, SetVoxelKeepsTickingAndRenderSets) {
    Chunk& chunk = test::add_chunk(world, content, {0, 0, 0});
    // Index of local (1,2,3) in the chunk's sets, which hold local indices rather than world
    // coordinates.
    const std::uint16_t i = local_index(1, 2, 3);
    world.set_voxel(1, 2, 3, v("Lamp:Test"));
    EXPECT_TRUE(chunk.ticking_voxels.contains(i));
    EXPECT_TRUE(chunk.render_voxels.contains(i));
    world.set_voxel(1, 2, 3, v("Sign:Test"));  // renders, does not tick
    EXPECT_FALSE(chunk.ticking_voxels.contains(i));
    EXPECT_TRUE(chunk.render_voxels.contains(i));
    // Stone neither ticks nor renders, so the lamp and sign entries must have been removed, not
    // just left behind.
    world.set_voxel(1, 2, 3, v("Stone:Test"));
    EXPECT_TRUE(chunk.ticking_voxels.empty());
    EXPECT_TRUE(chunk.render_voxels.empty());
}

// The dense list of chunks the tick walks holds exactly the map's chunks, in map order, after
// every way of adding, replacing or removing chunks and after the world or its map is moved.
TEST_F(WorldTest, ChunkListFollowsTheMap) {
    const auto air = v("Air:Kestrunia");
    // Compares each listed entry's location and chunk address with a walk of the map, so a pointer
    // left stale by a rehash, replacement or move fails the check.
    const auto listed = [](World& w) {
        std::vector<std::pair<ChunkLocation, const Chunk*>> got, want;
        for (const World::ListedChunk& c : w.chunk_list()) got.emplace_back(c.location, c.chunk);
        for (const auto& [at, chunk] : w.chunks) want.emplace_back(at, &chunk);
        return got == want;
    };
    // Steps run in order on the same world, each on what the previous one left: "replace"
    // overwrites the {2,0,0} chunk added by "insert", and "erase missing" must leave the list as
    // it was.
    const std::vector<std::pair<const char*, std::function<void(World&)>>> steps = {
        {"emplace", [&](World& w) { w.chunks.emplace(ChunkLocation{1, 0, 0}, Chunk({1, 0, 0}, air)); }},
        {"insert", [&](World& w) { w.chunks.insert_or_assign({2, 0, 0}, Chunk({2, 0, 0}, air)); }},
        {"try_emplace", [&](World& w) { w.chunks.try_emplace({3, 0, 0}, ChunkLocation{3, 0, 0}, air); }},
        {"replace", [&](World& w) { w.chunks.insert_or_assign({2, 0, 0}, Chunk({2, 0, 0}, air)); }},
        {"erase by key", [&](World& w) { w.chunks.erase(ChunkLocation{1, 0, 0}); }},
        {"erase missing", [&](World& w) { w.chunks.erase(ChunkLocation{9, 9, 9}); }},
        {"erase by place", [&](World& w) { w.chunks.erase(w.chunks.find({3, 0, 0})); }},
        {"copy", [&](World& w) {
             World other("other", 1);
             other.chunks.emplace(ChunkLocation{5, 0, 0}, Chunk({5, 0, 0}, air));
             w.chunks = other.chunks;
         }},
        {"move map", [&](World& w) {
             World other("other", 1);
             other.chunks.emplace(ChunkLocation{6, 0, 0}, Chunk({6, 0, 0}, air));
             // The source list is checked before and after the move, so the moved-from map's list
             // must end up empty too.
             ASSERT_EQ(other.chunk_list().size(), 1u);
             w.chunks = std::move(other.chunks);
             EXPECT_TRUE(other.chunk_list().empty());
         }},
        {"move world", [&](World& w) {
             World other("other", 1);
             other.chunks.emplace(ChunkLocation{7, 0, 0}, Chunk({7, 0, 0}, air));
             ASSERT_EQ(other.chunk_list().size(), 1u);
             // Whole-world move assignment; the list must then point into the chunks now owned by
             // w.
             w = std::move(other);
         }},
        {"clear", [&](World& w) { w.chunks.clear(); }},
    };
    for (const auto& [name, step] : steps) {
        step(world);
        EXPECT_TRUE(listed(world)) << name;
    }
}

TEST_F(WorldTest, VoxelLightBoxes) {
    test::add_chunk(world, content, {0, 0, 0});
    test::add_chunk(world, content, {-1, 0, 0});
    const VoxelLightValue lamp = opaque_light(200, 100, 50);
    world.set_voxel(-1, 0, 0, v("Lamp:Test"));
    world.set_voxel(1, 1, 0, v("Glass:Test"));
    world.set_voxel(0, 0, 1, v("Stone:Test"));
    constexpr VoxelLightValue T = LIGHT_TRANSPARENT, G = LIGHT_TRANSLUCENT, S = 1;

    struct Case {
        const char* what;
        VoxelLocation min, max;
        std::vector<VoxelLightValue> expected;
    };
    // Boxes include both corners. In "across a chunk border" the box is 3x2x2=12 values at index
    // (x+1)+3y+6z: the lamp at (-1,0,0) is index 0, glass at (1,1,0) is 2+3=5, stone at (0,0,1) is
    // 1+6=7; loaded air is T and unloaded voxels are 0.
    const Case cases[] = {
        {"one voxel", {-1, 0, 0}, {-1, 0, 0}, {lamp}},
        {"inverted box gives zeros of full size", {0, 0, 0}, {-1, 0, 0}, {0, 0}},
        {"unloaded area", {0, 40, 0}, {1, 41, 0}, {0, 0, 0, 0}},
        // x fastest, then y, then z; the box crosses from chunk -1 into chunk 0.
        {"across a chunk border",
         {-1, 0, 0},
         {1, 1, 1},
         {lamp, T, T, T, T, G, /*z=1*/ T, S, T, T, T, T}},
        {"half outside the loaded chunks", {-1, -1, 0}, {-1, 0, 0}, {0, lamp}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(world.get_voxel_light(c.min, c.max), c.expected);
    }
    // A box past the size cap, or whose extent overflows, gives nothing instead of a huge list.
    constexpr auto lo = std::numeric_limits<std::int64_t>::min(), hi = std::numeric_limits<std::int64_t>::max();
    // The extent from int64 min to max overflows, so the result is empty.
    EXPECT_TRUE(world.get_voxel_light({lo, 0, 0}, {hi, 0, 0}).empty());
    // 4096 cubed is past the cap and gives nothing, while 64 cubed, 262144 values, is within it.
    EXPECT_TRUE(world.get_voxel_light({0, 0, 0}, {4095, 4095, 4095}).empty());
    EXPECT_EQ(world.get_voxel_light({0, 0, 0}, {63, 63, 63}).size(), 64u * 64 * 64);
}

TEST_F(WorldTest, SpawnIndexesEntitiesAtTheirFlooredCell) {
    world.tick = 17;
    struct Case {
        glm::dvec3 position;
        VoxelLocation cell;
    };
    // Cells come from floor, not truncation: -0.5 goes to -1 and -32.0 stays -32; NaN goes to 0,
    // and huge or infinite values clamp to the int64 limits.
    const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {{nan, 5.5, -0.5}, {0, 5, -1}},
        {{-1e300, inf, -inf},
         {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
          std::numeric_limits<std::int64_t>::min()}},
        {{31.999, -32.0, 0.0}, {31, -32, 0}},
    };
    for (const Case& c : cases) {
        const EntityId id = world.spawn_entity(content.entity_at(c.position));
        ASSERT_TRUE(world.entities.contains(id));
        auto e = world.get_entity(id).borrow();
        EXPECT_EQ(e->id, id);
        // The spawn tick is taken from world.tick at the time of spawning.
        EXPECT_EQ(e->spawn_tick, 17u);
        EXPECT_TRUE(world.entity_index.at(c.cell).contains(id));
    }
}

TEST_F(WorldTest, SpawnDrawsAgainOnAnIdConflict) {
    // A copy of the generator predicts the next two ids without advancing the world's own
    // generator.
    Xoshiro256pp preview = world.random;
    const EntityId first{preview.next_u64()};
    const EntityId second{preview.next_u64()};
    // Occupying the first predicted id forces a conflict, so spawn logs it to stdout and uses the
    // second draw.
    world.entities.emplace(first, EntityCell::make(content.entity_at({0, 0, 0})));

    testing::internal::CaptureStdout();
    const EntityId id = world.spawn_entity(content.entity_at({0, 0, 0}));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Entity ID conflict for '" + first.to_string() + "', respawning entity...\n");
    EXPECT_EQ(id, second);
}

TEST_F(WorldTest, RemoveEntity) {
    const EntityId a = world.spawn_entity(content.entity_at({1.5, 2.5, 3.5}));
    const EntityId b = world.spawn_entity(content.entity_at({1.5, 2.5, 3.5}));
    // The held cell shares the entity with the world, so it stays usable after removal.
    EntityCell held = world.get_entity(a);

    world.remove_entity(a);
    // An absent id is not added to removed_entities.
    world.remove_entity(EntityId{12345});  // absent: nothing
    EXPECT_EQ(world.removed_entities, std::vector<EntityId>{a});
    EXPECT_FALSE(world.entities.contains(a));
    // Both entities were indexed at the floor of (1.5,2.5,3.5); removing a leaves only b there.
    EXPECT_EQ(world.entity_index.at({1, 2, 3}), EntitySet{b});
    // A script still holding the entity keeps a detached, usable entity.
    held.borrow_mut()->position.x = 9;
    EXPECT_EQ(held.borrow()->id, a);

    // A position written directly (not by spawn or movement) leaves the id in its old cell.
    world.get_entity(b).borrow_mut()->position = {100, 0, 0};
    world.remove_entity(b);
    EXPECT_TRUE(world.entity_index.at({1, 2, 3}).contains(b));
    EXPECT_EQ(world.removed_entities, (std::vector<EntityId>{a, b}));

    // An entity being changed while it is removed: its position cannot be read, so its id
    // leaves every cell rather than staying indexed.
    const EntityId c = world.spawn_entity(content.entity_at({-4, 0, 0}));
    EntityCell cell = world.get_entity(c);
    {
        // A mutable borrow is held across the removal, so the entity's position cannot be read
        // while it is removed.
        auto writing = cell.borrow_mut();
        world.remove_entity(c);
    }
    EXPECT_FALSE(world.entity_index.at({-4, 0, 0}).contains(c));
    EXPECT_TRUE(world.entity_index.contains({-4, 0, 0}));  // the emptied cell stays
}

TEST(GameStateTest, HoldsTheWorldAndSharedAssetsInOneCell) {
    auto content = std::make_shared<WorldContent>();
    // Aliasing shared_ptr: it points at content's assets but shares ownership of the whole content
    // object.
    std::shared_ptr<const Assets> assets(content, &content->assets);
    // The world is moved into the state cell together with the assets pointer.
    GameStateCell state = make_game_state(World("w", 1), assets);
    {
        auto gs = state.borrow_mut();
        test::add_chunk(gs->world, *content, {0, 0, 0});
        gs->world.set_voxel(0, 0, 0, content->variant("Stone:Test"));
        // A handler reaching for the state while it is being changed is refused, not undefined.
        EXPECT_FALSE(state.try_borrow());
    }
    // The state keeps the very assets object passed in, not a copy.
    EXPECT_EQ(state.borrow()->assets.get(), &content->assets);
    EXPECT_EQ((*state.borrow()->world.get_voxel(0, 0, 0))->prefab->identifier.identifier(), "Stone:Test");
}

// The event sink is per thread: installing one on this thread leaves other threads accepting.
TEST(GameStateTest, EventSinkIsPerThreadAndScoped) {
    // A sink that accepts every event; only its address is compared.
    struct Recording : EventSink {
        bool voxel_event(const VoxelVariantHandle&, const VoxelLocation&, const VoxelEvent&,
                         const GameStateCell&) override {
            return true;
        }
        bool entity_event(const std::shared_ptr<const EntityPrefab>&, const EntityCell&, const EntityEvent&,
                          const GameStateCell&) override {
            return true;
        }
    } recording;
    // With no scope installed, this thread's sink is an AcceptingEventSink.
    EventSink* const accepting = &event_sink();
    EXPECT_NE(dynamic_cast<AcceptingEventSink*>(accepting), nullptr);
    {
        ScopedEventSink scope(recording);
        EXPECT_EQ(&event_sink(), &recording);
        EventSink* seen_elsewhere = nullptr;
        // A fresh thread, with no scope of its own, sees the same accepting sink as this thread's
        // default.
        std::thread([&] { seen_elsewhere = &event_sink(); }).join();
        EXPECT_EQ(seen_elsewhere, accepting);
    }
    // Leaving the scope restores the accepting sink.
    EXPECT_EQ(&event_sink(), accepting);
}

}  // namespace
}  // namespace kest
