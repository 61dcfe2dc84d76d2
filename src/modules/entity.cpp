/*
 * Builds the script module "entity": entity type builders and identifiers, lookup and comparison
 * of loaded entity types, getters and setters for a live entity's fields, start_interacting, and
 * insertion of item stacks into an entity's inventory. Each getter and setter takes read or write
 * access to the entity only for its own statement. The inventory functions copy what they need out
 * under a short read, then ask the entity's own script slot by slot through may_insert; only
 * try_insert_some writes back, replacing the whole metadata container under write access, and only
 * when something moved. Leftover and its Conv specialisation decide what try_insert_some hands
 * back: the caller's own array, nil, or a new array.
 */
#include "modules/entity.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "assets/entity_event.hpp"
#include "modules/metadata.hpp"
#include "modules/script_values.hpp"
#include "ui/inventory_transfer.hpp"

namespace kest::modules {

namespace {

EntityBuilder builder_new(std::string identifier, std::string name, std::string event_script) {
    return EntityBuilder::create(identifier, name, event_script);
}
EntityIdentifier identifier_new(std::string text) { return EntityIdentifier(std::move(text)); }

// Read access lasts for the lookup only; an empty result becomes nullopt so the script gets nil.
std::optional<EntityPrefabHandle> get_prefab(const GameStateHandle& game_state, EntityIdentifier identifier) {
    auto prefab = game_state.read()->assets->get_entity_prefab(identifier);
    if (!prefab) return std::nullopt;
    return prefab;
}
EntityIdentifier prefab_identifier(EntityPrefabHandle p) { return deref(p).identifier; }
// Equality is by identifier, not by pointer: two handles to different prefab objects with the same
// identifier compare equal.
bool prefab_eq(const EntityPrefabHandle& a, EntityPrefabHandle b) { return deref(a).identifier == deref(b).identifier; }
bool prefab_ne(const EntityPrefabHandle& a, EntityPrefabHandle b) { return !prefab_eq(a, b); }

// Each property read takes read access to the entity and each write change access, for the call
// only; a write stores the value as given and changes nothing else.
MetaDataContainer metadata(const EntityHandle& e) { return e.read()->metadata; }
// Assigned from the script's container in place: the entity's entries are filled again rather
// than a copy made and the old entries freed (a player's script does this every tick).
void set_metadata(EntityHandle e, const MetaDataContainer& m) { e.write()->metadata = m; }
EntityId id(const EntityHandle& e) { return e.read()->id; }
math::Vec3 position(const EntityHandle& e) { return e.read()->position; }
void set_position(EntityHandle e, math::Vec3 v) { e.write()->position = v; }
math::Vec3 velocity(const EntityHandle& e) { return e.read()->velocity; }
void set_velocity(EntityHandle e, math::Vec3 v) { e.write()->velocity = v; }
math::Vec2 heading(const EntityHandle& e) { return e.read()->heading; }
void set_heading(EntityHandle e, math::Vec2 v) { e.write()->heading = v; }
std::int64_t spawn_tick(const EntityHandle& e) { return as_script_integer(e.read()->spawn_tick); }
bool id_eq(EntityId a, EntityId b) { return a == b; }
bool id_ne(EntityId a, EntityId b) { return a != b; }
// The handle is copied out under read access; deref is called only for its effect on the handle,
// and its result is discarded.
EntityPrefabHandle prefab(EntityHandle e) {
    auto p = e.read()->prefab;
    deref(p);
    return p;
}
math::Vec2 previous_heading(EntityHandle e) { return e.read()->previous_heading; }

// Both changes are made under one write access, so no other access sees the interaction set while
// the old selected slot is still present.
void start_interacting(EntityHandle entity, VoxelLocation location) {
    auto e = entity.write();
    e->metadata.set("State:Interacting", MetaData::location(location));
    e->metadata.remove("State:SelectedSlot");
}

// ---- inventories ----

constexpr std::string_view kInventoryKey = "State:Inventory";

// Asks the entity's own script whether `stack` may go into `slot`. The entity stays borrowed for
// reading while the handler runs: the handler may read it, never change it.
bool may_insert(const EntityHandle& entity, const std::shared_ptr<const EntityPrefab>& prefab, std::size_t slot,
                const ItemStack& stack, const GameStateHandle& game_state) {
    // The event's result is negated: a true result from send_entity_event means the handler
    // refused, so may_insert returns false.
    auto reading = entity.read();
    return !send_entity_event(prefab, entity.cell, EntityEvent::InsertPossible{stack, static_cast<std::int64_t>(slot)},
                              game_state.cell);
}

// The inventory and prefab are copied under a brief read that ends before any handler runs.
// Missing inventory or no slots give false, and with nothing offered the answer is whether any
// slot is empty. Otherwise slots are visited in order and the first empty one answers true without
// asking the handler. For example, with slots [64 apples full, 3 apples, empty] and apples
// offered, slot 1 is asked about; if its handler refuses, the empty slot 2 still gives true.
bool can_insert_some(const EntityHandle& entity, ArrayArg items, GameStateHandle game_state) {
    Inventory slots;
    std::shared_ptr<const EntityPrefab> prefab;
    {
        auto e = entity.read();
        const Inventory* inventory = e->metadata.get_as<Inventory>(kInventoryKey);
        if (!inventory) return false;
        slots = *inventory;
        prefab = e->prefab;
    }
    // values_of keeps only the elements that are ItemStacks, so an array holding none counts as
    // nothing offered.
    const std::vector<ItemStack> offered = items.values_of<ItemStack>();
    if (slots.empty()) return false;
    if (offered.empty()) return std::any_of(slots.begin(), slots.end(), [](const SlotData& s) { return !s; });
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const SlotData& slot = slots[i];
        if (!slot) return true;
        // A slot already at its limit has no room, so its handler is never asked.
        if (slot->quantity >= ui::slot_limit(*slot)) continue;
        const bool matches = std::any_of(offered.begin(), offered.end(),
                                         [&](const ItemStack& o) { return ui::same_kind(o, *slot); });
        // The question carries the slot's own stack.
        if (matches && may_insert(entity, prefab, i, *slot, game_state)) return true;
    }
    return false;
}

// What try_insert_some gives back: the caller's own array untouched, nil when everything went in,
// or the stacks left over.
struct Leftover {
    // When set, the caller's array is pushed back as it stands; when unset, an empty left means
    // nil.
    std::optional<ArrayArg> unchanged;
    std::vector<ItemStack> left;
};

}  // namespace

