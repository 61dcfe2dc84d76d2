// The voxel module's world actions with real handlers: break and place with their events, messages,
// interactions, and items moved into, out of and through voxel inventories.
#include <gtest/gtest.h>

#include "play_fixture.hpp"

namespace kest::modules {
namespace {

using test::stack;

// Every handler of a "logger" prints what it received: the kind, its own location and the
// event's origin, and which entity acted ("-" for none).
const char* const kLogger = R"(
local function at(l) return l.x .. ',' .. l.y .. ',' .. l.z end
local function who(e) if e == nil then return '-' end return tostring(e.position.x) end
function on_break(v, l, o, e, gs) print(v.prefab.name .. ' break ' .. at(l) .. ' from ' .. at(o) .. ' by ' .. who(e)) return event.ACCEPT end
function on_place(v, l, o, e, gs) print(v.prefab.name .. ' place ' .. at(l) .. ' from ' .. at(o) .. ' by ' .. who(e)) return event.ACCEPT end
function on_interact(v, l, e, gs) print('interact ' .. at(l) .. ' by ' .. who(e)) return event.ACCEPT end
)";

// Fixture shared by the world-action tests. It registers four script types and spawns one entity,
// then publishes the entity to Lua as `mob`.
class VoxelActionsTest : public test::PlayWorld {
protected:
    // The base SetUp must run first, because add_voxel, add_entity_type and spawn all work on the
    // world it builds.
    void SetUp() override {
        PlayWorld::SetUp();
        logger = add_voxel("Logger:Test", kLogger);
        // Guard returns CANCEL from all three handlers. It prints only on break and place, so a
        // refused interaction leaves no output.
        guard = add_voxel("Guard:Test",
                          "function on_break(v, l, o, e, gs) print('guard refuses') return event.CANCEL end\n"
                          "function on_place(v, l, o, e, gs) print('guard refuses') return event.CANCEL end\n"
                          "function on_interact(v, l, e, gs) return event.CANCEL end\n");
        // Sloppy answers on_place with the integer 1, which is not an EventResponse. It shows what
        // a wrongly typed answer does.
        sloppy = add_voxel("Sloppy:Test", "function on_place(v, l, o, e, gs) return 1 end\n");
        mob = add_entity_type("Mob:Test", "");
        // The mob stands at x = 7.5, so the logger's who() prints "7.5" whenever this entity is
        // the actor.
        vars.set("mob", entity_handle(spawn(mob, {7.5, 0, 0})));
    }
    // Loggers on the six faces of `centre`.
    void surround(const VoxelLocation& centre) {
        // The six unit offsets are +x, +y, +z, then -x, -y, -z. Each is added to the centre,
        // giving the six face neighbours.
        for (VoxelLocation d : {VoxelLocation{1, 0, 0}, VoxelLocation{0, 1, 0}, VoxelLocation{0, 0, 1},
                                VoxelLocation{-1, 0, 0}, VoxelLocation{0, -1, 0}, VoxelLocation{0, 0, -1}})
            set(wrapping_add(centre, d), logger->get_variant());
    }
    // Prefabs kept so tests can set voxels of these types and look up their variants.
    std::shared_ptr<const VoxelPrefab> logger, guard, sloppy;
    std::shared_ptr<const EntityPrefab> mob;
};

// Breaking a surrounded voxel first asks the voxel itself, with location equal to origin. It then
// asks each neighbour with the centre as origin, in the +x, +y, +z, -x, -y, -z order expected
// below. The actor is the mob, so each line ends "by 7.5".
TEST_F(VoxelActionsTest, BreakEventsInOrderAndCancel) {
    surround({5, 5, 5});
    set({5, 5, 5}, logger->get_variant());
    EXPECT_EQ(printed_by("assert(break_voxel(VoxelLocation(5, 5, 5), mob, game_state) == event.ACCEPT)"),
              "Logger break 5,5,5 from 5,5,5 by 7.5\n"
              "Logger break 6,5,5 from 5,5,5 by 7.5\n"
              "Logger break 5,6,5 from 5,5,5 by 7.5\n"
              "Logger break 5,5,6 from 5,5,5 by 7.5\n"
              "Logger break 4,5,5 from 5,5,5 by 7.5\n"
              "Logger break 5,4,5 from 5,5,5 by 7.5\n"
              "Logger break 5,5,4 from 5,5,5 by 7.5\n");
    // An accepted break leaves air behind. The second break below therefore finds air and runs no
    // handler.
    EXPECT_EQ(name_at({5, 5, 5}), "Air:Kestrunia");
    // Air: accepted without any event. Not loaded: refused.
    EXPECT_EQ(printed_by("assert(break_voxel(VoxelLocation(5, 5, 5), nil, game_state) == event.ACCEPT)"), "");
    // y = 500 lies in a chunk that is not loaded. The call is refused without calling any handler.
    EXPECT_EQ(printed_by("assert(break_voxel(VoxelLocation(5, 500, 5), nil, game_state) == event.CANCEL)"), "");
    // A refusing voxel stays and its neighbours hear nothing; any entity value but an Entity is none.
    set({5, 5, 5}, guard->get_variant());
    // The integer 5 in the entity slot does not raise an error; it counts as no actor. The guard
    // cancels, so its "guard refuses" is the only line.
    EXPECT_EQ(printed_by("assert(break_voxel(VoxelLocation(5, 5, 5), 5, game_state) == event.CANCEL)"), "guard refuses\n");
    // A cancelled break leaves the voxel unchanged.
    EXPECT_EQ(name_at({5, 5, 5}), "Guard:Test");
}

// Placing follows the same order as breaking: the placed voxel first, then its six neighbours. The
// voxel being replaced is never asked.
TEST_F(VoxelActionsTest, PlaceEventsInOrderCancelAndWrongAnswers) {
    surround({5, 5, 5});
    // Stone has no script, so nothing is printed for it when it is replaced.
    const auto stone = add_voxel("Stone:Test", "");
    set({5, 5, 5}, stone->get_variant());
    // vars.set returns the container, so the three variants are chained into Lua globals in one
    // statement.
    vars.set("logger", logger->get_variant()).set("guard", guard->get_variant()).set("sloppy", sloppy->get_variant());
    // The replaced stone hears nothing; the new voxel first, then the neighbours.
    EXPECT_EQ(printed_by("assert(place_voxel(VoxelLocation(5, 5, 5), logger, 5, game_state) == event.ACCEPT)"),
              "Logger place 5,5,5 from 5,5,5 by -\n"
              "Logger place 6,5,5 from 5,5,5 by -\n"
              "Logger place 5,6,5 from 5,5,5 by -\n"
              "Logger place 5,5,6 from 5,5,5 by -\n"
              "Logger place 4,5,5 from 5,5,5 by -\n"
              "Logger place 5,4,5 from 5,5,5 by -\n"
              "Logger place 5,5,4 from 5,5,5 by -\n");
    // Refused by the new voxel: the old one is back and the neighbours hear nothing.
    EXPECT_EQ(printed_by("assert(place_voxel(VoxelLocation(5, 5, 5), guard, mob, game_state) == event.CANCEL)"),
              "guard refuses\n");
    // The guard refused, so the Logger placed by the first call is still there, not the guard.
    EXPECT_EQ(name_at({5, 5, 5}), "Logger:Test");
    // Placing into an unloaded chunk is refused silently, like breaking there.
    EXPECT_EQ(printed_by("assert(place_voxel(VoxelLocation(5, 500, 5), logger, nil, game_state) == event.CANCEL)"), "");
    // Only a returned CANCEL refuses: the integer 1 is a failing handler, reported, and accepted.
    const std::string printed = printed_by("assert(place_voxel(VoxelLocation(5, 5, 5), sloppy, nil, game_state) == event.ACCEPT)");
    // rfind with position 0 is a prefix check. The error report must be the first thing printed,
    // before any neighbour's line.
    EXPECT_EQ(printed.rfind("Error executing on_event script: Voxel Place Call error: function 'on_place' returned "
                            "integer, expected EventResponse\n",
                            0),
              0u)
        << printed;
    // Neighbours are still told after the failing handler, which shows the placement went ahead.
    EXPECT_NE(printed.find("Logger place 6,5,5 from 5,5,5 by -\n"), std::string::npos);
    // The failing answer counts as acceptance, so Sloppy now occupies the spot.
    EXPECT_EQ(name_at({5, 5, 5}), "Sloppy:Test");
}

// A handler that breaks another voxel sees that whole break, neighbours included, finish before
// its own next line runs.
TEST_F(VoxelActionsTest, NestedBreaksRunToCompletionInsideTheOuterHandler) {
    const auto chain = add_voxel("Chain:Test", R"(
function on_break(v, l, o, e, gs)
  if l ~= o then return event.ACCEPT end
  print('chain start')
  print('neighbour ' .. tostring(break_voxel(l:east(), nil, gs) == event.ACCEPT))
  print('chain end')
  return event.ACCEPT
end)");
    set({5, 5, 5}, chain->get_variant());
    set({6, 5, 5}, logger->get_variant());
    set({7, 5, 5}, logger->get_variant());
    // The trace runs as follows. Chain starts with l == o at 5,5,5. Its inner break of 6,5,5 asks
    // the logger there, then the logger at 7,5,5. Chain itself, as a neighbour of 6,5,5 with l ≠
    // o, returns quietly. When the outer break then tells its neighbours, 6,5,5 is already air, so
    // no second logger line appears.
    EXPECT_EQ(printed_by("break_voxel(VoxelLocation(5, 5, 5), nil, game_state)"),
              "chain start\n"
              "Logger break 6,5,5 from 6,5,5 by -\n"
              "Logger break 7,5,5 from 6,5,5 by -\n"
              "neighbour true\n"
              "chain end\n");
    // Both the outer and the nested break took effect.
    EXPECT_EQ(name_at({5, 5, 5}), "Air:Kestrunia");
    // The neighbour broken from inside the handler is air as well.
    EXPECT_EQ(name_at({6, 5, 5}), "Air:Kestrunia");
}

// Interaction asks only the voxel at the location; neighbours are not told.
TEST_F(VoxelActionsTest, InteractAnswersAndUnloadedChunks) {
    set({1, 1, 1}, logger->get_variant());
    set({2, 1, 1}, guard->get_variant());
    // With the mob as actor, the logger reports its x of 7.5.
    EXPECT_EQ(printed_by("assert(interact(VoxelLocation(1, 1, 1), mob, game_state) == event.ACCEPT)"),
              "interact 1,1,1 by 7.5\n");
    // Unlike break and place, interacting with an unloaded chunk answers ACCEPT. It also needs a
    // real Entity: nil has no matching overload, whereas break_voxel accepts any value as "none".
    check({
        {"interact(VoxelLocation(2, 1, 1), mob, game_state) == event.CANCEL", "true"},
        {"interact(VoxelLocation(1, 100, 1), mob, game_state) == event.ACCEPT", "true"},  // not loaded
        {"interact(VoxelLocation(1, 1, 1), nil, game_state)", "no overload of 'interact'", true},
    });
}

// A message is copied value by value in C++: the sender's run pays for every value and byte, so
// sending a big message over and over runs out of budget like any loop that does the copying.
TEST_F(VoxelActionsTest, CopyingAMessageIsChargedByItsSize) {
    set({4, 3, 3}, logger->get_variant());
    // The budget here is 2,000,000. The first case copies 30,000 values 100 times, 3,000,000
    // values in all, so it must exceed the budget.
    modules::EngineOptions o;
    o.instruction_budget = 2'000'000;
    // A separate engine is built with the tight budget, so the fixture's own engine keeps its
    // limits.
    auto tight = modules::create_engine(test::play_api(), o);
    // The second case sends a 1,048,576-byte string 100 times, about 105 million bytes. The third
    // sends three values 1,000 times, 3,000 in total, and finishes with 'sent'.
    const test::LuaCase cases[] = {
        {"local big = {} for i = 1, 30000 do big[i] = i end "
         "for i = 1, 100 do send_message(VoxelLocation(4, 3, 3), 'greet', big, game_state) end",
         "instruction budget", true},
        {"local text = string.rep('x', 1 << 20) "
         "for i = 1, 100 do send_message(VoxelLocation(4, 3, 3), 'greet', text, game_state) end",
         "instruction budget", true},
        {"local small = {1, 2, 3} for i = 1, 1000 do send_message(VoxelLocation(4, 3, 3), 'greet', small, game_state) end "
         "return 'sent'",
         "sent"},
    };
    // The fixture's vars are passed so the cases can see game_state.
    test::check_cases(*tight, {std::begin(cases), std::end(cases)}, vars);
}

// The handler gets a copy of the message. Its writes never reach the sender's table.
TEST_F(VoxelActionsTest, MessagesAreCopiesAndTheirAnswers) {
    // The mailbox prints what it received, then overwrites a nested list entry and a location's x
    // to show that only its copy changes.
    const auto mailbox = add_voxel("Mailbox:Test", R"(
function on_message(v, l, kind, message, gs)
  if kind == 'refuse' then return event.CANCEL end
  if kind == 'sloppy' then return 1 end
  print(kind .. ' ' .. message.text .. ' ' .. message.list[2] .. ' ' .. message.at.x .. ' ' .. math.type(message.n) .. ' '
        .. tostring(message.flag))
  message.list[2] = 'changed by the handler'
  message.at.x = -1
  return event.ACCEPT
end)");
    set({3, 3, 3}, mailbox->get_variant());
    set({4, 3, 3}, logger->get_variant());  // no on_message
    // The first line shows that 2.0 stays a float and false stays false after copying. The second
    // line, "b 9", shows that the sender's nested table and VoxelLocation are untouched by the
    // handler's writes.
    EXPECT_EQ(printed_by(R"(
local m = {text = 'hello', list = {'a', 'b'}, at = VoxelLocation(9, 0, 0), n = 2.0, flag = false}
assert(send_message(VoxelLocation(3, 3, 3), 'greet', m, game_state) == event.ACCEPT)
print(m.list[2] .. ' ' .. m.at.x))"),
              "greet hello b 9 float false\nb 9\n");
    // A CANCEL from on_message refuses the message. A voxel without on_message accepts. An
    // unloaded chunk refuses. Functions, self-containing tables and coroutines cannot be copied
    // and raise errors.
    check({
        {"send_message(VoxelLocation(3, 3, 3), 'refuse', nil, game_state) == event.CANCEL", "true"},
        {"send_message(VoxelLocation(4, 3, 3), 'greet', 1, game_state) == event.ACCEPT", "true"},
        {"send_message(VoxelLocation(3, 300, 3), 'greet', 1, game_state) == event.CANCEL", "true"},
        // An unloaded chunk answers before the message is looked at, whatever it holds.
        {"send_message(VoxelLocation(3, 300, 3), 'greet', {f = print}, game_state) == event.CANCEL", "true"},
        {"send_message(VoxelLocation(3, 3, 3), 'greet', {f = print}, game_state)",
         "send_message: the argument 'message' cannot be passed on: it contains a function", true},
        {"local t = {} t[1] = t return send_message(VoxelLocation(3, 3, 3), 'greet', t, game_state)",
         "send_message: the argument 'message' cannot be passed on: it contains itself", true},
        {"send_message(VoxelLocation(3, 3, 3), 'greet', coroutine.create(print), game_state)",
         "it contains a coroutine", true},
    });
    // A non-EventResponse answer from on_message is reported and treated as acceptance, as with
    // on_place.
    const std::string printed = printed_by("assert(send_message(VoxelLocation(3, 3, 3), 'sloppy', 0, game_state) == event.ACCEPT)");
    EXPECT_NE(printed.find("Voxel Message Call error: function 'on_message' returned integer, expected EventResponse"),
              std::string::npos)
        << printed;
}

// Inventories: a chest that logs every question and lets everything through, and one that refuses
// slot 0 both ways.
const char* const kChest = R"(
local function side(s) if s == nil then return 'none' end return tostring(s) end
function on_insert(v, l, slot, stack, s, gs) print('insert ' .. slot .. ' ' .. stack.quantity .. ' ' .. side(s)) return event.ACCEPT end
function on_extract(v, l, slot, stack, s, gs) print('extract ' .. slot .. ' ' .. stack.quantity .. ' ' .. side(s)) return event.ACCEPT end
)";
// The picky chest prints only the slot number. It cancels both directions for slot 0 and accepts
// every other slot.
const char* const kPickyChest = R"(
function on_insert(v, l, slot, stack, s, gs) print('insert ' .. slot) if slot == 0 then return event.CANCEL end return event.ACCEPT end
function on_extract(v, l, slot, stack, s, gs) print('extract ' .. slot) if slot == 0 then return event.CANCEL end return event.ACCEPT end
)";

