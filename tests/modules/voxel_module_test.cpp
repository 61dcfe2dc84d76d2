/*
 * Checks the Lua face of the voxel module by running short scripts through `check_cases` and
 * comparing each script's text result, or its error when a row's third value is true. The cases
 * cover locations, rotations and sides, with their arithmetic and wrap-around. `VoxelQueryTest`
 * adds the content to look up: a fully configured lamp and a default stone. It builds a game state
 * from a copy of that content and binds it as `game_state` in the scope passed to the scripts. Its
 * tests then compare the variants scripts receive, by pointer and by `rawequal`, with the ones the
 * lamp prefab hands out in C++.
 */
#include <gtest/gtest.h>

#include "modules/voxel.hpp"
#include "support/lua_cases.hpp"
#include "support/test_content.hpp"

namespace kest::modules {
namespace {

using test::check_cases;
using test::ScopeVars;

// gtest constructs the fixture anew for each test, so each test gets its own engine and no globals
// or cached script objects carry over from another test.
class VoxelModuleTest : public ::testing::Test {
protected:
    std::unique_ptr<Engine> engine = create_execution_engine();
};

TEST_F(VoxelModuleTest, LocationArithmeticPropertiesAndNeighbours) {
    // Worked values: (5,5,5) - (1,2,3) is (4,3,2), concatenated "432". From the origin, north and
    // up add 1 to z and y, and east adds 1 to x. The neighbour row therefore reads 1, -1, 1, -1,
    // 1, -1, giving "1-11-11-1".
    check_cases(*engine, {
        {"VoxelLocation(1, 2, 3) + VoxelLocation(-1, -2, -3) == VoxelLocation(0, 0, 0)", "true"},
        {"local d = VoxelLocation(5, 5, 5) - VoxelLocation(1, 2, 3); return d.x .. d.y .. d.z", "432"},
        {"VoxelLocation(1, 2, 3) ~= VoxelLocation(1, 2, 4)", "true"},
        {"local l = VoxelLocation(1, 2, 3); l.z = 9; return l.x .. l.y .. l.z", "129"},
        {"local l = VoxelLocation(1, 2, 3); l.x = -4; return l.x .. l.y .. l.z", "-423"},
        {"local l = VoxelLocation(1, 2, 3); l.y = 0; return l.x .. l.y .. l.z", "103"},
        {"local l = VoxelLocation(0, 0, 0); return l:north().z .. l:south().z .. l:east().x .. l:west().x .. "
         "l:up().y .. l:down().y",
         "1-11-11-1"},
        {"local l = VoxelLocation(7, 7, 7); local n = east(l); return l.x .. ' ' .. n.x", "7 8"},  // a new value
        {"offset(voxel.SIDE_FRONT) == north(VoxelLocation(0, 0, 0))", "true"},
        {"offset(voxel.SIDE_RIGHT) == east(VoxelLocation(0, 0, 0))", "true"},
        {"offset(voxel.SIDE_BOTTOM) == VoxelLocation(0, -1, 0)", "true"},
        // Wraps at the limits instead of overflowing.
        {"east(VoxelLocation(math.maxinteger, 0, 0)).x == math.mininteger", "true"},
        {"(VoxelLocation(math.mininteger, 0, 0) - VoxelLocation(1, 0, 0)).x == math.maxinteger", "true"},
        // Module-qualified forms, and the function named like its module.
        {"voxel.east(VoxelLocation(1, 0, 0)).x", "2"},
        {"type(voxel(ConstructVariantBuilder(voxel.ROT_UP), 0, 0, 0, WeakVoxelVariant('A:T', voxel.ROT_UP)))", "userdata"},
        {"type(model(VoxelBuilder('A:T', 'A', 'a.lua'), SolidVoxelModel('a.png')))", "userdata"},
        {"construct.voxel(ConstructVariantBuilder(voxel.ROT_UP), 0, 0, 0, 5)", "no overload of 'voxel'", true},
        // No text of its own: the engine's type name and address, as for any value of the program's types.
        {"local l = VoxelLocation(1, -2, 3); return tostring(l) == 'VoxelLocation: ' .. string.format('%p', l)", "true"},
        // Integer coordinates only.
        {"VoxelLocation(1.5, 0, 0)", "no overload of 'VoxelLocation'", true},
        {"VoxelLocation(1, 2, 3).w", "VoxelLocation has no property or method 'w'", true},
    });
}

TEST_F(VoxelModuleTest, RotationsFromIntegersAndTheirTexts) {
    // The rows imply index = facing + 6 * turn, with the facings ordered Up, Down, North, South,
    // East, West. So 5 is West and 23 = 5 + 6*3 is West3. Out-of-range integers wrap modulo 256:
    // 257 and -255 become 1 (Down), while 256 and -1 become 0 and 255. Any result of 24 or more
    // falls back to Up.
    check_cases(*engine, {
        {"tostring(VoxelRotation(5))", "West"},
        {"tostring(VoxelRotation(23))", "West3"},
        {"tostring(VoxelRotation(24))", "Up"},
        {"tostring(VoxelRotation(-1))", "Up"},
        {"tostring(VoxelRotation(256))", "Up"},
        {"tostring(VoxelRotation(257))", "Down"},
        {"tostring(VoxelRotation(-255))", "Down"},
        {"to_string(voxel.ROT_SOUTH1) .. ' ' .. to_debug(voxel.ROT_SOUTH1)", "South1 South1"},
        {"voxel.ROT_SOUTH1:to_string()", "South1"},
        {"to_string(voxel.SIDE_BOTTOM) .. ' ' .. to_debug(voxel.SIDE_BOTTOM)", "Bottom Bottom"},
        {"tostring(forward(voxel.ROT_NORTH3))", "Front"},
        {"tostring(forward(voxel.ROT_DOWN2))", "Bottom"},
        {"tostring(invert(voxel.ROT_EAST))", "West"},
        {"tostring(invert(voxel.ROT_UP))", "Down"},
        {"tostring(rotate(voxel.SIDE_TOP, voxel.ROT_SOUTH))", "Back"},
        {"tostring(rotate(voxel.SIDE_RIGHT, voxel.ROT_WEST))", "Top"},
        {"voxel.SIDE_TOP == forward(voxel.ROT_UP)", "true"},
        {"voxel.SIDE_TOP ~= voxel.SIDE_BOTTOM", "true"},
        // Typed constants: a rotation is no integer, and a light value no number.
        {"type(voxel.ROT_NORTH)", "userdata"},
        {"voxel.ROT_UP2 == VoxelRotation(12) and 'same' or 'no rotation comparison'", "no rotation comparison"},
        {"math.type(voxel.BREAK_RATE_PLANT) .. ' ' .. voxel.BREAK_RATE_ORE", "float 0.35"},
        {"lighting(VoxelBuilder('A:T', 'A', 'a.lua'), 5)", "no overload of 'lighting'", true},
        {"voxel.ROT_UP.x", "VoxelRotation has no property or method 'x'", true},
    });
    // Every direction comes back from a double reflection, and rotating by Up changes none.
    for (const char* side : {"FRONT", "RIGHT", "BACK", "LEFT", "TOP", "BOTTOM"}) {
        // The script text is built from temporaries, but they live until the end of the full
        // expression, so the `c_str` pointers stay valid for the whole `check_cases` call.
        const std::string s = std::string("voxel.SIDE_") + side;
        check_cases(*engine, {{("reflect(reflect(" + s + ")) == " + s + " and reflect(" + s + ") ~= " + s).c_str(), "true"},
                              {("rotate(" + s + ", voxel.ROT_UP) == " + s).c_str(), "true"}});
    }
}

TEST_F(VoxelModuleTest, RotationConstantsFollowFacingAndTurn) {
    // Covers all 24 constants: each facing paired with each of the four turns.
    for (const char* facing : {"UP", "DOWN", "NORTH", "SOUTH", "EAST", "WEST"}) {
        for (int turn = 0; turn < 4; ++turn) {
            // Turn 0 has no suffix, so the names run ROT_UP, ROT_UP1, ROT_UP2, ROT_UP3.
            std::string name = std::string("ROT_") + facing + (turn ? std::to_string(turn) : "");
            auto r = engine->eval("to_string(voxel." + name + ")");
            // Stops this test at the first constant that does not evaluate, since reading
            // `value()` after a failure would be meaningless.
            ASSERT_TRUE(r) << name << ": " << r.error();
            // The expected text keeps the first letter and lowercases the rest, e.g. NORTH with
            // turn 3 gives "North3".
            std::string text = std::string(1, facing[0]);
            // Lowercasing by offset from 'A' works only for ASCII capitals, which every facing
            // name here is.
            for (const char* c = facing + 1; *c; ++c) text += static_cast<char>(*c - 'A' + 'a');
            if (turn) text += std::to_string(turn);
            EXPECT_EQ(r.value(), text);
        }
    }
}

// Loaded types, their interned variants and their properties, through the game state's registry.
class VoxelQueryTest : public VoxelModuleTest {
protected:
    // All content must be added before `shared()` copies the assets into the game state. Voxels
    // added after that copy would not be found by `get_prefab`.
    void SetUp() override {
        // The lookup test expects this prefab to report two colliders, with this one second
        // (center y 0.1).
        lamp = content.add_voxel(test::voxel_builder("Lamp:Test")
                                     .with_model(VoxelModel::transparent_cube_all_sides("lamp.png"))
                                     .with_tick()
                                     .with_lighting(opaque_light(255, 0, 0))
                                     .with_break_rate(0.7)
                                     .with_pipette("LampKit:Test")
                                     .add_collider(AABB{{0.5, 0.1, 0.5}, {0.5, 0.1, 0.5}}));
        // Registered with defaults only, so its model, pipette and break speed read as nil from
        // scripts.
        content.add_voxel("Stone:Test");
        // Binds the handle in `vars`, so only cases run with `vars` can see `game_state`.
        vars.set("game_state", game_state_handle(make_game_state(World("test", 1), shared())));
    }
    // `make_shared<const Assets>(content.assets)` copy-constructs a new Assets, so the game state
    // holds a snapshot of the content as it stood then.
    std::shared_ptr<const Assets> shared() { return std::make_shared<const Assets>(content.assets); }

