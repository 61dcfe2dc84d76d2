// The inventory click rules, without a GUI: one inventory list and a grab, and the same between an
// entity's and a voxel's inventory with the voxel's answers.
#include "ui/inventory_transfer.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "assets/voxel_event.hpp"

namespace kest::ui {
namespace {

// Builds a test prefab whose display name is the first letter of its identifier, so show() prints
// "A", "B" or "C" followed by the quantity; the stack size defaults to 64.
std::shared_ptr<const ItemPrefab> item(const char* id, std::uint32_t stack_size = 64) {
    auto p = std::make_shared<ItemPrefab>();
    p->identifier = ItemIdentifier(id);
    p->name = std::string(id).substr(0, 1);
    p->stack_size = stack_size;
    return p;
}
const auto kA = item("A:Test");
// The table expects merges of B to stop at 268435455 even though this stack size is far larger, so
// the transfer applies its own limit on top of the item's stack size.
const auto kB = item("B:Test", 0xFFFFFFFFu);  // a mod may ask for any stack size

// A tag under "Mark" makes the metadata non-empty: show() then adds "*", and the rule table treats
// the stack as another kind than the same item without it.
MetaDataContainer marked() {
    MetaDataContainer m;
    m.set("Mark", MetaData::tag());
    return m;
}

// "A10 - B5*": item, quantity and a star for metadata, "-" for an empty slot.
Inventory parse(const std::string& text) {
    // Reads one space-separated word per slot, so "A10* -" gives a marked stack of ten kA and then
    // an empty slot; any first letter other than 'A' selects kB, and the digits after it are the
    // quantity.
    Inventory out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        std::string word = text.substr(at, end - at);
        at = end + 1;
        if (word == "-") {
            out.emplace_back();
            continue;
        }
        const bool star = word.back() == '*';
        if (star) word.pop_back();
        out.push_back(ItemStack{word[0] == 'A' ? kA : kB, static_cast<std::uint32_t>(std::stoul(word.substr(1))),
                                star ? marked() : MetaDataContainer{}});
    }
    return out;
}
// Writes an inventory in the same form parse() reads, so a row's expected text can be compared
// directly with the result.
std::string show(const Inventory& inv) {
    std::string s;
    for (const auto& slot : inv) {
        if (!s.empty()) s += ' ';
        s += slot ? slot->item->name + std::to_string(slot->quantity) + (slot->metadata.empty() ? "" : "*") : "-";
    }
    return s;
}
// Writes a grab as inventory index, colon and slot index, with "p" for a primary grab and "s" for
// a secondary one, e.g. "1:0p"; "none" when nothing is held.
std::string show(const std::optional<SlotRef>& g) {
    if (!g) return "none";
    return std::to_string(g->inventory_index) + ":" + std::to_string(g->slot_index) + (g->using_primary ? "p" : "s");
}
// Slot references default to inventory 0, the only list the rule table passes.
SlotRef ref(std::int64_t slot, bool primary, std::int64_t inventory = 0) { return SlotRef{inventory, slot, primary}; }

TEST(InventoryTransfer, RuleTable) {
    struct Row {
        const char* name;
        const char* before;
        std::optional<SlotRef> grab;
        SlotRef click;
        const char* after;
        const char* grab_after;
    };
    // Worked cases: "merge up to the stack size" moves 4 of the grabbed 10 into A60 to reach 64,
    // leaving A6 and keeping the grab; "half into an empty slot" moves 5 of 11 and keeps 6, while
    // "half of one is one" moves the single item.
    const std::vector<Row> rows = {
        {"grab a stack", "A10 -", std::nullopt, ref(0, true), "A10 -", "0:0p"},
        {"grab to split", "A10 -", std::nullopt, ref(0, false), "A10 -", "0:0s"},
        {"nothing to grab", "A10 -", std::nullopt, ref(1, true), "A10 -", "none"},
        {"primary on the grab releases", "A10 -", ref(0, true), ref(0, true), "A10 -", "none"},
        {"secondary on the grab keeps it", "A10 -", ref(0, true), ref(0, false), "A10 -", "0:0p"},
        {"other kind: primary swaps", "A10 B5", ref(0, true), ref(1, true), "B5 A10", "none"},
        {"other kind: secondary does nothing", "A10 B5", ref(0, true), ref(1, false), "A10 B5", "0:0p"},
        {"other metadata is another kind", "A10 A5*", ref(0, true), ref(1, true), "A5* A10", "none"},
        {"merge up to the stack size", "A10 A60", ref(0, true), ref(1, true), "A6 A64", "0:0p"},
        {"merge all of it", "A10 A50", ref(0, true), ref(1, true), "- A60", "none"},
        {"merge half after a split grab", "A10 A5", ref(0, false), ref(1, true), "A5 A10", "none"},
        {"merge one by secondary", "A10 A5", ref(0, true), ref(1, false), "A9 A6", "0:0p"},
        {"merge the last one", "A1 A5", ref(0, true), ref(1, false), "- A6", "none"},
        {"split grab, secondary click", "A10 A5", ref(0, false), ref(1, false), "A9 A6", "0:0s"},
        {"over the stack size: no room", "A10 A70", ref(0, true), ref(1, true), "A10 A70", "0:0p"},
        {"a huge stack size merges up to the most a stack holds", "B10 B268435450", ref(0, true), ref(1, true),
         "B5 B268435455", "0:0p"},
        {"all into an empty slot", "A10 -", ref(0, true), ref(1, true), "- A10", "none"},
        {"half into an empty slot", "A11 -", ref(0, false), ref(1, true), "A6 A5", "none"},
        {"half of one is one", "A1 -", ref(0, false), ref(1, true), "- A1", "none"},
        {"one into an empty slot", "A10 -", ref(0, true), ref(1, false), "A9 A1", "0:0p"},
        {"the last one into an empty slot", "A1 -", ref(0, true), ref(1, false), "- A1", "none"},
        {"moved part keeps metadata", "A10* -", ref(0, true), ref(1, false), "A9* A1*", "0:0p"},
        {"a grab with no stack is released", "- A5", ref(0, true), ref(1, true), "- A5", "none"},
        {"a grab outside the list is released", "A10 -", ref(9, true), ref(1, true), "A10 -", "none"},
        {"a grab of another list is released", "A10 -", ref(0, true, 3), ref(1, true), "A10 -", "none"},
        {"a click outside the list is refused", "A10 -", ref(0, true), ref(-1, true), "A10 -", "0:0p"},
        {"a click outside, nothing grabbed", "A10 -", std::nullopt, ref(2, true), "A10 -", "none"},
    };
    // Each row starts from its own parsed inventory and its own copy of the grab, so one row's
    // result cannot leak into the next.
    for (const auto& row : rows) {
        Inventory inv = parse(row.before);
        Inventory* lists[] = {&inv};
        std::optional<SlotRef> grab = row.grab;
        // A single click mutates both the inventory and the grab in place. Because the list array
        // holds only index 0, the row with a grab in inventory 3 refers to a list that does not
        // exist.
        ui_inventory_transfer(lists, grab, row.click);
        EXPECT_EQ(show(inv), row.after) << row.name;
        EXPECT_EQ(show(grab), row.grab_after) << row.name;
    }
}

// However fast or oddly a player clicks (the same slot again and again, slots that do not exist,
// after a stack was used up behind the grab), no item is made or lost, no slot holds an empty
// stack, and no merge fills a slot beyond its stack size.
TEST(InventoryTransfer, RandomClicksConserveEveryKind) {
    // A stack size of 5 lets the test start one slot at 9, above its stack size, and check that
    // this slot never grows further.
    const auto small = item("C:Test", 5);
    // Counts items per name, plus a star for metadata, across both inventories, so conservation is
    // checked separately for each kind and not just for the grand total.
    auto totals = [](const Inventory& a, const Inventory& b) {
        std::map<std::string, std::uint64_t> count;
        for (const Inventory* inv : {&a, &b})
            for (const auto& slot : *inv)
                if (slot) count[slot->item->name + (slot->metadata.empty() ? "" : "*")] += slot->quantity;
        return count;
    };
    // The fixed seed makes every run repeat the same clicks, so the run and click numbers in a
    // failure message identify the exact sequence.
    std::mt19937 random(20261213);
    for (int run = 0; run < 200; ++run) {
        Inventory first = parse("A10 - B5* - A64 A1 - B3");
        Inventory second = parse("- B5 - A7* -");
        first[1] = ItemStack{small, 4, {}};
        second[4] = ItemStack{small, 9, {}};  // more than its stack size already
        const auto expected = totals(first, second);
        std::optional<SlotRef> grab;
        Inventory* list[] = {&first, &second};
        for (int click = 0; click < 300; ++click) {
            // Mostly real slots, sometimes outside either list.
            const std::int64_t inventory = std::uniform_int_distribution<int>(0, 9)(random) == 0 ? 2 : random() % 2;
            // Slot indices run from -1 to 8, so some clicks fall before the start of a list or
            // past the end of the five-slot second list; the first list has slots 0 to 7.
            const std::int64_t slot = static_cast<std::int64_t>(random() % 10) - 1;
            ui_inventory_transfer(list, grab, SlotRef{inventory, slot, random() % 2 == 0});
            // On clicks 0, 97, 194 and 291, whenever the grab points at a valid slot in the first
            // list, its stack is swapped with slot 7. The grab may then refer to an empty slot or
            // to a different stack.
            if (click % 97 == 0 && grab && grab->inventory_index == 0 && grab->slot_index >= 0 &&
                grab->slot_index < static_cast<std::int64_t>(first.size())) {
                // A script moves the grabbed stack away meanwhile; the next click must cope.
                std::swap(first[static_cast<std::size_t>(grab->slot_index)], first[7]);
            }
            // ASSERT ends the run at the first click that breaks conservation, so the message
            // points at the click that broke it.
            ASSERT_EQ(totals(first, second), expected) << "run " << run << " click " << click;
            // No slot grows past the larger of its stack size and the largest stack it started with.
            for (const Inventory* inv : {&first, &second})
                for (const auto& s : *inv)
                    ASSERT_TRUE(!s || (s->quantity > 0 && s->quantity <= (s->item == small ? 9u : 64u))) << show(*inv);
        }
    }
}

// A primary grab of A10 followed by three secondary clicks on an empty slot of the other list
// moves one item each time, giving A7 and A3 while the grab stays. A final primary click on the
// grabbed slot releases it.
TEST(InventoryTransfer, SecondaryClicksDealOneByOneAcrossInventories) {
    Inventory mine = parse("A10"), theirs = parse("- -");
    Inventory* lists[] = {&mine, &theirs};
    std::optional<SlotRef> grab;
    ui_inventory_transfer(lists, grab, ref(0, true));
    for (int i = 0; i < 3; ++i) ui_inventory_transfer(lists, grab, ref(1, false, 1));
    EXPECT_EQ(show(mine) + " | " + show(theirs), "A7 | - A3");
    EXPECT_EQ(show(grab), "0:0p");
    ui_inventory_transfer(lists, grab, ref(0, true));
    EXPECT_EQ(show(grab), "none");
}

// Records the voxel's questions and refuses those listed.
class QuestionLog final : public EventSink {
public:
    // Every question is appended with "; " in the order it is asked, so the rows check both
    // repeats and order.
    std::string log;
    // Questions are matched exactly as written. Returning true for one of them is what the table
    // treats as the voxel refusing, e.g. "grab refused" leaves no grab and reports false.
    std::set<std::string> refuse;

