/*
 * Tests how recipe builders become recipes, how recipes are grouped by crafting station, and how a
 * recipe is matched against input and output slots. A fixture registry of three test items backs
 * all of it. Builders name items by identifier; `to_recipe` resolves those names against the
 * registry or returns an error string. Registered recipes are grouped per station only when
 * `index_station_recipes` runs, so recipes must be added before indexing and indexing must come
 * before station lookups. `find_possible_recipe` then scans a station's list in its stored order.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "assets/recipe.hpp"

using namespace kest;

namespace {

// Builds a container holding one string entry, so expected metadata and stack metadata can be
// compared with `==`.
MetaDataContainer meta(std::string key, std::string value) {
    MetaDataContainer m;
    m.set(std::move(key), MetaData::string(std::move(value)));
    return m;
}

// Makes a stack that names its item only by identifier; nothing is looked up until the stack is
// converted or resolved against the assets.
WeakItemStack W(std::string_view item, std::uint32_t quantity, MetaDataContainer m = {}) {
    return WeakItemStack{ItemIdentifier(item), quantity, std::move(m)};
}

class RecipeTest : public ::testing::Test {
protected:
    // Stack limits are 64, 64 and 4; the limit of 4 on the pickaxe is what the output-room cases
    // in MatcherSlotRules depend on.
    RecipeTest() {
        const std::pair<const char*, std::uint32_t> items[] = {{"Plank:Test", 64}, {"Stick:Test", 64}, {"Pickaxe:Test", 4}};
        for (auto [id, stack] : items) {
            auto prefab = std::make_shared<const ItemPrefab>(
                ItemBuilder::create(id, id, "", "Icon:Test").stacking_to(stack).to_prefab());
            assets.items.emplace(prefab->identifier, prefab);
        }
    }

    // `to_recipe` yields either an error string or a Recipe; an error is reported as a non-fatal
    // failure and nullptr comes back, so the caller's ASSERT_TRUE stops the test.
    std::shared_ptr<const Recipe> convert(const RecipeBuilder& b) {
        auto result = b.to_recipe(assets);
        if (auto* error = std::get_if<std::string>(&result)) {
            ADD_FAILURE() << *error;
            return nullptr;
        }
        return std::make_shared<const Recipe>(std::get<Recipe>(std::move(result)));
    }
    // A failing ASSERT_TRUE only returns from this helper, so the test body keeps running after a
    // failed add.
    void add(const RecipeBuilder& b) {
        auto r = convert(b);
        ASSERT_TRUE(r);
        assets.recipes.emplace(r->identifier, r);
    }
    // Returns the sentinel "<nothing>" when the station has no list at all, which keeps that case
    // apart from an empty list; otherwise gives the identifiers in their stored order.
    std::vector<std::string> station(const std::string& name) const {
        const auto* list = assets.get_crafter_recipes(name);
        if (!list) return {"<nothing>"};
        std::vector<std::string> ids;
        for (const auto& r : *list) ids.push_back(r->identifier.identifier());
        return ids;
    }
    // Resolves through the fixture's registry, so the item must be one of the three registered
    // ones.
    SlotData slot(std::string_view item, std::uint32_t quantity, MetaDataContainer m = {}) const {
        return W(item, quantity, std::move(m)).resolve(assets);
    }

    Assets assets;
};

TEST_F(RecipeTest, ConversionResolvesStacksInOrderAndKeepsTheRest) {
    const RecipeBuilder queued = RecipeBuilder::new_basic("Pickaxe:Test", "Pickaxe", -1, "PickIcon:Test")
                                     .crafted_in("Workbench")
                                     .crafted_in("Anvil")
                                     .crafted_in("Workbench")
                                     .with_input(W("Plank:Test", 3, meta("wood", "oak")))
                                     .with_input(W("Stick:Test", 2))
                                     .with_output(W("Pickaxe:Test", 1, meta("tier", "wood")));
    auto r = convert(queued);
    ASSERT_TRUE(r);

    EXPECT_EQ(r->identifier.identifier(), "Pickaxe:Test");
    EXPECT_EQ(r->name, "Pickaxe");
    EXPECT_EQ(r->priority, -1);  // as given; only the station order reads it unsigned
    EXPECT_EQ(r->icon.identifier(), "PickIcon:Test");
    // Repeated stations are kept as given, duplicates and order included.
    EXPECT_EQ(r->crafted_in, (std::vector<std::string>{"Workbench", "Anvil", "Workbench"}));

    ASSERT_EQ(r->inputs.size(), 2u);
    EXPECT_EQ(r->inputs[0].item, assets.get_item(ItemIdentifier("Plank:Test")));  // the registry's handle
    EXPECT_EQ(r->inputs[0].quantity, 3u);
    EXPECT_EQ(r->inputs[0].metadata, meta("wood", "oak"));
    EXPECT_EQ(r->inputs[1].item, assets.get_item(ItemIdentifier("Stick:Test")));
    EXPECT_EQ(r->inputs[1].quantity, 2u);
    EXPECT_TRUE(r->inputs[1].metadata.empty());
    ASSERT_EQ(r->outputs.size(), 1u);
    EXPECT_EQ(r->outputs[0].item, assets.get_item(ItemIdentifier("Pickaxe:Test")));
    EXPECT_EQ(r->outputs[0].metadata, meta("tier", "wood"));

    // Converting leaves the queued builder whole; the moving form gives the same recipe.
    EXPECT_EQ(queued.inputs[0].metadata, meta("wood", "oak"));
    // `to_recipe` accepts either the whole Assets or just its item map; both calls are made in
    // this test.
    auto moved = queued.clone().to_recipe(assets.items);
    ASSERT_TRUE(std::holds_alternative<Recipe>(moved));
    EXPECT_EQ(std::get<Recipe>(moved).inputs, r->inputs);
    EXPECT_EQ(std::get<Recipe>(moved).outputs, r->outputs);
}

// A recipe with no stations, inputs or outputs still converts.
TEST_F(RecipeTest, EmptyRecipeConvertsAndIsInNoStation) {
    add(RecipeBuilder::new_basic("Nothing:Test", "", 0, ""));
    index_station_recipes(assets);
    // With no stations named, indexing creates no entry at all rather than an empty list.
    EXPECT_TRUE(assets.recipes_by_station.empty());
    // Dereferencing the lookup relies on `add` having registered this identifier.
    const auto& r = *assets.get_recipe(RecipeIdentifier("Nothing:Test"));
    EXPECT_TRUE(r->inputs.empty());
    EXPECT_TRUE(r->outputs.empty());
}

// The first unregistered item ends the conversion; inputs are all resolved before any output.
TEST_F(RecipeTest, MissingItemNamesTheItemAndTheRecipe) {
    struct Case {
        const char* what;
        std::vector<WeakItemStack> inputs, outputs;
        std::string error;
    };
    // In the first case Iron (input) and Gold (output) are both missing, but only Iron is
    // reported, because inputs are resolved before outputs and the first failure stops the
    // conversion.
    const std::vector<Case> cases = {
        {"second input and first output missing",
         {W("Plank:Test", 1), W("Iron:Test", 1)},
         {W("Gold:Test", 1)},
         "Failed to find item 'Iron:Test' used as input for recipe 'Pickaxe:Test'"},
        {"first of two missing inputs",
         {W("Tin:Test", 1), W("Iron:Test", 1)},
         {},
         "Failed to find item 'Tin:Test' used as input for recipe 'Pickaxe:Test'"},
        {"second output missing",
         {W("Plank:Test", 1)},
         {W("Pickaxe:Test", 1), W("Gold:Test", 1)},
         "Failed to find item 'Gold:Test' used as output for recipe 'Pickaxe:Test'"},
        // Lookups are by identifier, case included.
        {"case differs",
         {},
         {W("pickaxe:Test", 1)},
         "Failed to find item 'pickaxe:Test' used as output for recipe 'Pickaxe:Test'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto b = RecipeBuilder::new_basic("Pickaxe:Test", "Pickaxe", 0, "Icon:Test");
        for (const auto& in : c.inputs) b.with_input(in);
        for (const auto& out : c.outputs) b.with_output(out);
        // Each case is checked on the builder in place and on a clone; both must give the same
        // message.
        for (auto result : {b.to_recipe(assets.items), b.clone().to_recipe(assets.items)}) {
            ASSERT_TRUE(std::holds_alternative<std::string>(result));
            EXPECT_EQ(std::get<std::string>(result), c.error);
        }
    }
}

TEST_F(RecipeTest, StationIndexOrdersByUnsignedPriorityThenNameDescending) {
    add(RecipeBuilder::new_basic("Five:Test", "Five", 5, "").crafted_in("Workbench"));
    add(RecipeBuilder::new_basic("One:Test", "One", 1, "").crafted_in("Workbench").crafted_in("Furnace"));
    add(RecipeBuilder::new_basic("Last:Test", "Last", -1, "").crafted_in("Workbench"));
    add(RecipeBuilder::new_basic("Axe:Test", "Axe", 3, "").crafted_in("Workbench"));
    add(RecipeBuilder::new_basic("Bow:Test", "Bow", 3, "").crafted_in("Workbench"));
    add(RecipeBuilder::new_basic("Max:Test", "Max", INT64_MAX, "").crafted_in("Workbench"));
    add(RecipeBuilder::new_basic("Twice:Test", "Twice", 7, "").crafted_in("Anvil").crafted_in("Anvil"));
    // Priorities are compared as unsigned, so -1 becomes the largest value and sorts after
    // INT64_MAX; equal priorities fall back to the name in descending order.
    index_station_recipes(assets);

    // Tracing the order: One (1), then Bow and Axe (3, with "Bow" above "Axe"), Five (5), Max
    // (INT64_MAX), and Last (-1 read as the unsigned maximum).
    EXPECT_EQ(station("Workbench"),
              (std::vector<std::string>{"One:Test", "Bow:Test", "Axe:Test", "Five:Test", "Max:Test", "Last:Test"}));
    EXPECT_EQ(station("Furnace"), (std::vector<std::string>{"One:Test"}));
    EXPECT_EQ(station("Anvil"), (std::vector<std::string>{"Twice:Test", "Twice:Test"}));  // once per mention
    // Station names are exact texts; an unknown station has no list at all.
    EXPECT_EQ(station("workbench"), (std::vector<std::string>{"<nothing>"}));
    EXPECT_EQ(station("Loom"), (std::vector<std::string>{"<nothing>"}));
    // An unknown station yields nullptr even when both slot lists are empty.
    EXPECT_EQ(find_possible_recipe(assets, "Loom", {}, {}), nullptr);
}

// One recipe against an input and an output inventory.
TEST_F(RecipeTest, MatcherSlotRules) {
    // A default SlotData is an empty slot.
    const SlotData empty;
    struct Case {
        const char* what;
        std::vector<WeakItemStack> inputs, outputs;
        std::vector<SlotData> in_slots, out_slots;
        bool matches;
    };
    // Inputs are served greedily in order. In the second case the input of 1 takes the first slot,
    // which holds 5, so the input of 5 is left with only the slot of 1 and fails; swapping the
    // slots makes it succeed. An output slot serves when it is empty or holds a quantity-0 stack,
    // or when it holds the same item with equal metadata and quantity plus output is at most the
    // limit of 4: 3+1 and 1+3 fit, 4+1 does not. Adding 1 to UINT32_MAX in 32 bits would give 0,
    // and that case expects no match.
    const std::vector<Case> cases = {
        {"no single slot holds two", {W("Plank:Test", 2)}, {},
         {slot("Plank:Test", 1), slot("Plank:Test", 1)}, {}, false},
        {"greedy: first input takes the big slot", {W("Plank:Test", 1), W("Plank:Test", 5)}, {},
         {slot("Plank:Test", 5), slot("Plank:Test", 1)}, {}, false},
        {"greedy: small slot first", {W("Plank:Test", 1), W("Plank:Test", 5)}, {},
         {slot("Plank:Test", 1), slot("Plank:Test", 5)}, {}, true},
        {"each input needs its own slot", {W("Plank:Test", 1), W("Plank:Test", 1)}, {},
         {slot("Plank:Test", 10)}, {}, false},
        {"slot metadata must equal input metadata", {W("Plank:Test", 1)}, {},
         {slot("Plank:Test", 4, meta("wood", "oak"))}, {}, false},
        {"equal metadata serves", {W("Plank:Test", 1, meta("wood", "oak"))}, {},
         {slot("Stick:Test", 4), slot("Plank:Test", 4, meta("wood", "oak"))}, {}, true},
        {"quantity 0 stack is an empty slot", {W("Plank:Test", 0)}, {}, {slot("Plank:Test", 0)}, {}, false},
        {"zero-quantity input takes any stack of its item", {W("Plank:Test", 0)}, {}, {slot("Plank:Test", 1)}, {},
         true},
        {"empty output slots serve two outputs", {}, {W("Plank:Test", 1), W("Stick:Test", 1)}, {},
         {empty, empty}, true},
        {"each output needs its own slot", {}, {W("Plank:Test", 1), W("Stick:Test", 1)}, {}, {empty}, false},
        {"another item blocks an output slot", {}, {W("Stick:Test", 1)}, {}, {slot("Pickaxe:Test", 3)}, false},
        {"quantity 0 output slot is empty", {}, {W("Stick:Test", 1)}, {}, {slot("Pickaxe:Test", 0)}, true},
        {"same item with room", {}, {W("Pickaxe:Test", 1)}, {}, {slot("Pickaxe:Test", 3)}, true},
        {"same item, small stack with room", {}, {W("Pickaxe:Test", 3)}, {}, {slot("Pickaxe:Test", 1)}, true},
        {"same item, stack full", {}, {W("Pickaxe:Test", 1)}, {}, {slot("Pickaxe:Test", 4)}, false},
        {"same item, other metadata", {}, {W("Pickaxe:Test", 1)}, {},
         {slot("Pickaxe:Test", 1, meta("tier", "wood"))}, false},
        {"huge slot quantity does not wrap", {}, {W("Pickaxe:Test", 1)}, {}, {slot("Pickaxe:Test", UINT32_MAX)},
         false},
        {"inputs and outputs together", {W("Plank:Test", 3), W("Stick:Test", 2)}, {W("Pickaxe:Test", 1)},
         {slot("Stick:Test", 2), empty, slot("Plank:Test", 3)}, {slot("Plank:Test", 1), empty}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto b = RecipeBuilder::new_basic("Case:Test", "Case", 0, "");
        for (const auto& in : c.inputs) b.with_input(in);
        for (const auto& out : c.outputs) b.with_output(out);
        auto r = convert(b);
        ASSERT_TRUE(r);
        // The list overload takes a pointer to a recipe list; a match means the returned pointer
        // is this very recipe.
        const std::vector<std::shared_ptr<const Recipe>> list{r};
        EXPECT_EQ(find_possible_recipe(&list, c.in_slots, c.out_slots) == r, c.matches);
    }
}

TEST_F(RecipeTest, MatcherReturnsTheFirstPossibleRecipeOfTheStation) {
    add(RecipeBuilder::new_basic("Sticks:Test", "Sticks", 0, "")
            .crafted_in("Workbench")
            .with_input(W("Plank:Test", 2))
            .with_output(W("Stick:Test", 4)));
    add(RecipeBuilder::new_basic("Pickaxe:Test", "Pickaxe", -1, "")
            .crafted_in("Workbench")
            .with_input(W("Plank:Test", 1))
            .with_output(W("Pickaxe:Test", 1)));
    add(RecipeBuilder::new_basic("Axe:Test", "Axe", 1, "").crafted_in("Workbench").with_input(W("Plank:Test", 1)));
    add(RecipeBuilder::new_basic("Bow:Test", "Bow", 1, "").crafted_in("Workbench").with_input(W("Plank:Test", 1)));
    // The Workbench order is now Sticks (0), Bow and Axe (1, name descending), then Pickaxe (-1,
    // read as the unsigned maximum).
    index_station_recipes(assets);

    auto found = [&](std::vector<SlotData> in, std::vector<SlotData> out) {
        auto r = find_possible_recipe(assets, "Workbench", in, out);
        return r ? r->identifier.identifier() : std::string("<none>");
    };
    EXPECT_EQ(found({slot("Plank:Test", 2)}, {SlotData{}}), "Sticks:Test");
    // Too few planks for sticks: of the equal priorities 1 the greater name wins, and the
    // priority -1 recipe, also possible, sorts after both.
    EXPECT_EQ(found({slot("Plank:Test", 1)}, {SlotData{}}), "Bow:Test");
    // The output slot is taken by another item: only recipes without outputs remain.
    EXPECT_EQ(found({slot("Plank:Test", 2)}, {slot("Plank:Test", 1)}), "Bow:Test");
    // Sticks are an input to none of the recipes, so nothing matches.
    EXPECT_EQ(found({slot("Stick:Test", 9)}, {SlotData{}}), "<none>");
    // With no slots at all, every recipe fails on its inputs, since each of them has at least one.
    EXPECT_EQ(found({}, {}), "<none>");
}

}  // namespace