// Declares the script result as an array of ItemStack, and push picks one of three outcomes from
// the Leftover.
template <>
struct Conv<Leftover> {
    static const TypeDesc& desc() {
        static const TypeDesc d{Kind::Array, nullptr, &Conv<ItemStack>::desc(), true};
        return d;
    }
    static void push(lua_State* L, const Leftover& v) {
        // lua_pushvalue copies the reference at the caller's stack index, so the script gets its
        // very same table back.
        if (v.unchanged) lua_pushvalue(L, v.unchanged->index);
        else if (v.left.empty()) lua_pushnil(L);
        else Conv<std::vector<ItemStack>>::push(L, v.left);
    }
};

namespace {

// The whole metadata is copied under a brief read and all changes are made on that copy; the
// entity is not held while handlers run in between.
Leftover try_insert_some(EntityHandle& entity, ArrayArg items, GameStateHandle game_state) {
    MetaDataContainer metadata;
    std::shared_ptr<const EntityPrefab> prefab;
    {
        auto e = entity.read();
        metadata = e->metadata;
        prefab = e->prefab;
    }
    MetaData* value = metadata.get(kInventoryKey);
    Inventory* slots = value ? value->get_if<Inventory>() : nullptr;
    // No inventory: the caller's own array goes back unchanged.
    if (!slots) return {items, {}};
    std::vector<ItemStack> offered = items.values_of<ItemStack>();
    if (offered.empty()) return {items, {}};

    // Empty slots are only collected while offered stacks remain, since the loop stops once all
    // are used.
    std::deque<std::size_t> empty_slots;
    bool changed = false;
    for (std::size_t i = 0; i < slots->size() && !offered.empty(); ++i) {
        SlotData& slot = (*slots)[i];
        if (!slot) {
            empty_slots.push_back(i);
            continue;
        }
        const std::uint32_t size = ui::slot_limit(*slot);
        if (slot->quantity >= size) continue;
        auto match = std::find_if(offered.begin(), offered.end(), [&](const ItemStack& o) { return ui::same_kind(o, *slot); });
        // Only the first offered stack of the same kind is tried; here the handler is asked about
        // that offered stack, not the slot's.
        if (match == offered.end() || !may_insert(entity, prefab, i, *match, game_state)) continue;
        // With a limit of 64, a slot holding 60 and 10 offered, moved is 4: the slot reaches 64
        // and 6 stay offered.
        const std::uint32_t moved = std::min(size - slot->quantity, match->quantity);
        slot->quantity += moved;
        match->quantity -= moved;
        changed = true;
        // At most one offered stack per slot and call, even when room is left.
        if (match->quantity == 0) offered.erase(match);
    }
    // Whole stacks into the empty slots, the last offered into the first empty slot.
    bool placed = false;
    // Empty slots take whole stacks without asking the handler. With offered [A, B] and empty
    // slots [2, 5], B goes into slot 2 and A into slot 5.
    while (!offered.empty() && !empty_slots.empty()) {
        (*slots)[empty_slots.front()] = std::move(offered.back());
        offered.pop_back();
        empty_slots.pop_front();
        placed = true;
    }
    // The whole container is replaced under write access, and only when a merge or a placement
    // happened, so a call that moved nothing writes nothing.
    if (changed || placed) entity.write()->metadata = std::move(metadata);
    // offered is a copy taken by values_of, so the script's stacks keep their quantities; an empty
    // remainder is pushed as nil.
    return {std::nullopt, std::move(offered)};
}

}  // namespace

