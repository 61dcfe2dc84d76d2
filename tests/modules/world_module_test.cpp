// The world module on a small in-memory world: voxels, the generator, the flood search and the
// entities, through Lua as handlers call them.
#include <gtest/gtest.h>

#include <limits>

#include "modules/world.hpp"
#include "play_fixture.hpp"

namespace kest::modules {
namespace {

using test::LuaCase;

class WorldModuleTest : public test::PlayWorld {
protected:
    void SetUp() override {
        PlayWorld::SetUp();
        stone = add_voxel("Stone:Test", "function on_place(v, l, o, e, gs) print('stone placed') return event.ACCEPT end\n");
        leaf = add_voxel("Leaf:Test", "");
        log = add_voxel("Log:Test", "");
        mob = add_entity_type("Mob:Test", "");
    }
    std::shared_ptr<const VoxelPrefab> stone, leaf, log;
    std::shared_ptr<const EntityPrefab> mob;
};

TEST_F(WorldModuleTest, VoxelsReadAndWrittenWithoutEvents) {
    set({1, 2, 3}, stone->get_variant());
    game.borrow_mut()->world.changed_chunks.clear();
    check({
        {"game_state:get_voxel(VoxelLocation(1, 2, 3)).prefab.identifier", "Stone:Test"},
        {"get_voxel(game_state, 1, 2, 3).prefab.identifier", "Stone:Test"},
        {"game_state:get_voxel(VoxelLocation(0, 64, 0))", "()"},  // chunk not loaded
        {"game_state:get_voxel(math.maxinteger, 0, math.mininteger)", "()"},
        {"game_state:set_voxel(VoxelLocation(0, 64, 0), get_voxel(game_state, 1, 2, 3))", "()"},
        {"game_state:set_voxel(2, 2, 3, get_voxel(game_state, 1, 2, 3))", "()"},
        {"game_state:get_voxel(2, 2, 3).prefab.identifier", "Stone:Test"},
        {"set_voxel(game_state, VoxelLocation(1, 2, 3), get_voxel(game_state, 0, 0, 0))", "()"},
        {"get_voxel(game_state, 1, 2, 3).prefab.identifier", "Air:Kestrunia"},
        {"game_state:get_voxel(1.0, 2, 3)", "no overload of 'get_voxel'", true},
    });
    EXPECT_EQ(out, "");  // no Place handler ran
    EXPECT_EQ(name_at({0, 64, 0}), "unloaded");
    EXPECT_TRUE(game.borrow()->world.changed_chunks.contains(ChangedChunk{{0, 0, 0}, true}));
    game.borrow_mut()->world.tick = 1234;
    check({{"game_state.tick", "1234"}, {"math.type(game_state.tick)", "integer"}});
}

// The draws as the generator's algorithm defines them, written out independently of the module.
std::int64_t reference_int(Xoshiro256pp& rng, std::int64_t min, std::int64_t max) {
    const std::uint64_t r = static_cast<std::uint64_t>(max) - static_cast<std::uint64_t>(min);
    const unsigned __int128 m = static_cast<unsigned __int128>(rng.next_u64()) * r;
    const auto hi = static_cast<std::uint64_t>(m >> 64), lo = static_cast<std::uint64_t>(m);
    std::uint64_t result = static_cast<std::uint64_t>(min) + hi;
    if (lo > 0 - r) {  // lo > 2^64 - r
        const auto hi2 = static_cast<std::uint64_t>((static_cast<unsigned __int128>(rng.next_u64()) * r) >> 64);
        if (lo + hi2 < lo) ++result;
    }
    return static_cast<std::int64_t>(result);
}

TEST(WorldDraws, IntegersAndChancesFollowTheGeneratorExactly) {
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min(), kMax = std::numeric_limits<std::int64_t>::max();
    struct Range {
        std::int64_t min, max;
    };
    // Small, huge (the second draw is common when r is just above 2^63) and limit ranges.
    const std::vector<Range> ranges = {{5, 6}, {-3, 3}, {0, 1000}, {kMin, kMax}, {kMin, 0}, {-1, kMax},
                                       {kMin, kMin + 1}, {kMax - 1, kMax}, {0, (kMax / 3) * 2 + 7}};
    Xoshiro256pp mine(99), theirs(99);
    for (int round = 0; round < 2000; ++round) {
        for (const auto& r : ranges) {
            const auto got = draw_int(mine, r.min, r.max);
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, reference_int(theirs, r.min, r.max)) << r.min << ".." << r.max;
            EXPECT_TRUE(*got >= r.min && *got < r.max);
            ASSERT_EQ(mine, theirs);  // the same number of draws
        }
        const double chance = (round % 11) / 10.0;
        const auto b = draw_bool(mine, chance);
        ASSERT_TRUE(b);
        if (chance == 1.0) {
            EXPECT_TRUE(*b);  // and nothing drawn
        } else {
            EXPECT_EQ(*b, theirs.next_u64() < static_cast<std::uint64_t>(chance * 0x1.0p64));
        }
        ASSERT_EQ(mine, theirs);
    }
    // No result, and no draw, for arguments without one.
    for (double bad : {-0.1, 1.0000001, std::nan(""), std::numeric_limits<double>::infinity()})
        EXPECT_FALSE(draw_bool(mine, bad)) << bad;
    EXPECT_FALSE(draw_int(mine, 3, 3));
    EXPECT_FALSE(draw_int(mine, kMax, kMin));
    EXPECT_EQ(mine, theirs);
}

TEST_F(WorldModuleTest, RandomNumbersThroughTheGameState) {
    auto state = [&] { return game.borrow()->world.random; };
    const Xoshiro256pp before = state();
    check({{"game_state:random_bool(1.0)", "true"}});
    EXPECT_EQ(state(), before);  // certain: nothing drawn
    check({{"game_state:random_bool(0.0)", "false"}});
    Xoshiro256pp one = before;
    one.next_u64();
    EXPECT_EQ(state(), one);  // impossible: still one draw
    check({
        {"for i = 1, 200 do if game_state:random_int(5, 6) ~= 5 then return 'no' end end return 'always 5'", "always 5"},
        {"local seen = {} for i = 1, 500 do local v = random_int(game_state, -3, 3) seen[v] = (seen[v] or 0) + 1 end "
         "local keys = {} for k in pairs(seen) do keys[#keys + 1] = k end table.sort(keys) return table.concat(keys, ',')",
         "-3,-2,-1,0,1,2"},
        {"local v = game_state:random_int(math.mininteger, math.maxinteger) return math.type(v)", "integer"},
        {"game_state:random_bool(1)", "true"},  // an integer stands for a float here
        {"game_state:random_bool(1.5)", "random_bool: the chance must lie between 0.0 and 1.0", true},
        {"game_state:random_bool(0/0)", "random_bool: the chance must lie between 0.0 and 1.0", true},
        {"game_state:random_int(3, 3)", "random_int: min must be below max, got 3 and 3", true},
    });
    // Two worlds in the same state draw the same numbers for the same calls.
    const std::string calls = "local t = {} for i = 1, 20 do t[#t + 1] = game_state:random_int(0, 1000000) .. "
                              "tostring(game_state:random_bool(0.5)) end return table.concat(t, ' ')";
    game.borrow_mut()->world.random.reseed(77);
    auto first = run(calls);
    game.borrow_mut()->world.random.reseed(77);
    auto second = run(calls);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first.value(), second.value());
}

