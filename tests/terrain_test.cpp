#include "terrain.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <limits>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "support/generation_fixture.hpp"
#include "support/test_entities.hpp"

namespace {

using namespace kest;
using kest::test::GenerationContent;
using kest::test::put_chunk;
using terrain::ColumnOffset;

std::string id_of(const VoxelVariantHandle& v) { return v->prefab->identifier.identifier(); }

// Locations of the chunks in each generation state.
std::set<std::tuple<std::int64_t, std::int64_t, std::int64_t>> in_state(const World& world, int state) {
    std::set<std::tuple<std::int64_t, std::int64_t, std::int64_t>> out;
    for (const auto& [at, chunk] : world.chunks)
        if (chunk.generation_state == state) out.emplace(at.x, at.y, at.z);
    return out;
}

TEST(TerrainWalk, SpiralOrderAndExtent) {
    EXPECT_EQ(terrain::walk_offsets(-1), (std::vector<ColumnOffset>{{0, 0}}));
    EXPECT_EQ(terrain::walk_offsets(0), (std::vector<ColumnOffset>{
                                            {0, 0}, {1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}, {0, -1}, {1, -1}}));
    for (std::int64_t rd : {1, 2, 7}) {
        const auto walk = terrain::walk_offsets(rd);
        ASSERT_EQ(walk.size(), static_cast<std::size_t>((2 * rd + 3) * (2 * rd + 3)));
        std::set<std::pair<std::int64_t, std::int64_t>> seen;
        for (std::size_t i = 0; i < walk.size(); ++i) {
            EXPECT_LE(std::abs(walk[i].dx), rd + 1);
            EXPECT_LE(std::abs(walk[i].dz), rd + 1);
            if (i > 0) {
                EXPECT_EQ(std::abs(walk[i].dx - walk[i - 1].dx) + std::abs(walk[i].dz - walk[i - 1].dz), 1);
            }
            seen.emplace(walk[i].dx, walk[i].dz);
        }
        EXPECT_EQ(seen.size(), walk.size());                       // each column once
        EXPECT_EQ(walk.back(), (ColumnOffset{rd + 1, -(rd + 1)}));  // ends in the corner
    }
    // A hand-edited render distance stays within what one call can afford.
    EXPECT_EQ(terrain::walk_length(-2), 1u);
    EXPECT_EQ(terrain::walk_length(std::numeric_limits<std::int64_t>::min()), 1u);
    EXPECT_EQ(terrain::walk_length(64), 131u * 131u);
    EXPECT_EQ(terrain::walk_length(1000000), 131u * 131u);
    EXPECT_EQ(terrain::walk_length(std::numeric_limits<std::int64_t>::max()), 131u * 131u);
}

// One column of the fill: the expected identifier at a world height for a column height h.
std::string expected_at(std::int64_t h, std::int64_t wy) {
    if (wy == 0) return "Floor:Kestrunia";
    if (wy > h) return "Air:Kestrunia";
    if (wy == h) return "Grass:Kestrunia";
    if (wy == h - 1) return "Dirt:Kestrunia";
    return "Stone:Kestrunia";
}

TEST(TerrainFill, ColumnsFromMapValues) {
    GenerationContent content;
    const auto tc = std::get<terrain::TerrainContent>(terrain::TerrainContent::resolve(content.assets));
    struct Case {
        double value;
        std::int64_t h;
    } cases[] = {
        {14.7, 14}, {-0.5, 0}, {0.99, 0}, {1.0, 1}, {2.0, 2}, {-5.0, -5}, {35.0, 35}, {31.9, 31}, {32.0, 32},
        {std::nan(""), 0}, {std::numeric_limits<double>::infinity(), std::numeric_limits<std::int64_t>::max()},
    };
    noise::ChunkNoiseMap map;
    for (std::size_t i = 0; i < map.values.size(); ++i) map.values[i] = cases[i % std::size(cases)].value;

    for (std::int64_t layer : {-1, 0, 1, 2}) {
        Chunk chunk({3, layer, -2}, content.air_variant());
        terrain::fill_chunk(chunk, tc, map);
        EXPECT_EQ(chunk.generation_state, 1);
        for (int x = 0; x < 32; ++x)
            for (int z = 0; z < 32; ++z) {
                const std::int64_t h = cases[static_cast<std::size_t>(x * 32 + z) % std::size(cases)].h;
                for (std::uint64_t y = 0; y < 32; ++y) {
                    const std::int64_t wy = layer * 32 + static_cast<std::int64_t>(y);
                    ASSERT_EQ(id_of(*chunk.get_voxel(x, y, z)), expected_at(h, wy))
                        << "layer " << layer << " x " << x << " z " << z << " wy " << wy << " h " << h;
                }
            }
    }

    // The palette fills in visiting order: x, then z, then y upward.
    Chunk chunk({0, 0, 0}, content.air_variant());
    map.values.fill(14.7);
    terrain::fill_chunk(chunk, tc, map);
    std::vector<std::string> palette;
    for (const auto& v : chunk.volume.palette()) palette.push_back(id_of(v));
    EXPECT_EQ(palette, (std::vector<std::string>{"Air:Kestrunia", "Floor:Kestrunia", "Stone:Kestrunia",
                                                 "Dirt:Kestrunia", "Grass:Kestrunia"}));
}

// Layers wholly above the terrain skip the noise map and must give the same bytes as a full fill.
TEST(TerrainFill, SkippedLayersMatchFullFill) {
    GenerationContent content;
    const auto tc = std::get<terrain::TerrainContent>(terrain::TerrainContent::resolve(content.assets));
    const noise::TerrainNoise noise(0x1234567800000000ULL);
    for (std::int64_t layer = -1; layer <= 4; ++layer) {
        Chunk fast({-5, layer, 9}, content.air_variant());
        Chunk full({-5, layer, 9}, content.air_variant());
        terrain::generate_chunk_terrain(fast, tc, noise);
        noise::ChunkNoiseMap map;
        noise.fill_chunk_map(-5, 9, map);
        terrain::fill_chunk(full, tc, map);
        EXPECT_EQ(kest::test::chunk_bytes(fast), kest::test::chunk_bytes(full)) << layer;
    }
    EXPECT_FALSE(terrain::layer_above_terrain(1));
    EXPECT_TRUE(terrain::layer_above_terrain(2));
}

// The walk, layer by layer: the first call only creates, later calls fill TerrainRate chunks each in
// walk order (layer 0 up to 4 in each column), recording every step.
TEST(TerrainScheduler, FreshWorldFillsInWalkOrder) {
    GenerationContent content(0, 2);
    auto cell = content.game_state(0x0000002A00000000ULL);
    auto state = cell.borrow_mut();
    World& world = state->world;

    ASSERT_EQ(terrain::generate(*state), std::nullopt);
    EXPECT_EQ(world.chunks.size(), 45u);
    EXPECT_EQ(in_state(world, 0).size(), 45u);
    EXPECT_EQ(world.changed_chunks.size(), 45u);
    for (const auto& c : world.changed_chunks) EXPECT_FALSE(c.remesh);

    std::vector<ChunkLocation> order;
    for (const auto& o : terrain::walk_offsets(0))
        for (std::int64_t y = 0; y <= 4; ++y) order.push_back({o.dx, y, o.dz});

    std::size_t filled = 0;
    for (int call = 0; call < 24; ++call) {
        world.changed_chunks.clear();
        const auto decorated_before = in_state(world, 2);
        ASSERT_EQ(terrain::generate(*state), std::nullopt);
        const std::size_t now = std::min<std::size_t>(filled + 2, order.size());
        for (std::size_t i = 0; i < order.size(); ++i) {
            const Chunk* chunk = world.get_chunk(order[i]);
            ASSERT_NE(chunk, nullptr);
            EXPECT_EQ(chunk->generation_state > 0, i < now) << "call " << call << " chunk " << i;
        }
        // Terrain records (location, false); each newly decorated chunk (location, true), next to the
        // records its own writes leave.
        std::set<std::tuple<std::int64_t, std::int64_t, std::int64_t>> unmarked, marked;
        for (const auto& c : world.changed_chunks)
            (c.remesh ? marked : unmarked).emplace(c.location.x, c.location.y, c.location.z);
        std::set<std::tuple<std::int64_t, std::int64_t, std::int64_t>> terrain_now;
        for (std::size_t i = filled; i < now; ++i) terrain_now.emplace(order[i].x, order[i].y, order[i].z);
        EXPECT_EQ(unmarked, terrain_now) << "call " << call;
        for (const auto& at : in_state(world, 2))
            if (!decorated_before.count(at)) {
                EXPECT_TRUE(marked.count(at)) << "call " << call;
            }
        filled = now;
    }
    EXPECT_EQ(world.chunks.size(), 45u);  // nothing outside the square
    // Only the centre column has every neighbour in place.
    EXPECT_EQ(in_state(world, 2), (std::set<std::tuple<std::int64_t, std::int64_t, std::int64_t>>{
                                      {0, 0, 0}, {0, 1, 0}, {0, 2, 0}, {0, 3, 0}, {0, 4, 0}}));
}

TEST(TerrainScheduler, TerrainRateZeroAndNegative) {
    GenerationContent content(0, 0);
    auto cell = content.game_state(7);
    auto state = cell.borrow_mut();
    for (int call = 0; call < 3; ++call) ASSERT_EQ(terrain::generate(*state), std::nullopt);
    EXPECT_EQ(in_state(state->world, 0).size(), 45u);  // created, never filled

    content.set_terrain_rate(-3);  // never counts down to 0: no cap
    ASSERT_EQ(terrain::generate(*state), std::nullopt);
    EXPECT_EQ(in_state(state->world, 0).size(), 0u);
    EXPECT_EQ(state->world.chunks.size(), 45u);
}

// The budget running out at a chunk without terrain leaves the rest of its column for later, even a
// chunk above that is ready for decoration.
TEST(TerrainScheduler, ExhaustedBudgetSkipsTheRestOfTheColumn) {
    for (std::int64_t rate : {0, 1}) {
        GenerationContent content(-1, rate);
        auto cell = content.game_state(1);
        auto state = cell.borrow_mut();
        World& world = state->world;
        for (std::int64_t x = -1; x <= 1; ++x)
            for (std::int64_t z = -1; z <= 1; ++z)
                for (std::int64_t y = 0; y <= 4; ++y) put_chunk(world, content, {x, y, z}, 1);
        world.get_chunk({0, 1, 0})->generation_state = 0;

        ASSERT_EQ(terrain::generate(*state), std::nullopt);
        EXPECT_EQ(world.get_chunk({0, 1, 0})->generation_state, rate == 0 ? 0 : 1) << rate;
        EXPECT_EQ(world.get_chunk({0, 3, 0})->generation_state, rate == 0 ? 1 : 2) << rate;
        EXPECT_EQ(world.get_chunk({0, 4, 0})->generation_state, rate == 0 ? 1 : 2) << rate;
        // Layer 0 sees layer 1 without terrain in this call (the walk goes upward).
        EXPECT_EQ(world.get_chunk({0, 0, 0})->generation_state, 1) << rate;
    }
}

// Readiness: missing chunks below layer 0 and at layer 4 and up never block; missing chunks in layers
// 0 to 3 and chunks without terrain do.
TEST(TerrainScheduler, DecorationWaitsForNeighbours) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> neighbour_layers;  // layers present (state 1) in the 8 columns around
        std::int64_t centre_layer;
        std::optional<ChunkLocation> without_terrain;
        bool decorated;
    } cases[] = {
        {"top layer needs layers 3 and 4 around", {3, 4}, 4, std::nullopt, true},
        {"top layer, one neighbour without terrain", {3, 4}, 4, ChunkLocation{1, 3, -1}, false},
        {"bottom layer needs layers 0 and 1 around", {0, 1}, 0, std::nullopt, true},
        {"bottom layer, a missing neighbour", {0}, 0, std::nullopt, false},
        {"layer 3 needs layer 2 around", {3, 4}, 3, std::nullopt, false},
        {"a missing chunk at layer 4 never blocks", {2, 3}, 3, std::nullopt, true},
    };
    for (const auto& c : cases) {
        GenerationContent content(-1, 0);
        auto cell = content.game_state(1);
        auto state = cell.borrow_mut();
        World& world = state->world;
        for (std::int64_t y = 0; y <= 4; ++y) put_chunk(world, content, {0, y, 0}, 1);
        for (std::int64_t x = -1; x <= 1; ++x)
            for (std::int64_t z = -1; z <= 1; ++z)
                if (x || z)
                    for (std::int64_t y : c.neighbour_layers) put_chunk(world, content, {x, y, z}, 1);
        if (c.without_terrain) world.get_chunk(*c.without_terrain)->generation_state = 0;

        ASSERT_EQ(terrain::generate(*state), std::nullopt);
        EXPECT_EQ(world.get_chunk({0, c.centre_layer, 0})->generation_state, c.decorated ? 2 : 1) << c.name;
        EXPECT_EQ(world.changed_chunks.count({{0, c.centre_layer, 0}, true}), c.decorated ? 1u : 0u) << c.name;
    }
}

