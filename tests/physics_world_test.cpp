#include "physics_world.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "support/test_world.hpp"

namespace kest {
namespace {

using glm::dvec3;

// Real chunks: air everywhere, a few voxels placed per test. "Ghost:Test" has a full-cube
// collider but is no_clip; "Tuft:Test" has no collider at all.
class PhysicsWorldTest : public ::testing::Test {
protected:
    PhysicsWorldTest() {
        content.add_voxel(test::voxel_builder("Ghost:Test").with_no_clip());
        content.add_voxel(test::voxel_builder("Tuft:Test").clear_colliders());
    }
    test::WorldContent content;
    World world{"physics", 1};

    void load(ChunkLocation at) { test::add_chunk(world, content, at); }
    void put(std::int64_t x, std::int64_t y, std::int64_t z, std::string_view id) {
        ASSERT_TRUE(world.set_voxel(x, y, z, content.variant(id)));
    }
};

TEST_F(PhysicsWorldTest, SpawnSearchCastsDownOntoTheGround) {
    for (std::int64_t cy = 1; cy <= 3; ++cy) load({0, cy, 0});
    put(0, 64, 0, "Stone:Test");
    put(0, 70, 0, "Tuft:Test");   // nothing to hit
    put(0, 80, 0, "Ghost:Test");  // skipped unless no_clip voxels are asked for

    auto hit = physics::raycast(world, {0.5, 100.0, 0.5}, {0, -1, 0}, false, 100.0);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->location, (VoxelLocation{0, 64, 0}));
    EXPECT_EQ(hit->normal, (VoxelLocation{0, 1, 0}));
    EXPECT_DOUBLE_EQ(hit->distance, 35.0);
    EXPECT_EQ(hit->voxel, content.variant("Stone:Test"));

    auto ghost = physics::raycast(world, {0.5, 100.0, 0.5}, {0, -1, 0}, true, 100.0);
    ASSERT_TRUE(ghost);
    EXPECT_EQ(ghost->location, (VoxelLocation{0, 80, 0}));
    EXPECT_EQ(ghost->voxel->prefab->identifier.identifier(), "Ghost:Test");

    // Too short, and cut off by a chunk that is not loaded before the ground.
    EXPECT_FALSE(physics::raycast(world, {0.5, 100.0, 0.5}, {0, -1, 0}, false, 30.0));
    world.chunks.erase({0, 2, 0});
    EXPECT_FALSE(physics::raycast(world, {0.5, 100.0, 0.5}, {0, -1, 0}, false, 100.0));
}

TEST_F(PhysicsWorldTest, RaysCrossChunkBordersAtNegativeCoordinates) {
    load({-1, 0, -1});
    load({-1, 0, 0});
    put(-3, 5, -2, "Stone:Test");
    auto hit = physics::raycast(world, {-2.5, 5.5, 3.5}, {0, 0, -2}, false, 50.0);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->location, (VoxelLocation{-3, 5, -2}));
    EXPECT_EQ(hit->normal, (VoxelLocation{0, 0, 1}));
    EXPECT_DOUBLE_EQ(hit->distance, 4.5);
    // Degenerate rays end with nothing.
    EXPECT_FALSE(physics::raycast(world, {-2.5, 5.5, 3.5}, {0, 0, 0}, false, 50.0));
    EXPECT_FALSE(physics::raycast(world, {-2.5, NAN, 3.5}, {0, 0, -1}, false, 50.0));
}

TEST_F(PhysicsWorldTest, FallingEntityLandsOnRealChunks) {
    struct Case {
        const char* name;
        const char* floor;  // the voxel under the entity at y = 63
        double rest_y;      // stone at y = 59 catches what passes through
    };
    const Case cases[] = {
        {"stone stops it", "Stone:Test", 64.0},
        {"no_clip falls through", "Ghost:Test", 60.0},
        {"no collider falls through", "Tuft:Test", 60.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world = World("physics", 1);
        load({0, 1, 0});
        load({0, 2, 0});
        for (std::int64_t x = 0; x < 3; ++x)
            for (std::int64_t z = 0; z < 3; ++z) {
                put(x, 63, z, c.floor);
                put(x, 59, z, "Stone:Test");
            }
        Entity spawned = content.entity_at({1.5, 66.0, 1.5});
        spawned.velocity = {0, -10, 0};
        const EntityId id = world.spawn_entity(spawned);
        const EntityCell cell = world.get_entity(id);

        bool landed = false;
        for (int tick = 0; tick < 200 && !landed; ++tick) {
            auto e = cell.borrow_mut();
            physics::entity_physics(*e, {0.6, 1.8, 0.6}, {0, 0.9, 0}, world);
            landed = e->velocity.y == 0.0;
        }
        ASSERT_TRUE(landed);
        const Entity& e = *cell.borrow();
        EXPECT_NEAR(e.position.y, c.rest_y, 1e-9);
        EXPECT_DOUBLE_EQ(e.position.x, 1.5);
        // The index follows the entity; its old cell stays, empty.
        EXPECT_TRUE(world.entity_index.at(World::entity_cell(e.position)).contains(id));
        EXPECT_FALSE(world.entity_index.at({1, 66, 1}).contains(id));
    }
}

}  // namespace
}  // namespace kest
