// Handlers that never end, or allocate without end, in the tick's voxel pass: each is stopped by
// its run limits, the tick goes on with the other handlers, and nothing after the runaway statement
// reaches the world.
#include <gtest/gtest.h>

#include "play_fixture.hpp"

namespace kest::modules {
namespace {

class RunawayHandlerTest : public test::PlayWorld {
protected:
    DispatchOptions options() override {
        DispatchOptions o = PlayWorld::options();
        o.engine.time_limit = std::chrono::milliseconds(100);
        o.engine.memory_limit = std::size_t{32} << 20;
        return o;
    }
    void SetUp() override {
        PlayWorld::SetUp();
        marker = add_voxel("Marker:Test", "");
        steady = add_voxel("Steady:Test",
                           "function on_tick(v, l, gs) gs:set_voxel(l:up(), gs:get_voxel(l:east())) return event.ACCEPT end\n",
                           [](VoxelPrefab& p) { p.does_tick = true; });
    }
    std::shared_ptr<const VoxelPrefab> marker, steady;
};

TEST_F(RunawayHandlerTest, StoppedByItsLimitsWhileTheTickGoesOn) {
    struct Row {
        const char* name;
        const char* runaway;  // the statement between the two world edits
    };
    const std::vector<Row> rows = {
        {"endless loop", "while true do end"},
        {"endless loop that catches errors", "while true do pcall(function() while true do end end) end"},
        {"endless allocation", "local t = {} while true do t[#t + 1] = string.rep('x', 1000) .. #t end"},
        {"endless recursion", "local function f(n) return f(n + 1) + 1 end f(1)"},
    };
    int n = 0;
    for (const auto& row : rows) {
        const auto runaway = add_voxel("Runaway" + std::to_string(n++) + ":Test",
                                       std::string("function on_tick(v, l, gs)\n"
                                                   "  gs:set_voxel(l:up(), gs:get_voxel(l:east()))\n  ") +
                                           row.runaway +
                                           "\n  gs:set_voxel(l:down(), gs:get_voxel(l:east()))\n"
                                           "  return event.ACCEPT\nend\n",
                                       [](VoxelPrefab& p) { p.does_tick = true; });
        for (std::int64_t x : {2, 6}) {
            for (std::int64_t y : {4, 5, 6}) set({x, y, 2}, air->get_variant());
            set({x + 1, 5, 2}, marker->get_variant());
        }
        set({2, 5, 2}, runaway->get_variant());
        set({6, 5, 2}, steady->get_variant());
        const std::uint64_t tick = game.borrow()->world.tick;
        out.clear();
        World::update_chunks(game);
        EXPECT_EQ(game.borrow()->world.tick, tick + 1) << row.name;
        EXPECT_EQ(name_at({2, 6, 2}), "Marker:Test") << row.name;  // before the runaway statement
        EXPECT_EQ(name_at({2, 4, 2}), "Air:Kestrunia") << row.name;  // after it: never
        EXPECT_EQ(name_at({6, 6, 2}), "Marker:Test") << row.name;  // the other handler ran
        EXPECT_EQ(out.rfind("Error executing on_event script: Voxel Tick Call error: ", 0), 0u) << row.name << ": " << out;
        // Nothing is left borrowed: the world is free to change.
        EXPECT_TRUE(game.try_borrow_mut()) << row.name;
    }
}

}  // namespace
}  // namespace kest::modules