// Once a walk finds nothing to do, later calls skip it, yet every change the walk would act on
// is still acted on: a chunk taken away, or a chunk that needs work again once another walk
// (or code that clears the list) has moved things on.
TEST(TerrainScheduler, IdleWalksAreSkippedWithoutMissingWork) {
    GenerationContent content(0, -1);
    auto mob = kest::test::add_entity_prefab(content.assets, "Mob:Test");
    auto cell = content.game_state(1);
    auto state = cell.borrow_mut();
    World& world = state->world;
    auto spawn = [&](glm::dvec3 position) {
        Entity e;
        e.prefab = mob;
        e.position = position;
        return world.spawn_entity(std::move(e));
    };
    world.players["A"] = spawn({0.5, 40.0, 0.5});
    const EntityId b = spawn({0.5, 40.0, 0.5});
    world.players["B"] = b;
    auto settle = [&] {
        for (int call = 0; call < 5; ++call) {
            world.changed_chunks.clear();
            ASSERT_EQ(terrain::generate(*state), std::nullopt);
        }
        world.changed_chunks.clear();
        const std::size_t chunks = world.chunks.size();
        ASSERT_EQ(terrain::generate(*state), std::nullopt);
        ASSERT_TRUE(world.changed_chunks.empty());  // idle
        ASSERT_EQ(world.chunks.size(), chunks);
    };
    settle();
    ASSERT_FALSE(world.settled_walks.empty());
    const std::size_t grown = world.chunks.size();

    world.chunks.erase(ChunkLocation{1, 2, 0});
    ASSERT_EQ(terrain::generate(*state), std::nullopt);
    EXPECT_NE(world.get_chunk({1, 2, 0}), nullptr);
    EXPECT_EQ(world.chunks.size(), grown);
    settle();

    // Put back in place with no terrain: the skipped walk does not see it...
    world.get_chunk({0, 1, 0})->generation_state = 0;
    ASSERT_EQ(terrain::generate(*state), std::nullopt);
    EXPECT_EQ(world.get_chunk({0, 1, 0})->generation_state, 0);
    // ...until another walk works (player B walks into new land)...
    world.get_entity(b).borrow_mut()->position = {640.5, 40.0, 0.5};
    for (int call = 0; call < 2; ++call) ASSERT_EQ(terrain::generate(*state), std::nullopt);
    EXPECT_EQ(world.get_chunk({0, 1, 0})->generation_state, 1);
    // ...or the list is cleared.
    settle();
    world.get_chunk({0, 2, 0})->generation_state = 0;
    world.settled_walks.clear();
    ASSERT_EQ(terrain::generate(*state), std::nullopt);
    EXPECT_EQ(world.get_chunk({0, 2, 0})->generation_state, 1);
}

