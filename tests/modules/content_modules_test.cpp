/*
 * Checks the script bindings for game content: entity prefabs and live entity properties, item
 * stacks and item types, construct lookup and variant choice, recipe lists per crafting station,
 * and model values. SetUp builds one registry by adding a voxel, items, an entity prefab, recipes
 * and constructs in that order, then freezes it into shared Assets and a game state over it. Each
 * test runs Lua snippets through check_cases or value_of with the fixture's engine and ScopeVars.
 * Some tests then read the C++ objects directly to confirm that script writes reached them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "modules/client_handles.hpp"
#include "modules/construct.hpp"
#include "modules/entity.hpp"
#include "modules/item.hpp"
#include "modules/model.hpp"
#include "modules/recipe.hpp"
#include "modules/shader.hpp"
#include "modules/texture.hpp"
#include "modules/voxel.hpp"
#include "support/lua_cases.hpp"
#include "support/test_content.hpp"

namespace kest::modules {
namespace {

using test::check_cases;
using test::ScopeVars;
using test::value_of;

// A registry with two items, an entity type, recipes at two stations and a compass construct
// with an Up and an Up2 variant; the scripts see `game_state`, a live entity `robot` and a stack
// `ingots`.
class ContentModulesTest : public ::testing::Test {
protected:
    // Items must be registered before the recipes and constructs that refer to them. `std::get`
    // throws if a builder returned an error instead of a value, so a broken registry fails in
    // SetUp.
    void SetUp() override {
        test::TestContent content;
        content.add_voxel("Lamp:Test");
        Assets assets = content.assets;
        for (const char* id : {"Ingot:Test", "Ore:Test"}) {
            ItemBuilder b = ItemBuilder::create(id, std::string(id) + " name", "desc", "Icon:Test");
            // The ore's -1 is read back later as a stack_size of 268435455, through the recipe's
            // input slot.
            const std::int64_t size = id == std::string_view("Ore:Test") ? -1 : 64;  // ore: any amount
            auto item = std::make_shared<const ItemPrefab>(std::move(b).with_burn(-5).stacking_to(size).to_prefab());
            assets.items.emplace(item->identifier, item);
        }
        prefab = std::make_shared<const EntityPrefab>(EntityIdentifier("Robot:Test"), "Robot",
                                                       Reloader::unwatched("./mods/test/robot.lua"));
        assets.entity_prefabs.emplace(prefab->identifier, prefab);

        // Names the furnace twice on purpose: RecipesLookupOrderAndProperties expects each recipe
        // listed once per mention, and a crafted_in list of length 2.
        auto recipe = [&](const char* id, const char* name, std::int64_t priority) {
            auto r = RecipeBuilder::new_basic(id, name, priority, "Icon:Test")
                         .crafted_in("Furnace")
                         .crafted_in("Furnace")
                         .with_input(WeakItemStack{ItemIdentifier("Ore:Test"), 2, {}})
                         .with_output(WeakItemStack{ItemIdentifier("Ingot:Test"), 1, {}})
                         .to_recipe(assets);
            auto shared = std::make_shared<const Recipe>(std::get<Recipe>(std::move(r)));
            assets.recipes.emplace(shared->identifier, shared);
        };
        // Registration order and names differ from the expected listing "Ccc Ccc Bbb Bbb Aaa Aaa
        // Zzz Zzz". Last:Test, with priority -1, must come last in that listing.
        recipe("Smelt:Test", "Bbb", 0);
        recipe("Last:Test", "Zzz", -1);
        recipe("Equal:Test", "Ccc", 0);
        recipe("First:Test", "Aaa", 0);
        // Runs only after all four recipes are in the registry, so the station index covers each
        // of them.
        index_station_recipes(assets);

        // A compass construct with only the Up and Up2 variants, so a heading that maps to another
        // rotation yields nil. Its cost of 3 ingots is read back as `k.costs`.
        auto kit = ConstructBuilder::create("Kit:Test", "Kit", "A kit", "Tools", "KitIcon:Test", ROT_COMPASS)
                       .with_variant(ConstructVariantBuilder::create(VoxelRotation::Up).voxel(0, 0, 0, WeakVoxelVariant("Lamp:Test")))
                       .with_variant(ConstructVariantBuilder::create(VoxelRotation::Up2).voxel(0, 0, 0, WeakVoxelVariant("Lamp:Test")))
                       .with_cost(WeakItemStack{ItemIdentifier("Ingot:Test"), 3, {}});
        auto plain = ConstructBuilder::create("Plain:Test", "Plain", "", "Tools", "KitIcon:Test", ROT_NONE)
                         .with_variant(ConstructVariantBuilder::create(VoxelRotation::Up));
        // ROT_NONE always chooses Up, and Bare defines only Up2, so its variant lookup is expected
        // to yield nil.
        auto bare = ConstructBuilder::create("Bare:Test", "Bare", "", "Tools", "KitIcon:Test", ROT_NONE)
                        .with_variant(ConstructVariantBuilder::create(VoxelRotation::Up2));
        // A cardinal construct chooses by face: (0, 1, 0) gives Up, and (1, 0, 0) flipped gives
        // West.
        auto cardinal = ConstructBuilder::create("Pipe:Test", "Pipe", "", "Tools", "KitIcon:Test", ROT_CARDINAL)
                            .with_variant(ConstructVariantBuilder::create(VoxelRotation::Up))
                            .with_variant(ConstructVariantBuilder::create(VoxelRotation::West));
        for (const auto* b : {&kit, &plain, &bare, &cardinal}) {
            auto c = std::make_shared<const Construct>(std::get<Construct>(b->to_construct(assets)));
            assets.constructs.emplace(c->identifier, c);
        }

        auto shared = std::make_shared<const Assets>(std::move(assets));
        Entity e;
        e.prefab = prefab;
        e.id = EntityId{42};
        // All bits set, which the script reads back as the signed value -1.
        e.spawn_tick = ~std::uint64_t{0};
        // Heading and previous heading differ, so a case can show that writing `heading` leaves
        // `previous_heading` unchanged.
        e.heading = {10, 20};
        e.previous_heading = {1, 2};
        // A tag the script later removes, to check that assigning metadata back replaces it whole.
        e.metadata.set("Keep", MetaData::tag());
        robot = EntityCell::make(std::move(e));
        // Five ingots, bound as `ingots`. Setting a property through an alias of `ingots` changes
        // it, so properties write in place.
        ItemStack ingots{shared->get_item(ItemIdentifier("Ingot:Test")), 5, {}};
        vars.set("game_state", game_state_handle(make_game_state(World("test", 1), shared)))
            .set("robot", entity_handle(robot))
            .set("ingots", ingots);
    }

    std::unique_ptr<Engine> engine = create_execution_engine();
    std::shared_ptr<const EntityPrefab> prefab;
    // Kept as a member so tests can borrow the same cell the scripts wrote to.
    EntityCell robot;
    ScopeVars vars;
};

TEST_F(ContentModulesTest, EntityPrefabsAndLiveEntityProperties) {
    check_cases(*engine, {
        {"type(get_prefab(game_state, EntityIdentifier('Robot:Test')).identifier)", "userdata"},
        {"get_prefab(game_state, EntityIdentifier('Robot:Test')) == robot.prefab", "true"},
        {"get_prefab(game_state, EntityIdentifier('Nobody:Test'))", "()"},
        {"robot.id == robot.id", "true"},
        {"robot.spawn_tick", "-1"},  // the unsigned tick's bits
        {"robot.heading.x .. ' ' .. robot.previous_heading.y", "10.0 2.0"},
        {"robot.heading = Vec2(7, 8); return robot.previous_heading.x", "1.0"},
        {"robot.position = Vec3(-1, 1/0, 0.5); return robot.position.y", "inf"},
        {"local m = robot.metadata; m:set_i64('Copy', 1); return tostring(robot.metadata:contains('Copy'))", "false"},
        {"local m = robot.metadata; m:remove('Keep'); m:set_i64('Written', 2); robot.metadata = m; "
         "return tostring(robot.metadata:contains('Keep')) .. ' ' .. robot.metadata:get_i64('Written')",
         "false 2"},
        {"robot.id = 5", "Entity has no settable property 'id'", true},
        {"robot.speed", "Entity has no property or method 'speed'", true},
    }, vars);
    // Writes reached the live entity, stored exactly as given.
    auto e = robot.borrow();
    EXPECT_EQ(e->heading, glm::dvec2(7, 8));
    EXPECT_EQ(e->previous_heading, glm::dvec2(1, 2));
    EXPECT_TRUE(std::isinf(e->position.y));
    // Reads 0 when the key is missing, so a lost write fails the comparison instead of
    // dereferencing null.
    EXPECT_EQ(e->metadata.get_as<std::int64_t>("Written") ? *e->metadata.get_as<std::int64_t>("Written") : 0, 2);
}

TEST_F(ContentModulesTest, ItemStacksAndItemTypes) {
    check_cases(*engine, {
        // A stack holds at most what the world file stores; larger or negative quantities are refused
        // and leave the stack as it was.
        {"local s = ItemStack(ingots.item, 2, MetaData()); s.quantity = 268435455; return s.quantity", "268435455"},
        {"local s = ItemStack(ingots.item, 2, MetaData()); s.quantity = 268435456",
         "quantity: a quantity of 268435456 is outside 0 to 268435455", true},
        {"local s = ItemStack(ingots.item, 2, MetaData()); s.quantity = -1", "a quantity of -1 is outside", true},
        {"local s = ItemStack(ingots.item, 2, MetaData()); pcall(function() s.quantity = 4294967296 end) "
         "return s.quantity",
         "2"},
        {"ItemStack(ingots.item, 4294967295, MetaData())", "ItemStack: a quantity of 4294967295 is outside", true},
        {"ItemStack(ingots.item, -1, MetaData())", "ItemStack: a quantity of -1 is outside", true},
        {"WeakItemStack('Ingot:Test', 268435456)", "WeakItemStack: a quantity of 268435456 is outside", true},
        {"local s = ingots; s.quantity = 9; return ingots.quantity", "9"},  // the same value: properties write in place
        {"local s = ItemStack(ingots.item, 1, MetaData()); local m = s.metadata; m:set_tag('T'); "
         "return tostring(s.metadata:has_tag('T'))",
         "false"},
        {"local s = ItemStack(ingots.item, 1, MetaData()); local m = MetaData(); m:set_tag('T'); s.metadata = m; "
         "return tostring(s.metadata:has_tag('T'))",
         "true"},
        {"local i = ingots.item; return i.name .. '|' .. i.description .. '|' .. i.stack_size .. '|' .. i.burn_ticks",
         "Ingot:Test name|desc|64|-5"},
        // A slot takes no more than a stack may hold, whatever size the mod asked for.
        {"get_crafter_recipes(game_state, 'Furnace')[1].inputs[1].item.stack_size", "268435455"},
        {"ingots.item.identifier == ingots.item.identifier", "false"},  // identifiers of items have no comparison
        {"ingots.item == ItemStack(ingots.item, 7, MetaData()).item", "true"},
        {"ingots.item ~= ingots.item", "false"},
        {"ItemStack(ingots.item, 1.5, MetaData())", "no overload of 'ItemStack'", true},
        {"local w = WeakItemStack('Unknown:Test', 1); w:with_state(MetaData()); return 'made'", "made"},
    }, vars);
    // An unknown item id is still accepted at the maximum quantity. `with_state` is called without
    // reassigning `w`, so the returned stack carrying tag T shows that it changes `w` in place.
    const auto weak = value_of<WeakItemStack>(*engine, "local w = WeakItemStack('Unknown:Test', 268435455)\n"
                                                       "local m = MetaData(); m:set_tag('T'); w:with_state(m); return w");
    EXPECT_EQ(weak.item.identifier(), "Unknown:Test");
    EXPECT_EQ(weak.quantity, 268435455u);
    EXPECT_TRUE(weak.metadata.contains("T"));
}

TEST_F(ContentModulesTest, ConstructsLookupPropertiesAndVariantChoice) {
    check_cases(*engine, {
        {"get_construct(game_state, ConstructIdentifier('Kit:Test')).name", "Kit"},
        {"get_construct(game_state, ConstructIdentifier('None:Test'))", "()"},
        {"local k = get_construct(game_state, ConstructIdentifier('Kit:Test'))\n"
         "return k.description .. ' ' .. #k.costs .. ' ' .. k.costs[1].quantity .. ' ' .. k.costs[1].item.name",
         "A kit 1 3 Ingot:Test name"},
        {"#get_construct(game_state, ConstructIdentifier('Plain:Test')).costs", "0"},
        {"get_construct(game_state, ConstructIdentifier('Kit:Test')).identifier == ConstructIdentifier('Kit:Test')",
         "true"},
        {"ConstructIdentifier('Kit:Test') ~= ConstructIdentifier('Kit:test')", "true"},
        {"type(construct.ROT_FULL) .. ' ' .. tostring(math.type(construct.ROT_FULL))", "userdata nil"},
    }, vars);

    // Which rotation each view chooses: the variant's rotation, or nil when the construct has none.
    struct Case {
        const char* construct;
        double heading;
        VoxelLocation face;
        bool flipped;
        std::optional<VoxelRotation> expect;
    };
    // Kit traced: heading 0 gives Up2 and flipping it gives Up; 180 gives Up; -45 and 44.4 stay
    // with 0. Both 90 and 405 land on Up1, which Kit lacks, so they give nil. NaN and 1e300 fall
    // back to Up2. For Pipe, a zero face or the diagonal (1, 1, 0) gives nil.
    const Case cases[] = {
        {"Kit:Test", 0, {}, false, VoxelRotation::Up2},
        {"Kit:Test", 0, {}, true, VoxelRotation::Up},
        {"Kit:Test", 180, {}, false, VoxelRotation::Up},
        {"Kit:Test", -45, {}, false, VoxelRotation::Up2},
        {"Kit:Test", 44.4, {}, false, VoxelRotation::Up2},
        {"Kit:Test", 90, {}, false, std::nullopt},   // Up1: not defined by this construct
        {"Kit:Test", 405, {}, false, std::nullopt},  // as 45: Up1
        {"Kit:Test", std::numeric_limits<double>::quiet_NaN(), {}, false, VoxelRotation::Up2},
        {"Kit:Test", 1e300, {}, false, VoxelRotation::Up2},  // saturates instead of overflowing
        {"Plain:Test", 90, {1, 0, 0}, true, VoxelRotation::Up},  // no rotation: always Up
        {"Bare:Test", 0, {}, false, std::nullopt},
        {"Pipe:Test", 0, {0, 1, 0}, false, VoxelRotation::Up},
        {"Pipe:Test", 0, {1, 0, 0}, true, VoxelRotation::West},
        {"Pipe:Test", 0, {0, 0, 0}, false, std::nullopt},
        {"Pipe:Test", 0, {1, 1, 0}, false, std::nullopt},
    };
    for (const Case& c : cases) {
        // Copies the bindings per case, so this case's heading, face and flip never leak into the
        // next one.
        ScopeVars view = vars;
        view.set("heading", math::Vec2{c.heading, 99}).set("face", c.face).set("flipped", c.flipped);
        auto v = value_of<std::optional<ConstructVariantHandle>>(
            *engine,
            std::string("return get_construct(game_state, ConstructIdentifier('") + c.construct +
                "')):get_variant(heading, face, flipped)",
            view);
        // Stops this case before dereferencing when presence differs from what was expected.
        ASSERT_EQ(v.has_value(), c.expect.has_value()) << c.construct << " " << c.heading;
        if (v) {
            EXPECT_EQ((*v)->rotation, *c.expect) << c.construct << " " << c.heading;
        }
    }
}

TEST_F(ContentModulesTest, RecipesLookupOrderAndProperties) {
    // 'Anvil' is unknown, and the lowercase 'furnace' also finds nothing, so station names match
    // case-sensitively. Entry 8 is Zzz, the priority -1 recipe. Changing a quantity in `inputs`
    // does not change `r.inputs`, because each read yields a new list.
    check_cases(*engine, {
        {"local out = {}; for _, r in ipairs(get_crafter_recipes(game_state, 'Furnace')) do out[#out + 1] = r.name end; "
         "return table.concat(out, ' ')",
         "Ccc Ccc Bbb Bbb Aaa Aaa Zzz Zzz"},  // listed once per mention of the station
        {"get_crafter_recipes(game_state, 'Anvil')", "()"},
        {"get_crafter_recipes(game_state, 'furnace')", "()"},
        {"local r = get_crafter_recipes(game_state, 'Furnace')[8]; return r.priority .. ' ' .. #r.crafted_in .. ' ' .. "
         "r.crafted_in[2] .. ' ' .. r.inputs[1].quantity .. r.inputs[1].item.name .. ' ' .. r.outputs[1].item.name",
         "-1 2 Furnace 2Ore:Test name Ingot:Test name"},
        {"local r = get_crafter_recipes(game_state, 'Furnace')[1]; return get(game_state, r.identifier).name", "Ccc"},
        {"local r = get_crafter_recipes(game_state, 'Furnace')[1]; local i = r.inputs; i[1].quantity = 50; "
         "return r.inputs[1].quantity",
         "2"},
    }, vars);
}

TEST_F(ContentModulesTest, ModelValuesAndFakeRender) {
    const auto blend = value_of<AnimationBlend>(*engine, "return AnimationBlend('Walk', 0.1, 1e300)");
    EXPECT_EQ(blend.animation, "Walk");
    EXPECT_EQ(blend.progress, 0.1f);
    // 1e300 exceeds float range and must become infinity.
    EXPECT_TRUE(std::isinf(blend.priority));  // out of the 32-bit range: no undefined conversion

    // Components outside [0, 1] are kept as given, not clamped.
    EXPECT_EQ(value_of<Rgba>(*engine, "return tint(2.0, -1.0, 0.5, 1)"), (Rgba{2.0f, -1.0f, 0.5f, 1.0f}));

    // An aliasing pointer with no owner at a made-up address: this test only compares its address
    // with what ModelMaterial stores.
    auto shader = std::shared_ptr<const Shader>(std::shared_ptr<int>(), reinterpret_cast<const Shader*>(0x10));
    auto image = std::make_shared<int>(7);
    // The GpuTexture pointer aliases the int owned by `image`, so its lifetime follows `image`.
    auto texture = std::make_shared<const Texture>(
        Texture{TextureIdentifier("Skin:Test"), std::shared_ptr<const GpuTexture>(image, reinterpret_cast<const GpuTexture*>(image.get()))});
    ScopeVars v;
    v.set("shader", ShaderHandle(shader)).set("skin", TextureHandle(texture));
    const auto with = value_of<ModelMaterial>(*engine, "return ModelMaterial('Body', tint(1, 0, 0, 1), skin, shader, true)", v);
    EXPECT_EQ(with.name, "Body");
    EXPECT_EQ(with.tint, (Rgba{1, 0, 0, 1}));
    EXPECT_EQ(with.albedo.get(), texture->image.get());  // the texture's image, shared
    EXPECT_EQ(with.shader.get(), shader.get());
    EXPECT_TRUE(with.double_sided);
    // Only a TextureHandle fills the albedo. A nil, a number, a string id or a TextureIdentifier
    // all leave it null without raising an error.
    for (const char* albedo : {"nil", "5", "'Skin:Test'", "TextureIdentifier('Skin:Test')"}) {
        const auto without =
            value_of<ModelMaterial>(*engine, std::string("return ModelMaterial('Body', tint(1, 1, 1, 1), ") + albedo + ", shader, false)", v);
        EXPECT_EQ(without.albedo, nullptr) << albedo;
    }
    // A nil shader finds no overload, unlike a nil albedo, and `tint` needs all four components.
    check_cases(*engine, {{"ModelMaterial('Body', tint(1, 1, 1, 1), nil, nil, true)", "no overload of 'ModelMaterial'", true},
                          {"tint(1, 1, 1)", "no overload of 'tint'", true}},
                v);

    ScopeVars fake;
    // A FakeRender exposes its tint and rotation to scripts. The rotation's tostring is its name,
    // here East2.
    fake.set("render", FakeRender{{0.5f, 0.25f, 1.0f, 0.85f}, VoxelRotation::East2});
    check_cases(*engine, {{"tostring(render.rotation)", "East2"}}, fake);
    EXPECT_EQ(value_of<Rgba>(*engine, "return render.tint", fake), (Rgba{0.5f, 0.25f, 1.0f, 0.85f}));
}

}  // namespace
}  // namespace kest::modules
