/*
 * Builds the "item" script module: stack and weak-stack constructors and accessors, item-type
 * builders, reads of loaded item types, and dropping stacks into the world. Each function here
 * that takes a quantity from a script passes it through checked_quantity. Each function that takes
 * metadata passes it through stack_metadata_checked. Together these keep a script-made stack
 * within what can be stored. To drop a weak stack, the code first turns it into a full stack using
 * the game state's assets. drop_items then takes a write borrow, draws three random numbers and
 * spawns one dropped-item entity that carries the stack.
 */
#include "modules/item.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "assets/meta_depth.hpp"
#include "modules/script_values.hpp"
#include "util/thread_rng.hpp"

namespace kest::modules {

namespace {

// A stack never holds more than its stored record carries, so a script cannot make one that
// would stop the world from saving; a quantity outside 0 to kMaxStoredQuantity is refused.
std::uint32_t checked_quantity(const char* what, std::int64_t quantity) {
    // The range is checked in 64 bits before narrowing. So 2^32 + 5 is refused instead of wrapping
    // to 5, and -1 is refused instead of becoming a huge count. A refusal throws, so no value is
    // returned.
    if (quantity < 0 || quantity > std::int64_t{kMaxStoredQuantity})
        throw ScriptError(std::string(what) + ": a quantity of " + std::to_string(quantity) + " is outside 0 to " +
                          std::to_string(kMaxStoredQuantity));
    return static_cast<std::uint32_t>(quantity);
}

// A stack is stored in an inventory, one level more than its metadata holds: metadata with
// inventories nested kMaxMetaDepth deep would make the stack's holder too deep to read back, so a
// stack takes it nowhere and the script is told at once.
MetaDataContainer stack_metadata_checked(const char* what, MetaDataContainer metadata) {
    // One level is kept back for the inventory that will hold the stack. With the 16 storable
    // levels the script docs give, the metadata may nest at most 15 deep.
    constexpr int kMostInAStack = kMaxMetaDepth - 1;
    if (nests_deeper_than(metadata, kMostInAStack))
        throw ScriptError(std::string(what) + ": the metadata holds inventories nested more than " +
                          std::to_string(kMostInAStack) + " deep; in a stack's inventory that is more than the " +
                          std::to_string(kMaxMetaDepth) + " that can be stored");
    return metadata;
}

ItemStack stack_new(ItemPrefabHandle item, std::uint64_t quantity, MetaDataContainer state) {
    deref(item);
    // The unsigned argument is turned back into a script integer first, so it meets the same range
    // check and message as the other quantity setters.
    const std::uint32_t checked = checked_quantity("ItemStack", as_script_integer(quantity));
    return ItemStack{std::move(item), checked, stack_metadata_checked("ItemStack", std::move(state))};
}
ItemPrefabHandle stack_item(const ItemStack& s) { return s.item; }
std::int64_t stack_quantity(const ItemStack& s) { return s.quantity; }
// The check throws before the assignment, so a refused count leaves the stack's quantity as it
// was.
void set_stack_quantity(ItemStack& s, std::int64_t count) { s.quantity = checked_quantity("quantity", count); }
MetaDataContainer stack_metadata(const ItemStack& s) { return s.metadata; }
void set_stack_metadata(ItemStack& s, MetaDataContainer metadata) {
    // This is also checked before assignment, so refused metadata leaves the old metadata in
    // place.
    s.metadata = stack_metadata_checked("metadata", std::move(metadata));
}

WeakItemStack weak_new(std::string item, std::int64_t quantity) {
    // Only the text is wrapped as an identifier. In this module it is looked up only by resolve,
    // when the weak stack is dropped.
    return WeakItemStack{ItemIdentifier(std::move(item)), checked_quantity("WeakItemStack", quantity), {}};
}
void weak_with_state(WeakItemStack& s, MetaDataContainer metadata) {
    s.metadata = stack_metadata_checked("with_state", std::move(metadata));
}

ItemBuilder builder_new(std::string identifier, std::string display_name, std::string description, std::string icon) {
    return ItemBuilder::create(identifier, display_name, description, icon);
}
// The builder arrives by value and is moved from, so the result is built from this copy.
ItemBuilder with_burn(ItemBuilder b, std::int64_t ticks) { return std::move(b).with_burn(ticks); }
ItemBuilder stacking_to(ItemBuilder b, std::int64_t size) { return std::move(b).stacking_to(size); }

ItemIdentifier item_identifier(const ItemPrefabHandle& i) { return deref(i).identifier; }
std::string item_name(const ItemPrefabHandle& i) { return deref(i).name; }
std::string item_description(const ItemPrefabHandle& i) { return deref(i).description; }
// What a slot really takes: a size beyond what a stack may hold is not offered to scripts.
std::int64_t item_stack_size(const ItemPrefabHandle& i) {
    // A type whose stack size is above kMaxStoredQuantity reports kMaxStoredQuantity; smaller
    // sizes pass through unchanged.
    return std::min(deref(i).stack_size, kMaxStoredQuantity);
}
TextureIdentifier item_icon(const ItemPrefabHandle& i) { return deref(i).icon; }
std::int64_t item_burn_ticks(const ItemPrefabHandle& i) { return deref(i).burn_ticks; }
// Equality is by identifier, not by handle, so two handles to separate prefab objects with the
// same identifier compare equal.
bool item_eq(ItemPrefabHandle a, ItemPrefabHandle b) { return deref(a).identifier == deref(b).identifier; }
bool item_ne(ItemPrefabHandle a, ItemPrefabHandle b) { return !item_eq(a, b); }

// ---- dropping ----

constexpr std::string_view kDroppedItem = "DroppedItem:Kestrunia";

// One dropped-item entity holding the whole stack in its one slot, thrown up and away with three
// draws from the world's generator.
void drop_items(const ItemStack& items, math::Vec3 position, const GameStateHandle& game_state) {
    // The item handle is checked before the write borrow is taken, so an empty handle fails
    // without touching the world or its generator.
    if (!items.item) throw ScriptError("empty ItemPrefab handle");
    MetaDataContainer metadata;
    // The whole stack goes into a one-slot inventory, whatever the item's stack size.
    metadata.set("State:Inventory", MetaData::inventory(Inventory{items}));
    // The write borrow is held until the function returns; the three draws, the prefab lookup and
    // the spawn all happen under it.
    auto gs = game_state.write();
    // The draws are taken in a fixed order (x, then y, then z), so the same generator state gives
    // the same throw. For example, with r2 = 0.2 the upward speed is 0.7.
    const double r1 = uniform_unit_double(gs->world.random);
    const double r2 = uniform_unit_double(gs->world.random);
    const double r3 = uniform_unit_double(gs->world.random);
    auto prefab = gs->assets->get_entity_prefab(EntityIdentifier(kDroppedItem));
    if (!prefab) {
        // Base content: the installation is broken and the game cannot go on.
        std::fprintf(stderr, "Failed to find base entity '%.*s'\n", static_cast<int>(kDroppedItem.size()),
                     kDroppedItem.data());
        // A missing base prefab ends the process with status 1 instead of raising a script error.
        std::exit(1);
    }
    // Only prefab, position, velocity and the inventory metadata are set here; every other field
    // keeps Entity's defaults.
    Entity entity;
    entity.prefab = std::move(prefab);
    entity.position = position;
    entity.velocity = {r1, r2 + 0.5, r3};
    entity.metadata = std::move(metadata);
    gs->world.spawn_entity(std::move(entity));
}

ItemStack resolve(const WeakItemStack& items, const GameStateHandle& game_state) {
    // The read borrow from game_state.read() lasts only for this statement. It is therefore
    // released before drop_items asks for a write borrow on the same handle. An identifier with no
    // registered item becomes a script error that names it.
    auto stack = items.resolve(*game_state.read()->assets);
    if (!stack) throw ScriptError("drop: no item is registered as '" + items.item.identifier() + "'");
    return std::move(*stack);
}

// Gives the centre of a voxel: location (3, -2, 7) gives (3.5, -1.5, 7.5). Each coordinate is
// widened to double before the half is added.
math::Vec3 centre(VoxelLocation l) {
    return {static_cast<double>(l.x) + 0.5, static_cast<double>(l.y) + 0.5, static_cast<double>(l.z) + 0.5};
}

void drop_at(ItemStack items, math::Vec3 position, GameStateHandle game_state) { drop_items(items, position, game_state); }
// The weak stack is resolved first, so an unknown item fails before any random draw is taken.
void drop_weak_at(WeakItemStack items, math::Vec3 position, GameStateHandle game_state_) {
    drop_items(resolve(items, game_state_), position, game_state_);
}
void drop_in(ItemStack items, VoxelLocation position, GameStateHandle game_state) {
    drop_items(items, centre(position), game_state);
}
void drop_weak_in(WeakItemStack items, VoxelLocation position, GameStateHandle game_state) {
    drop_items(resolve(items, game_state), centre(position), game_state);
}

}  // namespace

const ModuleTable& item_module() {
    // Built on the first call; every later call returns the same table.
    static const ModuleTable table = [] {
        ModuleBuilder m("item");
        m.type<ItemStack>();
        m.type<ItemPrefabHandle>();
        m.type<ItemIdentifier>();
        m.type<WeakItemStack>();
        m.type<ItemBuilder>();

        m.fn<&stack_new>("ItemStack", {"item", "quantity", "state"},
                         "/// A stack of the item with the metadata; a quantity outside 0 to 268435455 is an error, and\n"
                         "/// so is metadata holding inventories nested more than 15 deep (see `set$metadata`).\n"
                         "/// # index:1");
        m.fn<&stack_item>("get$item", {"stack"}, "/// The stack's item type.\n/// # index:2");
        m.fn<&stack_quantity>("get$quantity", {"stack"}, "/// The quantity, 0 to 268435455.\n/// # index:3");
        m.fn<&set_stack_quantity>("set$quantity", {"stack", "count"},
                                  "/// Sets the quantity; a count outside 0 to 268435455 is an error and changes nothing.\n"
                                  "/// # index:4");
        m.fn<&stack_metadata>("get$metadata", {"stack"}, "/// A copy of the stack's metadata.\n/// # index:5");
        m.fn<&set_stack_metadata>("set$metadata", {"stack", "metadata"},
                                  "/// Replaces the stack's metadata. Metadata holding inventories nested more than 15 deep\n"
                                  "/// is an error and changes nothing: the stack's own inventory would make them more than\n"
                                  "/// the 16 that can be stored.\n/// # index:6");
        m.fn<&weak_new>("WeakItemStack", {"item", "quantity"},
                        "/// A stack of the item named by identifier text, with empty metadata; nothing is looked up.\n"
                        "/// A quantity outside 0 to 268435455 is an error.\n"
                        "/// # index:7");
        m.fn<&weak_with_state>("with_state", {"weak_stack", "metadata"},
                               "/// Replaces this weak stack's metadata (changes the stack it is called on); as for\n"
                               "/// `set$metadata`, inventories nested more than 15 deep are an error.\n/// # index:8");
        m.fn<&builder_new>("ItemBuilder", {"identifier", "display_name", "description", "icon"},
                           "/// A new item type for `mod_data:add`: burn ticks 0, stack size 128. Builder functions\n"
                           "/// return a changed copy.\n/// # index:7");
        m.fn<&with_burn>("with_burn", {"builder", "burn_ticks"}, "/// Sets the burn time in ticks.\n/// # index:8");
        m.fn<&stacking_to>("stacking_to", {"builder", "stack_size"},
                           "/// Sets the stack size to the low 32 bits of the integer.\n/// # index:9");
        m.fn<&item_identifier>("get$identifier", {"item"}, "/// The item's identifier.\n/// # index:10");
        m.fn<&item_name>("get$name", {"item"}, "/// The display name.\n/// # index:11");
        m.fn<&item_description>("get$description", {"item"}, "/// The description.\n/// # index:12");
        m.fn<&item_stack_size>("get$stack_size", {"item"}, "/// The most of the item one slot holds (at most 268435455).\n/// # index:13");
        m.fn<&item_icon>("get$icon", {"item"}, "/// The icon's texture identifier.\n/// # index:14");
        m.fn<&item_burn_ticks>("get$burn_ticks", {"item"}, "/// The burn time in ticks.\n/// # index:15");
        m.fn<&item_eq>("==", {"a", "b"}, "/// True when the identifiers are the same.\n/// # index:16");
        m.fn<&item_ne>("!=", {"a", "b"}, "/// True when the identifiers differ.\n/// # index:17");
        // This shared text is joined with the weak-stack note and an index tag for each overload.
        const std::string drop_doc =
            "/// Drops the whole stack (its stack size is not applied) into the world as one dropped-item\n"
            "/// entity at the position (a voxel location: its centre), thrown up and away with a random\n"
            "/// velocity (x and z from 0 to 1, y from 0.5 to 1.5) drawn from the world's generator. No\n"
            "/// event is sent.\n";
        const std::string weak_doc = "/// A weak stack naming no registered item is a script error.\n";
        // Four functions share the script name "drop" and differ only in their argument types: a
        // stack or a weak stack, and a position or a voxel location.
        m.fn<&drop_at>("drop", {"items", "position", "game_state"}, drop_doc + "/// # index:54");
        m.fn<&drop_weak_at>("drop", {"items", "position", "game_state_"}, drop_doc + weak_doc + "/// # index:55");
        m.fn<&drop_in>("drop", {"items", "position", "game_state"}, drop_doc + "/// # index:54");
        m.fn<&drop_weak_in>("drop", {"items", "position", "game_state"}, drop_doc + weak_doc + "/// # index:55");
        return m.build();
    }();
    return table;
}

}  // namespace kest::modules
