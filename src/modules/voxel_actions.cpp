/*
 * Carries out the voxel module's play-time actions. Messages, placing, breaking and interacting
 * are handed on to `send_voxel_event` or `GameState`, and a cancel becomes
 * `EventResponse::Cancel`. The inventory actions copy the voxel's "State:Inventory", ask the
 * voxel's handlers about each slot, change the copy and pass it to `write_back`. `write_back`
 * commits the copy only if the voxel now at the location still matches the handle the action began
 * with. Game-state locks are taken in short scopes and released before any event is sent. The
 * exception is `voxel_entity_transfer`, which holds the entity's write lock for the whole click.
 */
#include "modules/voxel_actions.hpp"

#include <utility>

#include "assets/voxel_event.hpp"
#include "modules/metadata.hpp"
#include "modules/script_values.hpp"
#include "ui/inventory_transfer.hpp"

namespace kest::modules::voxel_actions {

namespace {

// Players and voxels keep their inventory under this same key, and `write_back` and
// `voxel_entity_transfer` write it back under it.
constexpr std::string_view kInventoryKey = "State:Inventory";

// Both checks are needed because later code dereferences `v->prefab`: `write_back` reads its
// identifier and asks it for the next variant.
const VoxelVariantHandle& require(const VoxelVariantHandle& v) {
    if (!v || !v->prefab) throw ScriptError("empty VoxelVariant handle");
    return v;
}

// The read lock lasts only for this lookup. An empty outer optional means the chunk is not loaded,
// and callers also test the inner handle for emptiness.
std::optional<VoxelVariantHandle> voxel_at(const GameStateHandle& game_state, const VoxelLocation& at) {
    return game_state.read()->world.get_voxel(at);
}

// An entity argument that may be anything: only an Entity counts, every other value is none.
std::optional<EntityCell> entity_of(const AnyValue& v) {
    if (const EntityHandle* e = to_custom<EntityHandle>(v.L, v.index)) return e->cell;
    return std::nullopt;
}

// `send_voxel_event` answers true when a handler cancelled, as the `continue`s in the slot loops
// also rely on.
EventResponse response(bool cancelled) { return cancelled ? EventResponse::Cancel : EventResponse::Accept; }

const Inventory* inventory_of(const VoxelVariant& v) { return v.metadata.get_as<Inventory>(kInventoryKey); }

// A player's and a voxel window's inventories, copied to work on, and the stack the player holds
// on the pointer; nothing when either has no inventory.
struct WindowSlots {
    Inventory entity;
    Inventory voxel;
    std::optional<SlotRef> grabbed;
};
std::optional<WindowSlots> window_slots(const MetaDataContainer& player, const VoxelVariant& voxel) {
    const Inventory* entity_inventory = player.get_as<Inventory>(kInventoryKey);
    const Inventory* voxel_inventory = inventory_of(voxel);
    if (!entity_inventory || !voxel_inventory) return std::nullopt;
    WindowSlots slots{*entity_inventory, *voxel_inventory, std::nullopt};
    // With no "State:SelectedSlot" the pointer holds nothing, and `grabbed` stays empty.
    if (const SlotRef* s = player.get_as<SlotRef>("State:SelectedSlot")) slots.grabbed = *s;
    return slots;
}

// The write-back of an inventory change (see the header): true when written.
bool write_back(const GameStateHandle& game_state, const VoxelLocation& location, const VoxelVariantHandle& started,
                Inventory slots) {
    // The replacement variant is built before the write lock is taken. It keeps the started
    // voxel's rotation and its other metadata, and swaps in only the new inventory.
    MetaDataContainer metadata = started->metadata;
    metadata.set(std::string(kInventoryKey), MetaData::inventory(std::move(slots)));
    VoxelVariantHandle next = started->prefab->get_variant(started->rotation, std::move(metadata));
    auto gs = game_state.write();
    const VoxelVariantHandle* now = gs->world.voxel_at(location.x, location.y, location.z);
    // A null pointer means the chunk is unloaded. An empty handle or a different type identifier
    // means the voxel was broken or replaced meanwhile.
    if (!now || !*now || (*now)->prefab->identifier != started->prefab->identifier) return false;
    const Inventory* held = inventory_of(**now);
    const Inventory* before = inventory_of(*started);
    // A voxel of the same type whose inventory differs from the one copied at the start was
    // changed by someone else, so that change is kept and this copy is dropped.
    if (!held || !before || *held != *before) return false;
    gs->world.set_voxel(location, next);
    return true;
}

}  // namespace

EventResponse send_message(VoxelLocation location, std::string message_type, AnyValue message,
                           GameStateHandle game_state) {
    // An unloaded chunk answers before the message is looked at.
    auto voxel = voxel_at(game_state, location);
    // An unloaded chunk gives the same answer as a handler cancelling.
    if (!voxel) return EventResponse::Cancel;
    std::string why;
    // The Lua value is copied out of the calling state so the event can carry it. On failure,
    // `why` names the part that cannot be copied.
    std::optional<ScriptValue> copy = detail::copy_script_value(message.L, message.index, why);
    if (!copy) throw ScriptError("send_message: the argument 'message' cannot be passed on: it " + why);
    return response(send_voxel_event(*voxel, location, VoxelEvent::Message{std::move(*copy), std::move(message_type)},
                                     game_state.cell));
}

EventResponse place_voxel(VoxelLocation location, VoxelVariantHandle voxel, AnyValue entity, GameStateHandle game_state) {
    // `entity_of` turns nil or any non-Entity value into no entity.
    return GameState::place_block(location, require(voxel), game_state.cell, entity_of(entity));
}

EventResponse break_voxel(VoxelLocation location, AnyValue entity, GameStateHandle game_state) {
    return GameState::break_voxel(location, game_state.cell, entity_of(entity));
}

EventResponse interact(VoxelLocation location, EntityHandle entity, GameStateHandle game_state) {
    return GameState::interact(location, entity.cell, game_state.cell);
}

bool try_insert(VoxelLocation target, VoxelDirection side, ItemStack items, GameStateHandle game_state) {
    if (!items.item) throw ScriptError("empty ItemPrefab handle");
    auto voxel = voxel_at(game_state, target);
    if (!voxel || !*voxel) return false;
    const VoxelVariantHandle started = *voxel;
    const Inventory* inventory = inventory_of(*started);
    if (!inventory || inventory->empty()) return false;
    Inventory slots = *inventory;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        // Asked for every slot reached, before its content is looked at.
        const VoxelEvent::InsertPossible question{items, static_cast<std::int64_t>(i), side};
        if (send_voxel_event(started, target, VoxelEvent(question), game_state.cell)) continue;
        SlotData& slot = slots[i];
        if (!slot) {
            // Filling an empty slot ends the loop, so at most one slot is changed. If `write_back`
            // refuses, the function answers false and the caller keeps its stack.
            slot = items;  // an empty slot takes the whole stack, whatever its stack size
            return write_back(game_state, target, started, std::move(slots));
        }
        // Summed in 64 bits: two 32-bit quantities cannot wrap past the stack size.
        const std::uint64_t sum = std::uint64_t{slot->quantity} + items.quantity;
        if (ui::same_kind(*slot, items) && slot->item && sum <= ui::slot_limit(*slot)) {
            slot->quantity = static_cast<std::uint32_t>(sum);
            return write_back(game_state, target, started, std::move(slots));
        }
    }
    return false;
}