// The walk centres on every player's entity column; without one it stays at the origin.
TEST(TerrainScheduler, CentredOnPlayers) {
    GenerationContent content(-1, 0);
    auto mob = kest::test::add_entity_prefab(content.assets, "Mob:Test");
    auto cell = content.game_state(1);
    auto state = cell.borrow_mut();
    World& world = state->world;
    world.players["STEAM_2"] = std::nullopt;

    auto spawn = [&](glm::dvec3 position) {
        Entity e;
        e.prefab = mob;
        e.position = position;
        return world.spawn_entity(std::move(e));
    };
    world.players["STEAM_1"] = spawn({100.5, 40.0, -70.2});  // column (3, -3)
    world.players["STEAM_3"] = spawn({-1.0, 3.0, 5.0});      // column (-1, 0)
    world.players["STEAM_4"] = spawn({99.0, 0.0, -65.0});    // column (3, -3) again

    EXPECT_EQ(terrain::walk_centres(*state), (std::vector<ColumnOffset>{{3, -3}, {-1, 0}}));
    ASSERT_EQ(terrain::generate(*state), std::nullopt);
    std::set<std::pair<std::int64_t, std::int64_t>> columns;
    for (const auto& [at, chunk] : world.chunks) columns.emplace(at.x, at.z);
    EXPECT_EQ(columns, (std::set<std::pair<std::int64_t, std::int64_t>>{{3, -3}, {-1, 0}}));
    EXPECT_EQ(world.chunks.size(), 10u);

    world.players.clear();
    EXPECT_EQ(terrain::walk_centres(*state), (std::vector<ColumnOffset>{{0, 0}}));
}

