/*
 * Tests GameState::break_voxel and GameState::place_block on a one-chunk world with Stone at
 * (5,5,5) and Dirt at (6,5,5). A recording sink stays installed through ScopedEventSink for each
 * test fixture's lifetime and logs every voxel event in the order it arrives. It can cancel one
 * event kind at one location. The tests check that the edited voxel is asked first and then its
 * six neighbours, and that a cancelled edit leaves the saved bytes unchanged. They also cover
 * breaking air and edits that touch unloaded chunks.
 */
#include <gtest/gtest.h>

#include <vector>

#include "assets/voxel_event.hpp"
#include "game_state.hpp"
#include "support/test_world.hpp"

using namespace kest;
using namespace kest::test;

namespace {

// Records every voxel event in order and cancels the kinds it is told to, for one receiver.
class RecordingSink final : public EventSink {
public:
    struct Seen {
        std::string voxel;
        VoxelLocation at;
        std::string kind;
        VoxelLocation origin;
    };
    std::vector<Seen> seen;
    std::string cancel_kind;  // "break" or "place"
    VoxelLocation cancel_at{};

    bool voxel_event(const VoxelVariantHandle& voxel, const VoxelLocation& location, const VoxelEvent& event,
                     const GameStateCell&) override {
        // Only Break and Place fill in kind and origin; any other event kind is recorded with both
        // left at their defaults.
        std::string kind;
        VoxelLocation origin{};
        if (auto* b = std::get_if<VoxelEvent::Break>(&event.kind)) kind = "break", origin = b->origin;
        if (auto* p = std::get_if<VoxelEvent::Place>(&event.kind)) kind = "place", origin = p->origin;
        seen.push_back({voxel->prefab->identifier.identifier(), location, kind, origin});
        // A true return cancels: the test that sets cancel_kind to "break" at the stone gets
        // EventResponse::Cancel from break_voxel.
        return kind == cancel_kind && location == cancel_at;
    }
    bool entity_event(const std::shared_ptr<const EntityPrefab>&, const EntityCell&, const EntityEvent&,
                      const GameStateCell&) override {
        // Entity events are never cancelled; only voxel edits are under test here.
        return false;
    }
};

class GameActionsTest : public ::testing::Test {
protected:
    GameActionsTest() {
        World world("Actions", 1);
        Chunk& chunk = add_chunk(world, content, {0, 0, 0});
        chunk.set_voxel(5, 5, 5, content.variant("Stone:Test"));
        chunk.set_voxel(6, 5, 5, content.variant("Dirt:Test"));
        gs = make_game_state(std::move(world), std::make_shared<const Assets>(content.assets));
        // Clears the chunk change marks left by building the world, so each test starts from the
        // state it compares against.
        gs.borrow_mut()->world.changed_chunks.clear();
    }
    std::string at(VoxelLocation l) { return gs.borrow()->world.get_voxel(l).value()->prefab->identifier.identifier(); }
    // The world's saved bytes let a test compare the whole world before and after a cancelled
    // edit.
    std::vector<std::uint8_t> body() { return gs.borrow()->world.save(); }

    WorldContent content;
    GameStateCell gs;
    RecordingSink sink;
    // Declared after sink, so it is built after sink and destroyed before it, and the installed
    // sink always outlives its scope.
    ScopedEventSink scoped{sink};
    const VoxelLocation stone{5, 5, 5};
};

TEST_F(GameActionsTest, BreakTellsTheVoxelThenItsLoadedNeighboursInOrder) {
    EXPECT_EQ(GameState::break_voxel(stone, gs, std::nullopt), EventResponse::Accept);
    EXPECT_EQ(at(stone), "Air:Kestrunia");
    // The count is the stone plus its six neighbours; (5,5,5) is inside chunk (0,0,0), so every
    // neighbour is loaded.
    ASSERT_EQ(sink.seen.size(), 7u);
    EXPECT_EQ(sink.seen[0].voxel, "Stone:Test");
    // Neighbours come in the order +x, +y, +z, then -x, -y, -z.
    const VoxelLocation order[] = {{6, 5, 5}, {5, 6, 5}, {5, 5, 6}, {4, 5, 5}, {5, 4, 5}, {5, 5, 4}};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(sink.seen[i + 1].at, order[i]) << i;
        EXPECT_EQ(sink.seen[i + 1].origin, stone) << i;
        EXPECT_EQ(sink.seen[i + 1].kind, "break");
    }
    EXPECT_EQ(sink.seen[1].voxel, "Dirt:Test");
}

