#include <gtest/gtest.h>

#include <random>

#include "modules/item.hpp"
#include "modules/metadata.hpp"
#include "modules/voxel.hpp"
#include "support/lua_cases.hpp"

namespace kest::modules {
namespace {

using test::check_cases;
using test::ScopeVars;

class MetadataModuleTest : public ::testing::Test {
protected:
    std::unique_ptr<Engine> engine = create_execution_engine();
};

// Each row: operations on a fresh container `c`, then the reads that tell what it holds.
TEST_F(MetadataModuleTest, TypedReadsAndWritesByKind) {
    const std::string reads = "return tostring(c:has_tag(k)) .. ' ' .. tostring(c:contains(k)) .. ' ' .. "
                              "tostring(c:get_i64(k)) .. ' ' .. tostring(c:get_u64(k)) .. ' ' .. "
                              "tostring(c:get_f64(k)) .. ' ' .. tostring(c:get_string(k))";
    struct Row {
        const char* ops;
        const char* expect;  // has_tag contains get_i64 get_u64 get_f64 get_string
    };
    const Row rows[] = {
        {"", "false false nil nil nil nil"},
        {"c:set_tag(k)", "true true nil nil nil nil"},
        {"c:set_u64(k, -1)", "false true nil -1 nil nil"},
        {"c:set_u64(k, 5)", "false true nil 5 nil nil"},
        {"c:set_i64(k, 5)", "false true 5 nil nil nil"},
        {"c:set_f64(k, 5.0)", "false true nil nil 5.0 nil"},
        {"c:set_f64(k, 2)", "false true nil nil 2.0 nil"},  // an integer widens to the float it names
        {"c:set_string(k, 'text')", "false true nil nil nil text"},
        {"c:set_i64(k, 5); c:set_tag(k, false)", "false false nil nil nil nil"},  // false removes any kind
        {"c:set_tag(k); c:set_string(k, 'x')", "false true nil nil nil x"},      // replaced whole
        {"c:set_tag(k, true)", "true true nil nil nil nil"},
        {"c:set_i64(k, 1); c:remove(k)", "false false nil nil nil nil"},
        {"c:remove(k)", "false false nil nil nil nil"},
        {"c:set_i64(string.lower(k), 1)", "false false nil nil nil nil"},  // keys are compared byte for byte
        {"c:set_location(k, VoxelLocation(1, 2, 3))", "false true nil nil nil nil"},
    };
    for (const Row& row : rows) {
        const std::string code = "local c = MetaData(); local k = 'State:Inventory'; " + std::string(row.ops) + "; " + reads;
        check_cases(*engine, {{code.c_str(), row.expect}});
    }
    check_cases(*engine, {
        {"local c = MetaData(); c:set_u64('n', -1); return c == (function() local d = MetaData(); "
         "d:set_i64('n', -1); return d end)()",
         "false"},  // same bits, other kind
        {"local c = MetaData(); c:set_location('at', VoxelLocation(1, 2, 3)); return c:get_location('at') == "
         "VoxelLocation(1, 2, 3)",
         "true"},
        {"local c = MetaData(); c:set_slot_ref('s', SlotRef(1, -1, true)); local s = c:get_slot_ref('s'); "
         "return s.inventory_index .. ' ' .. s.slot_index .. ' ' .. tostring(s.using_primary)",
         "1 -1 true"},
        {"local c = MetaData(); c:set_construct('k', ConstructIdentifier('Kit:Test')); "
         "return c:get_construct('k') == ConstructIdentifier('Kit:Test')",
         "true"},
        {"local c = MetaData(); c:set_sound('s', SoundIdentifier('Beep:Test')); "
         "return tostring(c:get_recipe('s')) .. ' ' .. tostring(c:get_construct('s') == nil) .. ' ' .. "
         "tostring(c:get_sound('s') ~= nil)",
         "nil true true"},
        {"local c = MetaData(); c:set_string('', 'empty key'); return c:get_string('')", "empty key"},
        {"MetaData():get_f64(1)", "no overload of 'get_f64'", true},
        {"set_i64(event.CANCEL, 'a', 1)", "no overload of 'set_i64'", true},
    });
}

// Storing a text checks it as UTF-8 and copies it, about 2 ns a byte: the run is charged by its bytes,
// so storing 8 MB does not fit 4,000,000 instructions, and fits 20,000,000.
TEST(MetadataModuleCost, StoringALargeTextIsChargedByItsBytes) {
    for (const std::uint64_t budget : {4'000'000u, 20'000'000u}) {
        EngineOptions o;
        o.instruction_budget = budget;
        o.time_limit = std::chrono::seconds(60);
        o.memory_limit = std::size_t{256} << 20;
        auto e = create_execution_engine(o);
        const std::string text(std::size_t{8} << 20, 'x');
        e->protect([&](lua_State* L) {
            lua_pushlstring(L, text.data(), text.size());
            lua_setglobal(L, "text");
        });
        auto r = e->eval("local c = MetaData() c:set_string('k', text) return 'stored'");
        if (budget < 8'000'000) {
            ASSERT_FALSE(r) << budget;
            EXPECT_EQ(r.error(), "script stopped: instruction budget exhausted");
        } else {
            ASSERT_TRUE(r) << r.error();
        }
    }
}

TEST_F(MetadataModuleTest, ContainersCompareByContentInKeyOrder) {
    check_cases(*engine, {
        {"MetaData() == MetaData()", "true"},
        {"local a, b = MetaData(), MetaData(); a:set_i64('x', 1); a:set_tag('y'); b:set_tag('y'); b:set_i64('x', 1); "
         "return a == b",
         "true"},
        {"local a, b = MetaData(), MetaData(); a:set_f64('n', 0/0); b:set_f64('n', 0/0); return a == b", "true"},
        {"local a, b = MetaData(), MetaData(); a:set_f64('n', 0.0); b:set_f64('n', -0.0); return a == b", "true"},
        {"local a, b = MetaData(), MetaData(); a:set_i64('x', 1); b:set_i64('x', 2); return a ~= b", "true"},
        {"local a, b = MetaData(), MetaData(); a:set_i64('x', 1); b:set_i64('x', 1); b:set_tag('z'); return a == b",
         "false"},
    });
}

// Items handed to the scripts as the variables A, B and C.
class InventoryTest : public MetadataModuleTest {
protected:
    void SetUp() override {
        for (const char* id : {"A:Test", "B:Test", "C:Test"}) {
            auto item = std::make_shared<ItemPrefab>();
            item->identifier = ItemIdentifier(id);
            item->name = id;
            item->stack_size = 64;
            vars.set(std::string(1, id[0]), ItemPrefabHandle(item));
        }
    }
    // Spells an inventory array as "3A _ 2B": quantity and item initial, "_" for an empty slot.
    void check_inventory(const std::string& code, const char* expect) {
        const std::string spell =
            "local inv = (function() " + code + " end)()\n"
            "local out = {}\n"
            "for i = 1, #inv do\n"
            "  local s = inv[i]\n"
            "  if s == false then out[#out + 1] = '_'\n"
            "  elseif type(s) ~= 'userdata' then out[#out + 1] = tostring(s)\n"
            "  else out[#out + 1] = s.quantity .. string.sub(s.item.name, 1, 1) end\n"
            "end\n"
            "return table.concat(out, ' ')";
        check_cases(*engine, {{spell.c_str(), expect}}, vars);
    }
    ScopeVars vars;
};

TEST_F(InventoryTest, InventoriesStoreSlotsUnderTheirKey) {
    check_inventory("local c = MetaData(); c:set_string('State:Inventory', 'x'); "
                    "c:set_inventory({ItemStack(A, 0, MetaData()), 5, ItemStack(B, 2, MetaData()), false}); "
                    "return c:get_inventory()",
                    "_ _ 2B _");
    check_inventory("local c = MetaData(); c:set_inventory({}); return c:get_inventory()", "");
    // An inventory value put into a voxel's state reads back through the inventory key.
    const auto chest = test::value_of<WeakVoxelVariant>(
        *engine, "return WeakVoxelVariant('Chest:Test', voxel.ROT_UP):add_state('State:Inventory', Inventory(3))");
    vars.set("chest_state", chest.metadata);
    check_inventory("return chest_state:get_inventory()", "_ _ _");
    check_cases(*engine, {
        {"MetaData():get_inventory()", "()"},
        {"local c = MetaData(); c:set_u64('State:Inventory', 1); return c:get_inventory()", "()"},
        {"local c = MetaData(); local s = ItemStack(A, 2, MetaData()); c:set_inventory({s}); s.quantity = 9; "
         "return c:get_inventory()[1].quantity",
         "2"},  // the stored stack is a copy
        {"local c = MetaData(); c:set_inventory({ItemStack(A, 2, MetaData())}); local inv = c:get_inventory(); "
         "inv[1].quantity = 7; return c:get_inventory()[1].quantity",
         "2"},  // and so is the one read
        {"Inventory(-1)", "slot count -1 is outside 0 to 65536", true},
        {"Inventory(65537)", "outside 0 to 65536", true},
        {"local c = MetaData(); c:set_string('State:Inventory', 'x'); c:set_inventory(5)", "no overload", true},
    }, vars);
}

// What is stored reads back only with inventories nested at most 16 deep. A stack is kept in an
// inventory, so its metadata may hold 15 levels: a stack given more is refused where it is made,
// and left as it was.
TEST_F(InventoryTest, NestingPastWhatLoadsBackIsRefusedWhereItIsMade) {
    // `nest(n)`: a container holding n levels, each an inventory of one stack of A whose
    // metadata holds the level below.
    const std::string nest =
        "local function nest(n) local c = MetaData(); for _ = 1, n do local s = ItemStack(A, 1, c); "
        "c = MetaData(); c:set_inventory({s}) end; return c end\n";
    struct Row {
        const char* code;
        const char* expect;
        bool error;
    };
    const Row rows[] = {
        {"local c = nest(16); return #c:get_inventory()", "1", false},  // 16 levels: a container may hold them
        {"return ItemStack(A, 1, nest(15)).quantity", "1", false},
        {"local w = WeakItemStack('A:Test', 1); w:with_state(nest(15)); return 'kept'", "kept", false},
        {"return ItemStack(A, 1, nest(16)).quantity",
         "ItemStack: the metadata holds inventories nested more than 15 deep", true},
        {"local s = ItemStack(A, 2, MetaData()); s.metadata = nest(16)", "metadata: the metadata holds inventories", true},
        {"local w = WeakItemStack('A:Test', 1); w:with_state(nest(16))", "with_state: the metadata holds inventories", true},
        // The refused change leaves the stack as it was.
        {"local s = ItemStack(A, 2, nest(2)); local ok = pcall(function() s.metadata = nest(16) end); "
         "return tostring(ok) .. ' ' .. tostring(s.metadata == nest(2))",
         "false true", false},
    };
    for (const Row& row : rows) {
        const std::string code = nest + row.code;
        check_cases(*engine, {{code.c_str(), row.expect, row.error}}, vars);
    }
}

TEST_F(InventoryTest, CountingAndConsumingCosts) {
    check_cases(*engine, {
        {"local red = MetaData(); red:set_tag('Red')\n"
         "return item_count({ItemStack(A, 3, red), false, 7, ItemStack(A, 4, MetaData()), ItemStack(B, 9, MetaData())}, A)",
         "7"},
        {"item_count({}, B)", "0"},
        // A: 12 / 4 = 3, B: 2 / 1 = 2.
        {"consumable_count({ItemStack(A, 9, MetaData()), ItemStack(A, 3, MetaData()), ItemStack(B, 2, MetaData())},"
         " {ItemStack(A, 4, MetaData()), ItemStack(B, 1, MetaData())})",
         "2"},
        {"consumable_count({ItemStack(A, 9, MetaData())}, {ItemStack(A, 4, MetaData()), false})", "0"},
        {"consumable_count({ItemStack(A, 9, MetaData())}, {})", "0"},
        {"consumable_count({ItemStack(A, 9, MetaData())}, {ItemStack(B, 1, MetaData())})", "0"},
        // An item named twice costs both entries: 10 / (2 + 5).
        {"consumable_count({ItemStack(A, 10, MetaData())}, {ItemStack(A, 2, MetaData()), ItemStack(A, 5, MetaData())})",
         "1"},
        // A cost of nothing sets no limit; with no limit at all the answer is 0.
        {"consumable_count({ItemStack(A, 9, MetaData())}, {ItemStack(A, 0, MetaData()), ItemStack(A, 2, MetaData())})",
         "4"},
        {"consumable_count({ItemStack(A, 9, MetaData())}, {ItemStack(A, 0, MetaData())})", "0"},
        // Totals do not wrap at 32 bits.
        {"local inv = {} for i = 1, 40 do inv[i] = ItemStack(A, 268435455, MetaData()) end "
         "return consumable_count(inv, {ItemStack(A, 268435455, MetaData()), ItemStack(A, 268435455, MetaData())})",
         "20"},
    }, vars);
    check_inventory("return consume({ItemStack(A, 3, MetaData()), false, ItemStack(A, 4, MetaData()), ItemStack(B, 7, MetaData())},"
                    " {ItemStack(A, 5, MetaData())})",
                    "_ _ 2A 7B");
    check_inventory("return consume({ItemStack(A, 10, MetaData())}, {ItemStack(A, 2, MetaData()), ItemStack(A, 3, MetaData())})",
                    "5A");
    check_inventory("return consume({ItemStack(A, 9, MetaData()), ItemStack(A, 0, MetaData()), ItemStack(B, 0, MetaData())},"
                    " {ItemStack(A, 4, MetaData()), 'not a stack'})",
                    "5A _ 0B");
    check_inventory("return consume({ItemStack(A, 1, MetaData()), 5, 'x'}, {})", "1A 5 x");  // no costs: as it was
    check_inventory("return consume({ItemStack(A, 1, MetaData()), 5, 'x'}, {ItemStack(B, 1, MetaData())})", "1A _ _");
    check_cases(*engine, {
        {"local inv = {ItemStack(A, 3, MetaData())}; local out = consume(inv, {ItemStack(A, 1, MetaData())}); "
         "return inv[1].quantity .. ' ' .. out[1].quantity",
         "3 2"},
        {"local inv = {ItemStack(A, 3, MetaData())}; local out = consume(inv, {}); out[1].quantity = 1; "
         "return inv[1].quantity",
         "3"},
        {"local red = MetaData(); red:set_tag('Red'); "
         "local out = consume({ItemStack(A, 3, red)}, {ItemStack(A, 1, MetaData())}); return out[1].metadata:has_tag('Red')",
         "true"},
    }, vars);
}


// A recipe that lists an item more than once costs every entry: what the count promises is what
// paying takes.
TEST_F(InventoryTest, RepeatedCostEntriesAreEachPaid) {
    struct Row {
        const char* inventory;
        const char* costs;
        const char* count;
        const char* after;  // the inventory after one `consume`
    };
    const Row rows[] = {
        {"{ItemStack(A, 10, MetaData())}", "{ItemStack(A, 2, MetaData()), ItemStack(A, 2, MetaData())}", "2", "6A"},
        {"{ItemStack(A, 3, MetaData()), ItemStack(A, 3, MetaData())}",
         "{ItemStack(A, 2, MetaData()), ItemStack(A, 2, MetaData()), ItemStack(A, 2, MetaData())}", "1", "_ _"},
        {"{ItemStack(A, 5, MetaData()), ItemStack(B, 4, MetaData())}",
         "{ItemStack(A, 1, MetaData()), ItemStack(B, 2, MetaData()), ItemStack(A, 1, MetaData()), ItemStack(B, 2, MetaData())}",
         "1", "3A _"},
        {"{ItemStack(A, 7, MetaData()), ItemStack(B, 1, MetaData())}",
         "{ItemStack(A, 3, MetaData()), ItemStack(B, 0, MetaData()), ItemStack(A, 3, MetaData())}", "1", "1A 1B"},
        // Short: nothing can be crafted, and paying anyway takes only what is there.
        {"{ItemStack(A, 4, MetaData()), ItemStack(B, 1, MetaData())}",
         "{ItemStack(A, 2, MetaData()), ItemStack(A, 3, MetaData())}", "0", "_ 1B"},
    };
    for (const Row& row : rows) {
        const std::string count = "return consumable_count(" + std::string(row.inventory) + ", " + row.costs + ")";
        check_cases(*engine, {{count.c_str(), row.count}}, vars);
        check_inventory("return consume(" + std::string(row.inventory) + ", " + row.costs + ")", row.after);
    }
}

// Random inventories and cost lists with repeated, overlapping and missing items: `consume`
// succeeds exactly `consumable_count` times, each time taking every item the list names, and
// never takes more than the inventory holds or touches other items.
TEST_F(InventoryTest, CountAndConsumeAgreeAndConserveItems) {
    const std::string check = R"(
local function totals(inv)
    local t = {A = 0, B = 0, C = 0}
    for i = 1, #inv do
        local s = inv[i]
        if s then t[string.sub(s.item.name, 1, 1)] = t[string.sub(s.item.name, 1, 1)] + s.quantity end
    end
    return t
end
local cost = {A = 0, B = 0, C = 0}
for _, c in ipairs(costs) do cost[string.sub(c.item.name, 1, 1)] = cost[string.sub(c.item.name, 1, 1)] + c.quantity end
local asks = cost.A + cost.B + cost.C > 0
local n = consumable_count(inv, costs)
local start = totals(inv)
for k = 1, n do
    inv = consume(inv, costs)
    local now = totals(inv)
    for _, x in ipairs({'A', 'B', 'C'}) do
        if now[x] ~= start[x] - k * cost[x] then return 'craft ' .. k .. ' of ' .. n .. ' left ' .. now[x] .. x end
    end
end
local now = totals(inv)
local short = false
for _, x in ipairs({'A', 'B', 'C'}) do short = short or now[x] < cost[x] end
if asks and not short then return 'could pay once more after ' .. n end
local after = totals(consume(inv, costs))
for _, x in ipairs({'A', 'B', 'C'}) do
    if after[x] ~= math.max(0, now[x] - cost[x]) then return 'short payment left ' .. after[x] .. x end
end
return 'ok'
)";
    std::mt19937 random(20261214);
    auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    const char* items[] = {"A", "B", "C"};
    for (int run = 0; run < 300; ++run) {
        std::string inv = "{", costs = "{";
        const int slots = pick(0, 8);
        for (int i = 0; i < slots; ++i) {
            if (pick(0, 4) == 0) inv += "false, ";
            else inv += "ItemStack(" + std::string(items[pick(0, 2)]) + ", " + std::to_string(pick(0, 25)) + ", MetaData()), ";
        }
        const int entries = pick(1, 5);
        for (int i = 0; i < entries; ++i)
            costs += "ItemStack(" + std::string(items[pick(0, 2)]) + ", " + std::to_string(pick(0, 6)) + ", MetaData()), ";
        const std::string code = "local inv = " + inv + "}\nlocal costs = " + costs + "}\n" + check;
        check_cases(*engine, {{code.c_str(), "ok"}}, vars);
        if (HasFailure()) break;
    }
}

}  // namespace
}  // namespace kest::modules