    bool voxel_event(const VoxelVariantHandle&, const VoxelLocation& at, const VoxelEvent& event,
                     const GameStateCell&) override {
        std::string q;
        if (const auto* e = std::get_if<VoxelEvent::InsertPossible>(&event.kind)) {
            // A question names the slot and the stack in show() form, and gets " side" appended
            // when the event's side flag is set.
            q = "insert " + std::to_string(e->slot) + " " + show(Inventory{e->stack}) + (e->side ? " side" : "");
        } else if (const auto* e = std::get_if<VoxelEvent::ExtractPossible>(&event.kind)) {
            q = "extract " + std::to_string(e->slot) + " " + show(Inventory{e->stack}) + (e->side ? " side" : "");
        }
        log += q + "; ";
        return refuse.contains(q);
    }
    // Entity events always answer false; in the table, moves within the entity ask no question.
    bool entity_event(const std::shared_ptr<const EntityPrefab>&, const EntityCell&, const EntityEvent&,
                      const GameStateCell&) override {
        return false;
    }
};

TEST(InventoryTransfer, VoxelWindowAsksTheVoxel) {
    struct Row {
        const char* name;
        const char* entity;
        const char* voxel;
        std::optional<SlotRef> grab;
        SlotRef click;
        std::set<std::string> refuse;
        bool done;
        const char* after;  // entity | voxel
        const char* grab_after;
        const char* asked;
    };
    // e0 and e1 are entity slots (list 0), and v0 and v1 are voxel slots (list 1).
    const SlotRef e0 = ref(0, true, 0), e1 = ref(1, true, 0), v0 = ref(0, true, 1), v1 = ref(1, true, 1);
    // Putting A5 on B2 asks about the insert, then the extract of B2, then the insert again. In
    // "refused halfway", the extract is refused after the insert was allowed: nothing moves, the
    // grab stays and the result is false.
    const std::vector<Row> rows = {
        {"grab from the voxel", "- -", "A5 -", std::nullopt, v0, {}, true, "- - | A5 -", "1:0p", "extract 0 A5; "},
        {"grab refused", "- -", "A5 -", std::nullopt, v0, {"extract 0 A5"}, false, "- - | A5 -", "none", "extract 0 A5; "},
        {"grab from the entity: no question", "A5 -", "- -", std::nullopt, e0, {}, true, "A5 - | - -", "0:0p", ""},
        {"click on the grab releases without asking", "A5 -", "- -", e0, e0, {}, false, "A5 - | - -", "none", ""},
        {"secondary on the grab releases too", "A5 -", "- -", e0, ref(0, false, 0), {}, false, "A5 - | - -", "none", ""},
        {"empty grab releases", "- -", "- -", v0, e0, {}, false, "- - | - -", "none", ""},
        {"into an empty voxel slot", "A5 -", "- -", e0, v1, {}, true, "- - | - A5", "none", "insert 1 A5; "},
        {"into a voxel slot of another kind", "A5 -", "B2 -", e0, v0, {}, true, "B2 - | A5 -", "none",
         "insert 0 A5; extract 0 B2; insert 0 A5; "},
        {"into a voxel slot of the same kind", "A5 -", "A2 -", e0, v0, {}, true, "- - | A7 -", "none",
         "insert 0 A5; insert 0 A5; "},
        {"out of the voxel into another kind", "B2 -", "A5 -", v0, e0, {}, true, "A5 - | B2 -", "none",
         "extract 0 A5; insert 0 B2; "},
        {"within the voxel", "- -", "A5 A1", v0, v1, {}, true, "- - | - A6", "none",
         "extract 0 A5; insert 1 A5; insert 1 A5; "},
        {"refused halfway: nothing moves", "A5 -", "B2 -", e0, v0, {"extract 0 B2"}, false, "A5 - | B2 -", "0:0p",
         "insert 0 A5; extract 0 B2; "},
        {"within the entity: no question", "A5 -", "- -", e0, e1, {}, true, "- A5 | - -", "none", ""},
        {"click outside the lists", "A5 -", "- -", e0, ref(5, true, 1), {}, false, "A5 - | - -", "0:0p", ""},
    };
    for (const auto& row : rows) {
        // Each row gets a fresh sink, so the log and the refusals start empty for every case.
        QuestionLog sink;
        sink.refuse = row.refuse;
        ScopedEventSink installed(sink);
        Inventory entity = parse(row.entity), voxel = parse(row.voxel);
        std::optional<SlotRef> grab = row.grab;
        // The result is true in the table only when a grab was made or a stack moved. Releases,
        // refusals and clicks outside the lists give false.
        const bool done = voxel_entity_transfer({1, 2, 3}, nullptr, entity, voxel, grab, row.click, GameStateCell{});
        EXPECT_EQ(done, row.done) << row.name;
        EXPECT_EQ(show(entity) + " | " + show(voxel), row.after) << row.name;
        EXPECT_EQ(show(grab), row.grab_after) << row.name;
        EXPECT_EQ(sink.log, row.asked) << row.name;  // every question, as often as it is asked
    }
}

}  // namespace
}  // namespace kest::ui
