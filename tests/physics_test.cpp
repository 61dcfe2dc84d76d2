/*
 * Tests the physics kernels against a fake voxel grid and a fake entity index. They cover
 * AABB::intersects_ray, physics::cast_ray walking cells, floor_to_i64 saturating, and
 * move_entity's collisions, sub-steps and work limits. FakeGrid answers each cell from a map,
 * treats unlisted cells as air and listed chunks as unloaded, and counts reads so tests can bound
 * the work. Each Kind maps to collider boxes and flags. FakeIndex records the remove and add calls
 * move_entity makes. The last test passes a callback that tallies the reported work and throws at
 * a threshold.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "physics.hpp"

using namespace kest;
using glm::dvec3;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The most negative finite double: the entry distance expected when no axis limits the ray.
constexpr double kLowest = std::numeric_limits<double>::lowest();

// Values start at 1 and become the voxel token through token(), so a hit's voxel field shows which
// kind was struck.
enum class Kind : std::uint8_t { Solid = 1, NoClip, Slab, FarHalf, Plant, AirWithCollider, Crowded };

// Boxes are given as centre and half-size. The default one fills the whole unit cell, as the ray
// cases below show.
const AABB kCube[] = {AABB{}};
// Centre y 0.25 and half-height 0.25 put the box from y 0 to 0.5.
const AABB kSlab[] = {AABB{{0.5, 0.25, 0.5}, {0.5, 0.25, 0.5}}};        // lower half of the cell
const AABB kFarHalf[] = {AABB{{0.75, 0.5, 0.5}, {0.25, 0.5, 0.5}}};     // x from 0.5 to 1
// A single cell holds 8192 boxes, so the "crowded cells" case fails on box count with only a few
// cells.
const std::vector<AABB> kCrowded(8192, AABB{});                          // many boxes in one cell

VoxelToken token(Kind k) { return static_cast<VoxelToken>(k); }

// Cells not listed are air; chunks (32 cells a side) listed as unloaded answer "not loaded".
struct FakeGrid final : VoxelGridView {
    std::unordered_map<VoxelLocation, Kind> voxels;
    std::unordered_set<VoxelLocation> unloaded_chunks;
    // Mutable so the const cell() can count calls. Tests compare it with step bounds and with the
    // work told.
    mutable std::uint64_t reads = 0;

    void put(std::int64_t x, std::int64_t y, std::int64_t z, Kind k = Kind::Solid) { voxels[{x, y, z}] = k; }
    void box(VoxelLocation lo, VoxelLocation hi, Kind k = Kind::Solid) {
        for (auto x = lo.x; x <= hi.x; ++x)
            for (auto y = lo.y; y <= hi.y; ++y)
                for (auto z = lo.z; z <= hi.z; ++z) put(x, y, z, k);
    }

    GridCell cell(std::int64_t x, std::int64_t y, std::int64_t z) const override {
        ++reads;
        GridCell c;
        // An arithmetic right shift by 5 floors toward negative infinity, so x = -1 falls in chunk
        // -1 and x = 40 in chunk 1. Cells there come back with loaded false and nothing else set.
        if (unloaded_chunks.contains(VoxelLocation{x >> 5, y >> 5, z >> 5})) return c;
        c.loaded = true;
        auto it = voxels.find(VoxelLocation{x, y, z});
        if (it == voxels.end()) {
            // Unlisted cells are loaded air without colliders.
            c.air = true;
            return c;
        }
        c.voxel = token(it->second);
        switch (it->second) {
            case Kind::Solid: c.colliders = kCube; break;
            case Kind::NoClip: c.colliders = kCube; c.no_clip = true; break;
            case Kind::Slab: c.colliders = kSlab; break;
            case Kind::FarHalf: c.colliders = kFarHalf; break;
            // A voxel with no collider boxes. In the spawn case a plant sits on the hit cell and
            // the ray passes it.
            case Kind::Plant: break;
            // Air flag and a full cube together. The broad-phase test shows the air flag wins and
            // nothing is hit.
            case Kind::AirWithCollider: c.colliders = kCube; c.air = true; break;
            case Kind::Crowded: c.colliders = kCrowded; break;
        }
        return c;
    }
};

struct FakeIndex final : EntityIndexView {
    // Ops kept in call order, with '-' for remove_from and '+' for add_to.
    std::vector<std::pair<char, VoxelLocation>> ops;
    void remove_from(const VoxelLocation& c) override { ops.emplace_back('-', c); }
    void add_to(const VoxelLocation& c) override { ops.emplace_back('+', c); }
};

std::string str(const VoxelLocation& l) {
    return "(" + std::to_string(l.x) + "," + std::to_string(l.y) + "," + std::to_string(l.z) + ")";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// AABB::intersects_ray

TEST(AabbRay, SlabMethodCases) {
    const double r = 1.0 / std::sqrt(2.0);
    struct Case {
        const char* name;
        dvec3 o, d;
        bool hit;
        double distance;
        int axis;  // -1: none
    };
    // Distances are multiples of the direction. From x = -2 along +x the face x = 0 lies 2 away.
    // From inside, the entry is behind the origin (-0.5). A box wholly behind gives a negative
    // entry of -3. On the edge diagonal from (-1, -1), x and y are entered together at √2, and the
    // tie goes to x.
    const Case cases[] = {
        {"+x from outside", {-2, 0.5, 0.5}, {1, 0, 0}, true, 2.0, 0},
        {"-y from above", {0.5, 5, 0.5}, {0, -1, 0}, true, 4.0, 1},
        {"+z from outside", {0.5, 0.5, -3}, {0, 0, 1}, true, 3.0, 2},
        {"origin inside: negative entry", {0.5, 0.5, 0.5}, {1, 0, 0}, true, -0.5, 0},
        {"box behind the origin: whole line", {3, 0.5, 0.5}, {1, 0, 0}, true, -3.0, 0},
        {"parallel, outside the y slab", {-2, 1.5, 0.5}, {1, 0, 0}, false, 0, -1},
        {"diagonal passing beside", {-2, 0.5, 0.5}, {r, r, 0}, false, 0, -1},
        {"through the x/y edge: tie goes to x", {-1, -1, 0.5}, {r, r, 0}, true, 1.0 / r, 0},
        // 0/0 on the face plane: fmin/fmax pass the NaN over and the grazing ray misses.
        {"grazing the bottom face plane", {-2, 0.0, 0.5}, {1, 0, 0}, false, 0, -1},
        {"grazing the top face plane", {-2, 1.0, 0.5}, {1, 0, 0}, false, 0, -1},
        {"zero direction inside: no entered axis", {0.5, 0.5, 0.5}, {0, 0, 0}, true, kLowest, -1},
        {"zero direction outside", {2, 0.5, 0.5}, {0, 0, 0}, false, 0, -1},
    };
    // Default AABB: the unit cell from 0 to 1 on each axis.
    const AABB unit{};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto hit = unit.intersects_ray(c.o, c.d);
        ASSERT_EQ(hit.has_value(), c.hit);
        if (!hit) continue;
        EXPECT_DOUBLE_EQ(hit->distance, c.distance);
        // axis is one-hot on the entered axis and all zero when no axis was entered.
        for (int a = 0; a < 3; ++a) EXPECT_EQ(hit->axis[a], a == c.axis ? 1 : 0) << "axis " << a;
    }
}

// ---------------------------------------------------------------------------------------------
// Ray casts through the grid

TEST(Raycast, Cases) {
    const double r2 = 1.0 / std::sqrt(2.0);
    const double r3 = 1.0 / std::sqrt(3.0);
    struct Hit {
        VoxelLocation location, normal;
        double distance;
        Kind kind = Kind::Solid;
    };
    struct Case {
        const char* name;
        std::vector<std::pair<VoxelLocation, Kind>> voxels;
        std::vector<VoxelLocation> unloaded_chunks;
        dvec3 o, d;
        bool include_no_clip;
        double max_distance;
        std::optional<Hit> expect;
    };
    // From y 100 straight down, the plant at 65 has no boxes, so the top face of 64 (y = 65) is
    // hit 35 away. The normal is the face entered. Distances are in world units, whatever the
    // direction's length: (2, 0, 0) from x = -3.5 still hits at 3.5. Max distance limits the cells
    // entered, not the hit. Cell 3 starts at 2.5, which is within reach, and its far half is hit
    // at 3.0. Chunk (1, 0, 0) spans x 32 to 63, so the cube at 40 is never seen.
    const std::vector<Case> cases = {
        {"spawn search down onto y=64", {{{0, 64, 0}, Kind::Solid}, {{0, 65, 0}, Kind::Plant}}, {},
         {0.5, 100, 0.5}, {0, -1, 0}, false, 100, Hit{{0, 64, 0}, {0, 1, 0}, 35.0}},
        {"+x to a cube three cells on", {{{3, 0, 0}, Kind::Solid}}, {},
         {0.5, 0.5, 0.5}, {1, 0, 0}, true, 100, Hit{{3, 0, 0}, {-1, 0, 0}, 2.5}},
        {"-x to a cube at negative x", {{{-3, 0, 0}, Kind::Solid}}, {},
         {0.5, 0.5, 0.5}, {-1, 0, 0}, true, 100, Hit{{-3, 0, 0}, {1, 0, 0}, 2.5}},
        {"negative origin floors down", {{{0, 0, 0}, Kind::Solid}}, {},
         {-3.5, 0.5, 0.5}, {2, 0, 0}, true, 100, Hit{{0, 0, 0}, {-1, 0, 0}, 3.5}},
        {"starting inside a cube skips it", {{{0, 0, 0}, Kind::Solid}, {{2, 0, 0}, Kind::Solid}}, {},
         {0.5, 0.5, 0.5}, {1, 0, 0}, true, 100, Hit{{2, 0, 0}, {-1, 0, 0}, 1.5}},
        {"edge ray steps diagonally past the two side cells",
         {{{1, 0, 0}, Kind::Solid}, {{0, 1, 0}, Kind::Solid}, {{2, 2, 0}, Kind::Solid}}, {},
         {0.5, 0.5, 0.5}, {1, 1, 0}, true, 100, Hit{{2, 2, 0}, {-1, 0, 0}, 1.5 / r2}},
        {"corner ray steps diagonally past six neighbours",
         {{{1, 0, 0}, Kind::Solid}, {{0, 1, 0}, Kind::Solid}, {{0, 0, 1}, Kind::Solid},
          {{1, 1, 0}, Kind::Solid}, {{1, 0, 1}, Kind::Solid}, {{0, 1, 1}, Kind::Solid},
          {{1, 1, 1}, Kind::Solid}}, {},
         {0.5, 0.5, 0.5}, {1, 1, 1}, true, 100, Hit{{1, 1, 1}, {-1, 0, 0}, 0.5 / r3}},
        {"raycast stops at a no-clip voxel", {{{2, 0, 0}, Kind::NoClip}, {{4, 0, 0}, Kind::Solid}}, {},
         {0.5, 0.5, 0.5}, {1, 0, 0}, true, 100, Hit{{2, 0, 0}, {-1, 0, 0}, 1.5, Kind::NoClip}},
        {"raycast_clip passes a no-clip voxel", {{{2, 0, 0}, Kind::NoClip}, {{4, 0, 0}, Kind::Solid}}, {},
         {0.5, 0.5, 0.5}, {1, 0, 0}, false, 100, Hit{{4, 0, 0}, {-1, 0, 0}, 3.5}},
        {"unloaded chunk before any collider", {{{40, 0, 0}, Kind::Solid}, {{70, 0, 0}, Kind::Solid}},
         {{1, 0, 0}}, {0.5, 0.5, 0.5}, {1, 0, 0}, true, 200, std::nullopt},
        {"collider before the unloaded chunk", {{{20, 0, 0}, Kind::Solid}}, {{1, 0, 0}},
         {0.5, 0.5, 0.5}, {1, 0, 0}, true, 200, Hit{{20, 0, 0}, {-1, 0, 0}, 19.5}},
        {"over a slab to the cube behind", {{{2, 0, 0}, Kind::Slab}, {{5, 0, 0}, Kind::Solid}}, {},
         {0.5, 0.75, 0.5}, {1, 0, 0}, true, 100, Hit{{5, 0, 0}, {-1, 0, 0}, 4.5}},
        {"into the side of a slab", {{{2, 0, 0}, Kind::Slab}, {{5, 0, 0}, Kind::Solid}}, {},
         {0.5, 0.25, 0.5}, {1, 0, 0}, true, 100, Hit{{2, 0, 0}, {-1, 0, 0}, 1.5, Kind::Slab}},
        {"down onto a slab's top", {{{2, 0, 0}, Kind::Slab}}, {},
         {2.5, 5, 0.5}, {0, -3, 0}, true, 100, Hit{{2, 0, 0}, {0, 1, 0}, 4.5, Kind::Slab}},
        {"max distance short of the cube's cell", {{{3, 0, 0}, Kind::Solid}}, {},
         {0.5, 0.5, 0.5}, {1, 0, 0}, true, 2.0, std::nullopt},
        {"max distance exactly at the cube's face", {{{3, 0, 0}, Kind::Solid}}, {},
         {0.5, 0.5, 0.5}, {1, 0, 0}, true, 2.5, Hit{{3, 0, 0}, {-1, 0, 0}, 2.5}},
        {"hit may lie beyond max distance", {{{3, 0, 0}, Kind::FarHalf}}, {},
         {0.5, 0.5, 0.5}, {1, 0, 0}, true, 2.5, Hit{{3, 0, 0}, {-1, 0, 0}, 3.0, Kind::FarHalf}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGrid grid;
        for (const auto& [at, kind] : c.voxels) grid.put(at.x, at.y, at.z, kind);
        for (const auto& ch : c.unloaded_chunks) grid.unloaded_chunks.insert(ch);
        auto got = physics::cast_ray(grid, c.o, c.d, c.include_no_clip, c.max_distance);
        // On a mismatch, the message shows where the cast did stop.
        ASSERT_EQ(got.has_value(), c.expect.has_value()) << (got ? str(got->location) : "none");
        if (!got) continue;
        EXPECT_EQ(got->location, c.expect->location) << str(got->location);
        EXPECT_EQ(got->normal, c.expect->normal) << str(got->normal);
        // Tolerance for the diagonal distances, which are built from square roots.
        EXPECT_NEAR(got->distance, c.expect->distance, 1e-12);
        EXPECT_EQ(got->voxel, token(c.expect->kind));
    }
}

TEST(Raycast, SpawnSearchDistanceIsExact) {
    FakeGrid grid;
    grid.put(0, 64, 0);
    auto got = physics::cast_ray(grid, {0.5, 100.0, 0.5}, {0, -1, 0}, false, 100.0);
    ASSERT_TRUE(got);
    // Exact equality, not near: the distance comes out as exactly 35.
    EXPECT_EQ(got->distance, 35.0);
}

TEST(Raycast, MaxDistanceBelowFirstBoundaryReadsNothing) {
    FakeGrid grid;
    grid.put(1, 0, 0);
    // The boundary at x = 1 is 0.75 away, beyond the 0.5 limit. Not even the starting cell is
    // read, matching the case where a ray starting inside a cube skips it.
    EXPECT_FALSE(physics::cast_ray(grid, {0.25, 0.5, 0.5}, {1, 0, 0}, true, 0.5));
    EXPECT_EQ(grid.reads, 0u);
}

TEST(Raycast, DegenerateRaysFindNothingAndEnd) {
    // Every cell is loaded air: only the guards can end these casts.
    struct Case {
        const char* name;
        dvec3 o, d;
        double max_distance;
    };
    const Case cases[] = {
        {"zero direction", {0.5, 0.5, 0.5}, {0, 0, 0}, 100},
        {"negative zero direction", {0.5, 0.5, 0.5}, {-0.0, -0.0, -0.0}, 100},
        {"NaN direction", {0.5, 0.5, 0.5}, {kNaN, 1, 0}, 100},
        {"infinite direction", {0.5, 0.5, 0.5}, {kInf, 0, 0}, 100},
        {"NaN origin", {kNaN, 0.5, 0.5}, {1, 0, 0}, 100},
        {"infinite origin", {0.5, -kInf, 0.5}, {1, 0, 0}, 100},
        {"NaN max distance", {0.5, 0.5, 0.5}, {1, 0, 0}, kNaN},
        {"endless distance through endless air", {0.5, 0.5, 0.5}, {1, 2, 3}, kInf},
        {"origin beyond the cell range", {1e30, 0.5, 0.5}, {1, 0, 0}, kInf},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGrid grid;
        EXPECT_FALSE(physics::cast_ray(grid, c.o, c.d, true, c.max_distance));
        // An empty FakeGrid is loaded air everywhere, so only the step bound or the input guards
        // can end these casts.
        EXPECT_LE(grid.reads, physics::kMaxRaySteps);
    }
}

TEST(Raycast, TinyAndHugeDirectionsAreStillRays) {
    FakeGrid grid;
    grid.put(0, -5, 0);
    // 1e-300 and 1e300 have squares that underflow or overflow a double. The hit on the top of
    // cell -5 (y = -4) from y 0.5 must still be 4.5 away.
    for (double scale : {1e-300, 1e-160, 1.0, 1e160, 1e300}) {
        SCOPED_TRACE(scale);
        auto got = physics::cast_ray(grid, {0.5, 0.5, 0.5}, {0, -scale, 0}, false, 100);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->location, (VoxelLocation{0, -5, 0}));
        EXPECT_EQ(got->normal, (VoxelLocation{0, 1, 0}));
        EXPECT_EQ(got->distance, 4.5);
    }
}

// Floors and clamps. NaN gives 0. 2^63 as a double is one past the int64 maximum and clamps to it.
// -2^63 is exactly the minimum.
TEST(Physics, FloorToI64Saturates) {
    EXPECT_EQ(physics::floor_to_i64(-0.5), -1);
    EXPECT_EQ(physics::floor_to_i64(2.999), 2);
    EXPECT_EQ(physics::floor_to_i64(kNaN), 0);
    EXPECT_EQ(physics::floor_to_i64(1e300), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(physics::floor_to_i64(kInf), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(physics::floor_to_i64(-kInf), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(physics::floor_to_i64(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(physics::floor_to_i64(9223372036854775808.0), std::numeric_limits<std::int64_t>::max());
}

// ---------------------------------------------------------------------------------------------
// Entity movement step

namespace {

// Player box; the offset lifts it half its height, so position is at the feet: the box spans y
// from position.y to position.y + 1.8.
const dvec3 kPlayerSize{0.6, 1.8, 0.6};
const dvec3 kPlayerOffset{0, 0.9, 0};

// Holds one entity's state. tick() hands position and velocity to move_entity, which updates them
// in place.
struct Mover {
    FakeGrid grid;
    FakeIndex index;
    dvec3 position, velocity;
    dvec3 size = kPlayerSize, offset = kPlayerOffset;

    physics::MoveReport tick() {
        return physics::move_entity(position, velocity, size, offset, grid, index);
    }
};

}  // namespace

TEST(EntityPhysics, FallingEntityComesToRestOnTop) {
    Mover m;
    m.grid.box({-2, 63, -2}, {2, 63, 2});
    m.position = {0.5, 65.0, 0.5};
    m.velocity = {0, -10, 0};
    bool landed = false;
    for (int i = 0; i < 30 && !landed; ++i) {
        // A tick moves velocity × 0.01. This predicts, with the same arithmetic, whether this
        // tick's move reaches the floor top at y = 64.
        const bool reaches = m.position.y + m.velocity.y * 0.01 <= 64.0;
        m.tick();
        if (reaches) {
            EXPECT_EQ(m.velocity.y, 0.0) << "tick " << i;
            EXPECT_NEAR(m.position.y, 64.0, 1e-9);
            landed = true;
        } else {
            EXPECT_EQ(m.velocity.y, -10.0) << "tick " << i;
            EXPECT_GT(m.position.y, 64.0);
        }
    }
    ASSERT_TRUE(landed);
    // Pulled down again on later ticks, it stays on top.
    for (int i = 0; i < 5; ++i) {
        m.velocity.y = -10;
        m.tick();
        EXPECT_NEAR(m.position.y, 64.0, 1e-9);
        EXPECT_EQ(m.velocity.y, 0.0);
    }
    EXPECT_EQ(m.position.x, 0.5);
    EXPECT_EQ(m.position.z, 0.5);
    ASSERT_GE(m.index.ops.size(), 2u);
    // The last index op adds the cell of the resting position.
    EXPECT_EQ(m.index.ops.back(), std::make_pair('+', physics::floor_cell(m.position)));
}

TEST(EntityPhysics, WallStopsOneAxisWhileTheOthersGoOn) {
    Mover m;
    m.grid.box({2, 60, -5}, {2, 70, 5});
    m.position = {1.6, 64.0, 0.5};
    m.velocity = {5, 3, 2};
    for (int i = 0; i < 5; ++i) m.tick();
    EXPECT_EQ(m.velocity.x, 0.0);
    // The start face is at 1.9. Five ticks at 0.05 would carry it past the wall face at x = 2, so
    // x stops there. y gets 5 × 0.03 = 0.15 and z gets 5 × 0.02 = 0.1.
    EXPECT_NEAR(m.position.x + 0.3, 2.0, 1e-9);  // box face on the wall face
    EXPECT_EQ(m.velocity.y, 3.0);
    EXPECT_EQ(m.velocity.z, 2.0);
    EXPECT_NEAR(m.position.y, 64.15, 1e-9);
    EXPECT_NEAR(m.position.z, 0.6, 1e-9);
}

TEST(EntityPhysics, TouchingFacesKeepVelocityAlongThem) {
    // Box 0.5 x 1.5 x 0.5 standing exactly on the floor (top y = 64) against a wall (x = 2).
    struct Case {
        const char* name;
        dvec3 velocity, position_after, velocity_after;
    };
    // x 1.75 plus half-width 0.25 touches the wall at 2, and the feet touch the floor top at 64.
    // Only the blocked component is zeroed: z moves 3 × 0.01 = 0.03. Leaving the wall, x moves
    // -0.05 to 1.70.
    const Case cases[] = {
        {"slide along the wall", {0, 0, 3}, {1.75, 64, 0.53}, {0, 0, 3}},
        {"pressed down while sliding", {0, -1, 3}, {1.75, 64, 0.53}, {0, 0, 3}},
        {"pressed into the wall while sliding", {2, 0, -3}, {1.75, 64, 0.47}, {0, 0, -3}},
        {"leaving the wall", {-5, 0, 0}, {1.70, 64, 0.5}, {-5, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mover m;
        m.grid.box({-3, 63, -3}, {3, 63, 3});
        m.grid.box({2, 64, -3}, {2, 66, 3});
        m.size = {0.5, 1.5, 0.5};
        m.offset = {0, 0.75, 0};
        m.position = {1.75, 64.0, 0.5};
        m.velocity = c.velocity;
        m.tick();
        for (int a = 0; a < 3; ++a) {
            EXPECT_NEAR(m.position[a], c.position_after[a], 1e-12) << "axis " << a;
            EXPECT_EQ(m.velocity[a], c.velocity_after[a]) << "axis " << a;
        }
    }
}

TEST(EntityPhysics, PushedOutAlongItsMotionKeepsVelocity) {
    Mover m;
    m.grid.put(0, 63, 0);
    m.size = {0.5, 1.5, 0.5};
    m.offset = {0, 0.75, 0};
    m.position = {0.5, 63.875, 0.5};  // sunk 0.125 into the cube
    m.velocity = {0, 1, 0};
    m.tick();
    // Sunk 0.125 and moving up, it ends on the top face with its upward velocity kept.
    EXPECT_NEAR(m.position.y, 64.0, 1e-12);
    EXPECT_EQ(m.velocity.y, 1.0);
}

TEST(EntityPhysics, WhatTheBroadPhaseSkips) {
    // Falling from just above a single cell at (0, 63, 0) for 20 ticks.
    struct Case {
        const char* name;
        std::optional<Kind> kind;
        bool unloaded;
        std::optional<double> rests_at;
    };
    // Without a collision, 20 ticks at -0.1 take 64.05 down to 62.05. The slab's box tops out at
    // 63.5.
    const Case cases[] = {
        {"full cube", Kind::Solid, false, 64.0},
        {"slab: collider placed in its cell", Kind::Slab, false, 63.5},
        {"no-clip voxel", Kind::NoClip, false, std::nullopt},
        {"air, even with a collider", Kind::AirWithCollider, false, std::nullopt},
        {"voxel without colliders", Kind::Plant, false, std::nullopt},
        {"unloaded chunk is empty", Kind::Solid, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mover m;
        if (c.kind) m.grid.put(0, 63, 0, *c.kind);
        // Chunk (0, 1, 0) covers y 32 to 63, so cell (0, 63, 0) is unloaded.
        if (c.unloaded) m.grid.unloaded_chunks.insert({0, 1, 0});
        m.size = {0.5, 1.5, 0.5};
        m.offset = {0, 0.75, 0};
        m.position = {0.5, 64.05, 0.5};
        m.velocity = {0, -10, 0};
        for (int i = 0; i < 20; ++i) m.tick();
        if (c.rests_at) {
            EXPECT_NEAR(m.position.y, *c.rests_at, 1e-9);
            EXPECT_EQ(m.velocity.y, 0.0);
        } else {
            EXPECT_NEAR(m.position.y, 62.05, 1e-9);
            EXPECT_EQ(m.velocity.y, -10.0);
        }
    }
}

TEST(EntityPhysics, SubStepsKeepEachUnderAQuarterVoxel) {
    struct Case {
        dvec3 velocity;
        std::uint32_t sub_steps;
    };
    // The per-tick move is velocity × 0.01. At 30 the move is 0.3, split into 2 steps of 0.15. At
    // 24.9 it is 0.249, one step. At 25575 it is 255.75, where 1023 steps would be exactly 0.25
    // each, so it takes 1024.
    const Case cases[] = {
        {{30, 0, 0}, 2}, {{24.9, 0, 0}, 1}, {{0, 0, 0}, 1}, {{-25, 0, 0}, 2},
        {{10, -10, 10}, 2}, {{0, 0, 74.9}, 3}, {{25575, 0, 0}, 1024}, {{1e6, 0, 0}, 40001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.velocity.x + c.velocity.y + c.velocity.z);
        Mover m;
        m.position = {0.5, 0.5, 0.5};
        m.velocity = c.velocity;
        auto report = m.tick();
        EXPECT_EQ(report.outcome, physics::MoveOutcome::Moved);
        EXPECT_EQ(report.sub_steps, c.sub_steps);
        // Open air: the velocity comes through every sub-step unchanged.
        EXPECT_EQ(m.velocity, c.velocity);
    }
    // Two moves of 0.15 against one of 0.249.
    Mover fast;
    fast.position = {0.5, 0.5, 0.5};
    fast.velocity = {30, 0, 0};
    fast.tick();
    // Exact equality holds because the position is built from the same two additions of 0.15.
    EXPECT_EQ(fast.position.x, 0.5 + 0.15 + 0.15);
    Mover slow;
    slow.position = {0.5, 0.5, 0.5};
    slow.velocity = {24.9, 0, 0};
    slow.tick();
    EXPECT_EQ(slow.position.x, 0.5 + 0.249);
}

// Every step ends; one that would examine too much, and one whose sub-step count wraps to 0, leaves
// the entity where it is, with the index's usual remove and add. The kernel prints nothing.
TEST(EntityPhysics, ExtremeInputsEndOrStayWithinTheWorkBound) {
    struct Case {
        const char* name;
        dvec3 position, velocity, size;
        physics::MoveOutcome outcome;
        bool stays;
    };
    using physics::MoveOutcome;
    const Case cases[] = {
        {"very fast", {0.5, 64, 0.5}, {1e6, 0, 0}, kPlayerSize, MoveOutcome::Moved, false},
        {"too many sub-steps", {0.5, 64, 0.5}, {3e7, 0, 0}, kPlayerSize, MoveOutcome::TooMuchWork, true},
        {"infinite velocity", {0.5, 64, 0.5}, {0, -kInf, 0}, kPlayerSize, MoveOutcome::Moved, true},
        {"velocity that wraps the sub-step count", {0.5, 64, 0.5}, {1.1e11, 0, 0}, kPlayerSize, MoveOutcome::Moved,
         true},
        {"huge box", {0.5, 64, 0.5}, {0, 0, 0}, {1e9, 1, 1}, MoveOutcome::TooMuchWork, true},
        {"box spanning the whole range", {0.5, 64, 0.5}, {0, 0, 0}, {1e300, 1e300, 1e300}, MoveOutcome::TooMuchWork,
         true},
        {"64 voxels a side", {0.5, 140, 0.5}, {0, -30, 0}, {64, 64, 64}, MoveOutcome::Moved, false},
        {"too many cells on each axis", {0.5, 64, 0.5}, {0, 0, 0}, {102, 102, 102}, MoveOutcome::TooMuchWork, true},
        // Few cells, but thousands of boxes in each.
        {"crowded cells", {0.5, 10.5, 0.5}, {0, 0, 0}, {8, 8, 8}, MoveOutcome::TooMuchWork, true},
        // Each of its 321 sub-steps would look at every box of the floor under it.
        {"fast over a wide floor", {0.5, 64, 0.5}, {8000, 0, 0}, {64, 2, 64}, MoveOutcome::TooMuchWork, true},
        {"far outside the cell range", {1e30, 64, -1e30}, {5, 0, 0}, kPlayerSize, MoveOutcome::Moved, false},
        {"negative size", {0.5, 64, 0.5}, {5, 0, 0}, {-1, -1, -1}, MoveOutcome::Moved, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mover m;
        // A small floor, a wide floor 201 × 81 cells at the same height, and a block of crowded
        // cells at y 8 to 12.
        m.grid.box({-3, 63, -3}, {3, 63, 3});
        m.grid.box({-100, 63, -40}, {100, 63, 40});
        m.grid.box({-3, 8, -3}, {3, 12, 3}, Kind::Crowded);
        m.position = c.position;
        m.velocity = c.velocity;
        m.size = c.size;
        testing::internal::CaptureStdout();
        auto report = m.tick();
        // The kernel must not print, even when it gives up.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(report.outcome, c.outcome);
        if (!c.stays) continue;
        EXPECT_EQ(m.position, c.position);
        EXPECT_EQ(m.velocity, c.velocity);
        // Even an entity that stays is removed from and re-added to its own cell.
        const auto here = physics::floor_cell(c.position);
        ASSERT_EQ(m.index.ops.size(), 2u);
        EXPECT_EQ(m.index.ops[0], std::make_pair('-', here));
        EXPECT_EQ(m.index.ops[1], std::make_pair('+', here));
    }
}

// NaN in x propagates to the position, and floor_to_i64(NaN) gives 0, so the entity moves from
// cell (7, 3, -3) to (0, 3, -3).
TEST(EntityPhysics, NaNVelocityGoesThroughAndIndexesCellZero) {
    Mover m;
    m.position = {7.5, 3.5, -2.5};
    m.velocity = {kNaN, 0, 0};
    auto report = m.tick();
    EXPECT_EQ(report.outcome, physics::MoveOutcome::Moved);
    EXPECT_EQ(report.sub_steps, 1u);
    EXPECT_TRUE(std::isnan(m.position.x));
    ASSERT_EQ(m.index.ops.size(), 2u);
    EXPECT_EQ(m.index.ops[0], std::make_pair('-', VoxelLocation{7, 3, -3}));
    EXPECT_EQ(m.index.ops[1], std::make_pair('+', VoxelLocation{0, 3, -3}));
}

// ---------------------------------------------------------------------------------------------
// Work told as the kernels go

namespace {

// Per-thread tally and threshold. Each use resets both before calling a kernel.
thread_local std::uint64_t t_told = 0;
thread_local std::uint64_t t_stop_at = UINT64_MAX;
// The work callback given to the kernels: it adds up what it is told and throws once the total
// reaches t_stop_at.
void tell(std::uint64_t work) {
    t_told += work;
    if (t_told >= t_stop_at) throw std::runtime_error("out of time");
}

}  // namespace

// A ray tells the cells it reads and a movement step its cells, colliders and sub-step tests, a
// slice at a time and the rest at the end; a caller that throws when told ends the walk at that
// slice, with the entity where it was and its index untouched.
TEST(PhysicsWork, KernelsTellTheirWorkAsTheyGoAndEndWhenTheCallerThrows) {
    FakeGrid grid;
    grid.put(10001, 0, 0);
    const dvec3 origin{0.5, 0.5, 0.5}, along{1, 0, 0};
    t_told = 0;
    t_stop_at = UINT64_MAX;
    // Cells 1 to 10001 are read and the start cell is not, so 10001 reads. Each read is told
    // exactly once.
    auto hit = physics::cast_ray(grid, origin, along, false, 1e6, &tell);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->location.x, 10001);
    EXPECT_EQ(t_told, grid.reads);
    EXPECT_EQ(t_told, 10001u);

    grid.reads = 0;
    t_told = 0;
    // Stopping at one slice throws on the first report, after exactly kWorkSlice reads. Work is
    // reported per slice, not per read.
    t_stop_at = physics::kWorkSlice;
    EXPECT_THROW(physics::cast_ray(grid, origin, along, false, 1e6, &tell), std::runtime_error);
    EXPECT_EQ(grid.reads, physics::kWorkSlice);

    // A box 30 a side standing in air: 31 cells an axis, one sub-step with no candidate.
    Mover m;
    // With no offset, the box spans x from -14.5 to 15.5, touching 31 cells. The expected total is
    // 31³ cell reads plus one sub-step test with no boxes to check.
    m.size = {30, 30, 30};
    m.offset = {0, 0, 0};
    m.position = {0.5, 100.5, 0.5};
    m.velocity = {0, -1, 0};
    const dvec3 start = m.position;
    t_told = 0;
    t_stop_at = UINT64_MAX;
    physics::move_entity(m.position, m.velocity, m.size, m.offset, m.grid, m.index, &tell);
    EXPECT_EQ(t_told, 31u * 31u * 31u + 1u);
    EXPECT_EQ(m.index.ops.size(), 2u);

    m.position = start;
    m.index.ops.clear();
    t_told = 0;
    t_stop_at = physics::kWorkSlice;
    EXPECT_THROW(physics::move_entity(m.position, m.velocity, m.size, m.offset, m.grid, m.index, &tell),
                 std::runtime_error);
    // A throw mid-step leaves the position where it was and the index without any remove or add.
    EXPECT_EQ(m.position, start);
    EXPECT_TRUE(m.index.ops.empty());
}