bool try_insert_weak(VoxelLocation target, VoxelDirection side, WeakItemStack items, GameStateHandle game_state) {
    std::optional<ItemStack> stack;
    {
        auto gs = game_state.read();
        // The stack is resolved against the assets under a read lock. That lock is released before
        // `try_insert` takes its own.
        stack = items.resolve(*gs->assets);
    }
    if (!stack) return false;  // no item of that identifier
    return try_insert(target, side, std::move(*stack), std::move(game_state));
}

std::optional<ItemStack> try_pull(VoxelLocation target, VoxelDirection side, std::int64_t max_items,
                                  GameStateHandle game_state) {
    VoxelVariantHandle started;
    {
        auto gs = game_state.write();
        auto voxel = gs->world.get_voxel(target);
        if (!voxel || !*voxel) return std::nullopt;
        started = *voxel;
    }
    const Inventory* inventory = inventory_of(*started);
    if (!inventory) return std::nullopt;
    // Example: a slot of 10 asked for 4 gives a stack of 4 and keeps 6. Asked for 10 or more, it
    // gives all 10 and the slot is emptied.
    const std::uint32_t wanted = low32(max_items);
    Inventory slots = *inventory;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        SlotData& slot = slots[i];
        // Only the first non-empty slot that no handler refuses is taken from. A pull never
        // gathers items from several slots.
        if (!slot) continue;  // no question for an empty slot
        const VoxelEvent::ExtractPossible question{*slot, static_cast<std::int64_t>(i), side};
        if (send_voxel_event(started, target, VoxelEvent(question), game_state.cell)) continue;
        ItemStack taken{slot->item, std::min(wanted, slot->quantity), slot->metadata};
        if (slot->quantity > wanted) slot->quantity -= wanted;
        else slot.reset();
        // If the voxel changed meanwhile, the stack built above is dropped and nothing has left
        // the voxel.
        if (!write_back(game_state, target, started, std::move(slots))) return std::nullopt;
        return taken;
    }
    return std::nullopt;
}

bool voxel_entity_transfer(SlotRef clicked_slot, VoxelLocation location, VoxelVariantHandle voxel, EntityHandle entity,
                           GameStateHandle game_state) {
    require(voxel);
    // Kept for the whole click, handlers included: they cannot touch this entity meanwhile.
    auto e = entity.write();
    auto slots = window_slots(e->metadata, *voxel);
    if (!slots) return false;
    // `window_slots` has already checked that both inventories exist, so `inventory_of(*voxel)`
    // below is non-null. `done` decides whether anything is written.
    const bool done = ui::voxel_entity_transfer(location, voxel, slots->entity, slots->voxel, slots->grabbed,
                                                clicked_slot, game_state.cell);
    // The voxel first: when it no longer holds what the click started from, nothing is written.
    if (done && slots->voxel != *inventory_of(*voxel) &&
        !write_back(game_state, location, voxel, std::move(slots->voxel)))
        return false;
    // This point is reached only when the voxel's write succeeded or was not needed, so the
    // player's side is never written alone. The pointer's stack is stored even when `done` is
    // false, and is removed when the pointer holds nothing.
    if (slots->grabbed) e->metadata.set("State:SelectedSlot", MetaData::slot_ref(*slots->grabbed));
    else e->metadata.remove("State:SelectedSlot");
    if (done) e->metadata.set(std::string(kInventoryKey), MetaData::inventory(std::move(slots->entity)));
    return done;
}

}  // namespace kest::modules::voxel_actions
