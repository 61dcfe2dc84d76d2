#include "decoration.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/generation_fixture.hpp"
#include "util/rng_draws.hpp"

namespace {

using namespace kest;
using kest::test::GenerationContent;
using kest::test::put_chunk;

struct DecorationTest : ::testing::Test {
    GenerationContent content;
    World world{"test", 0};
    DecorationContent deco = std::get<DecorationContent>(DecorationContent::resolve(content.assets));

    void put(std::int64_t x, std::int64_t y, std::int64_t z, std::string_view id,
             VoxelRotation rotation = VoxelRotation::Up) {
        ASSERT_TRUE(world.set_voxel(x, y, z, content.variant(id, rotation)));
    }
    // The identifier at a location, "-" when its chunk is not loaded.
    std::string id_at(std::int64_t x, std::int64_t y, std::int64_t z) const {
        auto v = world.get_voxel(x, y, z);
        return v ? (*v)->prefab->identifier.identifier() : "-";
    }
    static Xoshiro256pp advanced(Xoshiro256pp rng, std::size_t draws) {
        for (std::size_t i = 0; i < draws; ++i) rng.next_u64();
        return rng;
    }
    // The first seed whose generator passes `accept`.
    template <class F>
    static std::uint64_t find_seed(F accept) {
        for (std::uint64_t s = 0;; ++s) {
            Xoshiro256pp rng(s);
            if (accept(rng)) return s;
        }
    }
};

// Only Grass or Floor with loaded Air right above draws; everything else is left alone, and the chunk
// is still marked decorated.
TEST_F(DecorationTest, VoxelsWithoutAirAboveDrawNothing) {
    put_chunk(world, content, {0, 0, 0}, 1);
    for (std::int64_t x = 0; x < 32; ++x)
        for (std::int64_t z = 0; z < 32; ++z) {
            put(x, 0, z, "Floor:Kestrunia");
            put(x, 1, z, x % 2 ? "Dirt:Kestrunia" : "Grass:Kestrunia");  // floor covered
            put(x, 2, z, "Stone:Kestrunia");                               // grass covered
            put(x, 10, z, "Grass:Kestrunia");
            put(x, 11, z, "OakLeaves:Kestrunia");  // replaceable by growth, but not air
            put(x, 31, z, (x + z) % 2 ? "Grass:Kestrunia" : "Floor:Kestrunia");  // no chunk above
        }
    const Xoshiro256pp before = world.random;
    ASSERT_TRUE(decoration::decorate_chunk(world, {0, 0, 0}, deco));
    EXPECT_EQ(world.random, before);
    EXPECT_EQ(world.get_chunk({0, 0, 0})->generation_state, 2);
    EXPECT_EQ(id_at(5, 11, 5), "OakLeaves:Kestrunia");

    // An all-air chunk likewise; once the chunk above the top row exists (all air), that row draws.
    put_chunk(world, content, {0, 1, 0}, 1);
    ASSERT_TRUE(decoration::decorate_chunk(world, {0, 1, 0}, deco));
    EXPECT_EQ(world.random, before);
    EXPECT_EQ(world.get_chunk({0, 1, 0})->generation_state, 2);
    world.get_chunk({0, 0, 0})->generation_state = 1;
    decoration::decorate_chunk(world, {0, 0, 0}, deco);
    EXPECT_NE(world.random, before);

    EXPECT_FALSE(decoration::decorate_chunk(world, {7, 0, 7}, deco));  // not loaded
}

// r = (32-bit draw) mod 150 picks the plant at each band edge.
TEST_F(DecorationTest, PlantBandsOnGrass) {
    struct Case {
        std::uint32_t r;
        std::string expected;  // "flower": from the second draw; "tree": a log at the base
    } cases[] = {
        {0, "GrassBlades:Kestrunia"}, {30, "GrassBlades:Kestrunia"}, {31, "ShortGrassBlades:Kestrunia"},
        {50, "ShortGrassBlades:Kestrunia"}, {51, "flower"}, {60, "flower"}, {61, "Air:Kestrunia"},
        {145, "Air:Kestrunia"}, {146, "tree"}, {149, "tree"},
    };
    const std::string flowers[] = {"Poppy:Kestrunia", "Poppy:Kestrunia", "Poppy:Kestrunia", "Dandelion:Kestrunia",
                                   "Dandelion:Kestrunia", "Dandelion:Kestrunia", "Cornflower:Kestrunia"};
    for (const auto& c : cases) {
        world.chunks.clear();
        put_chunk(world, content, {0, 0, 0}, 1);
        put(16, 8, 16, "Grass:Kestrunia");
        world.random = Xoshiro256pp(find_seed([&](Xoshiro256pp& g) { return draws::next_u32(g) % 150 == c.r; }));
        Xoshiro256pp after_r = advanced(world.random, 1);
        decoration::decorate_chunk(world, {0, 0, 0}, deco);

        std::string expected = c.expected;
        if (expected == "flower") {
            expected = flowers[draws::uniform_u32(after_r, 0, 7)];
            EXPECT_EQ(world.random, after_r) << c.r;
        } else if (expected == "tree") {
            expected = "OakLog:Kestrunia";
            EXPECT_EQ(id_at(16, 10, 16), "OakLog:Kestrunia") << c.r;  // a trunk of at least three logs
            EXPECT_EQ(id_at(16, 11, 16), "OakLog:Kestrunia") << c.r;
        } else {
            EXPECT_EQ(world.random, after_r) << c.r;  // exactly one draw
        }
        EXPECT_EQ(id_at(16, 9, 16), expected) << c.r;
    }
}

// The trunk stops below the first loaded voxel that growth may not replace; fewer than three logs
// means no tree at all.
TEST_F(DecorationTest, TreeTrunkHeightAndBlocking) {
    struct Case {
        std::int64_t drawn;
        std::int64_t blocked_at;  // stone at base + (0, j, 0); 0: none
        std::int64_t top;         // highest trunk log, -1: no tree
    } cases[] = {
        {3, 0, 3}, {4, 0, 4}, {5, 0, 5}, {6, 0, 6},
        {3, 5, 3}, {4, 5, 4}, {5, 5, 4}, {6, 5, 4},
        {3, 3, -1}, {6, 3, -1}, {6, 1, -1},
    };
    const VoxelLocation base{16, 5, 16};
    for (const auto& c : cases) {
        world.chunks.clear();
        put_chunk(world, content, {0, 0, 0}, 2);
        if (c.blocked_at) put(base.x, base.y + c.blocked_at, base.z, "Stone:Kestrunia");
        Xoshiro256pp rng(find_seed([&](Xoshiro256pp& g) { return draws::uniform_i64_inclusive(g, 3, 6) == c.drawn; }));
        decoration::grow_oak_tree(world, base, deco, rng);

        for (std::int64_t j = 0; j <= 7; ++j) {
            const auto v = world.get_voxel(base.x, base.y + j, base.z);
            const bool log = (*v)->prefab->identifier.identifier() == "OakLog:Kestrunia";
            EXPECT_EQ(log, j <= c.top) << "drawn " << c.drawn << " blocked " << c.blocked_at << " j " << j;
            if (log) {
                EXPECT_EQ((*v)->rotation, VoxelRotation::Up);
            }
        }
        if (c.blocked_at) {
            EXPECT_EQ(id_at(base.x, base.y + c.blocked_at, base.z), "Stone:Kestrunia");
        }
        if (c.top < 0) {
            // Nothing grew anywhere.
            const Chunk& chunk = *world.get_chunk({0, 0, 0});
            EXPECT_EQ(chunk.volume.palette().size(), c.blocked_at ? 2u : 1u);
        }
    }
}

// Branches leave the trunk toward -z (South), +x (East) or -x (West) only, with rotated logs.
TEST_F(DecorationTest, BranchesNeverGrowTowardPlusZ) {
    put_chunk(world, content, {0, 0, 0}, 2);
    const VoxelLocation base{16, 4, 16};
    int branch_logs = 0;
    for (std::uint64_t seed = 0; seed < 60; ++seed) {
        world.chunks.clear();
        put_chunk(world, content, {0, 0, 0}, 2);
        Xoshiro256pp rng(seed);
        decoration::grow_oak_tree(world, base, deco, rng);
        const Chunk& chunk = *world.get_chunk({0, 0, 0});
        for (std::uint16_t i = 0; i < kChunkVoxels; ++i) {
            const auto& v = chunk.volume.at(i);
            if (v->prefab->identifier.identifier() != "OakLog:Kestrunia") continue;
            const VoxelLocation at = chunk.location.voxel_location(i);
            if (at.x == base.x && at.z == base.z) {
                EXPECT_EQ(v->rotation, VoxelRotation::Up);
                continue;
            }
            ++branch_logs;
            const VoxelRotation expected = at.z < base.z   ? VoxelRotation::South
                                           : at.x > base.x ? VoxelRotation::East
                                                           : VoxelRotation::West;
            EXPECT_EQ(v->rotation, expected) << seed;
            EXPECT_LE(at.z, base.z) << seed;
            EXPECT_TRUE(at.x == base.x || at.z == base.z) << seed;  // straight out from the trunk
        }
    }
    EXPECT_GT(branch_logs, 0);
}

// Leaves go only where the voxel is loaded and replaceable by growth.
TEST_F(DecorationTest, LeavesRespectBlockersAndMissingChunks) {
    put_chunk(world, content, {0, 0, 0}, 2);  // chunk (1, 0, 0) is not loaded
    const VoxelLocation log{31, 5, 16};
    put(30, 5, 16, "Stone:Kestrunia");          // (-1, 0, 0)
    put(29, 5, 15, "GrassBlades:Kestrunia");    // (-2, 0, -1): replaceable
    put(31, 6, 16, "OakLog:Kestrunia");         // (0, 1, 0)
    put(30, 6, 17, "Poppy:Kestrunia");          // (-1, 1, 1): replaceable
    chunk::generate_leaves_around(log, world, deco.oak_leaves);

    for (const auto& o : chunk::kLeafOffsets) {
        const std::int64_t x = log.x + o[0], y = log.y + o[1], z = log.z + o[2];
        std::string expected = "OakLeaves:Kestrunia";
        if (x >= 32) expected = "-";
        else if (x == 30 && y == 5 && z == 16) expected = "Stone:Kestrunia";
        else if (x == 31 && y == 6 && z == 16) expected = "OakLog:Kestrunia";
        EXPECT_EQ(id_at(x, y, z), expected) << int(o[0]) << "," << int(o[1]) << "," << int(o[2]);
    }
    EXPECT_EQ(id_at(31, 5, 16), "Air:Kestrunia");  // the log's own place is not an offset
    EXPECT_EQ(id_at(29, 5, 14), "Air:Kestrunia");  // corner of the 5 x 5 square
    EXPECT_EQ(world.chunks.size(), 1u);
}

// A vein draws once per position inside its diamond whether or not that position can take ore, puts
// ore only in the floor's plane under loaded air, and always fills the positions nearer than R / 2.
TEST_F(DecorationTest, OreVeinShapeAndDraws) {
    put_chunk(world, content, {0, 0, 0}, 2);
    put_chunk(world, content, {0, 0, -1}, 2);
    // Chunk (-1, 0, 0) is missing: the vein reaches into it.
    for (std::int64_t x = 0; x < 32; ++x)
        for (std::int64_t z = -32; z < 32; ++z) put(x, 0, z, "Floor:Kestrunia");
    const VoxelLocation start{3, 0, 2};
    put(4, 1, 2, "Stone:Kestrunia");   // d = 1 but covered: stays Floor
    put(3, 0, 3, "Grass:Kestrunia");   // d = 1, air above: becomes ore whatever it was

    for (std::uint64_t seed : {1u, 2u, 3u, 4u}) {
        Xoshiro256pp rng(seed);
        Xoshiro256pp probe = rng;
        const std::int64_t radius = draws::next_u32(probe) % 15 + 8;
        const std::string ore = std::array<std::string, 4>{"CopperOre:Kestrunia", "IronOre:Kestrunia",
                                                           "CoalOre:Kestrunia", "TinOre:Kestrunia"}[draws::next_u32(probe) & 3];
        const std::int64_t reach = radius + radius / 2, threshold = radius / 2;
        std::size_t inside = 0;
        for (std::int64_t dx = -radius; dx <= radius; ++dx)
            for (std::int64_t dz = -radius; dz <= radius; ++dz) inside += std::abs(dx) + std::abs(dz) < reach;

        decoration::grow_ore_vein(world, start, deco, rng);
        EXPECT_EQ(rng, advanced(Xoshiro256pp(seed), 2 + inside)) << seed;

        std::size_t ores_of_kind = 0;
        for (std::int64_t x = 0; x < 32; ++x)
            for (std::int64_t z = -32; z < 32; ++z) {
                for (std::int64_t y = 1; y < 3; ++y)
                    EXPECT_FALSE(id_at(x, y, z).find("Ore") != std::string::npos) << x << "," << y << "," << z;
                const std::int64_t d = std::abs(x - start.x) + std::abs(z - start.z);
                const std::string id = id_at(x, 0, z);
                const bool in_vein = d < reach && std::abs(x - start.x) <= radius && std::abs(z - start.z) <= radius;
                if (id == ore) ++ores_of_kind;
                if (!in_vein || (x == 4 && z == 2)) {
                    if (seed == 1) {
                        EXPECT_EQ(id, "Floor:Kestrunia") << x << "," << z;
                    }
                } else if (d < threshold && seed == 1) {
                    EXPECT_EQ(id, ore) << x << "," << z;
                }
            }
        EXPECT_GT(ores_of_kind, 0u);
    }
    EXPECT_EQ(world.chunks.size(), 2u);
}

// The whole pass on a terrain-like chunk: the same generator state gives the same chunk and the same
// final generator state; writes spill into loaded neighbours only through the world.
TEST_F(DecorationTest, SameGeneratorStateSameResult) {
    auto run = [&](std::uint64_t seed) {
        world.chunks.clear();
        for (std::int64_t cx = -1; cx <= 1; ++cx)
            for (std::int64_t cz = -1; cz <= 1; ++cz)
                for (std::int64_t cy = 0; cy <= 1; ++cy) put_chunk(world, content, {cx, cy, cz}, 1);
        for (std::int64_t x = 0; x < 32; ++x)
            for (std::int64_t z = 0; z < 32; ++z) {
                put(x, 0, z, "Floor:Kestrunia");
                const std::int64_t h = 3 + (x * 7 + z * 3) % 5;
                for (std::int64_t y = 1; y < h; ++y) put(x, y, z, "Stone:Kestrunia");
                put(x, h, z, "Grass:Kestrunia");
            }
        world.random = Xoshiro256pp(seed);
        decoration::decorate_chunk(world, {0, 0, 0}, deco);
        return std::make_pair(kest::test::world_fingerprint(world), world.random);
    };
    const auto a = run(9), b = run(9), c = run(10);
    EXPECT_EQ(a, b);
    EXPECT_NE(a.first, c.first);
}

TEST_F(DecorationTest, MissingBaseVoxelIsReported) {
    for (const char* id : {"Poppy:Kestrunia", "TinOre:Kestrunia", "OakLeaves:Kestrunia"}) {
        GenerationContent partial;
        partial.assets.voxel_prefabs.erase(VoxelIdentifier(id));
        auto resolved = DecorationContent::resolve(partial.assets);
        ASSERT_TRUE(std::holds_alternative<std::string>(resolved)) << id;
        EXPECT_EQ(std::get<std::string>(resolved), "Failed to find base voxel '" + std::string(id) + "'");

        GameState state(World("t", 0), partial.shared_assets());
        put_chunk(state.world, partial, {0, 0, 0}, 1);
        EXPECT_TRUE(decoration::generate_decorations({0, 0, 0}, state).has_value());
        EXPECT_EQ(state.world.get_chunk({0, 0, 0})->generation_state, 1);  // untouched
    }
}

}  // namespace