TEST(TerrainScheduler, MissingSettingOrContentIsAnError) {
    struct Case {
        const char* name;
        std::function<void(GenerationContent&)> breaks;
        std::string error;
    } cases[] = {
        {"no render distance",
         [](GenerationContent& c) { c.assets.settings.erase(SettingIdentifier("RenderDistance:Kestrunia")); },
         "Failed to find setting 'RenderDistance:Kestrunia'"},
        {"rate not an integer", [](GenerationContent& c) { c.rate->set_current(SettingValue::floating(2.0)); },
         "Setting 'TerrainRate:Kestrunia' does not hold an integer"},
        {"no stone", [](GenerationContent& c) { c.assets.voxel_prefabs.erase(VoxelIdentifier("Stone:Kestrunia")); },
         "Failed to find base voxel 'Stone:Kestrunia'"},
    };
    for (auto& c : cases) {
        GenerationContent content(0, 1);
        c.breaks(content);
        auto cell = content.game_state(1);
        auto state = cell.borrow_mut();
        EXPECT_EQ(terrain::generate(*state), c.error) << c.name;
        EXPECT_TRUE(state->world.chunks.empty()) << c.name;
    }
}

TEST(TerrainSchedulerDeathTest, TickEntryEndsTheProgramWithoutBaseContent) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    GenerationContent content(0, 1);
    content.assets.settings.erase(SettingIdentifier("TerrainRate:Kestrunia"));
    auto cell = content.game_state(1);
    EXPECT_EXIT(World::generate_terrain(cell), ::testing::ExitedWithCode(1),
                "Failed to find setting 'TerrainRate:Kestrunia'");
}