TEST_F(WorldModuleTest, FloodSearchTable) {
    // Leaves spread along +x from the origin to a log at x = 4; a second log stands at (-1, 10, 0).
    for (std::int64_t x = 1; x <= 3; ++x) set({x, 0, 0}, leaf->get_variant());
    set({4, 0, 0}, log->get_variant());
    set({-1, 10, 0}, log->get_variant());
    set({0, 11, 0}, log->get_variant());  // two logs next to (0, 10, 0): -x comes before +y
    set({0, 9, 0}, log->get_variant());
    set({31, 5, 5}, leaf->get_variant());  // at the edge of the loaded chunks
    set({20, 13, -8}, stone->get_variant());  // 41 steps from (0, -8, -8) through open air
    const std::string prefabs = "local leaf = game_state:get_prefab(VoxelIdentifier('Leaf:Test')) "
                                "local log = game_state:get_prefab(VoxelIdentifier('Log:Test')) "
                                "local air = game_state:get_prefab(VoxelIdentifier('Air:Kestrunia')) ";
    auto row = [&](const std::string& call, const char* expect, bool error = false) {
        return std::make_pair(prefabs + "local r = " + call + " return r and (r.x .. ',' .. r.y .. ',' .. r.z) or 'nil'",
                              LuaCase{nullptr, expect, error});
    };
    const std::vector<std::pair<std::string, LuaCase>> rows = {
        // Spread through leaves: the log one step beyond the last expanded cell.
        row("game_state:flood_search(VoxelLocation(0, 0, 0), leaf, log, 3)", "4,0,0"),
        row("game_state:flood_search(VoxelLocation(0, 0, 0), leaf, log, 2)", "nil"),
        // A neighbour of the target kind answers even with distance 0; -1 looks at nothing.
        row("game_state:flood_search(VoxelLocation(3, 0, 0), leaf, log, 0)", "4,0,0"),
        row("game_state:flood_search(VoxelLocation(3, 0, 0), leaf, log, -1)", "nil"),
        // The target test comes first: one kind for both finds the first neighbour in the order
        // +x, -x, +z, -z, +y, -y.
        row("game_state:flood_search(VoxelLocation(0, 10, 0), log, log, 5)", "-1,10,0"),
        row("game_state:flood_search(VoxelLocation(0, 10, 0), air, log, 5)", "-1,10,0"),
        // The start itself is never tested.
        row("game_state:flood_search(VoxelLocation(4, 0, 0), log, log, 5)", "nil"),
        // Unloaded neighbours are passed over.
        row("game_state:flood_search(VoxelLocation(31, 5, 5), leaf, log, 3)", "nil"),
        row("game_state:flood_search(VoxelLocation(0, 100, 0), leaf, log, 3)", "nil"),
        // Through open air: tens of thousands of cells, as far as max_distance allows, and on to
        // the nearest target however far the loaded world reaches.
        row("game_state:flood_search(VoxelLocation(0, -8, -8), air, game_state:get_prefab(VoxelIdentifier('Stone:Test')), 40)",
            "20,13,-8"),
        row("game_state:flood_search(VoxelLocation(0, -8, -8), air, game_state:get_prefab(VoxelIdentifier('Stone:Test')), 39)",
            "nil"),
        row("game_state:flood_search(VoxelLocation(-16, -16, -16), air, leaf, math.maxinteger)", "1,0,0"),
        row("game_state:flood_search(VoxelLocation(math.maxinteger, 0, 0), leaf, log, math.maxinteger)", "nil"),
    };
    for (const auto& [code, c] : rows) check({{code.c_str(), c.expect, c.error}});
    // The search held the game state only while it ran.
    check({{"game_state:set_voxel(0, 0, 0, game_state:get_voxel(4, 0, 0)) return 'free'", "free"}});

    // Its cells are charged to the run: a search too wide for the budget stops the script, and a
    // pcall cannot catch the stop.
    EngineOptions small;
    small.instruction_budget = 200'000;
    auto handler = create_engine(test::play_api(), small);
    auto r = test::eval_in(*handler, prefabs + "pcall(flood_search, game_state, VoxelLocation(0, -8, -8), air, "
                                          "game_state:get_prefab(VoxelIdentifier('Stone:Test')), 40) "
                                          "return 'escaped'", vars);
    ASSERT_FALSE(r) << r.value();
    EXPECT_NE(r.error().find("instruction budget"), std::string::npos) << r.error();
    check({{"game_state:set_voxel(0, 0, 0, game_state:get_voxel(4, 0, 0)) return 'free'", "free"}});
}