// Fixture for inventory actions. Chests hold their slots under the "State:Inventory" metadata key.
class VoxelInventoryTest : public test::PlayWorld {
protected:
    void SetUp() override {
        PlayWorld::SetUp();
        chest = add_voxel("Chest:Test", kChest);
        picky = add_voxel("Picky:Test", kPickyChest);
        // Ore stacks to 64.
        ore = add_item("Ore:Test", 64);
        // Big's stack size exceeds kMaxStoredQuantity, so the stored limit rather than the stack
        // size caps merges.
        big = add_item("Big:Test", 0xFFFFFFFFu);
        vars.set("ore", stack(ore, 1)).set("big", stack(big, 1));
        // `marked` differs from empty metadata, so a marked stack never merges with a plain one.
        marked.set("Mark", MetaData::boolean(true));
    }
    // A chest at `at` holding these slots.
    void fill(const VoxelLocation& at, const std::shared_ptr<const VoxelPrefab>& type, Inventory slots) {
        MetaDataContainer m;
        // slots_at reads back this same key.
        m.set("State:Inventory", MetaData::inventory(std::move(slots)));
        set(at, type->get_variant(VoxelRotation::East, std::move(m)));
    }
    // "quantity item" per slot, "-" for empty.
    std::string slots_at(const VoxelLocation& at) const {
        auto v = this->at(at);
        // A missing voxel and a voxel with no inventory both give "no inventory".
        const Inventory* inv = v ? v->metadata.get_as<Inventory>("State:Inventory") : nullptr;
        if (!inv) return "no inventory";
        std::string s;
        for (const auto& slot : *inv) {
            if (!s.empty()) s += " ";
            // A slot renders as quantity plus item name, with "*" when its metadata is not empty.
            // An empty slot renders as "-". For example, a marked slot of five ore reads "5Ore*".
            s += slot ? std::to_string(slot->quantity) + slot->item->name + (slot->metadata.empty() ? "" : "*") : "-";
        }
        return s;
    }
    std::shared_ptr<const VoxelPrefab> chest, picky;
    std::shared_ptr<const ItemPrefab> ore, big;
    MetaDataContainer marked;
};

