/*
 * Binds the script `metadata` module. The container functions read or write one key and return a
 * value only when the stored kind matches, with no conversion. Inventory arrays arrive as ArrayArg
 * and are read element by element through get<ItemStack>. ItemCosts sums a cost list per item
 * hash; consumable_count and consume both build on it. Conv<ConsumeResult> turns consume's answer
 * back into a Lua array. metadata_module builds the ModuleTable once and returns the same table
 * afterwards.
 */
#include "modules/metadata.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "modules/common_types.hpp"
#include "modules/item.hpp"
#include "modules/script_values.hpp"

namespace kest::modules {

namespace {

// Voxels and entities keep their inventory under this key.
constexpr std::string_view kInventoryKey = "State:Inventory";

using Slots = std::vector<std::optional<ItemStack>>;

// What `consume` answers: the inventory after paying, or, with no costs at all, the given array
// as it was (every element, stacks or not).
struct ConsumeResult {
    // Set only when the cost list is empty, and slots is then left empty; otherwise slots carries
    // the answer and this stays unset.
    std::optional<ArrayArg> unchanged;
    Slots slots;
};

}  // namespace

template <>
struct Conv<ConsumeResult> {
    // Described to scripts as the Slots type, so both kinds of answer show the same result type in
    // signatures and error messages.
    static const TypeDesc& desc() { return Conv<Slots>::desc(); }
    static void push(lua_State* L, const ConsumeResult& r) {
        if (!r.unchanged) return Conv<Slots>::push(L, r.slots);
        const ArrayArg& a = *r.unchanged;
        // The size is only a preallocation hint, capped at 1 << 24 (16777216) so the int cast
        // stays in range. The loop below still fills every element.
        lua_createtable(L, static_cast<int>(std::min<std::size_t>(a.size, 1u << 24)), 0);
        // Lua arrays count from 1, so element i of the ArrayArg is read and written at key i + 1.
        for (std::size_t i = 0; i < a.size; ++i) {
            // Stacks are values: the answer holds copies, never the caller's own stacks.
            if (const ItemStack* s = a.get<ItemStack>(i)) push_custom(L, *s);
            else lua_rawgeti(L, a.index, static_cast<lua_Integer>(i + 1));
            // lua_rawseti pops the value just pushed and stores it in the new table, which sits
            // one below it at -2.
            lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
        }
    }
};

namespace {

// ---- values ----

MetaData tag() { return MetaData::tag(); }
// bits64 turns the script integer into the stored unsigned value; the binding's doc gives -1
// stored as 18446744073709551615.
MetaData u64(std::int64_t value) { return MetaData::u64(bits64(value)); }
MetaData inventory(std::int64_t slot_count) {
    // The negative test runs first, so the unsigned cast only sees non-negative counts. The upper
    // bound kMaxInventorySlots is itself allowed.
    if (slot_count < 0 || static_cast<std::uint64_t>(slot_count) > kMaxInventorySlots)
        throw ScriptError("Inventory: slot count " + std::to_string(slot_count) + " is outside 0 to " +
                          std::to_string(kMaxInventorySlots));
    return MetaData::inventory(Inventory(static_cast<std::size_t>(slot_count)));
}
MetaDataContainer container_new() { return {}; }

// ---- tags, presence, removal, comparison ----

bool has_tag(const MetaDataContainer& c, std::string_view key) { return c.get_as<MetaTag>(key) != nullptr; }
// MetaDataContainer::set replaces whatever the key held before, of any kind.
void set_tag(MetaDataContainer& c, std::string key) { c.set(std::move(key), MetaData::tag()); }
// With false the key is removed even when it holds a value that is not a tag, so this can delete a
// string or inventory stored under the same key.
void set_tag_to(MetaDataContainer& c, std::string key, bool value) {
    if (value) set_tag(c, std::move(key));
    else c.remove(key);
}
bool contains(const MetaDataContainer& c, std::string_view key) { return c.contains(key); }
void remove(MetaDataContainer& c, std::string_view key) { c.remove(key); }
// Delegates to the container's own operator==; the binding below exposes it as `==`.
bool container_eq(const MetaDataContainer& a, const MetaDataContainer& b) { return a == b; }
bool container_ne(const MetaDataContainer& a, const MetaDataContainer& b) { return !(a == b); }

// ---- typed reads and writes: the value under the key when it is of that kind, never converted ----

template <class T>
std::optional<T> read_as(const MetaDataContainer& c, std::string_view key) {
    // get_as yields null both for a missing key and for a value of another kind. Both cases become
    // nil for the script.
    if (const T* v = c.get_as<T>(key)) return *v;
    return std::nullopt;
}

std::optional<std::int64_t> get_u64(const MetaDataContainer& c, std::string_view key) {
    // Unsigned values are stored as uint64 and turned back into a script integer by
    // as_script_integer.
    if (const auto* v = c.get_as<std::uint64_t>(key)) return as_script_integer(*v);
    return std::nullopt;
}
void set_u64(MetaDataContainer& c, std::string key, std::int64_t v) { c.set(std::move(key), MetaData::u64(bits64(v))); }
// The getters and setters below follow one pattern: the setter stores under the exact key,
// replacing any value, and the getter reads only that kind.
std::optional<std::int64_t> get_i64(const MetaDataContainer& c, std::string_view key) { return read_as<std::int64_t>(c, key); }
void set_i64(MetaDataContainer& c, std::string key, std::int64_t v) { c.set(std::move(key), MetaData::i64(v)); }
std::optional<double> get_f64(const MetaDataContainer& c, std::string_view key) { return read_as<double>(c, key); }
void set_f64(MetaDataContainer& c, std::string key, double v) { c.set(std::move(key), MetaData::f64(v)); }
std::optional<std::string> get_string(const MetaDataContainer& c, std::string_view key) { return read_as<std::string>(c, key); }
void set_string(MetaDataContainer& c, std::string key, std::string v) { c.set(std::move(key), MetaData::string(std::move(v))); }
std::optional<VoxelLocation> get_location(const MetaDataContainer& c, std::string_view key) {
    return read_as<VoxelLocation>(c, key);
}
void set_location(MetaDataContainer& c, std::string key, VoxelLocation v) { c.set(std::move(key), MetaData::location(v)); }
std::optional<SlotRef> get_slot_ref(const MetaDataContainer& c, std::string_view key) { return read_as<SlotRef>(c, key); }
void set_slot_ref(MetaDataContainer& c, std::string key, SlotRef v) { c.set(std::move(key), MetaData::slot_ref(v)); }
std::optional<ConstructIdentifier> get_construct(const MetaDataContainer& c, std::string_view key) {
    return read_as<ConstructIdentifier>(c, key);
}
void set_construct(MetaDataContainer& c, std::string key, ConstructIdentifier v) {
    c.set(std::move(key), MetaData::construct(std::move(v)));
}
std::optional<RecipeIdentifier> get_recipe(const MetaDataContainer& c, std::string_view key) {
    return read_as<RecipeIdentifier>(c, key);
}
void set_recipe(MetaDataContainer& c, std::string key, RecipeIdentifier v) { c.set(std::move(key), MetaData::recipe(std::move(v))); }
std::optional<SoundIdentifier> get_sound(const MetaDataContainer& c, std::string_view key) {
    return read_as<SoundIdentifier>(c, key);
}
void set_sound(MetaDataContainer& c, std::string key, SoundIdentifier v) { c.set(std::move(key), MetaData::sound(std::move(v))); }

// ---- inventories ----

std::optional<Slots> get_inventory(const MetaDataContainer& c) { return read_as<Inventory>(c, kInventoryKey); }

// Stacks of quantity 0 and elements of other kinds are empty slots.
void set_inventory(MetaDataContainer& c, ArrayArg array) {
    // A larger inventory could be stored but never read back: the world or entity holding it
    // would be lost on the next load.
    if (array.size > kMaxInventorySlots)
        throw ScriptError("set_inventory: " + std::to_string(array.size) + " slots, at most " +
                          std::to_string(kMaxInventorySlots) + " fit an inventory");
    // Slots are built one per array element, so slot i stays at array position i + 1 even when
    // elements are not stacks.
    Inventory slots;
    slots.reserve(array.size);
    for (std::size_t i = 0; i < array.size; ++i) {
        const ItemStack* s = array.get<ItemStack>(i);
        // For example, {stack of 3, false, stack of 0} is stored as [stack of 3, empty, empty].
        if (s && s->quantity != 0) slots.emplace_back(*s);
        else slots.emplace_back(std::nullopt);
    }
    // Any earlier value under "State:Inventory" is replaced, whatever its kind.
    c.set(std::string(kInventoryKey), MetaData::inventory(std::move(slots)));
}

// The indices are taken as given; no range is checked here.
SlotRef slot_ref_new(std::int64_t inventory_index, std::int64_t slot_index, bool using_primary) {
    return {inventory_index, slot_index, using_primary};
}
std::int64_t slot_inventory_index(SlotRef s) { return s.inventory_index; }
std::int64_t slot_slot_index(SlotRef s) { return s.slot_index; }
bool slot_using_primary(SlotRef s) { return s.using_primary; }

// The total quantity of the item's stacks, whatever their metadata.
std::int64_t item_count(ArrayArg inventory, ItemPrefabHandle item) {
    // Stacks are matched only by the identifier hash of the item prefab, so stacks of one item
    // with different metadata all count.
    const std::uint64_t wanted = deref(item).identifier.hash();
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < inventory.size; ++i)
        if (const ItemStack* s = inventory.get<ItemStack>(i); s && s->item_hash() == wanted) total += s->quantity;
    return as_script_integer(total);
}

// What a cost list asks for, summed per item: an item listed twice costs both entries. Elements
// that are not stacks are left out. Looked up by hash, so the work stays linear in the arrays.
class ItemCosts {
public:
    // Entries for the same item add up. For example, costs {wood 2, wood 3} ask for wood 5.
    explicit ItemCosts(ArrayArg costs) {
        for (std::size_t i = 0; i < costs.size; ++i)
            if (const ItemStack* s = costs.get<ItemStack>(i)) quantities_[s->item_hash()] += s->quantity;
    }
    // The quantity still asked for the stack's item, or null when the list does not name it.
    std::uint64_t* find(const ItemStack& s) {
        // Lookup is by item hash, matching the summing done in the constructor.
        auto it = quantities_.find(s.item_hash());
        return it == quantities_.end() ? nullptr : &it->second;
    }
    const std::unordered_map<std::uint64_t, std::uint64_t>& all() const { return quantities_; }

private:
    // Maps item hash to the quantity still asked for. consume lowers these values as slots pay.
    std::unordered_map<std::uint64_t, std::uint64_t> quantities_;
};

// How often `consume` can pay the whole cost list. Totals are 64-bit, so a large inventory never
// counts as a small one. An item costing 0 sets no limit; when none sets one, the answer is 0.
std::int64_t consumable_count(ArrayArg inventory, ArrayArg costs) {
    // An empty cost list can be paid zero times by this function, unlike consume, which returns
    // the array unchanged.
    if (costs.size == 0) return 0;
    // A single non-stack element anywhere in the list makes the answer 0.
    for (std::size_t i = 0; i < costs.size; ++i)
        if (!costs.get<ItemStack>(i)) return 0;
    const ItemCosts wanted(costs);
    std::unordered_map<std::uint64_t, std::uint64_t> totals;
    // Only items named in the cost list are tallied.
    for (std::size_t i = 0; i < inventory.size; ++i)
        if (const ItemStack* s = inventory.get<ItemStack>(i); s && wanted.all().contains(s->item_hash()))
            totals[s->item_hash()] += s->quantity;
    // fewest stays empty when every cost is 0, which gives the answer 0 below.
    std::optional<std::uint64_t> fewest;
    for (const auto& [item, quantity] : wanted.all()) {
        if (quantity == 0) continue;
        // operator[] inserts 0 for an item the inventory lacks, giving 0 times. Example: 7 wood
        // and 4 stone against wood 2, stone 3 gives min(3, 1) = 1.
        const std::uint64_t times = totals[item] / quantity;
        fewest = fewest ? std::min(*fewest, times) : times;
    }
    return fewest ? as_script_integer(*fewest) : 0;
}

// The inventory after taking the costs, as far as it holds them, from its first slot on. Every
// cost entry is paid; a shortage is not reported.
ConsumeResult consume(ArrayArg inventory, ArrayArg costs) {
    // With no costs, the caller's array is returned element for element, non-stack elements
    // included.
    if (costs.size == 0) return {inventory, {}};
    // Costs are paid from the first slot on, so earlier slots empty first.
    ItemCosts remaining(costs);
    ConsumeResult out;
    out.slots.reserve(inventory.size);
    for (std::size_t i = 0; i < inventory.size; ++i) {
        // Elements that are not stacks become empty slots in the answer.
        const ItemStack* s = inventory.get<ItemStack>(i);
        std::uint64_t* cost = s ? remaining.find(*s) : nullptr;
        if (!s) {
            out.slots.emplace_back(std::nullopt);
        } else if (!cost) {
            out.slots.emplace_back(*s);
        } else if (s->quantity <= *cost) {  // used up
            *cost -= s->quantity;
            out.slots.emplace_back(std::nullopt);
        } else {
            ItemStack rest = *s;
            // Here *cost is below s->quantity, so the cast cannot drop bits, and the rest keeps a
            // quantity above 0.
            rest.quantity -= static_cast<std::uint32_t>(*cost);
            *cost = 0;
            out.slots.emplace_back(std::move(rest));
        }
    }
    // Costs still owed after the last slot are dropped without any report.
    return out;
}

// Shared doc text, appended to each binding that takes or returns an inventory array.
const char* const kInventoryDoc =
    "/// Inventories are arrays with one element per slot: an ItemStack, or false for an empty slot.\n"
    "/// Slot numbers count from 0, so slot i is element i + 1.\n";

}  // namespace