TEST_F(WorldModuleTest, SpawnFindAndRemoveEntities) {
    game.borrow_mut()->world.tick = 42;
    auto r = run("local id = game_state:spawn_entity(entity.get_prefab(game_state, EntityIdentifier('Mob:Test')), "
                 "Vec3(1.5, 2, 3), MetaData()) local e = game_state:get_entity(id) "
                 "return e.position.x .. ' ' .. (e.velocity.x + e.velocity.y + e.velocity.z) .. ' ' .. e.spawn_tick");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r.value(), "1.5 0.0 42");
    check({
        {"local id = game_state:spawn_entity(entity.get_prefab(game_state, EntityIdentifier('Mob:Test')), "
         "Vec3(7, 7, 7), MetaData()) local kept = game_state:get_entity(id) "
         "game_state:remove_entity(id) game_state:remove_entity(id) "
         "return tostring(game_state:get_entity(id)) .. ' ' .. kept.position.x",
         "nil 7.0"},
    });
    EXPECT_EQ(game.borrow()->world.entities.size(), 1u);
    EXPECT_EQ(out, "");  // no event for spawning or removing
}

// Entities by box: which cells a box covers, the order of the cells, stale index entries, the
// filter's failures and what the filter may not do.
class GetEntitiesTest : public WorldModuleTest {
protected:
    void SetUp() override {
        WorldModuleTest::SetUp();
        // Named by their x position, which the filter prints.
        for (glm::dvec3 p : {glm::dvec3{1.5, 0, 0}, glm::dvec3{0.25, 5, 0}, glm::dvec3{0.75, 0, 7}, glm::dvec3{0.5, 0, 0}})
            spawn(mob, p);
    }
    std::string listed(const std::string& min, const std::string& max, const std::string& filter = "return true") {
        auto r = run("local found = game_state:get_entities(" + min + ", " + max + ", function(e) " + filter +
                     " end) local t = {} for i, e in ipairs(found) do t[i] = tostring(e.position.x) end "
                     "return table.concat(t, ' ')");
        EXPECT_TRUE(r) << r.error();
        return r ? r.value() : "";
    }
};