// Each row fills a fresh chest and offers one stack from the right side. It then checks the
// answer, the slots afterwards, and every question the handler printed.
TEST_F(VoxelInventoryTest, TryInsertRows) {
    struct Row {
        const char* name;
        bool picky;
        Inventory slots;
        std::string offer;  // Lua expression of the offered stack
        bool inserted;
        std::string after;
        std::string asked;
    };
    // The rows give these results. A stack that does not fit a partly filled slot is not split:
    // slot 0 is asked with all 10, then slot 1 takes them. An empty slot accepts 100 ore even
    // though Ore stacks to 64. Big at kMaxStoredQuantity - 32 plus 32 reaches 268435455. One more
    // already stored, 268435424, would overflow that, so the 32 go to slot 1. A weak stack naming
    // an unknown item asks nobody.
    const std::vector<Row> rows = {
        {"refused slot 0 goes to slot 1", true, Inventory(3), "ItemStack(ore.item, 5, MetaData())", true, "- 5Ore -",
         "insert 0\ninsert 1\n"},
        {"no split: 60 + 10 over 64 goes on", false, {stack(ore, 60), std::nullopt}, "ItemStack(ore.item, 10, MetaData())",
         true, "60Ore 10Ore", "insert 0 10 Right\ninsert 1 10 Right\n"},
        {"merge within the stack size", false, {stack(ore, 54), std::nullopt}, "ItemStack(ore.item, 10, MetaData())", true,
         "64Ore -", "insert 0 10 Right\n"},
        {"an empty slot takes more than a stack", false, {std::nullopt}, "ItemStack(ore.item, 100, MetaData())", true,
         "100Ore", "insert 0 100 Right\n"},
        {"unequal metadata does not merge", false, {stack(ore, 5, marked), std::nullopt},
         "ItemStack(ore.item, 5, MetaData())", true, "5Ore* 5Ore", "insert 0 5 Right\ninsert 1 5 Right\n"},
        // A stack size beyond what a stack may hold merges only up to that.
        {"a huge stack size merges up to the most a stack holds", false, {stack(big, kMaxStoredQuantity - 32)},
         "ItemStack(big.item, 32, MetaData())", true, "268435455Big", "insert 0 32 Right\n"},
        {"and no further", false, {stack(big, kMaxStoredQuantity - 31), std::nullopt},
         "ItemStack(big.item, 32, MetaData())", true, "268435424Big 32Big", "insert 0 32 Right\ninsert 1 32 Right\n"},
        {"full: nothing written", false, {stack(ore, 64)}, "ItemStack(ore.item, 1, MetaData())", false, "64Ore",
         "insert 0 1 Right\n"},
        {"no slots", false, {}, "ItemStack(ore.item, 1, MetaData())", false, "", ""},
        {"weak stack", false, {std::nullopt}, "WeakItemStack('Ore:Test', 3)", true, "3Ore", "insert 0 3 Right\n"},
        {"weak stack of no item", false, {std::nullopt}, "WeakItemStack('Nothing:Test', 3)", false, "-", ""},
    };
    for (const auto& row : rows) {
        // Refilling per row keeps the rows independent.
        fill({2, 2, 2}, row.picky ? picky : chest, row.slots);
        const std::string code = std::string("return tostring(try_insert(VoxelLocation(2, 2, 2), voxel.SIDE_RIGHT, ") +
                                 row.offer + ", game_state))";
        // Clearing `out` makes `asked` compare only this row's handler output.
        out.clear();
        auto r = run(code);
        ASSERT_TRUE(r) << row.name << ": " << r.error();
        EXPECT_EQ(r.value(), row.inserted ? "true" : "false") << row.name;
        EXPECT_EQ(slots_at({2, 2, 2}), row.after) << row.name;
        EXPECT_EQ(out, row.asked) << row.name;
        // The write-back keeps the East rotation set by fill, so it must not rebuild the voxel
        // from the plain variant.
        EXPECT_EQ(at({2, 2, 2})->rotation, VoxelRotation::East) << row.name;
    }
    // No inventory, or no voxel: false without a question.
    set({2, 2, 2}, chest->get_variant());
    // A chest set without metadata has no inventory, so try_insert returns false and asks nobody.
    EXPECT_EQ(printed_by("assert(not try_insert(VoxelLocation(2, 2, 2), voxel.SIDE_TOP, ore, game_state))"), "");
    // An unloaded location behaves the same way.
    EXPECT_EQ(printed_by("assert(not try_insert(VoxelLocation(2, 200, 2), voxel.SIDE_TOP, ore, game_state))"), "");
}

