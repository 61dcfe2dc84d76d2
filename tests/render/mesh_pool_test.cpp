#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "render/mesh_pool.hpp"
#include "render/voxel_pass.hpp"
#include "support/gl_fixture.hpp"
#include "support/test_world.hpp"

using namespace kest;
using namespace std::chrono_literals;

namespace {

// How long a test waits for results that must come: the workers of a busy machine run seldom.
constexpr auto kResultsDue = 30s;

struct Chunks {
    kest::test::TestContent content;
    Chunks() { content.add_base_voxels(); }
    // A chunk with `n` stone voxels in a row: 4n + 2 faces.
    Chunk row(ChunkLocation at, std::uint64_t n) const {
        Chunk c(at, content.air_variant());
        for (std::uint64_t x = 0; x < n; ++x) c.set_voxel(x, 3, 3, content.variant("Stone:Kestrunia"));
        return c;
    }
};

TEST(MeshPoolTest, WorkersMeshCopiesAndHandBackEveryResult) {
    Chunks chunks;
    MeshPool pool(3);
    EXPECT_EQ(pool.threads(), 3u);
    std::set<std::int64_t> expected;
    for (std::int64_t i = 0; i < 12; ++i) {
        pool.submit(chunks.row({i, 0, -i}, static_cast<std::uint64_t>(i % 5 + 1)));
        expected.insert(i);
    }
    for (int received = 0; received < 12; ++received) {
        auto result = pool.receive_for(kResultsDue);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->location.z, -result->location.x);
        EXPECT_EQ(result->faces, collect_vertices(chunks.row(result->location, result->location.x % 5 + 1)));
        EXPECT_EQ(expected.erase(result->location.x), 1u);
    }
    EXPECT_FALSE(pool.try_receive());
}

// A job meshes the chunk as it was handed over, whatever happens to the chunk afterwards; chunks
// with nothing to draw (air, voxels without a model, or drawn voxels all removed again) come back
// with no faces all the same.
TEST(MeshPoolTest, JobsMeshTheChunkAsSubmittedAndEmptyChunksComeBackEmpty) {
    Chunks chunks;
    chunks.content.add_voxel(kest::test::voxel_builder("Invisible:Test"));
    MeshPool pool(2);
    Chunk changing = chunks.row({0, 0, 0}, 3);
    const auto expected = collect_vertices(changing);
    Chunk invisible({2, 0, 0}, chunks.content.air_variant());
    invisible.set_voxel(1, 1, 1, chunks.content.variant("Invisible:Test"));
    Chunk cleared = chunks.row({3, 0, 0}, 2);
    for (std::uint64_t x = 0; x < 2; ++x) cleared.set_voxel(x, 3, 3, chunks.content.air_variant());
    {
        auto batch = pool.batch();
        batch.add(changing);
        batch.add(Chunk({1, 0, 0}, chunks.content.air_variant()));
        batch.add(invisible);
        batch.add(cleared);
    }
    for (std::uint64_t x = 0; x < 32; ++x) changing.set_voxel(x, 9, 9, chunks.content.variant("Stone:Kestrunia"));
    std::set<std::int64_t> seen;
    for (int received = 0; received < 4; ++received) {
        auto result = pool.receive_for(kResultsDue);
        ASSERT_TRUE(result);
        seen.insert(result->location.x);
        EXPECT_EQ(result->faces, result->location.x == 0 ? expected : std::vector<VoxelFace>{}) << result->location.x;
    }
    EXPECT_EQ(seen, (std::set<std::int64_t>{0, 1, 2, 3}));
    EXPECT_FALSE(pool.try_receive());
}

// Hands over `count` chunks in one batch: rows of 1 to 5 stones at (i, 0, 0), every third chunk
// all air. Gives the faces each location should come back with.
std::map<std::int64_t, std::vector<VoxelFace>> hand_over_rows(MeshPool& pool, const Chunks& chunks, std::int64_t count) {
    std::map<std::int64_t, std::vector<VoxelFace>> expected;
    auto batch = pool.batch();
    for (std::int64_t i = 0; i < count; ++i) {
        const Chunk c = i % 3 == 2 ? Chunk({i, 0, 0}, chunks.content.air_variant())
                                   : chunks.row({i, 0, 0}, static_cast<std::uint64_t>(i % 5 + 1));
        expected[i] = collect_vertices(c);
        batch.add(c);
    }
    return expected;
}

// A large batch reaches the workers in several steps; every chunk comes back once with its own
// faces, both when the workers are still looking for jobs and when they have gone to sleep, and
// when the lists are given back to be filled again.
TEST(MeshPoolTest, EveryChunkOfALargeBatchComesBackOnceWhetherWorkersAreAwakeOrAsleep) {
    Chunks chunks;
    MeshPool pool(4);
    for (const auto pause : {0ms, 0ms, 30ms, 30ms}) {
        std::this_thread::sleep_for(pause);  // well past the time idle workers keep looking
        auto expected = hand_over_rows(pool, chunks, 70);
        for (std::size_t received = 0; received < 70; ++received) {
            auto result = pool.receive_for(kResultsDue);
            ASSERT_TRUE(result) << received;
            auto it = expected.find(result->location.x);
            ASSERT_NE(it, expected.end()) << result->location.x << " twice";
            EXPECT_EQ(result->faces, it->second) << result->location.x;
            expected.erase(it);
            pool.recycle(std::move(result->faces));
        }
        EXPECT_FALSE(pool.try_receive());
    }
}

