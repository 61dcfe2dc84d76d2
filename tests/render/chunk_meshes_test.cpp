/*
 * Tests how chunk meshes are placed and drawn. FaceCursor places each mesh in a ring of face
 * slots, tracked by a position that keeps growing across laps. face_refresh_distance and
 * faces_overwritten decide when a stored range must be meshed again or may no longer be drawn.
 * plan_chunk_draws walks columns in spiral order around the camera column. It creates records,
 * hands chunks to a mesh callback, and fills a draw list; accept_mesh later stores each finished
 * mesh's range. The Fixture repeats the renderer's plan-then-arrive order over a shared record
 * map.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "render/chunk_meshes.hpp"
#include "support/test_world.hpp"
#include "world.hpp"

using namespace kest;
using kest::test::TestContent;

namespace {

TEST(FaceRingTest, MeshesNeverCrossTheEndOfALap) {
    constexpr std::uint64_t C = 1000;
    // cursor is the position before placing, faces the mesh size, start the expected returned
    // position, and after the cursor's position afterwards.
    struct Case {
        std::uint64_t cursor, faces, start, after;
    } cases[] = {
        {C - 10, 20, C, C + 20},      // would cross: next lap
        {C - 10, 10, C, C + 10},      // ending exactly at the end counts as crossing
        {C - 10, 9, C - 10, C - 1},   // fits
        {0, 0, 0, 0},                 // an empty mesh takes no room
        {3 * C + 5, C - 5, 4 * C, 5 * C - 5},
        {7, C, C, 2 * C},             // a whole-ring mesh goes to a lap start
    };
    // place returns the mesh's start position. If the mesh would reach the end of the current lap,
    // it moves to the next multiple of C. For example, 990 + 20 would end at 1010, past 1000, so
    // the mesh starts at 1000 and the cursor moves to 1020.
    for (const Case& k : cases) {
        FaceCursor cursor{C, k.cursor};
        EXPECT_EQ(cursor.place(k.faces), k.start) << k.cursor << " + " << k.faces;
        EXPECT_EQ(cursor.position, k.after);
    }
    // A mesh bigger than the whole ring cannot be placed; place gives nullopt and leaves the
    // cursor where it was.
    FaceCursor small{C, 17};
    EXPECT_EQ(small.place(C + 1), std::nullopt);
    EXPECT_EQ(small.position, 17u);
}

TEST(FaceRingTest, RefreshDistanceAndOverwrittenRanges) {
    // Only these two sizes are checked: the real ring capacity and the small ring of 128 used by a
    // plan test below.
    EXPECT_EQ(face_refresh_distance(kFaceRingCapacity), 39'321'600u);
    EXPECT_EQ(face_refresh_distance(128), 25u);
    constexpr std::uint64_t C = 100;
    // Written at 10..14; faces written after it reach slot 10 only at position 110.
    const FaceRange r{10, 5};
    EXPECT_FALSE(faces_overwritten(r, 15, C));
    EXPECT_FALSE(faces_overwritten(r, 110, C));
    // One face past 110 writes slot 10 (110 mod 100), so the range counts as overwritten from here
    // on, at any later position too.
    EXPECT_TRUE(faces_overwritten(r, 111, C));
    EXPECT_TRUE(faces_overwritten(r, 10'000, C));
}

TEST(SpiralTest, VisitsEveryColumnWithinTheDistanceOnceInSpiralOrder) {
    std::vector<std::pair<std::int64_t, std::int64_t>> seen;
    auto record = [&](std::int64_t x, std::int64_t z) { seen.emplace_back(x, z); };
    for_each_spiral_column(0, 0, 0, record);
    EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 0}}));

    seen.clear();
    // At distance 1 around (10, -3) the walk starts at the centre. It then steps +x, +z, −x, −x,
    // −z, −z, +x, +x, covering the 3×3 square in order.
    for_each_spiral_column(10, -3, 1, record);
    const std::vector<std::pair<std::int64_t, std::int64_t>> r1 = {
        {10, -3}, {11, -3}, {11, -2}, {10, -2}, {9, -2}, {9, -3}, {9, -4}, {10, -4}, {11, -4}};
    EXPECT_EQ(seen, r1);

    // For larger distances only the square is checked: (2R+1)² columns, none twice and none
    // outside. For example, R = 8 gives 289.
    for (std::int64_t R : {2, 3, 8}) {
        seen.clear();
        for_each_spiral_column(0, 0, R, record);
        const std::set<std::pair<std::int64_t, std::int64_t>> unique(seen.begin(), seen.end());
        EXPECT_EQ(seen.size(), static_cast<std::size_t>((2 * R + 1) * (2 * R + 1)));
        EXPECT_EQ(unique.size(), seen.size());
        EXPECT_TRUE(std::all_of(seen.begin(), seen.end(),
                                [&](auto p) { return std::abs(p.first) <= R && std::abs(p.second) <= R; }));
    }
    // A negative distance counts as 0.
    seen.clear();
    for_each_spiral_column(4, 4, -5, record);
    EXPECT_EQ(seen.size(), 1u);
}

TEST(SpiralTest, CameraColumnRoundsDownAndSaturates) {
    // Columns are floor(coordinate / 32): 31.9 gives 0, 32 gives 1, −0.5 gives −1, −32 gives −1
    // and −33 gives −2. NaN maps to 0, and huge values clamp to the int64 limits divided by 32.
    EXPECT_EQ(camera_chunk_column({31.9, 0, 32.0}), (std::make_pair(std::int64_t{0}, std::int64_t{1})));
    EXPECT_EQ(camera_chunk_column({-0.5, 0, -32.0}), (std::make_pair(std::int64_t{-1}, std::int64_t{-1})));
    EXPECT_EQ(camera_chunk_column({NAN, 0, -33.0}), (std::make_pair(std::int64_t{0}, std::int64_t{-2})));
    EXPECT_EQ(camera_chunk_column({1e30, 0, -1e30}).first, INT64_MAX >> 5);
    EXPECT_EQ(camera_chunk_column({1e30, 0, -1e30}).second, INT64_MIN >> 5);
}

// A world of decorated chunks and a recorder for mesh jobs.
struct Fixture {
    TestContent content;
    World world{"test", 0};
    // Render state for each chunk location, which persists across plan calls within a test.
    ChunkRenderRecords records;
    ChunkDrawList list;
    // Every location passed to the mesh callback; plan never clears it, so tests count the jobs
    // scheduled so far.
    std::vector<ChunkLocation> jobs;

    Fixture() { content.add_voxel("Lamp:Test"); }

    // State 2 is the default here and is what planning treats as decorated; a chunk at state 1
    // gets no record and no job.
    Chunk& chunk(ChunkLocation at, std::uint8_t state = 2) {
        Chunk& c = kest::test::add_chunk(world, content, at);
        c.generation_state = state;
        return c;
    }
    void plan(ChunkWalk walk) {
        list.clear();
        // The draw list is cleared before each plan, so it always shows only the latest walk.
        plan_chunk_draws(world, records, walk, [&](const Chunk& c) { jobs.push_back(c.location); }, list);
    }
    void arrive(ChunkLocation at, std::size_t faces, FaceCursor& cursor) { accept_mesh(records, at, faces, cursor); }
};

TEST(ChunkPlanTest, MeshStatesGoFromNewToScheduledToDrawn) {
    Fixture f;
    f.chunk({0, 0, 0});
    f.chunk({0, 1, 0}, 1);  // terrain only: skipped entirely
    f.chunk({0, 4, 0});     // above the drawn levels
    f.chunk({2, 0, 0});     // outside render distance 1
    FaceCursor cursor{1000, 0};

    // ChunkWalk here is the camera column x and z, the render distance, the cursor's position and
    // the ring capacity.
    f.plan({0, 0, 1, cursor.position, cursor.capacity});
    EXPECT_EQ(f.jobs, (std::vector<ChunkLocation>{ChunkLocation{0, 0, 0}}));
    EXPECT_TRUE(f.list.commands.empty());
    // Only (0,0,0) gets a record; the other three chunks are skipped for their state, height or
    // distance.
    EXPECT_EQ(f.records.size(), 1u);
    EXPECT_TRUE(f.records.at({0, 0, 0}).meshing_pending);

    // While the job runs nothing is scheduled again.
    f.plan({0, 0, 1, cursor.position, cursor.capacity});
    EXPECT_EQ(f.jobs.size(), 1u);

    f.arrive({0, 0, 0}, 6, cursor);
    f.arrive({5, 5, 5}, 9, cursor);  // no record: dropped, cursor unchanged
    EXPECT_EQ(cursor.position, 6u);
    // Once its mesh has arrived, the chunk is drawn from slot 0 with its 6 faces, and no new job
    // is scheduled.
    f.plan({0, 0, 1, cursor.position, cursor.capacity});
    ASSERT_EQ(f.list.commands.size(), 1u);
    EXPECT_EQ(f.list.commands[0].count, 6u);
    EXPECT_EQ(f.list.commands[0].first, 0u);
    EXPECT_EQ(f.list.commands[0].instance_count, 1u);
    EXPECT_EQ(f.jobs.size(), 1u);
}

TEST(ChunkPlanTest, AChangeDuringAJobGivesExactlyOneMoreJob) {
    Fixture f;
    f.chunk({-1, 2, 3});
    FaceCursor cursor{1000, 0};
    const ChunkWalk walk{-1, 3, 0, 0, 1000};
    f.plan(walk);
    f.records.at({-1, 2, 3}).needs_remesh = true;  // what applying an update does
    f.plan(walk);
    f.plan(walk);
    // The flag set while the job is pending adds no job, no matter how many walks pass.
    EXPECT_EQ(f.jobs.size(), 1u);
    f.arrive({-1, 2, 3}, 4, cursor);
    // After the mesh arrives, the pending change gives one more job. The second walk adds none,
    // because that job is now pending.
    f.plan({-1, 3, 0, cursor.position, 1000});
    f.plan({-1, 3, 0, cursor.position, 1000});
    EXPECT_EQ(f.jobs.size(), 2u);
    // The origin of the drawn chunk is its location times 32.
    ASSERT_EQ(f.list.commands.size(), 1u);
    // (−1, 2, 3) × 32 gives the origin (−32, 64, 96).
    EXPECT_EQ(f.list.data->chunk_x[0], -32);
    EXPECT_EQ(f.list.data->chunk_y[0], 64);
    EXPECT_EQ(f.list.data->chunk_z[0], 96);
}

TEST(ChunkPlanTest, EmptyMeshesAreNotDrawnNorMeshedAgain) {
    Fixture f;
    f.chunk({0, 0, 0});
    FaceCursor cursor{1000, 0};
    f.plan({0, 0, 0, 0, 1000});
    // A mesh of zero faces still gets a recorded range, with count 0, and that range both stops
    // further jobs and is never drawn.
    f.arrive({0, 0, 0}, 0, cursor);
    f.plan({0, 0, 0, cursor.position, 1000});
    EXPECT_TRUE(f.list.commands.empty());
    EXPECT_EQ(f.jobs.size(), 1u);
    ASSERT_TRUE(f.records.at({0, 0, 0}).faces);
    EXPECT_EQ(f.records.at({0, 0, 0}).faces->count, 0u);
}

TEST(ChunkPlanTest, OldRangesAreRefreshedAndOverwrittenOnesNeverDrawn) {
    constexpr std::uint64_t C = 128;  // refresh distance 25
    Fixture f;
    f.chunk({0, 0, 0});
    FaceCursor cursor{C, 0};
    f.plan({0, 0, 0, 0, C});
    f.arrive({0, 0, 0}, 10, cursor);

    // 24 faces behind: drawn, no refresh.
    f.plan({0, 0, 0, 24, C});
    EXPECT_EQ(f.list.commands.size(), 1u);
    EXPECT_EQ(f.jobs.size(), 1u);
    // 25 behind: still drawn, and meshed again.
    f.plan({0, 0, 0, 25, C});
    EXPECT_EQ(f.list.commands.size(), 1u);
    EXPECT_EQ(f.jobs.size(), 2u);

    // Out of sight for a whole lap (no job collected since): the slots hold other faces now.
    f.plan({0, 0, 0, C + 1, C});
    EXPECT_TRUE(f.list.commands.empty());
    // The first slot of a range at a lap's start is given as its slot, not its position.
    f.arrive({0, 0, 0}, 10, cursor);
    // From 2C − 5 = 251, ten faces would end at 261, past 256, so the mesh starts at 256 = 2C.
    // That is slot 256 mod 128 = 0.
    cursor.position = 2 * C - 5;
    f.arrive({0, 0, 0}, 10, cursor);
    f.plan({0, 0, 0, cursor.position, C});
    ASSERT_EQ(f.list.commands.size(), 1u);
    EXPECT_EQ(f.records.at({0, 0, 0}).faces->start, 2 * C);
    EXPECT_EQ(f.list.commands[0].first, 0u);
}

TEST(ChunkPlanTest, RenderSetVoxelsAreListedChunkByChunk) {
    Fixture f;
    const auto lamp = f.content.variant("Lamp:Test");
    f.content.add_voxel(kest::test::voxel_builder("Sign:Test").with_render());
    const auto sign = f.content.variant("Sign:Test");
    f.chunk({0, 0, 0}).set_voxel(1, 2, 3, sign);
    Chunk& above = f.chunk({0, 1, 0});
    above.set_voxel(0, 0, 0, sign);
    above.set_voxel(4, 0, 0, lamp);  // does not render through its script
    f.chunk({1, 0, 0}, 1).set_voxel(0, 0, 0, sign);  // not decorated: no events
    f.plan({0, 0, 1, 0, 1000});
    // World locations come out in chunk order: local (0,0,0) in chunk (0,1,0) is (0,32,0). The
    // lamp is left out because it has no render hook.
    EXPECT_EQ(f.list.render_voxels, (std::vector<VoxelLocation>{{1, 2, 3}, {0, 32, 0}}));
}

TEST(ChunkPlanTest, TheDrawStopsAt2048ChunksWithOneLine) {
    Fixture f;
    // 2052 decorated chunks in 513 columns round the origin, all with faces.
    FaceCursor cursor{1'000'000, 0};
    std::size_t n = 0;
    // A radius-11 spiral has 529 columns. Four levels per column fill 2052 chunks after 513
    // columns (512 × 4 + 4).
    for_each_spiral_column(0, 0, 11, [&](std::int64_t x, std::int64_t z) {
        for (std::int64_t y = 0; y < 4 && n < 2052; ++y, ++n) {
            f.chunk({x, y, z});
            // Faces are given to each record directly, without jobs, so every chunk is drawable in
            // the first walk.
            f.records[{x, y, z}].faces = FaceRange{cursor.place(3).value(), 3};
        }
    });
    testing::internal::CaptureStdout();
    f.plan({0, 0, 11, cursor.position, cursor.capacity});
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "Block draw commands overrun!!! 2048\n");
    // The list keeps exactly kMaxChunkDraws commands, sets overrun, and prints a single line
    // instead of one per extra chunk.
    EXPECT_EQ(f.list.commands.size(), kMaxChunkDraws);
    EXPECT_TRUE(f.list.overrun);
}

TEST(ChunkPlanTest, ChunksOutOfViewAreMeshedButNotDrawn) {
    Fixture f;
    for (std::int64_t x = -2; x <= 2; ++x) f.chunk({x, 0, 0});
    FaceCursor cursor{1000, 0};
    // At distance 2 all five chunks get jobs, whatever the view.
    f.plan({0, 0, 2, 0, 1000});
    for (const ChunkLocation& at : f.jobs) f.arrive(at, 6, cursor);
    // From the middle of chunk 0 looking along +x: chunks -2 and -1 lie behind.
    const glm::mat4 view = glm::lookAt(glm::vec3(16, 16, 16), glm::vec3(17, 16, 16), glm::vec3(0, 1, 0));
    const glm::mat4 projection = glm::perspective(glm::radians(70.0f), 16.0f / 9.0f, 0.01f, 2000.0f);
    ChunkWalk walk{0, 0, 2, cursor.position, 1000};
    walk.view_projection = projection * view;
    f.plan(walk);
    std::vector<std::int32_t> drawn;
    for (std::size_t k = 0; k < f.list.commands.size(); ++k) drawn.push_back(f.list.data->chunk_x[k]);
    std::sort(drawn.begin(), drawn.end());
    // Only chunks 0, 1 and 2 are drawn, with origins 0, 32 and 64; the two behind the camera are
    // culled.
    EXPECT_EQ(drawn, (std::vector<std::int32_t>{0, 32, 64}));

    // The box is given by its minimum and maximum corners in world units.
    EXPECT_TRUE(box_outside_view(projection * view, {-64, 0, 0}, {-32, 32, 32}));
    EXPECT_FALSE(box_outside_view(projection * view, {0, 0, 0}, {32, 32, 32}));  // holds the camera
    EXPECT_TRUE(box_outside_view(projection * view, {64, 200, 0}, {96, 232, 32}));  // far above the view
}

TEST(SingleVoxelFacesTest, CubesShowTheirRotatedSidesAndCrossesTheirTwoLayers) {
    TestContent content;
    content.add_voxel(kest::test::voxel_builder("Box:Test").with_model(
        VoxelModel::solid_cube({"px.png", "py.png", "pz.png", "nx.png", "ny.png", "nz.png"})));
    content.add_voxel(kest::test::voxel_builder("Plant:Test").with_model(VoxelModel::cross("a.png", "b.png")));
    content.add_voxel("Bare:Test");

    for (VoxelRotation rotation : {VoxelRotation::Up, VoxelRotation::East, VoxelRotation::Down}) {
        const auto box = content.variant("Box:Test", rotation);
        // A cube gives six faces, one per side, with face index k following the order right, top,
        // front, left, bottom, back.
        const auto faces = single_voxel_faces(*box);
        ASSERT_EQ(faces.size(), 6u);
        const CubeModel& cube = *box->prefab->model->cube();
        const VoxelDirection sides[6] = {VoxelDirection::Right, VoxelDirection::Top,  VoxelDirection::Front,
                                         VoxelDirection::Left,  VoxelDirection::Bottom, VoxelDirection::Back};
        for (std::uint32_t k = 0; k < 6; ++k) {
            const UnpackedFace u = unpack_voxel_face(faces[k]);
            EXPECT_EQ(u.face, k);
            EXPECT_EQ(u.x + u.y + u.z, 0);
            // Each side's layer must be the cube's texture for that side under the variant's
            // rotation.
            EXPECT_EQ(u.layer, cube.get_rotated_cube_texture(sides[k], rotation)) << k;
        }
    }
    const auto plant = single_voxel_faces(*content.variant("Plant:Test"));
    const auto& layers = content.prefab("Plant:Test")->model->cross()->layers;
    ASSERT_EQ(plant.size(), 4u);
    // A cross gives four quads with face indices 6 to 9. Quads 0 and 1 use the first layer, and
    // quads 2 and 3 use the second (q / 2).
    for (std::uint32_t q = 0; q < 4; ++q) {
        EXPECT_EQ(unpack_voxel_face(plant[q]).face, 6 + q);
        EXPECT_EQ(unpack_voxel_face(plant[q]).layer, layers[q / 2]);
    }
    // A voxel without a model gives no faces at all.
    EXPECT_TRUE(single_voxel_faces(*content.variant("Bare:Test")).empty());
}

}  // namespace
