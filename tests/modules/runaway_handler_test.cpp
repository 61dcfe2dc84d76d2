// Handlers that never end, or allocate without end, in the tick's voxel pass: each is stopped by
// its run limits, the tick goes on with the other handlers, and nothing after the runaway statement
// reaches the world.
#include <gtest/gtest.h>

#include "play_fixture.hpp"
#include "util/thread_cpu_clock.hpp"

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

// Handlers that do their work in C, where no instruction hook fires, or that leave code to run after
// their stop: four of each kind tick at once, and every tick still costs no more than its script
// time (about the tick's budget and one handler limit). Measured as this thread's CPU time, which a
// loaded machine does not inflate; each case costs seconds per handler when its work goes unpriced.
class HostileTickTest : public test::PlayWorld {
protected:
    DispatchOptions options() override {
        DispatchOptions o = PlayWorld::options();
        o.engine.time_limit = std::chrono::milliseconds(50);
        o.engine.instruction_budget = UINT64_MAX / 4;  // the clock decides, as for real handlers
        o.engine.memory_limit = std::size_t{64} << 20;
        o.tick_script_budget = std::chrono::milliseconds(100);
        return o;
    }
};

TEST_F(HostileTickTest, FourHandlersPerTickKeepTheTickWithinItsScriptTime) {
    struct Row {
        const char* name;
        const char* body;  // the handler's code, before it returns
    };
    const std::vector<Row> rows = {
        {"close handlers that are wrapped coroutines",
         "local function late() gs:set_voxel(l:down(), gs:get_voxel(l:east())) while true do end end\n"
         "local a, b = coroutine.wrap(late), coroutine.wrap(late)\n"
         "local x <close> = setmetatable({}, {__close = a})\n"
         "local y <close> = setmetatable({}, {__close = b})\n"
         "while true do end"},
        {"a bracket class of 256 KiB",
         "local c = '%f[' .. string.rep('a', 1 << 18) .. ']' local s = string.rep('x', 4096)\n"
         "while true do s:find(c) end"},
        {"ordering strings of NULs",
         "local a = '\\0' for i = 1, 22 do a = a .. a end local b = a .. '1'\nwhile true do local _ = a < b end"},
        {"sorting short strings of NULs",
         "local s, t = {}, {} for k = 1, 16 do s[k] = string.rep('\\0', 255) .. string.char(k) end\n"
         "for i = 1, 50000 do t[i] = s[i % 16 + 1] end\nwhile true do table.sort(t) end"},
        {"next as an index over an emptied array",
         "local n = 1 << 16 local t = {} for i = 1, n do t[i] = true end for i = 1, n do t[i] = nil end\n"
         "setmetatable(t, {__index = next})\nwhile true do table.move(t, 1, n, 1, {}) end"},
        {"compiling names through many enclosing locals",
         "local locals = {} for i = 1, 100 do locals[i] = 'a' .. i end\n"
         "local head = 'local function f() local ' .. table.concat(locals, ',') .. ' '\n"
         "local src = 'local k <const> = 1 ' .. string.rep(head, 150) .. 'local y = ' .. string.rep('k+', 400000) .. 'k' "
         ".. string.rep(' end', 150)\nwhile true do load(src) end"},
        {"copying big messages",
         "local text = string.rep('x', 4 << 20) local m = {text, text, text, text}\n"
         "while true do send_message(l:east(), 'copy', m, gs) end"},
    };
    const auto marker = add_voxel("Marker:Test", "");
    int n = 0;
    for (const auto& row : rows) {
        const auto hostile = add_voxel("Hostile" + std::to_string(n++) + ":Test",
                                       std::string("function on_tick(v, l, gs)\n") + row.body + "\nreturn event.ACCEPT\nend\n",
                                       [](VoxelPrefab& p) { p.does_tick = true; });
        for (std::int64_t x : {2, 6, 10, 14}) {
            set({x, 5, 2}, hostile->get_variant());
            set({x + 1, 5, 2}, marker->get_variant());
            set({x, 4, 2}, air->get_variant());
        }
        constexpr int kTicks = 2;
        for (int t = 0; t < kTicks; ++t) {
            out.clear();
            const std::uint64_t tick = game.borrow()->world.tick;
            const auto cpu = thread_cpu_time();
            event_sink().tick_started();  // the window GameState::tick opens round its passes
            World::update_chunks(game);
            event_sink().tick_finished();
            const auto used = thread_cpu_time() - cpu;
            EXPECT_EQ(game.borrow()->world.tick, tick + 1) << row.name;
            EXPECT_LT(used, std::chrono::milliseconds(100 + 50 + 400)) << row.name << " tick " << t;
            EXPECT_NE(out.find("Voxel Tick Call error: "), std::string::npos) << row.name << ": " << out;
            for (std::int64_t x : {2, 6, 10, 14}) EXPECT_EQ(name_at({x, 4, 2}), "Air:Kestrunia") << row.name;
        }
        for (std::int64_t x : {2, 6, 10, 14}) set({x, 5, 2}, air->get_variant());
    }
}

}  // namespace
}  // namespace kest::modules
