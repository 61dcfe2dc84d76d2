// Content at play time: dropping items, previewing, validating and placing constructs, and matching
// recipes against inventories, through Lua on a small world.
#include <gtest/gtest.h>

#include "client_state.hpp"
#include "modules/client_handles.hpp"
#include "modules/construct.hpp"
#include "play_fixture.hpp"
#include "util/thread_rng.hpp"

namespace kest::modules {
namespace {

using test::stack;

// Registers the entity type that `drop` spawns, checked against `e.prefab` below, and one item
// that stacks to 64. Lua sees `A` as a one-item stack of that item.
class DropTest : public test::PlayWorld {
protected:
    void SetUp() override {
        PlayWorld::SetUp();
        dropped = add_entity_type("DroppedItem:Kestrunia", "");
        a = add_item("A:Test", 64);
        vars.set("A", stack(a, 1));
    }
    // Copies every entity cell in the world, in the map's own order. Callers use only the count,
    // or the single entry when there is one.
    std::vector<EntityCell> drops() const {
        std::vector<EntityCell> out;
        for (const auto& [id, cell] : game.borrow()->world.entities) out.push_back(cell);
        return out;
    }
    std::shared_ptr<const EntityPrefab> dropped;
    std::shared_ptr<const ItemPrefab> a;
};

// `expected` is a copy of the world's generator taken before the drop, so replaying it gives the
// draws `drop` made. The first three uniform doubles form the velocity, with 0.5 added to y, and
// the next u64 is the id. The 500 exceeds A's stack size of 64.
TEST_F(DropTest, OneEntityHoldingTheWholeStackThrownWithThreeDraws) {
    Xoshiro256pp expected = game.borrow()->world.random;
    check({{"drop(ItemStack(A.item, 500, MetaData()), Vec3(1, 2, 3), game_state)", "()"}});
    auto all = drops();
    ASSERT_EQ(all.size(), 1u);
    {
        const Entity& e = *all[0].borrow();
        const double r1 = uniform_unit_double(expected), r2 = uniform_unit_double(expected),
                     r3 = uniform_unit_double(expected);
        EXPECT_EQ(e.velocity, glm::dvec3(r1, r2 + 0.5, r3));
        EXPECT_EQ(e.id, EntityId{expected.next_u64()});  // the id is the fourth draw
        EXPECT_EQ(e.position, glm::dvec3(1, 2, 3));
        EXPECT_EQ(e.prefab, dropped);
        EXPECT_EQ(e.metadata.size(), 1u);
        const Inventory* inv = e.metadata.get_as<Inventory>("State:Inventory");
        ASSERT_TRUE(inv && inv->size() == 1 && (*inv)[0]);
        EXPECT_EQ((*inv)[0]->quantity, 500u);  // the stack size is not applied
    }
    // The next drop takes the next draws; a voxel location drops at the voxel's centre.
    game.borrow_mut()->world.entities.clear();
    // The stack is given by identifier with quantity 0, and the tag `Wet` is set on it. Both must
    // survive into the dropped entity's inventory.
    check({{"local m = MetaData() m:set_tag('Wet') local w = WeakItemStack('A:Test', 0) w:with_state(m) "
            "drop(w, VoxelLocation(1, 2, -3), game_state)",
            "()"}});
    all = drops();
    ASSERT_EQ(all.size(), 1u);
    const Entity& e = *all[0].borrow();
    const double r1 = uniform_unit_double(expected), r2 = uniform_unit_double(expected), r3 = uniform_unit_double(expected);
    EXPECT_EQ(e.velocity, glm::dvec3(r1, r2 + 0.5, r3));
    // A voxel location drops at its centre, which adds 0.5 to each axis: (1, 2, -3) becomes (1.5,
    // 2.5, -2.5).
    EXPECT_EQ(e.position, glm::dvec3(1.5, 2.5, -2.5));
    const Inventory* inv = e.metadata.get_as<Inventory>("State:Inventory");
    ASSERT_TRUE(inv && inv->size() == 1 && (*inv)[0]);
    EXPECT_EQ((*inv)[0]->quantity, 0u);  // a stack of 0 drops too
    EXPECT_TRUE((*inv)[0]->metadata.contains("Wet"));
    // A third field of true marks the last row as expected to fail with that message. The failed
    // drop spawns nothing.
    check({
        {"drop(ItemStack(A.item, 1, MetaData()), Vec3(0.5, 0, 0), game_state)", "()"},
        {"drop(A, VoxelLocation(0, 0, 0), game_state)", "()"},
        {"drop(WeakItemStack('A:Test', 2), Vec3(0, 0, 0), game_state)", "()"},
        {"drop(WeakItemStack('Nothing:Test', 2), Vec3(0, 0, 0), game_state)",
         "drop: no item is registered as 'Nothing:Test'", true},
    });
    // The second drop plus the three successful rows give 4 entities. The earlier drop was cleared
    // away.
    EXPECT_EQ(drops().size(), 4u);
}

// A two-cell construct of beams on a base, one whose second cell refuses to be placed, and the
// preview of both.
class ConstructPlayTest : public test::PlayWorld {
protected:
    // Beam's `on_place` accepts, and prints its location only when its `l` and `o` arguments
    // compare equal; both placed beams print below. Bad always cancels. `Warning:Kestrunia` is the
    // voxel the preview shows at an unmet requirement.
    void SetUp() override {
        PlayWorld::SetUp();
        beam = add_voxel("Beam:Test", "local function at(l) return l.x .. ',' .. l.y .. ',' .. l.z end\n"
                                      "function on_place(v, l, o, e, gs) if l == o then print('beam ' .. at(l)) end "
                                      "return event.ACCEPT end\n");
        bad = add_voxel("Bad:Test", "function on_place(v, l, o, e, gs) return event.CANCEL end\n");
        base = add_voxel("Base:Test", "");
        stone = add_voxel("Stone:Test", "");
        add_voxel("Warning:Kestrunia", "");
        MetaDataContainer m;
        m.set("Level", MetaData::i64(2));
        // The requirement of `good` names this exact variant: Base, rotation Up, Level 2. A Base
        // with a different level or rotation fails validation.
        base_level = base->get_variant(VoxelRotation::Up, m);
        // Offsets are relative to the origin passed to validate, place or render. Both constructs
        // fill the origin and the cell above it; `good` also needs the level-2 base one below.
        good.voxels = {{{0, 0, 0}, beam->get_variant()}, {{0, 1, 0}, beam->get_variant()}};
        good.requirements = {{{0, -1, 0}, {base_level}}};
        refused.voxels = {{{0, 0, 0}, beam->get_variant()}, {{0, 1, 0}, bad->get_variant()}};
        // `mob` is the entity passed as placer, spawned at (0, 0, 0), so the `get_entities` filter
        // in the rollback test finds it.
        vars.set("good", std::make_shared<const ConstructVariant>(good))
            .set("refused", std::make_shared<const ConstructVariant>(refused))
            .set("mob", entity_handle(spawn(add_entity_type("Mob:Test", ""), {0, 0, 0})));
    }
    std::shared_ptr<const VoxelPrefab> beam, bad, base, stone;
    VoxelVariantHandle base_level;
    ConstructVariant good, refused;
};

// Rows run in order on one world that is never reset, so each arrangement builds on the ones
// before. The occupied row sets the base and a stone above the origin. The last row overwrites
// that stone with air carrying rotation and metadata, and validation then passes. Reported offsets
// are relative to the origin: (3, 3, 3) is `0, -1, 0` from (3, 4, 3).
TEST_F(ConstructPlayTest, ValidationTexts) {
    struct Row {
        const char* name;
        std::function<void()> arrange;
        const char* expect;
    };
    const std::vector<Row> rows = {
        {"unloaded", [] {}, "0, 0, 0 - Outside of world boundaries."},
        {"no base", [] {}, "0, -1, 0 - Needs one of: Base"},
        {"base of another level", [&] { set({3, 3, 3}, base->get_variant()); }, "0, -1, 0 - Needs one of: Base"},
        {"base of another rotation", [&] { set({3, 3, 3}, base->get_variant(VoxelRotation::East, base_level->metadata)); },
         "0, -1, 0 - Needs one of: Base"},
        {"occupied", [&] { set({3, 3, 3}, base_level), set({3, 5, 3}, stone->get_variant()); }, "0, 1, 0 - Area occupied!"},
        {"air with metadata and rotation is free",
         [&] { set({3, 5, 3}, air->get_variant(VoxelRotation::North, base_level->metadata)); }, "nil"},
    };
    for (const auto& row : rows) {
        row.arrange();
        // Only the unloaded row uses y = 300. That makes the origin cell itself, offset `0, 0, 0`,
        // fall outside the world.
        const std::string where = std::string(row.name) == "unloaded" ? "VoxelLocation(3, 300, 3)" : "VoxelLocation(3, 4, 3)";
        auto r = run("return tostring(validate(good, " + where + ", game_state))");
        ASSERT_TRUE(r) << row.name << ": " << r.error();
        EXPECT_EQ(r.value(), row.expect) << row.name;
        // place answers the same and changes nothing.
        if (std::string(row.expect) != "nil") {
            auto p = run("return tostring(place(good, " + where + ", mob, game_state))");
            ASSERT_TRUE(p) << p.error();
            EXPECT_EQ(p.value(), row.expect) << row.name;
            EXPECT_NE(name_at({3, 4, 3}), "Beam:Test") << row.name;
        }
    }
}

// With the base in place, both beams are placed and each prints in cell order. Place returns nil
// on success.
TEST_F(ConstructPlayTest, PlacementWithEventsAndRollback) {
    set({3, 3, 3}, base_level);
    EXPECT_EQ(printed_by("assert(good:place(VoxelLocation(3, 4, 3), mob, game_state) == nil)"), "beam 3,4,3\nbeam 3,5,3\n");
    EXPECT_EQ(name_at({3, 4, 3}) + " " + name_at({3, 5, 3}), "Beam:Test Beam:Test");
    // The second cell refuses: its location is reported and the first cell is as it was.
    check({{"refused:place(VoxelLocation(8, 4, 8), mob, game_state)", "8, 5, 8 - Failed to place voxel."}});
    EXPECT_EQ(name_at({8, 4, 8}) + " " + name_at({8, 5, 8}), "Air:Kestrunia Air:Kestrunia");
    // Validation of `refused` passes at (8, 4, 8) even though placing it fails there. Validate
    // does not ask the cells' `on_place` handlers.
    check({{"refused:validate(VoxelLocation(8, 4, 8), game_state)", "()"}});
    // Inside a filter of get_entities the game state is held: validation reads, placement cannot.
    check({{"local r game_state:get_entities(Vec3(0, 0, 0), Vec3(0, 0, 0), function(e) "
            "r = tostring(refused:validate(VoxelLocation(8, 4, 8), game_state)) .. ' ' .. "
            "tostring(pcall(place, refused, VoxelLocation(8, 4, 8), e, game_state)) return false end) return r",
            "nil false"}});
    EXPECT_EQ(name_at({8, 4, 8}), "Air:Kestrunia");
}

// The client state is built over the same game, and `render` writes into its `render_commands`
// without changing the world. The stone one above the origin makes that cell occupied. The missing
// base gets a Warning voxel at its location, (3, 3, 3).
TEST_F(ConstructPlayTest, PreviewCommandsJudgeTheReplica) {
    auto client = make_client_state(game, "STEAM_1");
    vars.set("client_state", client_state_handle(client));
    set({3, 5, 3}, stone->get_variant());
    check({{"render(good, VoxelLocation(3, 4, 3), client_state)", "()"}});
    const auto& commands = client.borrow()->render_commands;
    ASSERT_EQ(commands.size(), 3u);  // two cells and the unmet base
    auto find = [&](VoxelLocation l) -> const VoxelRenderCommand& {
        for (const auto& c : commands)
            if (c.location == l) return c;
        throw std::runtime_error("no command");
    };
    EXPECT_EQ(find({3, 4, 3}).tint, (Rgba{1.1f, 1.1f, 1.5f, 0.6f}));  // free
    EXPECT_EQ(find({3, 5, 3}).tint, (Rgba{3.0f, 0.5f, 0.5f, 0.9f}));  // occupied
    EXPECT_EQ(find({3, 3, 3}).voxel->prefab->identifier.identifier(), "Warning:Kestrunia");
    EXPECT_FLOAT_EQ(find({3, 4, 3}).scale, 0.85f);
    EXPECT_EQ(name_at({3, 4, 3}), "Air:Kestrunia");  // nothing placed
}

// Recipes by station, matched against input and output arrays.
class RecipeMatchTest : public test::PlayWorld {
protected:
    // Each station from S1 to S8 holds recipes that exercise one matching rule in the table below.
    // S7 and S8 hold two or three recipes each, to test the choice between several matches.
    void SetUp() override {
        PlayWorld::SetUp();
        a = add_item("A:Test", 64);
        b = add_item("B:Test", 64);
        c = add_item("C:Test", 64);
        mark.set("Mark", MetaData::tag());
        recipe("Two:Test", "S1", 0, {stack(a, 2)}, {});
        recipe("OneFive:Test", "S2", 0, {stack(a, 1), stack(a, 5)}, {});
        recipe("Pair:Test", "S3", 0, {stack(a, 1), stack(a, 1)}, {});
        recipe("Plain:Test", "S4", 0, {stack(a, 1)}, {});
        recipe("TwoOut:Test", "S5", 0, {}, {stack(b, 1), stack(c, 1)});
        recipe("OneOut:Test", "S6", 0, {}, {stack(b, 2)});
        recipe("Late:Test", "S7", 1, {stack(a, 1)}, {});
        recipe("Early:Test", "S7", 0, {stack(a, 1)}, {});
        recipe("Alpha:Test", "S8", 0, {stack(a, 1)}, {});
        recipe("Beta:Test", "S8", 0, {stack(a, 1)}, {});
        recipe("Last:Test", "S8", -1, {}, {});
        vars.set("A", stack(a, 1)).set("B", stack(b, 1)).set("C", stack(c, 1)).set("mark", mark);
    }
    // Builds one recipe for one station and registers it. The name is the identifier up to its
    // colon, so `Two:Test` is named `Two`, which is what the table compares.
    void recipe(const char* id, const char* station, std::int64_t priority, std::vector<ItemStack> in,
                std::vector<ItemStack> out) {
        Recipe r;
        r.identifier = RecipeIdentifier(id);
        r.name = std::string(id).substr(0, std::string(id).find(':'));
        r.priority = priority;
        r.crafted_in = {station};
        r.inputs = std::move(in);
        r.outputs = std::move(out);
        add_recipe(std::move(r));
    }
    std::shared_ptr<const ItemPrefab> a, b, c;
    MetaDataContainer mark;
};

// Each row asks for the recipe at a station given input and output arrays, and compares the
// matched name or `nil`. `false` and `5` stand in as non-stack entries.
TEST_F(RecipeMatchTest, MatchingTable) {
    struct Row {
        const char* station;
        const char* inputs;
        const char* outputs;
        const char* expect;
    };
    // Row notes: S2 fails when A5 comes second, because A1 takes the first slot holding at least 1
    // (the A5) and A5 is left with only A1. In the S3 pair row the two A1 inputs take slots 1 and
    // 4, and the `false` and `5` between them never match. S6 outputs B2 with a stack size of 64:
    // 62 + 2 = 64 fits, 63 + 2 = 65 does not. An output slot with another item or other metadata
    // blocks the output, while an empty or zero-quantity slot does not.
    const std::vector<Row> rows = {
        {"S1", "{S(A, 1), S(A, 1)}", "{}", "nil"},  // no one slot holds 2
        {"S1", "{S(B, 9), S(A, 2)}", "{}", "Two"},
        {"S2", "{S(A, 5), S(A, 1)}", "{}", "nil"},  // greedy: the first input takes slot 1
        {"S2", "{S(A, 1), S(A, 5)}", "{}", "OneFive"},
        {"S3", "{S(A, 10)}", "{}", "nil"},  // every input needs its own slot
        {"S3", "{S(A, 10), false, 5, S(A, 1)}", "{}", "Pair"},
        {"S4", "{S(A, 1, mark)}", "{}", "nil"},
        {"S4", "{S(A, 0), S(A, 1)}", "{}", "Plain"},
        {"S4", "{S(A, 0)}", "{}", "nil"},  // a stack of 0 is an empty slot
        {"S5", "{}", "{false, false}", "TwoOut"},
        {"S5", "{}", "{false}", "nil"},
        {"S6", "{}", "{S(C, 3)}", "nil"},
        {"S6", "{}", "{S(C, 0)}", "OneOut"},
        {"S6", "{}", "{S(B, 62)}", "OneOut"},  // room for 2 more
        {"S6", "{}", "{S(B, 63)}", "nil"},
        {"S6", "{}", "{S(B, 1, mark)}", "nil"},
        {"S7", "{S(A, 1)}", "{}", "Early"},
        {"S8", "{S(A, 1)}", "{}", "Beta"},  // equal priority: the greater name first
        {"S8", "{}", "{}", "Last"},
        {"Nowhere", "{S(A, 1)}", "{}", "nil"},
    };
    // `S` builds a stack from one of the bound stacks' items, with an optional metadata container
    // defaulting to empty.
    const std::string prelude = "local function S(s, n, m) return ItemStack(s.item, n, m or MetaData()) end ";
    for (const auto& row : rows) {
        auto r = run(prelude + "local r = find_possible_recipe('" + row.station + "', " + row.inputs + ", " + row.outputs +
                     ", game_state) return r and r.name or 'nil'");
        ASSERT_TRUE(r) << row.station << " " << row.inputs << ": " << r.error();
        EXPECT_EQ(r.value(), row.expect) << row.station << " " << row.inputs << " " << row.outputs;
    }
    // The S8 listing order is checked directly: Beta0 Alpha0 Last-1. A station with no recipes
    // returns nothing.
    check({
        {"local t = {} for i, r in ipairs(get_crafter_recipes(game_state, 'S8')) do t[i] = r.name .. r.priority end "
         "return table.concat(t, ' ')",
         "Beta0 Alpha0 Last-1"},
        {"get_crafter_recipes(game_state, 'Nowhere')", "()"},
    });
}

}  // namespace
}  // namespace kest::modules
