/*
 * Moves stacks between inventory slots one click at a time. Between clicks the caller keeps the
 * grab as a slot reference, not as a held stack. ui_inventory_transfer resolves both references
 * through slot_at, then grabs, releases, swaps or moves a quantity that offered chooses and
 * slot_limit caps. voxel_entity_transfer puts the entity's and the voxel's inventories in a
 * two-entry list and asks the voxel's script about each voxel slot the click would touch. Only
 * then does it hand the same click to ui_inventory_transfer. render_grabbed_slot shares
 * split_amount, so the count it paints matches what a primary click moves.
 */
#include "ui/inventory_transfer.hpp"

#include <algorithm>
#include <cstdint>

#include "assets/voxel_event.hpp"

namespace kest::ui {

namespace {

// Resolves a reference to its slot, or null when an index is negative or past the end, or when the
// inventory pointer is null. The sign is checked before the unsigned casts, so a negative index
// cannot wrap to a huge one.
SlotData* slot_at(std::span<Inventory* const> inventories, const SlotRef& ref) {
    if (ref.inventory_index < 0 || static_cast<std::uint64_t>(ref.inventory_index) >= inventories.size()) return nullptr;
    Inventory* inventory = inventories[static_cast<std::size_t>(ref.inventory_index)];
    if (!inventory || ref.slot_index < 0 || static_cast<std::uint64_t>(ref.slot_index) >= inventory->size())
        return nullptr;
    return &(*inventory)[static_cast<std::size_t>(ref.slot_index)];
}

bool same_slot(const SlotRef& a, const SlotRef& b) {
    return a.inventory_index == b.inventory_index && a.slot_index == b.slot_index;
}

// What one click offers to move out of the grabbed stack.
std::uint32_t offered(const ItemStack& source, const SlotRef& grab, const SlotRef& click) {
    // Example with 7 grabbed: a secondary click offers 1, and a primary click offers 7 after a
    // primary grab or 3 after a secondary one.
    if (!click.using_primary) return 1;
    if (grab.using_primary) return source.quantity;
    return split_amount(source.quantity);
}

}  // namespace

// Halving rounds down, and the floor of 1 turns both 1 and 0 into 1; callers cap the move by the
// source quantity.
std::uint32_t split_amount(std::uint32_t quantity) { return std::max<std::uint32_t>(quantity / 2, 1); }

bool same_kind(const ItemStack& a, const ItemStack& b) {
    // When both stacks have an item, they are compared by identifier; otherwise by pointer, so two
    // itemless stacks match and an itemless stack never matches one with an item.
    const bool same_item = a.item && b.item ? a.item->identifier == b.item->identifier : a.item == b.item;
    return same_item && a.metadata == b.metadata;
}

std::uint32_t slot_limit(const ItemStack& stack) {
    return stack.item ? std::min(stack.item->stack_size, kMaxStoredQuantity) : 0;
}

void ui_inventory_transfer(std::span<Inventory* const> inventories, std::optional<SlotRef>& grabbed,
                           const SlotRef& clicked) {
    SlotData* target = slot_at(inventories, clicked);
    if (!target) return;
    if (!grabbed) {
        if (target->has_value()) grabbed = clicked;
        return;
    }
    SlotData* source = slot_at(inventories, *grabbed);
    if (!source || !source->has_value()) {
        grabbed.reset();  // the grab names no stack any more
        return;
    }
    // The pointer comparison also catches two references that reach one slot through an inventory
    // listed twice. A secondary click here keeps the grab.
    if (source == target || same_slot(*grabbed, clicked)) {
        if (clicked.using_primary) grabbed.reset();
        return;
    }
    ItemStack& from = **source;
    const std::uint32_t amount = offered(from, *grabbed, clicked);
    if (target->has_value()) {
        ItemStack& to = **target;
        if (!same_kind(from, to)) {
            if (clicked.using_primary) {
                std::swap(*source, *target);
                grabbed.reset();
            }
            return;
        }
        // A stack already above its stack size has no room (never a negative one).
        const std::uint32_t size = slot_limit(to);
        const std::uint32_t room = to.quantity >= size ? 0 : size - to.quantity;
        // Example: limit 64, target 60, primary grab of 10. Amount 10, room 4, moved 4, which
        // leaves 6 in the source and the grab held for another click.
        const std::uint32_t moved = std::min({amount, room, from.quantity});
        to.quantity += moved;
        from.quantity -= moved;
        const bool emptied = from.quantity == 0;
        // After a secondary grab, a primary click ends the split even when part of the stack stays
        // behind.
        const bool split_then_primary = clicked.using_primary && !grabbed->using_primary;
        if (emptied) source->reset();
        if (emptied || split_then_primary) grabbed.reset();
        return;
    }
    // The new stack copies the grabbed item and metadata, with the offered quantity.
    const std::uint32_t moved = std::min(amount, from.quantity);
    if (moved > 0) {
        *target = ItemStack{from.item, moved, from.metadata};
        from.quantity -= moved;
    }
    const bool emptied = (*source)->quantity == 0;
    if (emptied) source->reset();
    // A secondary click into an empty slot drops one item and keeps the grab, so repeated clicks
    // deal out single items.
    if (clicked.using_primary || emptied) grabbed.reset();
}

bool voxel_entity_transfer(const VoxelLocation& location, const VoxelVariantHandle& voxel, Inventory& entity_slots,
                           Inventory& voxel_slots, std::optional<SlotRef>& grabbed, const SlotRef& clicked,
                           const GameStateCell& game_state) {
    // Index 0 is the entity's list and index 1 the voxel's, which matches kVoxel below.
    Inventory* lists[] = {&entity_slots, &voxel_slots};
    const std::span<Inventory* const> inventories(lists);
    // True when the voxel's script lets the stack leave (or enter) its slot.
    auto may_extract = [&](std::int64_t slot, const ItemStack& stack) {
        // send_voxel_event returning true refuses, so the lambda negates it.
        return !send_voxel_event(voxel, location, VoxelEvent::ExtractPossible{stack, slot, std::nullopt}, game_state);
    };
    auto may_insert = [&](std::int64_t slot, const ItemStack& stack) {
        return !send_voxel_event(voxel, location, VoxelEvent::InsertPossible{stack, slot, std::nullopt}, game_state);
    };
    constexpr std::int64_t kVoxel = 1;

    const SlotData* target = slot_at(inventories, clicked);
    if (!target) return false;
    if (!grabbed) {
        // Grabbing from the voxel needs extract permission for the clicked stack; grabbing from
        // the entity needs none. A click on an empty slot with nothing grabbed changes nothing but
        // still returns true.
        if (clicked.inventory_index == kVoxel && target->has_value() && !may_extract(clicked.slot_index, **target))
            return false;
        ui_inventory_transfer(inventories, grabbed, clicked);
        return true;
    }
    // ui_inventory_transfer keeps the grab on a secondary click here, but this releases it for
    // both buttons.
    if (same_slot(*grabbed, clicked)) {
        grabbed.reset();  // either button releases here
        return false;
    }
    const SlotData* source = slot_at(inventories, *grabbed);
    if (!source || !source->has_value()) {
        grabbed.reset();
        return false;
    }
    // Copies: the lists do not change while the handlers run, but the questions are about the
    // stacks as they are now.
    const ItemStack from = **source;
    const std::optional<ItemStack> to = *target;
    // The questions are asked for either button. So a secondary click onto a stack of another
    // kind, which ui_inventory_transfer leaves alone, can still be refused here.
    if (grabbed->inventory_index == kVoxel && !may_extract(grabbed->slot_index, from)) return false;
    if (clicked.inventory_index == kVoxel) {
        if (!may_insert(clicked.slot_index, from)) return false;
        // A swap takes the clicked stack out of the voxel; onto a stack, the insert is asked again.
        if (to && !same_kind(from, *to) && !may_extract(clicked.slot_index, *to)) return false;
        if (to && !may_insert(clicked.slot_index, from)) return false;
    }
    // A swap would put the clicked stack into the voxel's grabbed slot.
    if (grabbed->inventory_index == kVoxel && to && !same_kind(from, *to) && !may_insert(grabbed->slot_index, *to))
        return false;
    // Every question has passed, so the click is reported true even when ui_inventory_transfer
    // moves nothing, as with a full target stack.
    ui_inventory_transfer(inventories, grabbed, clicked);
    return true;
}

}  // namespace kest::ui