TEST_F(GameActionsTest, CancelledEditsLeaveTheWorldAsItWas) {
    const auto before = body();
    sink.cancel_kind = "break";
    sink.cancel_at = stone;
    EXPECT_EQ(GameState::break_voxel(stone, gs, std::nullopt), EventResponse::Cancel);
    EXPECT_EQ(sink.seen.size(), 1u);  // neighbours are not told
    EXPECT_EQ(body(), before);

    sink.seen.clear();
    sink.cancel_kind = "place";
    const VoxelLocation target{1, 1, 1};
    sink.cancel_at = target;
    // Only the lamp's own Place is recorded before the cancel, so no neighbour hears of the lamp.
    EXPECT_EQ(GameState::place_block(target, content.variant("Lamp:Test"), gs, std::nullopt), EventResponse::Cancel);
    EXPECT_EQ(sink.seen.size(), 1u);  // only the placed voxel was asked
    EXPECT_EQ(at(target), "Air:Kestrunia");
    EXPECT_EQ(body(), before);
    // The lamp ticks and renders: undoing it must leave the chunk's sets as they were.
    const auto& chunk = gs.borrow()->world.chunks.at({0, 0, 0});
    EXPECT_EQ(chunk.ticking_voxels.size(), 0u);
    EXPECT_EQ(chunk.render_voxels.size(), 0u);
}

TEST_F(GameActionsTest, AcceptedPlaceOverwritesAndTellsNeighbours) {
    EXPECT_EQ(GameState::place_block(stone, content.variant("Lamp:Test"), gs, std::nullopt), EventResponse::Accept);
    EXPECT_EQ(at(stone), "Lamp:Test");
    ASSERT_EQ(sink.seen.size(), 7u);
    EXPECT_EQ(sink.seen[0].voxel, "Lamp:Test");
    EXPECT_EQ(sink.seen[1].voxel, "Dirt:Test");
    EXPECT_EQ(sink.seen[1].kind, "place");
}

TEST_F(GameActionsTest, AirAndUnloadedChunks) {
    // Breaking air is accepted and sends nothing.
    EXPECT_EQ(GameState::break_voxel({1, 1, 1}, gs, std::nullopt), EventResponse::Accept);
    EXPECT_TRUE(sink.seen.empty());
    // Unloaded: break and place are cancelled, nothing changes.
    const auto before = body();
    EXPECT_EQ(GameState::break_voxel({100, 0, 0}, gs, std::nullopt), EventResponse::Cancel);
    EXPECT_EQ(GameState::place_block({100, 0, 0}, content.variant("Stone:Test"), gs, std::nullopt),
              EventResponse::Cancel);
    EXPECT_EQ(body(), before);
    // A neighbour in an unloaded chunk is skipped: a voxel on the chunk's edge has five told.
    GameState::break_voxel({0, 0, 0}, gs, std::nullopt);  // air
    gs.borrow_mut()->world.set_voxel({31, 0, 0}, content.variant("Stone:Test"));
    sink.seen.clear();
    GameState::break_voxel({31, 0, 0}, gs, std::nullopt);
    // From (31,0,0), the cells (32,0,0), (31,-1,0) and (31,0,-1) lie outside chunk (0,0,0), which
    // is the only loaded chunk.
    EXPECT_EQ(sink.seen.size(), 1u + 3u);  // +x, -y and -z lie in unloaded chunks
}

}  // namespace