// Lists given back are filled again, however many results were out at once (a world load hands
// over hundreds of chunks in one batch): the second batch's faces all come in lists the first
// batch's results gave back, and are still exactly each chunk's faces.
TEST(MeshPoolTest, ABatchLargerThanAFrameFillsTheListsTheLastOneGaveBack) {
    Chunks chunks;
    MeshPool pool(3);
    std::set<const VoxelFace*> given_back;
    for (int round = 0; round < 2; ++round) {
        auto expected = hand_over_rows(pool, chunks, 300);
        ASSERT_TRUE(pool.wait_for_results(300, kResultsDue));
        std::vector<MeshResult> results;
        while (auto result = pool.try_receive()) results.push_back(std::move(*result));
        ASSERT_EQ(results.size(), 300u);
        for (MeshResult& result : results) {
            EXPECT_EQ(result.faces, expected.at(result.location.x)) << result.location.x;
            if (result.faces.empty()) continue;
            if (round == 1) EXPECT_TRUE(given_back.contains(result.faces.data())) << result.location.x;
            given_back.insert(result.faces.data());
            pool.recycle(std::move(result.faces));
        }
    }
}

// With one worker, jobs are meshed in the order they were handed over (the renderer hands over
// the nearest chunks first); chunks with nothing to draw come back when the batch is submitted.
TEST(MeshPoolTest, OneWorkerMeshesJobsInTheOrderTheyWereAdded) {
    Chunks chunks;
    MeshPool pool(1);
    hand_over_rows(pool, chunks, 40);
    ASSERT_TRUE(pool.wait_for_results(40, kResultsDue));
    std::vector<std::int64_t> drawn;
    while (auto result = pool.try_receive())
        if (!result->faces.empty()) drawn.push_back(result->location.x);
    std::vector<std::int64_t> added;
    for (std::int64_t i = 0; i < 40; ++i)
        if (i % 3 != 2) added.push_back(i);
    EXPECT_EQ(drawn, added);
}

// Waiting counts results that the receiving side has already taken over but not handed out.
TEST(MeshPoolTest, WaitingCountsResultsNotYetReceived) {
    Chunks chunks;
    MeshPool pool(2);
    hand_over_rows(pool, chunks, 6);
    ASSERT_TRUE(pool.wait_for_results(6, kResultsDue));
    ASSERT_TRUE(pool.try_receive());
    ASSERT_TRUE(pool.try_receive());
    EXPECT_TRUE(pool.wait_for_results(4, 0ms));
    EXPECT_FALSE(pool.wait_for_results(5, 20ms));
    pool.submit(chunks.row({6, 0, 0}, 2));
    EXPECT_TRUE(pool.wait_for_results(5, kResultsDue));
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(pool.try_receive()) << i;
    EXPECT_FALSE(pool.try_receive());
}

// A pool dropped with jobs queued drops them and ends its workers, whether they were busy, looking
// for jobs or asleep.
TEST(MeshPoolTest, DroppingThePoolWithJobsQueuedEndsItsWorkers) {
    Chunks chunks;
    for (const auto pause : {0ms, 30ms}) {
        MeshPool pool(3);
        hand_over_rows(pool, chunks, 6);
        ASSERT_TRUE(pool.wait_for_results(6, kResultsDue));
        std::this_thread::sleep_for(pause);
        hand_over_rows(pool, chunks, 300);
    }
}

class MeshCollectTest : public kest::test::GlTest {};

TEST_F(MeshCollectTest, FinishedMeshesGoIntoTheRingAndTheirRecordsAtMostLimitAFrame) {
    Chunks chunks;
    auto ring = std::move(std::get<FaceRing>(FaceRing::create(40)));
    ChunkRenderRecords records;
    records[{0, 0, 0}].meshing_pending = true;
    records[{1, 0, 0}].meshing_pending = true;
    MeshPool pool(1);
    pool.submit(chunks.row({0, 0, 0}, 4));  // 18 faces
    pool.submit(chunks.row({9, 9, 9}, 1));  // no record: dropped
    pool.submit(chunks.row({1, 0, 0}, 5));  // 22 faces: would end past the first lap
    ASSERT_TRUE(pool.wait_for_results(3, kResultsDue));

    EXPECT_EQ(collect_meshes(pool, records, ring, 2), 2u);
    EXPECT_EQ(records.at({0, 0, 0}).faces, (FaceRange{0, 18}));
    EXPECT_FALSE(records.at({0, 0, 0}).meshing_pending);
    EXPECT_FALSE(records.at({1, 0, 0}).faces);
    EXPECT_EQ(records.count({9, 9, 9}), 0u);
    EXPECT_EQ(ring.position(), 18u);

    EXPECT_EQ(collect_meshes(pool, records, ring), 1u);
    EXPECT_EQ(records.at({1, 0, 0}).faces, (FaceRange{40, 22}));
    EXPECT_EQ(ring.position(), 62u);

    // The words sit in their slots: the second mesh at slot 0, over the first one.
    std::vector<VoxelFace> slots(40);
    KEST_GL(glGetNamedBufferSubData(ring.buffer().id(), 0, 40 * sizeof(VoxelFace), slots.data()));
    const auto second = collect_vertices(chunks.row({1, 0, 0}, 5));
    EXPECT_TRUE(std::equal(second.begin(), second.end(), slots.begin()));
}

}  // namespace
