// Entities' inventories and interaction state at play time: stacks offered to an entity, and clicks
// in a voxel's window between the entity's and the voxel's inventory.
#include <gtest/gtest.h>

#include "play_fixture.hpp"

namespace kest::modules {
namespace {

using test::stack;

// The four entity types differ only in `on_insert`. Bag prints the slot, quantity and item name,
// then accepts. Refuser prints the slot and cancels. Plain has no handler. Meddler reads the
// entity's position, then tries to write its velocity. Huge's stack size is `0xFFFFFFFF`, so only
// the inventory's own limit caps it.
class EntityInventoryTest : public test::PlayWorld {
protected:
    void SetUp() override {
        PlayWorld::SetUp();
        bag = add_entity_type("Bag:Test",
                              "function on_insert(e, slot, stack, gs) print('insert ' .. slot .. ' ' .. stack.quantity .. "
                              "stack.item.name) return event.ACCEPT end\n");
        refuser = add_entity_type("Refuser:Test",
                                  "function on_insert(e, slot, stack, gs) print('refused ' .. slot) return event.CANCEL end\n");
        plain = add_entity_type("Plain:Test", "");
        meddler = add_entity_type("Meddler:Test",
                                  "function on_insert(e, slot, stack, gs) print('reads ' .. e.position.x) "
                                  "e.velocity = Vec3(1, 1, 1) return event.ACCEPT end\n");
        a = add_item("A:Test");
        b = add_item("B:Test");
        c = add_item("C:Test");
        huge = add_item("Huge:Test", 0xFFFFFFFFu);
        mark.set("Mark", MetaData::tag());
        vars.set("A", stack(a, 1)).set("B", stack(b, 1)).set("C", stack(c, 1)).set("H", stack(huge, 1)).set("mark", mark);
    }
    // An entity of the type holding these slots (or no inventory at all).
    EntityCell holder(const std::shared_ptr<const EntityPrefab>& type, std::optional<Inventory> slots) {
        // With no slots given, the entity gets no `State:Inventory` key at all, which differs from
        // an inventory of zero slots.
        MetaDataContainer m;
        if (slots) m.set("State:Inventory", MetaData::inventory(std::move(*slots)));
        // Each call spawns a fresh entity at (3, 4, 5) and rebinds Lua's `e` to it. Entities
        // spawned earlier stay in the world.
        auto cell = spawn(type, {3, 4, 5}, std::move(m));
        vars.set("e", entity_handle(cell));
        return cell;
    }
    // Writes `-` for an empty slot and appends `*` to a stack that carries metadata, so "A5* A5"
    // tells a marked stack from a plain one.
    static std::string slots_of(const EntityCell& e) {
        const Inventory* inv = e.borrow()->metadata.get_as<Inventory>("State:Inventory");
        if (!inv) return "no inventory";
        std::string s;
        for (const auto& slot : *inv) {
            if (!s.empty()) s += " ";
            s += slot ? slot->item->name + std::to_string(slot->quantity) + (slot->metadata.empty() ? "" : "*") : "-";
        }
        return s;
    }
    std::shared_ptr<const EntityPrefab> bag, refuser, plain, meddler;
    std::shared_ptr<const ItemPrefab> a, b, c, huge;
    MetaDataContainer mark;
};

// What try_insert_some gave back, as "A6 B2" or "nil".
const char* const kLeft = "local function left(r) if r == nil then return 'nil' end local t = {} for i, s in ipairs(r) do "
                          "t[i] = s.item.name .. s.quantity end return table.concat(t, ' ') end ";

// `asked` is the exact handler output for the row. An empty string means no handler ran: stacks
// put into empty slots are never asked about. The rows' merges assume A stacks to 64.
TEST_F(EntityInventoryTest, TryInsertSomeRows) {
    struct Row {
        const char* name;
        std::shared_ptr<const EntityPrefab> type;
        Inventory slots;
        const char* offer;
        const char* left;
        const char* after;
        const char* asked;
    };
    // Row traces: in the first row, C3 and B2 fill slots 0 and 1 and A1 is left. A60 + 10 stops at
    // 64, leaving 6. In the one-stack-per-slot row, A5 merges into slot 0 after a question and A7
    // fills the empty slot unasked. A 500 stack fits whole into an empty slot. In the huge row, 4
    // of 10 reach the quantity limit and 6 are left.
    const std::vector<Row> rows = {
        {"last offered into the first empty slot", bag, Inventory(2),
         "{ItemStack(A.item, 1, MetaData()), ItemStack(B.item, 2, MetaData()), ItemStack(C.item, 3, MetaData())}", "A1",
         "C3 B2", ""},
        {"merge up to the stack size", bag, {stack(a, 60)}, "{ItemStack(A.item, 10, MetaData())}", "A6", "A64",
         "insert 0 10A\n"},
        {"merge refused: nothing written", refuser, {stack(a, 60)}, "{ItemStack(A.item, 10, MetaData())}", "A10", "A60",
         "refused 0\n"},
        {"other metadata only into an empty slot", bag, {stack(a, 5, MetaDataContainer(mark)), std::nullopt},
         "{ItemStack(A.item, 5, MetaData())}", "nil", "A5* A5", ""},
        {"one offered stack per slot and call", bag, {stack(a, 10), std::nullopt},
         "{ItemStack(A.item, 5, MetaData()), ItemStack(A.item, 7, MetaData())}", "nil", "A15 A7", "insert 0 5A\n"},
        {"a whole big stack into an empty slot", bag, {std::nullopt}, "{ItemStack(A.item, 500, MetaData())}", "nil", "A500",
         ""},
        {"a stack of 0 is asked and leaves", bag, {stack(a, 3)}, "{ItemStack(A.item, 0, MetaData())}", "nil", "A3",
         "insert 0 0A\n"},
        {"no handler accepts", plain, {stack(a, 3)}, "{ItemStack(A.item, 4, MetaData())}", "nil", "A7", ""},
        {"no slots: offered stacks only", bag, {}, "{ItemStack(A.item, 1, MetaData()), 5}", "A1", "", ""},
        {"full slots are passed over", bag, {stack(a, 64), stack(a, 1)}, "{ItemStack(A.item, 2, MetaData())}", "nil",
         "A64 A3", "insert 1 2A\n"},
        {"a huge stack size fills up to the most a stack holds", plain, {stack(huge, kMaxStoredQuantity - 4)},
         "{ItemStack(H.item, 10, MetaData())}", "Huge6", "Huge268435455", ""},
    };
    for (const auto& row : rows) {
        auto entity = holder(row.type, row.slots);
        // The captured output is cleared so `asked` holds only this row's handler prints.
        out.clear();
        // Only the part before ` / ` is compared. The first offered stack's quantity after the
        // call is checked separately at the end.
        auto r = run(std::string(kLeft) + "local items = " + row.offer +
                     " local got = left(try_insert_some(e, items, game_state)) "
                     "return got .. ' / ' .. items[1].quantity");
        ASSERT_TRUE(r) << row.name << ": " << r.error();
        EXPECT_EQ(r.value().substr(0, r.value().find(" / ")), row.left) << row.name;
        EXPECT_EQ(slots_of(entity), row.after) << row.name;
        EXPECT_EQ(out, row.asked) << row.name;
    }
    // The caller's stacks keep their quantities.
    check({{"local s = ItemStack(A.item, 10, MetaData()) try_insert_some(e, {s}, game_state) return s.quantity", "10"}});
}

// With no inventory, or nothing that could be offered, `try_insert_some` returns the very table it
// was given, which `rawequal` confirms.
TEST_F(EntityInventoryTest, WithoutInventoryOrOfferTheArrayComesBackUnchanged) {
    holder(bag, std::nullopt);
    check({
        {"local items = {A, 5} local r = try_insert_some(e, items, game_state) return rawequal(r, items) and #r", "2"},
        {"can_insert_some(e, {A}, game_state)", "false"},
    });
    holder(bag, Inventory{std::nullopt, stack(a, 5)});
    check({
        {"local items = {} return rawequal(try_insert_some(e, items, game_state), items)", "true"},
        {"local items = {5, 'x'} return rawequal(try_insert_some(e, items, game_state), items)", "true"},
        {"can_insert_some(e, {}, game_state)", "true"},  // an empty slot, no question
    });
    // A single occupied slot and an empty offer give false. No handler is asked, since there is
    // nothing to merge.
    holder(bag, Inventory{stack(a, 5)});
    EXPECT_EQ(printed_by("assert(can_insert_some(e, {}, game_state) == false)"), "");
    holder(bag, Inventory{});
    EXPECT_EQ(printed_by("assert(can_insert_some(e, {A}, game_state) == false)"), "");
}

// The handler is asked with the slot's own stack: "60A" rather than the offered quantity. The
// first accepted merge ends the search, so B's slot is never asked.
TEST_F(EntityInventoryTest, CanInsertSomeAsksWithTheSlotsOwnStack) {
    holder(bag, Inventory{stack(a, 60), stack(b, 2)});
    EXPECT_EQ(printed_by("assert(can_insert_some(e, {ItemStack(B.item, 9, MetaData()), ItemStack(A.item, 3, MetaData())}, "
                         "game_state))"),
              "insert 0 60A\n");
    // `entity` keeps this refuser holder. The later `holder` call rebinds only `e`, and the final
    // check reads this entity's slots.
    auto entity = holder(refuser, Inventory{stack(a, 60), stack(b, 2), std::nullopt});
    // Refused by both merges; the empty slot answers without a question.
    EXPECT_EQ(printed_by("assert(can_insert_some(e, {A, B}, game_state))"), "refused 0\nrefused 1\n");
    // Slot 0 is full and slot 1's B carries the mark while the offered B has none, so no merge is
    // possible and no handler is asked.
    holder(refuser, Inventory{stack(a, 64), stack(b, 2, MetaDataContainer(mark))});
    EXPECT_EQ(printed_by("assert(not can_insert_some(e, {A, B}, game_state))"), "");
    EXPECT_EQ(slots_of(entity), "A60 B2 -");  // never written
}

// Meddler's read of the position succeeds. Its velocity write raises "Entity is already in use",
// which is reported as a handler error and treated as an accept. A1 + A1 becomes A2, and the
// velocity stays at zero.
TEST_F(EntityInventoryTest, HandlersMayReadButNotChangeTheEntity) {
    auto entity = holder(meddler, Inventory{stack(a, 1)});
    const std::string printed = printed_by("assert(try_insert_some(e, {A}, game_state) == nil)");
    EXPECT_EQ(printed.rfind("reads 3.0\nError executing on_event script: Entity InsertPossible Call error: ", 0), 0u)
        << printed;
    EXPECT_NE(printed.find("Entity is already in use"), std::string::npos) << printed;
    EXPECT_EQ(slots_of(entity), "A2");  // a failing handler allows
    EXPECT_EQ(entity.borrow()->velocity, glm::dvec3(0.0));
}

// The second `start_interacting` replaces the first location. Starting an interaction removes
// `State:SelectedSlot`.
TEST_F(EntityInventoryTest, StartInteractingReplacesTheVoxelAndDropsTheGrab) {
    MetaDataContainer m;
    m.set("State:SelectedSlot", MetaData::slot_ref(SlotRef{0, 1, true}));
    auto entity = spawn(plain, {0, 0, 0}, m);
    vars.set("e", entity_handle(entity));
    check({{"start_interacting(e, VoxelLocation(1, 2, 3)) start_interacting(e, VoxelLocation(4, 5, 6)) "
            "local m = e.metadata return tostring(m:get_location('State:Interacting').x) .. ' ' .. "
            "tostring(m:contains('State:SelectedSlot'))",
            "4 false"}});
}

// Clicks in a chest's window.
class VoxelWindowTest : public EntityInventoryTest {
protected:
    // Chest prints every insert and extract question and refuses only incoming stacks of exactly
    // 13. Snoop, while asked about an extract, tries to read the entity at (3, 4, 5) and prints
    // whether that succeeded. The member `entity` is a bag with two empty slots.
    void SetUp() override {
        EntityInventoryTest::SetUp();
        chest = add_voxel("Chest:Test", R"(
function on_insert(v, l, slot, stack, s, gs) print('insert ' .. slot .. ' ' .. tostring(s)) if stack.quantity == 13 then return event.CANCEL end return event.ACCEPT end
function on_extract(v, l, slot, stack, s, gs) print('extract ' .. slot .. ' ' .. tostring(s)) return event.ACCEPT end
)");
        snoop = add_voxel("Snoop:Test", R"(
function on_extract(v, l, slot, stack, s, gs)
  gs:get_entities(Vec3(3, 4, 5), Vec3(3, 4, 5), function(e)
    local ok, err = pcall(function() return e.position end)
    print(tostring(ok) .. ' ' .. (tostring(err):match('Entity is being changed') or tostring(err)))
    return false
  end)
  return event.ACCEPT
end)");
        entity = holder(bag, Inventory(2));
    }
    // The chest always stands at (1, 1, 1), rotation Up. Placing it again replaces the earlier
    // voxel, which is how the stale-voxel case is made.
    void chest_with(const std::shared_ptr<const VoxelPrefab>& type, Inventory slots) {
        MetaDataContainer m;
        m.set("State:Inventory", MetaData::inventory(std::move(slots)));
        set({1, 1, 1}, type->get_variant(VoxelRotation::Up, std::move(m)));
    }
    std::string chest_slots() {
        const Inventory* inv = at({1, 1, 1})->metadata.get_as<Inventory>("State:Inventory");
        std::string s;
        for (const auto& slot : *inv) {
            if (!s.empty()) s += " ";
            s += slot ? slot->item->name + std::to_string(slot->quantity) : "-";
        }
        return s;
    }
    // Renders the entity's grab as inventory:slot, then `p` for primary or `s` for secondary, or
    // `none`.
    std::string grab() {
        const SlotRef* g = entity.borrow()->metadata.get_as<SlotRef>("State:SelectedSlot");
        if (!g) return "none";
        return std::to_string(g->inventory_index) + ":" + std::to_string(g->slot_index) + (g->using_primary ? "p" : "s");
    }
    // One click through the script function, with the voxel now standing there.
    std::string click(std::int64_t inventory, std::int64_t slot, bool primary = true) {
        return printed_and(std::string("return tostring(voxel_entity_transfer(SlotRef(") + std::to_string(inventory) +
                          ", " + std::to_string(slot) + ", " + (primary ? "true" : "false") +
                          "), VoxelLocation(1, 1, 1), game_state:get_voxel(1, 1, 1), e, game_state))");
    }
    // Returns the Lua result and the printed output joined by ` | `, or `failed` when the script
    // errors.
    std::string printed_and(const std::string& code) {
        out.clear();
        auto r = run(code);
        EXPECT_TRUE(r) << r.error();
        return (r ? r.value() : "failed") + " | " + out;
    }
    std::shared_ptr<const VoxelPrefab> chest, snoop;
    EntityCell entity;
};

// The first click only grabs chest slot 0, after asking the chest about an extract. Clicking an
// entity slot then moves the whole stack and drops the grab. A secondary click moves one item per
// click: A5 becomes A4 in the entity and A1 in the chest. It keeps the grab, and the chest is
// asked about the insert.
TEST_F(VoxelWindowTest, ClicksMoveItemsAndKeepTheGrab) {
    chest_with(chest, {stack(a, 5), std::nullopt});
    EXPECT_EQ(click(1, 0), "true | extract 0 nil\n");
    EXPECT_EQ(grab(), "1:0p");
    EXPECT_EQ(chest_slots() + " / " + slots_of(entity), "A5 - / - -");
    EXPECT_EQ(click(0, 1), "true | extract 0 nil\n");
    EXPECT_EQ(grab(), "none");
    EXPECT_EQ(chest_slots() + " / " + slots_of(entity), "- - / - A5");
    // Back into the chest, one by one with the secondary button.
    EXPECT_EQ(click(0, 1), "true | ");
    EXPECT_EQ(click(1, 1, false), "true | insert 1 nil\n");
    EXPECT_EQ(chest_slots() + " / " + slots_of(entity) + " / " + grab(), "- A1 / - A4 / 0:1p");
    // A click on the grab releases it and writes no inventory.
    const auto before = at({1, 1, 1});
    EXPECT_EQ(click(0, 1), "false | ");
    EXPECT_EQ(grab(), "none");
    EXPECT_EQ(at({1, 1, 1}), before);
}

// Moving A13 into chest slot 1 asks for the extract and then the insert. The refused insert
// returns false and keeps both the stack and the grab.
TEST_F(VoxelWindowTest, RefusedStaleAndMissingInventories) {
    chest_with(chest, {stack(a, 13), std::nullopt});
    // The chest refuses stacks of 13 coming in.
    EXPECT_EQ(click(1, 0), "true | extract 0 nil\n");
    EXPECT_EQ(click(1, 1), "false | extract 0 nil\ninsert 1 nil\n");
    EXPECT_EQ(chest_slots() + " / " + grab(), "A13 - / 1:0p");
    // A voxel passed in that no longer stands there: nothing is written, not even the grab.
    vars.set("old", at({1, 1, 1}));
    chest_with(chest, {stack(b, 2), std::nullopt});
    EXPECT_EQ(printed_and("return tostring(voxel_entity_transfer(SlotRef(0, 0, true), VoxelLocation(1, 1, 1), old, e, "
                          "game_state))"),
              "false | extract 0 nil\n");
    EXPECT_EQ(chest_slots() + " / " + slots_of(entity) + " / " + grab(), "B2 - / - - / 1:0p");
    // No inventory on the entity: false, and the grab stays as it was.
    vars.set("e", entity_handle(holder(bag, std::nullopt)));
    EXPECT_EQ(click(1, 0), "false | ");
}

// While the voxel's extract handler runs, a read of the entity raises "Entity is being changed".
// The click still succeeds and records the grab.
TEST_F(VoxelWindowTest, TheEntityIsOffLimitsWhileTheVoxelIsAsked) {
    chest_with(snoop, {stack(a, 5), std::nullopt});
    EXPECT_EQ(click(1, 0), "true | false Entity is being changed\n");
    EXPECT_EQ(grab(), "1:0p");
}

}  // namespace
}  // namespace kest::modules