TEST_F(GetEntitiesTest, BoxesCoverWholeCellsInOrder) {
    EXPECT_EQ(listed("Vec3(0.5, 0, 0)", "Vec3(0.9, 0, 0)"), "0.5");
    EXPECT_EQ(listed("Vec3(0.5, 0, 0)", "Vec3(1.0, 0, 0)"), "0.5 1.5");
    // x outermost, then y, then z, each ascending.
    EXPECT_EQ(listed("Vec3(0, 0, 0)", "Vec3(2, 6, 8)"), "0.5 0.75 0.25 1.5");
    // The same order from a box far larger than the world.
    EXPECT_EQ(listed("Vec3(-1e300, -1e300, -1e300)", "Vec3(1e300, 1e300, 1e300)"), "0.5 0.75 0.25 1.5");
    EXPECT_EQ(listed("Vec3(-math.huge, -math.huge, -math.huge)", "Vec3(math.huge, math.huge, math.huge)"),
              "0.5 0.75 0.25 1.5");
    EXPECT_EQ(listed("Vec3(0/0, 0/0, 0/0)", "Vec3(0.9, 0, 0)"), "0.5");  // NaN counts as 0
    // An inverted axis gives no cells and never calls the filter.
    out.clear();
    EXPECT_EQ(listed("Vec3(2, 0, 0)", "Vec3(0, 9, 9)", "print('called') return true"), "");
    EXPECT_EQ(out, "");
    EXPECT_EQ(listed("Vec3(0, 0, 0)", "Vec3(2, 6, 8)", "return e.position.x > 0.6"), "0.75 1.5");
}