// try_pull takes from the first slot that has items and whose handler accepts, up to `max`. The
// handler is told the slot's whole quantity, not the amount requested. For example, "part of a
// slot" reports 3 but takes 2, leaving 1. A max of 0 still returns a stack, of quantity 0. A max
// of -1 takes the whole slot.
TEST_F(VoxelInventoryTest, TryPullRows) {
    struct Row {
        const char* name;
        bool picky;
        Inventory slots;
        std::int64_t max;
        std::string taken;
        std::string after;
        std::string asked;
    };
    const std::vector<Row> rows = {
        {"fewer than asked", false, {stack(ore, 3)}, 5, "3Ore", "-", "extract 0 3 Bottom\n"},
        {"part of a slot", false, {stack(ore, 3)}, 2, "2Ore", "1Ore", "extract 0 3 Bottom\n"},
        {"none asked", false, {stack(ore, 3)}, 0, "0Ore", "3Ore", "extract 0 3 Bottom\n"},
        {"-1 is every item", false, {stack(ore, 3)}, -1, "3Ore", "-", "extract 0 3 Bottom\n"},
        {"empty slots are not asked", false, {std::nullopt, stack(ore, 2, MetaDataContainer(marked))}, 9, "2Ore*", "- -",
         "extract 1 2 Bottom\n"},
        {"refused slot 0", true, {stack(ore, 3), stack(big, 4)}, 1, "1Big", "3Ore 3Big", "extract 0\nextract 1\n"},
        {"all empty", false, {std::nullopt, std::nullopt}, 1, "nil", "- -", ""},
    };
    for (const auto& row : rows) {
        fill({2, 2, 2}, row.picky ? picky : chest, row.slots);
        out.clear();
        // The Lua line renders the pulled stack in the same format as slots_at, or 'nil' when
        // nothing came out.
        auto r = run("local s = try_pull(VoxelLocation(2, 2, 2), voxel.SIDE_BOTTOM, " + std::to_string(row.max) +
                     ", game_state) if s == nil then return 'nil' end "
                     "return s.quantity .. s.item.name .. (s.metadata == MetaData() and '' or '*')");
        ASSERT_TRUE(r) << row.name << ": " << r.error();
        EXPECT_EQ(r.value(), row.taken) << row.name;
        EXPECT_EQ(slots_at({2, 2, 2}), row.after) << row.name;
        EXPECT_EQ(out, row.asked) << row.name;
    }
    set({2, 2, 2}, chest->get_variant());
    // With no inventory or no loaded chunk, try_pull gives the same empty result.
    check({{"try_pull(VoxelLocation(2, 2, 2), voxel.SIDE_TOP, 1, game_state)", "()"},
           {"try_pull(VoxelLocation(2, 200, 2), voxel.SIDE_TOP, 1, game_state)", "()"}});
}

