#pragma once
// The click logic of the inventory widgets, kept apart from any drawing so that the script
// modules (and tests) run it without a GUI: one click between inventories with a grabbed slot,
// and the same between an entity's and a voxel's inventory with the voxel's script consulted.
//
// Slot references name an inventory of the list and a slot in it, both counted from 0. A
// reference outside the lists is refused: the click changes nothing (and a grab that names no
// stack any more is released).
#include <optional>
#include <span>

#include "assets/item.hpp"
#include "assets/meta_data.hpp"
#include "assets/voxel.hpp"
#include "assets/voxel_location.hpp"
#include "game_state.hpp"

namespace kest::ui {

// What a secondary grab carries: half the quantity, rounded down, but at least 1.
std::uint32_t split_amount(std::uint32_t quantity);

// Two stacks merge only when they hold the same item (identifier hash) with equal metadata.
bool same_kind(const ItemStack& a, const ItemStack& b);

// The most a merge fills one slot of the stack's item with: its stack size, but never more than a
// stack may hold (kMaxStoredQuantity; a mod may ask for any 32-bit size), so that whatever merges
// can be saved. 0 for a stack without an item.
std::uint32_t slot_limit(const ItemStack& stack);

// One click on `clicked` with the grab `grabbed` (changed in place):
// - nothing grabbed: a click on a stack grabs it with the click's button;
// - a click on the grabbed slot: the primary button releases the grab;
// - a click on a stack of another kind: the primary button swaps the two slots and releases;
// - otherwise items move from the grabbed slot: all of it after a primary grab, half (at least
//   one) after a secondary grab, one for a secondary click; into a stack of the same kind only as
//   many as its item's stack size leaves room for. The grab is released when its slot empties, by
//   a primary click into an empty slot, and by a primary click after a secondary grab.
void ui_inventory_transfer(std::span<Inventory* const> inventories, std::optional<SlotRef>& grabbed,
                           const SlotRef& clicked);

// One click of a voxel's interaction window: inventory 0 is the entity's, 1 the voxel's. Before
// anything moves, the voxel's script is asked (its on_extract and on_insert handlers, with no
// side) about every voxel slot that would lose or receive items; a CANCEL refuses the click.
// Returns false, changing neither list, when the click was refused, when it only released the
// grab (a click on the grabbed slot itself, or a grab whose slot is empty) or when `clicked`
// names no slot; otherwise carries the click out as ui_inventory_transfer does and returns true.
// The handlers run with no access held by this function; `voxel` is the variant asked, at
// `location`.
bool voxel_entity_transfer(const VoxelLocation& location, const VoxelVariantHandle& voxel, Inventory& entity_slots,
                           Inventory& voxel_slots, std::optional<SlotRef>& grabbed, const SlotRef& clicked,
                           const GameStateCell& game_state);

}  // namespace kest::ui