TEST_F(GetEntitiesTest, StaleRegistrationsArePassedOverAndDoubleOnesOfferedTwice) {
    // Moved by a direct write: still found through the cell it was registered in.
    check({{"local e = game_state:get_entities(Vec3(1, 0, 0), Vec3(1, 0, 0), function(e) return true end)[1] "
            "e.position = Vec3(20.5, 0, 0) return 'moved'",
            "moved"}});
    EXPECT_EQ(listed("Vec3(1, 0, 0)", "Vec3(1, 0, 0)"), "20.5");
    EXPECT_EQ(listed("Vec3(20, 0, 0)", "Vec3(20, 0, 0)"), "");
    // A movement step registers it at its position as well, leaving the old registration: two
    // cells of the box, two offers.
    check({{"local e = game_state:get_entities(Vec3(1, 0, 0), Vec3(1, 0, 0), function(e) return true end)[1] "
            "physics(e, Vec3(0.5, 0.5, 0.5), Vec3(0, 0, 0), game_state) return 'stepped'",
            "stepped"}});
    EXPECT_EQ(listed("Vec3(0, 0, 0)", "Vec3(21, 0, 0)"), "0.5 20.5 20.5");
    // Removed: its registration at the cell it was written away from stays behind and is skipped.
    check({{"local e = game_state:get_entities(Vec3(20, 0, 0), Vec3(20, 0, 0), function(e) return true end)[1] "
            "game_state:remove_entity(e.id) return 'removed'",
            "removed"}});
    EXPECT_EQ(listed("Vec3(0, 0, 0)", "Vec3(21, 0, 0)"), "0.5");
}

TEST_F(GetEntitiesTest, FailingFiltersAreReportedAndChangesRefused) {
    set({2, 0, 0}, stone->get_variant());
    struct Row {
        std::string filter;
        std::string printed;  // after "GetEntities callback error: "
        std::string listed;
    };
    const std::vector<Row> rows = {
        {"return 1", "filter returned integer, expected bool", ""},
        {"return nil", "filter returned nil, expected bool", ""},
        {"error('no')", "eval:1: no", ""},
        // Reading works inside the filter, changing is refused and leaves the world as it was.
        {"return game_state:get_voxel(0, 0, 0) ~= nil and game_state.tick == 0 and game_state:get_entity(e.id) ~= nil", "", "0.5"},
        {"return physics.raycast(game_state, Vec3(0.5, 5, 0.5), Vec3(0, -1, 0), 3) == nil", "", "0.5"},
        {"game_state:set_voxel(0, 0, 0, game_state:get_voxel(2, 0, 0)) return true", "GameState is already in use", ""},
        {"game_state:random_int(0, 2) return true", "GameState is already in use", ""},
        {"game_state:remove_entity(e.id) return true", "GameState is already in use", ""},
        {"physics(e, Vec3(1, 1, 1), Vec3(0, 0, 0), game_state) return true", "GameState is already in use", ""},
        {"return break_voxel(VoxelLocation(2, 0, 0), e, game_state) == event.ACCEPT", "already borrowed", ""},
        // The entity itself is free: only the game state is held.
        {"e.velocity = Vec3(0, 1, 0) return true", "", "0.5"},
    };
    for (const auto& row : rows) {
        out.clear();
        EXPECT_EQ(listed("Vec3(0.5, 0, 0)", "Vec3(0.9, 0, 0)", row.filter), row.listed) << row.filter;
        if (row.printed.empty()) {
            EXPECT_EQ(out, "") << row.filter;
        } else {
            EXPECT_EQ(out.rfind("GetEntities callback error: ", 0), 0u) << out;
            EXPECT_NE(out.find(row.printed), std::string::npos) << out;
            EXPECT_NE(out.find("\n    at get_entities eval:1\n"), std::string::npos) << out;
        }
    }
    EXPECT_EQ(name_at({0, 0, 0}), "Air:Kestrunia");
    EXPECT_EQ(name_at({2, 0, 0}), "Stone:Test");
    EXPECT_EQ(game.borrow()->world.entities.size(), 4u);
    // Every access ended with the call.
    check({{"game_state:set_voxel(0, 0, 0, game_state:get_voxel(2, 0, 0)) return 'free'", "free"}});
}

}  // namespace
}  // namespace kest::modules