// Built once on first call, like the construct module; later calls return the same table.
const ModuleTable& entity_module() {
    static const ModuleTable table = [] {
        ModuleBuilder m("entity", "/// Entity");
        m.type<EntityPrefabHandle>();
        m.type<EntityIdentifier>();
        m.type<EntityId>();
        m.type<EntityBuilder>();

        m.fn<&start_interacting>("start_interacting", {"entity", "location"},
                                 "/// Marks the entity as interacting with the voxel at the location (its\n"
                                 "/// \"State:Interacting\") and drops its grabbed slot (\"State:SelectedSlot\").\n"
                                 "/// # index:1");
        m.fn<&metadata>("get$metadata", {"entity"},
                        "/// A copy of the entity's metadata; changing the copy changes the entity only once it\n"
                        "/// is written back.\n/// # index:2");
        m.fn<&set_metadata>("set$metadata", {"entity", "metadata"},
                            "/// Replaces the entity's whole metadata container.\n/// # index:3");
        m.fn<&builder_new>("EntityBuilder", {"identifier", "name", "event_script"},
                           "/// A new entity type for `mod_data:add`. The script path is stored as \"./mods/\" followed\n"
                           "/// by the text; the loader refuses a path that is absolute, contains \"..\" or leads outside\n"
                           "/// ./mods.\n/// # index:4");
        m.fn<&identifier_new>("EntityIdentifier", {"identifier"}, "/// The identifier of an entity type; not checked.\n/// # index:14");
        m.fn<&get_prefab>("get_prefab", {"game_state", "identifier"},
                          "/// The loaded entity type with that identifier, or nil.\n/// # index:15");
        m.fn<&prefab_identifier>("get$identifier", {"prefab"}, "/// The type's identifier.\n/// # index:10");
        m.fn<&prefab_eq>("==", {"a", "b"}, "/// True when the identifiers are the same.\n/// # index:10");
        m.fn<&prefab_ne>("!=", {"a", "b"}, "/// True when the identifiers differ.\n/// # index:10");
        m.fn<&id>("get$id", {"entity"}, "/// The entity's id.\n/// # index:4");
        m.fn<&position>("get$position", {"entity"}, "/// The position.\n/// # index:5");
        m.fn<&set_position>("set$position", {"entity", "position"}, "/// Sets the position, unchecked.\n/// # index:6");
        m.fn<&velocity>("get$velocity", {"entity"}, "/// The velocity in units per second.\n/// # index:7");
        m.fn<&set_velocity>("set$velocity", {"entity", "velocity"},
                            "/// Sets the velocity; only the physics step moves an entity by it.\n/// # index:8");
        m.fn<&heading>("get$heading", {"entity"}, "/// The heading: x is the horizontal angle in degrees.\n/// # index:9");
        m.fn<&set_heading>("set$heading", {"entity", "heading"}, "/// Sets the heading.\n/// # index:10");
        m.fn<&spawn_tick>("get$spawn_tick", {"entity"}, "/// The world tick at which the entity was spawned.\n/// # index:9");
        m.fn<&id_eq>("==", {"a", "b"}, "/// True for the same id.\n/// # index:11");
        m.fn<&id_ne>("!=", {"a", "b"}, "/// True for different ids.\n/// # index:12");
        m.fn<&prefab>("get$prefab", {"entity"}, "/// The entity's type.\n/// # index:13");
        m.fn<&previous_heading>("get$previous_heading", {"entity"},
                                "/// The heading as it was at the start of the current entity update.\n/// # index:13");
        // The shared text is prefixed to both insertion functions' docs, so the rules they state
        // stay identical.
        const std::string insert_doc =
            "/// Stacks go into the entity's inventory (\"State:Inventory\"): a stack merges into a slot\n"
            "/// holding the same item and metadata with room left, after the entity's own\n"
            "/// on_insert(entity, slot, stack, game_state) allowed it (CANCEL refuses); stacks left over go\n"
            "/// whole into empty slots. While on_insert runs the entity can be read but not changed.\n"
            "/// Elements of `items` that are not ItemStacks take no part.\n";
        m.fn<&can_insert_some>("can_insert_some", {"entity", "items", "game_state"},
                               insert_doc + "/// True when at least one of the stacks would go in; changes nothing.\n"
                                            "/// # index:13");
        m.fn<&try_insert_some>("try_insert_some", {"entity", "items", "game_state"},
                               insert_doc + "/// Puts in what fits and gives back nil when everything went in, else an\n"
                                            "/// array of what is left (the given array itself when the entity has no\n"
                                            "/// inventory or nothing was offered). The stacks of `items` keep their\n"
                                            "/// quantities.\n/// # index:13");
        return m.build();
    }();
    return table;
}

}  // namespace kest::modules
