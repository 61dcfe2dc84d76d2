// The physics and game modules through Lua: ray casts and movement on a small world, players'
// entities and interaction checks, and the build menu's categories.
#include <gtest/gtest.h>

#include "modules/game.hpp"
#include "play_fixture.hpp"

namespace kest::modules {
namespace {

class PhysicsModuleTest : public test::PlayWorld {
protected:
    void SetUp() override {
        PlayWorld::SetUp();
        // PlayWorld loads only the chunks from -1 to 0 on each axis; these three above chunk (0,
        // 0, 0) put the voxels at y 63 and 70 and the rays starting at y 100 in loaded chunks.
        for (std::int64_t y = 1; y <= 3; ++y)
            game.borrow_mut()->world.chunks.insert_or_assign(ChunkLocation{0, y, 0},
                                                             Chunk(ChunkLocation{0, y, 0}, air->get_variant()));
        stone = add_voxel("Stone:Test", "");
        grass = add_voxel("Grass:Test", "", [](VoxelPrefab& p) { p.no_clip = true; });
        // Two thin slabs in one cell: the bottom one is listed first.
        slab = add_voxel("Slab:Test", "", [](VoxelPrefab& p) {
            // Each slab is 0.1 thick: the first spans y 0.0 to 0.1 of the cell, the second 0.9 to
            // 1.0. A ray falling from y 15 meets the upper one first in space, at 11.0, but the
            // table expects 4.9, the distance to the lower one's top at 10.1.
            p.colliders = {AABB{{0.5, 0.05, 0.5}, {0.5, 0.05, 0.5}}, AABB{{0.5, 0.95, 0.5}, {0.5, 0.05, 0.5}}};
        });
        set({0, 63, 0}, stone->get_variant());
        set({2, 10, 2}, slab->get_variant());
        set({5, 70, 5}, grass->get_variant());
        set({5, 63, 5}, stone->get_variant());
        set({40, 5, 0}, stone->get_variant());  // beyond the loaded chunks along +x
        // A 5 by 5 stone floor on y 0 whose top, y 1.0, is where the movement test's entities come
        // to rest.
        for (std::int64_t x = 8; x <= 12; ++x)
            for (std::int64_t z = 8; z <= 12; ++z) set({x, 0, z}, stone->get_variant());
    }
    std::shared_ptr<const VoxelPrefab> stone, grass, slab;
};

TEST_F(PhysicsModuleTest, RayCastTable) {
    // Formats a hit as name, cell, normal and distance so each row compares one string; Lua's
    // concatenation prints floats with a decimal point, hence 36.0.
    const std::string show = "local function show(r) if r == nil then return 'nil' end "
                             "local n = r.normal return r.voxel.prefab.name .. ' ' .. r.location.x .. ',' .. r.location.y "
                             ".. ',' .. r.location.z .. ' ' .. n.x .. ',' .. n.y .. ',' .. n.z .. ' ' .. r.distance end ";
    struct Row {
        const char* call;
        const char* expect;
    };
    // From y 100 straight down, the stone at y 63 is met at its top face, y 64, 36.0 away; a
    // direction of length 5 gives the same distance, and a limit of 35.5 falls short of it. Grass
    // at y 70 is 29.0 away; from below at y 50 the stone's bottom face is 13.0 away, and from x
    // 4.5 moving toward -x its face at x 1 is 3.5 away.
    const std::vector<Row> rows = {
        {"raycast(game_state, Vec3(0.5, 100.0, 0.5), Vec3(0, -1, 0), 100.0)", "Stone 0,63,0 0,1,0 36.0"},
        {"raycast(game_state, Vec3(0.5, 100.0, 0.5), Vec3(0, -5, 0), 100.0)", "Stone 0,63,0 0,1,0 36.0"},
        {"raycast(game_state, Vec3(0.5, 100.0, 0.5), Vec3(0, -1, 0), 35.5)", "nil"},
        // The start cell is never tested.
        {"raycast(game_state, Vec3(0.5, 63.5, 0.5), Vec3(0, 1, 0), 20.0)", "nil"},
        {"raycast(game_state, Vec3(0.5, 63.5, 0.5), Vec3(0, -1, 0), 20.0)", "nil"},
        // No-clip voxels count for raycast and are passed by raycast_clip.
        {"raycast(game_state, Vec3(5.5, 100.0, 5.5), Vec3(0, -1, 0), 100.0)", "Grass 5,70,5 0,1,0 29.0"},
        {"raycast_clip(game_state, Vec3(5.5, 100.0, 5.5), Vec3(0, -1, 0), 100.0)", "Stone 5,63,5 0,1,0 36.0"},
        // The first collider in the type's order that the ray meets, not the nearest.
        {"raycast(game_state, Vec3(2.5, 15.0, 2.5), Vec3(0, -1, 0), 10.0)", "Slab 2,10,2 0,1,0 4.9"},
        // Entering from below and from the side: the normal points back at the ray.
        {"raycast(game_state, Vec3(0.5, 50.0, 0.5), Vec3(0, 1, 0), 20.0)", "Stone 0,63,0 0,-1,0 13.0"},
        {"raycast(game_state, Vec3(4.5, 63.5, 0.5), Vec3(-2, 0, 0), 20.0)", "Stone 0,63,0 1,0,0 3.5"},
        // An unloaded chunk ends the walk; so do rays without a direction.
        {"raycast(game_state, Vec3(0.5, 5.5, 0.5), Vec3(1, 0, 0), 100.0)", "nil"},
        {"raycast(game_state, Vec3(0.5, 100.0, 0.5), Vec3(0, 0, 0), 100.0)", "nil"},
        {"raycast(game_state, Vec3(0.5, 100.0, 0.5), Vec3(0/0, -1, 0), 100.0)", "nil"},
        {"raycast(game_state, Vec3(0.5, 100.0, 0.5), Vec3(0, -1, 0), math.huge)", "Stone 0,63,0 0,1,0 36.0"},
    };
    // Each call runs as its own snippet; a script error stops the test at that row.
    for (const auto& row : rows) {
        auto r = run(show + "return show(" + row.call + ")");
        ASSERT_TRUE(r) << row.call << ": " << r.error();
        EXPECT_EQ(r.value(), row.expect) << row.call;
    }
}

TEST_F(PhysicsModuleTest, MovementStepsCollideAndKeepTheIndex) {
    const auto mob = add_entity_type("Mob:Test", "");
    auto resting = spawn(mob, {10.5, 1.0, 10.5});
    auto falling = spawn(mob, {9.5, 5.0, 9.5});
    // A fast fall from y 5 toward the floor's top at 1.0, moving sideways at 3.0 along x, must
    // stop on the floor instead of passing through it.
    falling.borrow_mut()->velocity = {3.0, -120.0, 0.0};
    falling.borrow_mut()->heading = {90.0, 5.0};
    vars.set("resting", entity_handle(resting)).set("falling", entity_handle(falling));
    // The box is 0.6 by 1.8 by 0.6 raised by 0.9, half its height, so its bottom sits at the
    // entity's position; the two spellings show that the function answers both bare and through
    // its module table.
    const std::string step = "physics(resting, Vec3(0.6, 1.8, 0.6), Vec3(0, 0.9, 0), game_state) "
                             "physics.physics(falling, Vec3(0.6, 1.8, 0.6), Vec3(0, 0.9, 0), game_state) ";
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(run(step)) << i;
    EXPECT_EQ(resting.borrow()->position, glm::dvec3(10.5, 1.0, 10.5));
    // The entity index is keyed by cell; the resting entity stays filed under {10, 1, 10}.
    EXPECT_TRUE(game.borrow()->world.entity_index.at({10, 1, 10}).contains(resting.borrow()->id));
    const Entity& f = *falling.borrow();
    EXPECT_DOUBLE_EQ(f.position.y, 1.0);  // on top of the floor
    EXPECT_EQ(f.velocity.y, 0.0);
    EXPECT_EQ(f.velocity.x, 3.0);
    EXPECT_GT(f.position.x, 9.5);
    EXPECT_EQ(f.heading, glm::dvec2(90.0, 5.0));  // only position and velocity change
    // Moving the falling entity refiles it under the cell of its new position.
    EXPECT_TRUE(game.borrow()->world.entity_index.at(World::entity_cell(f.position)).contains(f.id));
    // Without game_state no overload of physics matches.
    check({{"physics(resting, Vec3(1, 1, 1), Vec3(0, 0, 0))", "no overload of 'physics'", true}});
}

// A mod's large entity falls onto a floor and comes to rest on it; one too large for a step's work
// stays where it is, and its line is printed once however often it is stepped.
TEST_F(PhysicsModuleTest, LargeEntitiesLandOrAreRefusedOnce) {
    // Nothing but the floor in its way.
    set({2, 10, 2}, air->get_variant());
    // Clears the slab and the small floor so the giant's 40-wide box meets only the wide floor at
    // y -30.
    for (std::int64_t x = 8; x <= 12; ++x)
        for (std::int64_t z = 8; z <= 12; ++z) set({x, 0, z}, air->get_variant());
    for (std::int64_t x = -30; x <= 30; ++x)
        for (std::int64_t z = -30; z <= 30; ++z) set({x, -30, z}, stone->get_variant());
    const auto mob = add_entity_type("Giant:Test", "");
    // Its box is 40 high and raised by 20, so the bottom is at the position and it lands when y
    // reaches the floor's top, -29.
    auto giant = spawn(mob, {0.5, -5.0, 0.5});
    giant.borrow_mut()->velocity = {0.0, -60.0, 0.0};
    auto titan = spawn(mob, {0.5, -5.0, 0.5});
    vars.set("giant", entity_handle(giant)).set("titan", entity_handle(titan));
    // The refusal line goes to the process's stdout, not to the engine output `out`, so it is
    // captured here.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(run("for i = 1, 60 do physics(giant, Vec3(40, 40, 40), Vec3(0, 20, 0), game_state) end"));
    // The 120-wide box is refused on each of the three steps, yet the capture holds the line only
    // once.
    ASSERT_TRUE(run("for i = 1, 3 do physics(titan, Vec3(120, 120, 120), Vec3(0, 60, 0), game_state) end"));
    const std::string printed = testing::internal::GetCapturedStdout();

    const Entity& g = *giant.borrow();
    EXPECT_NEAR(g.position.y, -29.0, 1e-9);  // the bottom of its box on the floor's top
    EXPECT_EQ(g.velocity.y, 0.0);
    EXPECT_EQ(g.position.x, 0.5);
    EXPECT_TRUE(game.borrow()->world.entity_index.at(World::entity_cell(g.position)).contains(g.id));

    // Refused steps leave the position untouched.
    EXPECT_EQ(titan.borrow()->position, glm::dvec3(0.5, -5.0, 0.5));
    EXPECT_EQ(printed, "Entity physics skipped: entity " + std::to_string(titan.borrow()->id.value) +
                           " would examine more than 1048576 cells and collider boxes in one step; it stays where it "
                           "is\n");
}

class GameModuleTest : public test::PlayWorld {
protected:
    void SetUp() override {
        PlayWorld::SetUp();
        mob = add_entity_type("Player:Test", "");
        MetaDataContainer interacting;
        interacting.set("State:Interacting", MetaData::location({1, 2, 3}));
        MetaDataContainer wrong_kind;
        wrong_kind.set("State:Interacting", MetaData::string("1, 2, 3"));
        // Only this player carries a location under "State:Interacting"; the other entity stores
        // the same key as a string, which the interaction check must reject.
        player = spawn(mob, {0, 0, 0}, interacting);
        auto other = spawn(mob, {0, 0, 0}, wrong_kind);
        auto gs = game.borrow_mut();
        gs->world.players["STEAM_1"] = std::nullopt;  // connected, not spawned yet
        gs->world.players["STEAM_2"] = player.borrow()->id;
        gs->world.players["STEAM_3"] = other.borrow()->id;
        gs->world.players["STEAM_4"] = EntityId{12345};  // its entity is gone
    }
    std::shared_ptr<const EntityPrefab> mob;
    EntityCell player;
};

// Each broken link gives no value: no entity yet, an unknown player, a wrong metadata kind, a
// vanished entity, a different location, or removed metadata; only STEAM_2 at (1, 2, 3) yields its
// entity.
TEST_F(GameModuleTest, PlayersEntitiesAndInteraction) {
    vars.set("mine", entity_handle(player));
    check({
        {"get_player_entity_id(game_state, 'STEAM_1')", "()"},
        {"get_player_entity_id(game_state, 'nobody')", "()"},
        {"game_state:get_player_entity_id('STEAM_2') == mine.id", "true"},
        {"validate_player_interact(game_state, 'STEAM_2', VoxelLocation(1, 2, 3)).id == mine.id", "true"},
        {"validate_player_interact(game_state, 'STEAM_2', VoxelLocation(1, 2, 4))", "()"},
        {"validate_player_interact(game_state, 'STEAM_1', VoxelLocation(1, 2, 3))", "()"},
        {"validate_player_interact(game_state, 'STEAM_3', VoxelLocation(1, 2, 3))", "()"},
        {"validate_player_interact(game_state, 'STEAM_4', VoxelLocation(1, 2, 3))", "()"},
        {"validate_player_interact(game_state, 'nobody', VoxelLocation(1, 2, 3))", "()"},
        {"local m = mine.metadata m:remove('State:Interacting') mine.metadata = m "
         "return validate_player_interact(game_state, 'STEAM_2', VoxelLocation(1, 2, 3))",
         "()"},
    });
}

TEST_F(GameModuleTest, ConstructsGroupedByCategoryPriorityAndName) {
    // With no constructs registered the list is empty.
    check({{"#get_categorized_constructs(game_state)", "0"}});
    struct Spec {
        const char* id;
        const char* name;
        const char* category;
        std::int64_t priority;
    };
    for (const Spec& s : {Spec{"K1:Test", "kiln", "b", 0}, Spec{"K2:Test", "zeta", "a", 2}, Spec{"K3:Test", "alpha", "a", -1},
                          Spec{"K4:Test", "mid", "a", 1}, Spec{"K5:Test", "apple", "ab", 0}, Spec{"K6:Test", "Apple", "ab", 0},
                          Spec{"K7:Test", "same", "ab", 0}, Spec{"K8:Test", "same", "ab", 0}}) {
        auto c = std::make_shared<Construct>();
        c->identifier = ConstructIdentifier(s.id);
        c->name = s.name;
        c->category = s.category;
        c->priority = s.priority;
        assets->constructs.insert_or_assign(c->identifier, c);
    }
    // Categories come in name order a, ab, b. Within "a" the order is mid (priority 1), zeta (2),
    // alpha (-1); within "ab", where all priorities are 0, names compare byte by byte, so "Apple"
    // precedes "apple".
    check({{"local t = {} for _, c in ipairs(get_categorized_constructs(game_state)) do "
            "local names = {} for i, k in ipairs(c.constructs) do names[i] = k.name end "
            "t[#t + 1] = c.name .. ': ' .. table.concat(names, ' ') end return table.concat(t, ' | ')",
            "a: mid zeta alpha | ab: Apple apple same same | b: kiln"}});
    // Ties keep one order whatever the registry's map order.
    const auto grouped = categorize_constructs(*assets);
    // grouped[1] is category "ab"; its two constructs named "same" fill slots 2 and 3, K7 before
    // K8.
    ASSERT_EQ(grouped.size(), 3u);
    EXPECT_EQ(grouped[1].constructs[2]->identifier.identifier(), "K7:Test");
    EXPECT_EQ(grouped[1].constructs[3]->identifier.identifier(), "K8:Test");
}

}  // namespace
}  // namespace kest::modules