const ModuleTable& metadata_module() {
    // A function-local static is initialised once, even with concurrent first calls, so every
    // caller gets the same table.
    static const ModuleTable table = [] {
        ModuleBuilder m("metadata", "/// Metadata");
        // The types are registered on the builder before the functions that take or return them.
        m.type<MetaData>();
        m.type<MetaDataContainer>();
        m.type<SlotRef>();

        m.fn<&tag>("Tag", {}, "/// A tag value: a marker whose presence is the information.\n/// # index:1");
        m.fn<&u64>("U64", {"value"}, "/// An unsigned 64-bit value holding the integer's 64 bits.\n/// # index:2");
        m.fn<&inventory>("Inventory", {"slot_count"},
                         std::string("/// An inventory of slot_count empty slots (0 to 65536).\n") + kInventoryDoc +
                             "/// # index:3");
        m.fn<&has_tag>("has_tag", {"container", "identifier"},
                       "/// True when the key holds a tag; false when it is missing or holds another kind.\n/// # index:4");
        // These two rows share a name. The registry groups them into one overload set, and the
        // call picks one by argument count.
        m.fn<&set_tag>("set_tag", {"container", "identifier"}, "/// Stores a tag under the key, replacing any value.\n/// # index:5");
        m.fn<&set_tag_to>("set_tag", {"container", "identifier", "value"},
                          "/// true: stores a tag under the key. false: removes the key, whatever it holds.\n/// # index:5");
        m.fn<&get_u64>("get_u64", {"container", "identifier"},
                       "/// The unsigned value as an integer of the same 64 bits; nil when missing or of another\n"
                       "/// kind.\n/// # index:6");
        m.fn<&set_u64>("set_u64", {"container", "identifier", "value"},
                       "/// Stores the integer's 64 bits as an unsigned value (-1 stores 18446744073709551615).\n/// # index:7");
        m.fn<&get_inventory>("get_inventory", {"container"},
                             std::string("/// The inventory stored under \"State:Inventory\", or nil when there is none.\n") +
                                 kInventoryDoc + "/// # index:8");
        m.fn<&set_inventory>("set_inventory", {"container", "inventory"},
                             std::string("/// Stores the array as the inventory under \"State:Inventory\". Anything but a stack\n"
                                         "/// of quantity above 0 is an empty slot.\n") +
                                 kInventoryDoc + "/// # index:9");
        m.fn<&get_slot_ref>("get_slot_ref", {"container", "identifier"},
                            "/// The slot reference under the key, or nil.\n/// # index:10");
        m.fn<&set_slot_ref>("set_slot_ref", {"container", "identifier", "slot_ref"},
                            "/// Stores a slot reference under the key.\n/// # index:11");
        // The "get$" prefix makes these getters properties of the receiver's type, so a script
        // reads slot_ref.inventory_index without a call.
        m.fn<&slot_inventory_index>("get$inventory_index", {"slot_ref"},
                                    "/// Which inventory: 0 an entity's, 1 a voxel's.\n/// # index:12");
        m.fn<&slot_slot_index>("get$slot_index", {"slot_ref"}, "/// The slot, counted from 0.\n/// # index:13");
        m.fn<&slot_using_primary>("get$using_primary", {"slot_ref"},
                                  "/// Whether the primary (left) button was used.\n/// # index:14");
        m.fn<&slot_ref_new>("SlotRef", {"inventory_index", "slot_index", "using_primary"},
                            "/// A reference to one slot of one inventory (slots count from 0).\n/// # index:15");
        m.fn<&contains>("contains", {"container", "identifier"}, "/// True when the key holds any value.\n/// # index:16");
        m.fn<&remove>("remove", {"container", "identifier"}, "/// Removes the key; a missing key changes nothing.\n/// # index:17");
        // The "==" row becomes the type's __eq. Comparing a container with a value of another type
        // gives false rather than an error.
        m.fn<&container_eq>("==", {"a", "b"}, "/// Same keys holding equal values of the same kinds.\n/// # index:18");
        m.fn<&container_ne>("!=", {"a", "b"}, "/// The negation of `==`.\n/// # index:19");
        m.fn<&get_f64>("get_f64", {"container", "identifier"}, "/// The float under the key, or nil.\n/// # index:20");
        m.fn<&set_f64>("set_f64", {"container", "identifier", "value"}, "/// Stores a float under the key.\n/// # index:21");
        m.fn<&get_i64>("get_i64", {"container", "identifier"}, "/// The signed integer under the key, or nil.\n/// # index:22");
        m.fn<&set_i64>("set_i64", {"container", "identifier", "value"},
                       "/// Stores a signed integer under the key.\n/// # index:23");
        // The constructor is named "MetaData" for scripts; it returns an empty container.
        m.fn<&container_new>("MetaData", {},
                             "/// A new empty container. Keys are compared byte for byte. A container is a value\n"
                             "/// passed by reference: setters change the container they are called on.\n/// # index:24");
        m.fn<&get_location>("get_location", {"container", "identifier"}, "/// The location under the key, or nil.\n/// # index:25");
        m.fn<&set_location>("set_location", {"container", "identifier", "value"},
                            "/// Stores a location under the key.\n/// # index:26");
        m.fn<&get_string>("get_string", {"container", "identifier"}, "/// The text under the key, or nil.\n/// # index:27");
        m.fn<&set_string>("set_string", {"container", "identifier", "value"}, "/// Stores a text under the key.\n/// # index:28");
        m.fn<&item_count>("item_count", {"inventory", "item"},
                          std::string("/// The total quantity of the item in the array, whatever the stacks' metadata.\n") +
                              kInventoryDoc + "/// # index:29");
        m.fn<&consumable_count>("consumable_count", {"inventory", "costs"},
                                "/// How many times `consume` can pay the whole cost list from the array (an item listed\n"
                                "/// twice costs both entries); 0 when the list is empty or holds anything but stacks.\n"
                                "/// An item costing 0 sets no limit.\n/// # index:30");
        // Named `consume`, and unlike set_inventory it stores nothing; its result is a new array
        // for the caller.
        m.fn<&consume>("consume", {"inventory", "costs"},
                       "/// A new array: the inventory after taking every cost entry, as far as it holds them, from\n"
                       "/// the first slot on. Store it back with `set_inventory`.\n/// # index:30");
        m.fn<&get_construct>("get_construct", {"container", "identifier"},
                             "/// The construct identifier under the key, or nil.\n/// # index:22");
        m.fn<&set_construct>("set_construct", {"container", "identifier", "value"},
                             "/// Stores a construct identifier under the key.\n/// # index:23");
        m.fn<&get_recipe>("get_recipe", {"container", "identifier"},
                          "/// The recipe identifier under the key, or nil.\n/// # index:24");
        m.fn<&set_recipe>("set_recipe", {"container", "identifier", "value"},
                          "/// Stores a recipe identifier under the key.\n/// # index:25");
        m.fn<&get_sound>("get_sound", {"container", "identifier"},
                         "/// The sound identifier under the key, or nil.\n/// # index:26");
        m.fn<&set_sound>("set_sound", {"container", "identifier", "value"},
                         "/// Stores a sound identifier under the key.\n/// # index:27");
        // build turns the collected rows into the ModuleTable kept in the static above.
        return m.build();
    }();
    return table;
}

}  // namespace kest::modules