// Everything a fresh world grows in three calls (creation, terrain for all 45 chunks, decoration of the
// centre column), as one hash over the chunk records. A change to the noise, the fill, the walk, the
// readiness rule or the decorations' draws changes these.
std::uint64_t grow(std::uint64_t seed, bool through_cell = false) {
    GenerationContent content(0, -1);
    auto cell = content.game_state(seed);
    for (int call = 0; call < 3; ++call) {
        if (through_cell) {
            World::generate_terrain(cell);
        } else {
            auto state = cell.borrow_mut();
            EXPECT_EQ(terrain::generate(*state), std::nullopt);
        }
    }
    const auto state = cell.borrow();
    const World& world = state->world;
    EXPECT_EQ(in_state(world, 2).size(), 5u);
    // Every column has Floor at y 0 and its top within the terrace range.
    for (const auto& o : terrain::walk_offsets(0)) {
        const Chunk* bottom = world.get_chunk({o.dx, 0, o.dz});
        for (std::uint64_t x = 0; x < 32; ++x)
            for (std::uint64_t z = 0; z < 32; ++z) {
                const std::string floor = id_of(*bottom->get_voxel(x, 0, z));
                EXPECT_TRUE(floor == "Floor:Kestrunia" || floor.find("Ore") != std::string::npos) << floor;
                EXPECT_EQ(id_of(*world.get_chunk({o.dx, 1, o.dz})->get_voxel(x, 4, z)).find("Stone"), std::string::npos);
            }
    }
    return kest::test::world_fingerprint(world);
}

TEST(TerrainGolden, GrownWorldsForTwoSeeds) {
    EXPECT_EQ(grow(0x0000002A00000000ULL), 0x7220a25eceab0b46ULL);
    EXPECT_EQ(grow(0x9E3779B97F4A7C15ULL), 0xe296adb95882b764ULL);
}

// Terrain alone, chunk by chunk, so that a failure above can be told apart from a decoration change.
TEST(TerrainGolden, TerrainChunksForTwoSeeds) {
    GenerationContent content;
    struct Case {
        std::uint64_t seed;
        ChunkLocation at;
        std::uint64_t hash;
    } cases[] = {
        {0x0000002A00000000ULL, {0, 0, 0}, 0x87ab4e92d837285ULL},
        {0x0000002A00000000ULL, {-3, 0, 7}, 0x7432cbb184a88a1fULL},
        {0x9E3779B97F4A7C15ULL, {0, 0, 0}, 0x2ed5ecc83fa70f8bULL},
        {0x9E3779B97F4A7C15ULL, {12, 0, -40}, 0x2c7b24e2228101d2ULL},
    };
    for (const auto& c : cases) {
        Chunk chunk(c.at, content.air_variant());
        ASSERT_EQ(terrain::generate_chunk_terrain(chunk, content.assets, c.seed), std::nullopt);
        EXPECT_EQ(siphash13(kest::test::chunk_bytes(chunk)), c.hash) << std::hex << c.seed << " " << c.at.x;
    }
}

TEST(TerrainDeterminism, SameSeedSameWorldAcrossRuns) {
    const std::uint64_t seed = 0x5EED000100000000ULL;
    const auto first = grow(seed);
    EXPECT_EQ(grow(seed, true), first);
    EXPECT_NE(grow(0x5EED000200000000ULL), first);
}

}  // namespace
