/*
 * Drives a mod's Lua setup script and checks the ModData it hands back, covering each kind of
 * asset builder the script side can describe. run_setup compiles a script at a fixed path under
 * the mod folder, calls its setup with a collector that already holds the ModInfo, and returns the
 * filled collector or throws the engine's error text. setup_error turns that exception into a
 * string so refused calls can be matched by message. The tests read the collector's per-kind lists
 * and check several things: relative paths gain the "./mods/" prefix, repeated builder calls
 * either replace or append, builder methods return changed copies, opaque_light packs its
 * channels, and bad arguments give specific errors.
 */
#include <gtest/gtest.h>

#include "content/mod_data.hpp"
#include "modules/assets.hpp"
#include "modules/mod.hpp"

namespace kest::modules {
namespace {

// Runs `source` as a mod's entry script: its `setup` gets a collector holding `info` and must
// return it.
ModData run_setup(const std::string& source, ModInfo info = {}) {
    // The setup options select which globals the script sees; every test in this file goes through
    // this one engine configuration.
    auto engine = create_execution_engine(EngineOptions::for_setup());
    auto script = make_compiled_script("./mods/test/main.lua", source);
    // setup receives a fresh ModData built from info and must return a ModData, so a setup that
    // returns something else fails here as an error result.
    auto result = engine->call<ModData>(*script.value(), "setup", ModData(std::move(info)));
    // Converting a failed result into an exception lets tests either fail outright or, through
    // setup_error, read the engine's message.
    if (!result) throw std::runtime_error(result.error());
    return std::move(result.value());
}

// Yields the exception text, or "no error" when setup succeeds; that text never contains the
// expected messages, so a wrongly accepted call fails the search in the loop below.
std::string setup_error(const std::string& source) {
    try {
        run_setup(source);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

// Builds a container with a single key, used as the expected metadata of variants and item stacks.
MetaDataContainer one_entry(const std::string& key, MetaData value) {
    MetaDataContainer m;
    m.set(key, std::move(value));
    return m;
}

TEST(AssetsModule, SetupDescribesEveryKindAndTheCollectorCarriesEveryField) {
    const ModData d = run_setup(R"lua(
function setup(mod_data)
    mod_data:add(SettingBuilder("Volume:Test", "Volume", "Audio", "Levels", -3,
                                SliderSettingBehavior(0.0, 2.0), SettingValue(1.5)))
    mod_data:add(ShaderBuilder("Glow:Test", "test/glow.vert", "test/glow.frag")
                 :with_geometry("test/first.geom"):with_geometry("test/glow.geom"))
    mod_data:add(ModelBuilder("Robot:Test", "test/robot.glb"))
    mod_data:add(TextureBuilder("Icon:Test", "test/icon.png"))
    mod_data:add(SoundBuilder("Beep:Test", "Beep!", "test/beep.mp3"))
    mod_data:add(ItemBuilder("Ingot:Test", "Ingot", "A bar of metal", "IngotIcon:Test")
                 :with_burn(300):stacking_to(-1))
    mod_data:add(RecipeBuilder("Smelt:Test", "Smelting", -1, "SmeltIcon:Test")
                 :crafted_in("Furnace"):crafted_in("Furnace")
                 :with_input(WeakItemStack("Ore:Test", 2)):with_input(WeakItemStack("Coal:Test", 1))
                 :with_output(WeakItemStack("Ingot:Test", 1)))
    mod_data:add(VoxelBuilder("Lamp:Test", "Lamp", voxel.ROT_NORTH, "test/lamp.lua")
                 :does_tick():does_render():does_interact():no_clip():replacable_by_growth()
                 :model(SolidVoxelModel("first.png"))
                 :model(SolidVoxelModel("top.png", "side.png", "bottom.png"))
                 :lighting(opaque_light(128, 64, 32))
                 :break_rate(0.5):break_rate(voxel.BREAK_RATE_ORE)
                 :pipette("First:Test"):pipette("LampKit:Test")
                 :clear_colliders():add_collider(AABB(Vec3(0.5, 0.25, 0.5), Vec3(0.5, 0.25, 0.5))))
    local lit = WeakVoxelVariant("Lamp:Test", voxel.ROT_NORTH):add_state("Lit", Tag())
    local stone = WeakVoxelVariant("Stone:Test", voxel.ROT_UP)
    local state = MetaData(); state:set_string("Colour", "red")
    local kit = ConstructBuilder("LampKit:Test", "Lamp kit", "A lamp on a stone", "Lighting", "LampIcon:Test",
                                 construct.ROT_COMPASS)
        :variant(ConstructVariantBuilder(voxel.ROT_UP2)
                 :voxel(0, 0, 0, WeakVoxelVariant("Lamp:Test", voxel.ROT_UP))
                 :voxel(0, 0, 0, lit)
                 :voxel(0, 1, 0, WeakVoxelVariant("Lamp:Test", voxel.ROT_UP))
                 :requirement(0, -1, 0, stone):requirement(0, -1, 0, stone)
                 :requirement(0, -1, 0, stone:with_state(state)))
        :cost(WeakItemStack("Ingot:Test", 3)):priority(1):priority(7)
    local paid = WeakItemStack("Coal:Test", 1); paid:with_state(state)
    mod_data:add(kit:cost(paid))
    mod_data:add(EntityBuilder("Robot:Test", "Robot", "test/robot.lua"))
    return mod_data
end
)lua",
                                ModInfo{"test", "Test mod", "For tests", {"A"}, {"kestrunia"}, "test/main.lua", "1.0"});

    EXPECT_EQ(d.info.identifier, "test");
    EXPECT_EQ(d.info.dependencies, std::vector<std::string>{"kestrunia"});
    // Ten adds, one per builder kind, give ten; builder_count sums across every kind's list.
    ASSERT_EQ(d.builder_count(), 10u);

    const SettingBuilder& s = d.settings.at(0);
    EXPECT_EQ(s.identifier, SettingIdentifier("Volume:Test"));
    // The path prefix applies to file paths only; identifiers keep the exact text the script
    // passed.
    EXPECT_EQ(s.identifier.identifier(), "Volume:Test");
    EXPECT_EQ(s.name, "Volume");
    EXPECT_EQ(s.category, "Audio");
    EXPECT_EQ(s.section, "Levels");
    EXPECT_EQ(s.priority, -3);
    EXPECT_EQ(s.behavior, (SettingBehavior{SettingBehavior::FloatSliderSetting{0.0, 2.0}}));
    EXPECT_EQ(s.default_value, SettingValue::floating(1.5));

    const ShaderBuilder& sh = d.shaders.at(0);
    EXPECT_EQ(sh.identifier.identifier(), "Glow:Test");
    // Shader paths are relative to the mod folder: "test/glow.vert" becomes
    // "./mods/test/glow.vert".
    EXPECT_EQ(sh.vertex_path, "./mods/test/glow.vert");
    EXPECT_EQ(sh.fragment_path, "./mods/test/glow.frag");
    EXPECT_EQ(sh.geometry_path, "./mods/test/glow.geom");  // the second call replaced the first

    EXPECT_EQ(d.models.at(0).identifier, ModelIdentifier("Robot:Test"));
    EXPECT_EQ(d.models.at(0).model_path, "./mods/test/robot.glb");
    EXPECT_EQ(d.textures.at(0).identifier, TextureIdentifier("Icon:Test"));
    EXPECT_EQ(d.textures.at(0).path, "./mods/test/icon.png");
    EXPECT_EQ(d.sounds.at(0).identifier, SoundIdentifier("Beep:Test"));
    EXPECT_EQ(d.sounds.at(0).name, "Beep!");
    EXPECT_EQ(d.sounds.at(0).path, "./mods/test/beep.mp3");

    const ItemBuilder& item = d.items.at(0);
    EXPECT_EQ(item.identifier.identifier(), "Ingot:Test");
    EXPECT_EQ(item.name, "Ingot");
    EXPECT_EQ(item.description, "A bar of metal");
    EXPECT_EQ(item.icon.identifier(), "IngotIcon:Test");
    EXPECT_EQ(item.burn_ticks, 300);
    EXPECT_EQ(item.stack_size, 4294967295u);  // -1 keeps its low 32 bits

    const RecipeBuilder& r = d.recipes.at(0);
    EXPECT_EQ(r.identifier.identifier(), "Smelt:Test");
    EXPECT_EQ(r.name, "Smelting");
    EXPECT_EQ(r.priority, -1);
    EXPECT_EQ(r.icon.identifier(), "SmeltIcon:Test");
    // The station list appends without removing duplicates, so "Furnace" added twice appears
    // twice.
    EXPECT_EQ(r.stations, (std::vector<std::string>{"Furnace", "Furnace"}));
    // Stacks made in the script carry no state, so each expected stack has empty metadata.
    EXPECT_EQ(r.inputs, (std::vector<WeakItemStack>{{ItemIdentifier("Ore:Test"), 2, {}}, {ItemIdentifier("Coal:Test"), 1, {}}}));
    EXPECT_EQ(r.outputs, (std::vector<WeakItemStack>{{ItemIdentifier("Ingot:Test"), 1, {}}}));

    const VoxelBuilder& v = d.voxels.at(0);
    // The default variant is the identifier plus the rotation given to the builder; here that is
    // North rather than the Up used when none is set.
    EXPECT_EQ(v.default_variant, WeakVoxelVariant(VoxelIdentifier("Lamp:Test"), VoxelRotation::North));
    EXPECT_EQ(v.default_variant.identifier.identifier(), "Lamp:Test");
    EXPECT_EQ(v.name, "Lamp");
    EXPECT_EQ(v.script_path, "./mods/test/lamp.lua");
    // The second model call replaced the first. The three-texture form expands to six faces: top
    // in slot 1, bottom in slot 4 and the side texture in the other four.
    EXPECT_EQ(v.model, VoxelModel::solid_cube({"side.png", "top.png", "side.png", "side.png", "bottom.png", "side.png"}));
    EXPECT_EQ(v.colliders, (std::vector<AABB>{AABB{{0.5, 0.25, 0.5}, {0.5, 0.25, 0.5}}}));
    // From the packing cases below, opaque_light(128, 64, 32) is 1 + 128·4 + 64·1024 + 32·262144 =
    // 1 + 512 + 65536 + 8388608.
    EXPECT_EQ(v.lighting, 8454657u);
    EXPECT_TRUE(v.does_tick && v.does_render && v.does_interact && v.no_clip && v.replacable_by_growth);
    // The later break_rate replaced 0.5, so this pins voxel.BREAK_RATE_ORE at 0.35; the exact
    // double comparison requires that value to pass through unchanged.
    EXPECT_EQ(v.break_speed, 0.35);
    // As with break_rate, the second pipette call replaced "First:Test".
    EXPECT_EQ(v.pipette, ConstructIdentifier("LampKit:Test"));

    const ConstructBuilder& c = d.constructs.at(0);
    EXPECT_EQ(c.identifier.identifier(), "LampKit:Test");
    EXPECT_EQ(c.name, "Lamp kit");
    EXPECT_EQ(c.description, "A lamp on a stone");
    EXPECT_EQ(c.category, "Lighting");
    EXPECT_EQ(c.icon.identifier(), "LampIcon:Test");
    EXPECT_EQ(c.rotatability, ConstructRotatability::Compass);
    // priority keeps only the last value, so 7 wins over 1.
    EXPECT_EQ(c.priority, 7);
    const MetaDataContainer red = one_entry("Colour", MetaData::string("red"));
    // Costs append in call order: the cost chained on the builder comes before the one added when
    // the builder is passed to add.
    EXPECT_EQ(c.costs, (std::vector<WeakItemStack>{{ItemIdentifier("Ingot:Test"), 3, {}}, {ItemIdentifier("Coal:Test"), 1, red}}));
    ASSERT_EQ(c.variants.size(), 1u);
    const ConstructVariantBuilder& cv = c.variants[0];
    EXPECT_EQ(cv.rotation, VoxelRotation::Up2);
    ASSERT_EQ(cv.voxels.size(), 2u);
    const WeakVoxelVariant lit(VoxelIdentifier("Lamp:Test"), VoxelRotation::North, one_entry("Lit", MetaData::tag()));
    // Two voxels at one position keep the later one, so the unrotated Lamp at the origin is
    // replaced by the Lit variant with North rotation.
    EXPECT_EQ(*cv.voxels.find({0, 0, 0}), lit);  // replaced by the second call
    EXPECT_EQ(*cv.voxels.find({0, 1, 0}), WeakVoxelVariant("Lamp:Test"));
    ASSERT_NE(cv.requirements.find({0, -1, 0}), nullptr);
    const WeakVoxelVariant stone("Stone:Test");
    // The requirement list at a position drops an exact repeat of stone but keeps a stone that
    // differs only in state, in the order they were first given.
    EXPECT_EQ(*cv.requirements.find({0, -1, 0}),
              (std::vector<WeakVoxelVariant>{stone, WeakVoxelVariant(VoxelIdentifier("Stone:Test"), VoxelRotation::Up, red)}));

    const EntityBuilder& e = d.entities.at(0);
    EXPECT_EQ(e.identifier.identifier(), "Robot:Test");
    EXPECT_EQ(e.name, "Robot");
    EXPECT_EQ(e.event_script, "./mods/test/robot.lua");
}

TEST(AssetsModule, AddKeepsOrderAndCopiesAndBuilderCallsNeverChangeTheirReceiver) {
    const ModData d = run_setup(R"lua(
function setup(m)
    local a = VoxelBuilder("A:Test", "A", "a.lua")
    local b = a:does_tick()          -- a itself stays as it was
    a:no_clip()                      -- the result is dropped: a is unchanged
    m:add(a)
    m:add(b)
    m:add(VoxelBuilder("C:Test", "C", "c.lua"))
    a = a:add_collider(AABB(Vec3(0, 0, 0), Vec3(1, 1, 1)))  -- after add: the added copy keeps one collider
    m:add(b)                         -- the same builder twice is kept twice

    local item = ItemBuilder("I:Test", "I", "", "I:Icon")
    item:with_burn(5); item:stacking_to(3)
    m:add(item)
    local shader = ShaderBuilder("S:Test", "s.vert", "s.frag")
    shader:with_geometry("s.geom")
    m:add(shader)
    local recipe = RecipeBuilder("R:Test", "R", 0, "R:Icon")
    recipe:crafted_in("Bench"); recipe:with_input(WeakItemStack("I:Test", 1))
    m:add(recipe)
    local kit = ConstructBuilder("K:Test", "K", "", "", "K:Icon", construct.ROT_NONE)
    local cv = ConstructVariantBuilder(voxel.ROT_UP)
    cv:voxel(0, 0, 0, WeakVoxelVariant("A:Test", voxel.ROT_UP))
    kit:variant(cv); kit:priority(4)
    m:add(kit:variant(cv))
    local weak = WeakVoxelVariant("A:Test", voxel.ROT_UP)
    weak:add_state("Lit", Tag())
    m:add(VoxelBuilder("W:Test", "W", "w.lua"):pipette("K:Test"))
    m:add(ConstructBuilder("K2:Test", "K2", "", "", "K:Icon", construct.ROT_NONE)
          :variant(ConstructVariantBuilder(voxel.ROT_UP):voxel(0, 0, 0, weak)))
    return m
end
)lua");
    // Five voxels: a, b, C, then b a second time, then W; adding the same builder twice keeps two
    // entries.
    ASSERT_EQ(d.voxels.size(), 5u);
    EXPECT_EQ(d.voxels[0].name, "A");
    EXPECT_FALSE(d.voxels[0].does_tick);
    EXPECT_FALSE(d.voxels[0].no_clip);
    // The collider added to a after add does not reach the stored entry, which keeps only its
    // starting cube.
    EXPECT_EQ(d.voxels[0].colliders.size(), 1u);
    EXPECT_EQ(d.voxels[1].name, "A");
    EXPECT_TRUE(d.voxels[1].does_tick);
    EXPECT_EQ(d.voxels[2].name, "C");
    // The second add of b stores the same builder state again, so it also ticks.
    EXPECT_TRUE(d.voxels[3].does_tick);
    EXPECT_EQ(d.voxels[4].pipette, ConstructIdentifier("K:Test"));

    // with_burn and stacking_to were called without using their results, so the item keeps its
    // starting 0 burn ticks and stack size 128.
    EXPECT_EQ(d.items.at(0).burn_ticks, 0);
    EXPECT_EQ(d.items.at(0).stack_size, 128u);
    EXPECT_FALSE(d.shaders.at(0).geometry_path.has_value());
    EXPECT_TRUE(d.recipes.at(0).stations.empty());
    EXPECT_TRUE(d.recipes.at(0).inputs.empty());
    ASSERT_EQ(d.constructs.size(), 2u);
    // kit:priority(4) was discarded, and so was the first kit:variant(cv); only the variant
    // chained into add was kept, which is why exactly one variant is expected below.
    EXPECT_EQ(d.constructs[0].priority, 0);
    ASSERT_EQ(d.constructs[0].variants.size(), 1u);
    // cv:voxel's result was dropped, so the variant added with cv holds no voxels.
    EXPECT_TRUE(d.constructs[0].variants[0].voxels.empty());
    // weak:add_state's result was dropped, so the variant placed in K2 has empty metadata.
    EXPECT_TRUE(d.constructs[1].variants.at(0).voxels.find({0, 0, 0})->metadata.empty());
}

TEST(AssetsModule, EmptySetupAndRefusedArguments) {
    // A setup that only returns its argument yields the ModInfo unchanged and no builders.
    const ModData empty = run_setup("function setup(m) return m end", ModInfo{"empty"});
    EXPECT_EQ(empty.info.identifier, "empty");
    EXPECT_EQ(empty.builder_count(), 0u);

    struct Case {
        const char* body;
        const char* error;
    };
    for (const Case& c : {
             Case{"m:add(5)", "no overload of 'add' takes (ModData, integer)"},
             Case{"m:add('Stone:Test')", "no overload of 'add' takes (ModData, text)"},
             Case{"add(m, WeakItemStack('A:Test', 1))", "no overload of 'add'"},
             Case{"m.voxels = {}", "ModData has no settable property 'voxels'"},
             Case{"local x = m.voxels", "ModData has no property or method 'voxels'"},
         }) {
        // Each body is wrapped into a full setup function; the streamed message reruns it only
        // when the check fails, to show the actual error.
        EXPECT_NE(setup_error(std::string("function setup(m) ") + c.body + " return m end").find(c.error),
                  std::string::npos)
            << c.body << ": " << setup_error(std::string("function setup(m) ") + c.body + " return m end");
    }
}

TEST(AssetsModule, VoxelBuilderStartingStateAndPaths) {
    const ModData d = run_setup(R"lua(
function setup(m)
    m:add(VoxelBuilder("Plain:Test", "Plain", "plain.lua"))
    m:add(VoxelBuilder("Twice:Test", "Twice", "./mods/twice.lua"))
    m:add(VoxelBuilder("Empty:Test", "Empty", ""))
    m:add(VoxelBuilder("A:Test", "A", "a.lua"):add_collider(AABB(Vec3(0, 0, 0), Vec3(1, 1, 1))))
    m:add(VoxelBuilder("B:Test", "B", "b.lua"):clear_colliders())
    m:add(VoxelBuilder("C:Test", "C", "c.lua"):clear_colliders():add_collider(AABB(Vec3(0, 0, 0), Vec3(1, 1, 1))))
    m:add(VoxelBuilder("D:Test", "D", "d.lua"):model(SolidVoxelModel("x.png"))
          :model(TransparentVoxelModel("a", "b", "c", "d", "e", "f")))
    m:add(VoxelBuilder("E:Test", "E", "e.lua"):model(CrossVoxelModel("grass.png")))
    m:add(VoxelBuilder("F:Test", "F", "f.lua"):model(CrossVoxelModel("stem.png", "leaf.png")))
    m:add(VoxelBuilder("G:Test", "G", "g.lua"):model(TransparentVoxelModel("./mods/glass.png")))
    return m
end
)lua");
    ASSERT_EQ(d.voxels.size(), 10u);
    const VoxelBuilder& plain = d.voxels[0];
    // Without a rotation argument the default variant is rotated Up and has no metadata.
    EXPECT_EQ(plain.default_variant, WeakVoxelVariant(VoxelIdentifier("Plain:Test"), VoxelRotation::Up));
    EXPECT_TRUE(plain.default_variant.metadata.empty());
    EXPECT_EQ(plain.script_path, "./mods/plain.lua");
    // A new voxel starts with one collider, the default-constructed AABB.
    EXPECT_EQ(plain.colliders, std::vector<AABB>{AABB{}});
    EXPECT_EQ(plain.lighting, 1u);
    // The model, break speed and pipette are optional, so they stay empty until their builder
    // methods are called.
    EXPECT_FALSE(plain.model || plain.break_speed || plain.pipette);
    EXPECT_FALSE(plain.does_tick || plain.does_render || plain.does_interact || plain.no_clip ||
                 plain.replacable_by_growth);
    EXPECT_EQ(d.voxels[1].script_path, "./mods/./mods/twice.lua");  // nothing is normalised
    // The prefix is plain concatenation, so an empty script path gives just "./mods/".
    EXPECT_EQ(d.voxels[2].script_path, "./mods/");

    const AABB unit{{0, 0, 0}, {1, 1, 1}};
    // add_collider appends after the starting cube, while clear_colliders empties the list first
    // (voxels 4 and 5).
    EXPECT_EQ(d.voxels[3].colliders, (std::vector<AABB>{AABB{}, unit}));  // the cube stays first
    EXPECT_TRUE(d.voxels[4].colliders.empty());
    EXPECT_EQ(d.voxels[5].colliders, std::vector<AABB>{unit});
    EXPECT_EQ(d.voxels[6].model, VoxelModel::transparent_cube({"a", "b", "c", "d", "e", "f"}));
    // The one-texture cross form uses its texture for both parts.
    EXPECT_EQ(d.voxels[7].model, VoxelModel::cross("grass.png", "grass.png"));
    EXPECT_EQ(d.voxels[8].model, VoxelModel::cross("stem.png", "leaf.png"));
    EXPECT_EQ(d.voxels[9].model, VoxelModel::transparent_cube_all_sides("./mods/glass.png"));  // no prefix added
}

TEST(AssetsModule, OpaqueLightPacksClampedComponents) {
    struct Case {
        int r, g, b;
        std::uint32_t value;
    };
    // Every in-range row fits 1 + r·4 + g·1024 + b·262144; the rows for 300 and 256 pin the same
    // value as 255.
    const Case cases[] = {{0, 0, 0, 1},          {255, 0, 0, 1021},          {0, 255, 0, 261121},
                          {0, 0, 255, 66846721}, {255, 255, 255, 67108861}, {128, 64, 32, 8454657},
                          {300, 0, 0, 1021},     {-1, 0, 0, 1021},          {256, 0, 0, 1021},
                          {-256, 0, 0, 1}};
    std::string source = "function setup(m)\n";
    // One VoxelBuilder per case, in table order, so voxel i holds case i's lighting.
    for (const Case& c : cases)
        source += "  m:add(VoxelBuilder('L:T', 'L', 'l.lua'):lighting(opaque_light(" + std::to_string(c.r) + ", " +
                  std::to_string(c.g) + ", " + std::to_string(c.b) + ")))\n";
    source +=
        "  m:add(VoxelBuilder('L:T', 'L', 'l.lua'):lighting(voxel.LIGHT_TRANSPARENT))\n"
        "  m:add(VoxelBuilder('L:T', 'L', 'l.lua'):lighting(voxel.LIGHT_TRANSLUCENT))\n"
        "  return m\nend\n";
    const ModData d = run_setup(source);
    // The two extra voxels are the transparent and translucent constants, checked against the C++
    // values of the same name.
    ASSERT_EQ(d.voxels.size(), std::size(cases) + 2);
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(d.voxels[i].lighting, cases[i].value) << cases[i].r << ", " << cases[i].g << ", " << cases[i].b;
    EXPECT_EQ(d.voxels[std::size(cases)].lighting, LIGHT_TRANSPARENT);
    EXPECT_EQ(d.voxels[std::size(cases) + 1].lighting, LIGHT_TRANSLUCENT);
}

TEST(AssetsModule, WeakVariantsAndModelForms) {
    const ModData d = run_setup(R"lua(
function setup(m)
    local cv = ConstructVariantBuilder(voxel.ROT_UP)
    local full = MetaData(); full:set_i64("A", 1); full:set_i64("B", 2)
    local v = WeakVoxelVariant("V:Test", voxel.ROT_EAST):with_state(full)
    cv = cv:voxel(0, 0, 0, v:with_state(MetaData()))                           -- all metadata removed
    cv = cv:voxel(1, 0, 0, v:add_state("A", U64(5)):add_state("A", U64(6)))     -- the second value kept
    cv = cv:voxel(2, 0, 0, v)                                                  -- v itself never changed
    m:add(ConstructBuilder("K:Test", "K", "", "", "I", construct.ROT_NONE):variant(cv))
    m:add(VoxelBuilder("S:T", "S", "s.lua"):model(SolidVoxelModel("A", "B", "C")))
    m:add(VoxelBuilder("S:T", "S", "s.lua"):model(SolidVoxelModel("B", "A", "B", "B", "C", "B")))
    return m
end
)lua");
    // cv was reassigned after each voxel call, so all three voxels reach the construct.
    const auto& voxels = d.constructs.at(0).variants.at(0).voxels;
    MetaDataContainer expected;
    expected.set("A", MetaData::i64(1));
    expected.set("B", MetaData::i64(2));
    // with_state with an empty MetaData replaces the whole container rather than merging, leaving
    // no metadata.
    EXPECT_EQ(*voxels.find({0, 0, 0}), WeakVoxelVariant(VoxelIdentifier("V:Test"), VoxelRotation::East));
    MetaDataContainer second = expected;
    second.set("A", MetaData::u64(6));
    // add_state on an existing key replaces it, even with a different kind: A becomes u64 6 while
    // B keeps 2.
    EXPECT_EQ(voxels.find({1, 0, 0})->metadata, second);
    EXPECT_EQ(voxels.find({2, 0, 0})->metadata, expected);
    // The three-texture form equals the six-texture form with faces (side, top, side, side,
    // bottom, side), so top "A", side "B" and bottom "C" match.
    EXPECT_EQ(d.voxels.at(0).model, d.voxels.at(1).model);
}

}  // namespace
}  // namespace kest::modules