    test::TestContent content;
    // Kept so tests can compare the variant objects scripts receive with the ones this prefab
    // hands out directly.
    std::shared_ptr<const VoxelPrefab> lamp;
    ScopeVars vars;
};

TEST_F(VoxelQueryTest, LookupAndProperties) {
    // An unknown identifier, or the right one in the wrong case, yields no value, which prints as
    // "()".
    check_cases(*engine, {
        {"get_prefab(game_state, VoxelIdentifier('Lamp:Test')).identifier", "Lamp:Test"},
        {"game_state:get_prefab(VoxelIdentifier('Lamp:Test')).name", "Lamp:Test"},
        {"get_prefab(game_state, VoxelIdentifier('Nothing:Test'))", "()"},
        {"get_prefab(game_state, VoxelIdentifier('lamp:test'))", "()"},  // letter case counts
        {"local p = get_prefab(game_state, VoxelIdentifier('Lamp:Test'))\n"
         "return tostring(p.does_tick) .. tostring(p.does_render) .. tostring(p.no_clip) .. p.break_speed",
         "truefalsefalse0.7"},
        {"get_prefab(game_state, VoxelIdentifier('Lamp:Test')).pipette == ConstructIdentifier('LampKit:Test')", "true"},
        {"local p = get_prefab(game_state, VoxelIdentifier('Stone:Test'))\n"
         "return tostring(p.model) .. tostring(p.pipette) .. tostring(p.break_speed)",
         "nilnilnil"},
        {"get_prefab(game_state, VoxelIdentifier('Lamp:Test')).model.solid", "false"},
        {"local p = get_prefab(game_state, VoxelIdentifier('Lamp:Test'))\n"
         "return p.model == p.model and p.model ~= get_prefab(game_state, VoxelIdentifier('Stone:Test')).model",
         "true"},
        {"local c = get_prefab(game_state, VoxelIdentifier('Lamp:Test')).colliders; return #c .. ' ' .. c[2].center.y",
         "2 0.1"},
        {"get_prefab(game_state, VoxelIdentifier('Lamp:Test')) == get_prefab(game_state, VoxelIdentifier('Lamp:Test'))",
         "true"},
        {"get_prefab(game_state, VoxelIdentifier('Lamp:Test')) ~= get_prefab(game_state, VoxelIdentifier('Stone:Test'))",
         "true"},
        {"get_prefab(game_state, VoxelIdentifier('Lamp:Test')).lighting + 1", "VoxelLightValue", true},
        {"get_prefab(game_state, VoxelIdentifier('Lamp:Test')).colour", "VoxelPrefab has no property or method 'colour'",
         true},
    }, vars);
    // The light value travels unchanged into a builder.
    EXPECT_EQ(test::value_of<VoxelBuilder>(
                  *engine, "return VoxelBuilder('X:T', 'X', 'x.lua'):lighting(get_prefab(game_state, VoxelIdentifier('Lamp:Test')).lighting)",
                  vars)
                  .lighting,
              1021u);
}

TEST_F(VoxelQueryTest, VariantsAreInternedAndCarryOnlyWhatIsGiven) {
    // Every case starts from the same lamp prefab and metadata holding Level = 3.
    const char* prelude =
        "local p = get_prefab(game_state, VoxelIdentifier('Lamp:Test'))\n"
        "local m = MetaData(); m:set_i64('Level', 3)\n";
    // Joins the prelude to a case body. The `c_str` of each joined temporary is used inside the
    // `check_cases` call that owns it.
    auto run = [&](const std::string& body) { return std::string(prelude) + body; };
    check_cases(*engine, {
        {run("return get_variant(p, voxel.ROT_EAST, m) == p:get_variant(voxel.ROT_EAST, m)").c_str(), "true"},
        // Overload forms: a missing rotation is Up, missing metadata empty.
        {run("return tostring(get_variant(p, m).rotation) .. get_variant(p, m).metadata:get_i64('Level')").c_str(), "Up3"},
        {run("return tostring(get_variant(p, voxel.ROT_WEST).metadata == MetaData())").c_str(), "true"},
        // From a variant only the prefab is carried over.
        {run("local v = get_variant(p, voxel.ROT_EAST, m)\n"
             "return tostring(get_variant(v, voxel.ROT_NORTH).metadata == MetaData()) .. ' ' .. "
             "tostring(get_variant(v, m).rotation)")
             .c_str(),
         "true Up"},
        {run("local m2 = MetaData(); m2:set_i64('Level', 4)\n"
             "return get_variant(p, m) ~= get_variant(p, m2)")
             .c_str(),
         "true"},
        {run("return get_variant(p).prefab == p").c_str(), "true"},
        // The metadata read is a copy.
        {run("local v = get_variant(p, m); local c = v.metadata; c:set_i64('Level', 9)\n"
             "return v.metadata:get_i64('Level')")
             .c_str(),
         "3"},
        {run("return get_variant(get_variant(p))").c_str(), "no overload of 'get_variant'", true},
    }, vars);
    // Equal inputs give the very instance the prefab hands out to the world, whichever form asks.
    MetaDataContainer level;
    // Builds the same metadata as the prelude, in C++, so the prefab can be asked for the variant
    // directly.
    level.set("Level", MetaData::i64(3));
    const auto held = lamp->get_variant(VoxelRotation::East, level);
    // The third form starts from a North variant, which contributes only its prefab. Rotation and
    // metadata both come from the outer call.
    for (const char* form : {"get_variant(p, voxel.ROT_EAST, m)", "p:get_variant(voxel.ROT_EAST, m)",
                             "get_variant(get_variant(p, voxel.ROT_NORTH), voxel.ROT_EAST, m)"}) {
        auto v = test::value_of<VoxelVariantHandle>(*engine, std::string(prelude) + "return " + form, vars);
        // Compares pointers, not contents: every form must return the interned instance itself.
        EXPECT_EQ(v.get(), held.get()) << form;
    }
    const auto plain = test::value_of<VoxelVariantHandle>(*engine, std::string(prelude) + "return get_variant(p)", vars);
    // With no arguments the prefab's default variant is the one scripts receive.
    EXPECT_EQ(plain.get(), lamp->get_variant().get());
}

// A variant or a type reaches scripts as one object per engine, however often it is handed out:
// the same object, equal as before, and usable as a table key.
TEST_F(VoxelQueryTest, EachVariantAndTypeIsOneScriptObject) {
    const char* prelude =
        "local p = get_prefab(game_state, VoxelIdentifier('Lamp:Test'))\n"
        "local s = get_prefab(game_state, VoxelIdentifier('Stone:Test'))\n"
        "local m = MetaData(); m:set_i64('Level', 3)\n";
    auto run = [&](const std::string& body) { return std::string(prelude) + body; };
    // `rawequal` bypasses any `__eq` metamethod, so these rows test object identity rather than
    // value equality.
    check_cases(*engine, {
        {run("return rawequal(get_variant(p, voxel.ROT_EAST, m), p:get_variant(voxel.ROT_EAST, m))").c_str(), "true"},
        {run("return rawequal(get_variant(p).prefab, p) and rawequal(p, get_prefab(game_state, VoxelIdentifier('Lamp:Test')))").c_str(),
         "true"},
        {run("return rawequal(get_variant(p, m), get_variant(p)) or rawequal(p, s) or get_variant(p) == get_variant(s)").c_str(),
         "false"},
        {run("return get_variant(p, m) ~= get_variant(p) and get_variant(p) == p:get_variant()").c_str(), "true"},
        {run("local t = {[get_variant(p)] = 'lamp', [get_variant(s)] = 'stone'} return t[p:get_variant()] .. t[s:get_variant()]").c_str(),
         "lampstone"},
        // Far more variants than a short cache holds, mixed with their prefab's object, twice over.
        {run("local first, bad = {}, 0\n"
             "for round = 1, 2 do for i = 1, 300 do\n"
             "  local mi = MetaData(); mi:set_i64('Level', i)\n"
             "  local v = get_variant(p, mi)\n"
             "  if round == 1 then first[i] = v end\n"
             "  if not rawequal(first[i], v) or not rawequal(v.prefab, p) or v.metadata:get_i64('Level') ~= i then bad = bad + 1 end\n"
             "end end return bad").c_str(),
         "0"},
    }, vars);
    // Once no script holds the object it is collected; the next one is made anew and stands for
    // the same variant.
    for (int round = 0; round < 2; ++round) {
        // Each round fetches the variant, checks that it still names the lamp and holds only
        // Level, and then forces a full collection. Because `v` is a C++ handle, the script object
        // can be collected while the variant lives on.
        auto v = test::value_of<VoxelVariantHandle>(*engine, run("return get_variant(p, m)"), vars);
        EXPECT_EQ(v->prefab.get(), lamp.get());
        EXPECT_EQ(v->metadata.size(), 1u);
        // `protect` runs the collection inside the engine; a true result would be an error raised
        // there.
        ASSERT_FALSE(engine->protect([](lua_State* L) { lua_gc(L, LUA_GCCOLLECT); }));
    }
}

}  // namespace
}  // namespace kest::modules