// A handler that breaks, replaces or empties its own voxel while it is being asked: the write-back
// must not bring the old voxel back with the items, nor count items twice.
TEST_F(VoxelInventoryTest, HandlersChangingTheirVoxelStopTheWriteBack) {
    // Stone sits east of the chest, so the "replaced" row's handler copies stone onto the chest's
    // spot.
    const auto stone = add_voxel("Stone:Test", "");
    struct Row {
        const char* name;
        const char* handler;
        const char* call;
        const char* answer;
        std::string after;
    };
    const std::vector<Row> rows = {
        {"breaks itself while asked to insert",
         "function on_insert(v, l, slot, stack, s, gs) break_voxel(l, nil, gs) return event.ACCEPT end",
         "tostring(try_insert(VoxelLocation(2, 2, 2), voxel.SIDE_TOP, ItemStack(ore.item, 5, MetaData()), game_state))",
         "false", "Air:Kestrunia"},
        {"replaced while asked to give",
         "function on_extract(v, l, slot, stack, s, gs) gs:set_voxel(l, gs:get_voxel(l:east())) return event.ACCEPT end",
         "tostring(try_pull(VoxelLocation(2, 2, 2), voxel.SIDE_TOP, 5, game_state))", "nil", "Stone:Test"},
        {"pulls from itself while asked to give",
         "function on_extract(v, l, slot, stack, s, gs) if s == voxel.SIDE_TOP then try_pull(l, voxel.SIDE_BOTTOM, 3, gs) end "
         "return event.ACCEPT end",
         "tostring(try_pull(VoxelLocation(2, 2, 2), voxel.SIDE_TOP, 5, game_state))", "nil", "1Ore"},
        {"its chunk is gone when asked",
         "function on_insert(v, l, slot, stack, s, gs) unload_chunk(gs, l) return event.ACCEPT end",
         "tostring(try_insert(VoxelLocation(2, 2, 2), voxel.SIDE_TOP, ItemStack(ore.item, 5, MetaData()), game_state))",
         "false", "unloaded"},
    };
    // Each row registers a voxel type under its own name, carrying its own handler.
    int n = 0;
    for (const auto& row : rows) {
        const auto self = add_voxel("Self" + std::to_string(n++) + ":Test", row.handler);
        // A fresh all-air chunk at the origin resets the world between rows. This also reloads the
        // chunk the last row unloads.
        game.borrow_mut()->world.chunks.insert_or_assign(ChunkLocation{0, 0, 0}, Chunk(ChunkLocation{0, 0, 0}, air->get_variant()));
        fill({2, 2, 2}, self, {stack(ore, 4)});
        set({3, 2, 2}, stone->get_variant());
        auto r = run(std::string("return ") + row.call);
        ASSERT_TRUE(r) << row.name << ": " << r.error();
        EXPECT_EQ(r.value(), row.answer) << row.name;
        // The slots are shown only while a Self voxel is still there; otherwise the name is shown.
        // For the pulling row, the inner pull from the bottom takes 3 of the 4 ore. The outer pull
        // then returns nil and leaves "1Ore", rather than writing its stale count back.
        const std::string after = name_at({2, 2, 2}).starts_with("Self") ? slots_at({2, 2, 2}) : name_at({2, 2, 2});
        EXPECT_EQ(after, row.after) << row.name << "\n" << out;
    }
}

}  // namespace
}  // namespace kest::modules
