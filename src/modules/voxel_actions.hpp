#pragma once
// The voxel module's functions that act on the world at play time: messages, placing, breaking
// and interacting with all their events, and moving items into, out of and through a voxel's
// inventory (its "State:Inventory" metadata). voxel.cpp lists them in the module's table.
//
// Every access to the game state ends before a handler runs, so handlers may act on the world,
// even on the voxel they were asked about. An inventory change is written back by replacing the
// voxel with its type's variant holding the new inventory, and only while the voxel there is
// still of the type and holds the inventory the operation started from: when a handler broke or
// replaced it, changed its inventory or its chunk was unloaded, nothing is written and the call
// answers as it does when nothing could move, so items are neither lost nor duplicated.
#include <cstdint>
#include <optional>
#include <string>

#include "assets/item.hpp"
#include "assets/meta_data.hpp"
#include "event_response.hpp"
#include "modules/binding.hpp"
#include "modules/event.hpp"
#include "modules/handles.hpp"
#include "modules/item.hpp"

namespace kest::modules {

namespace voxel_actions {

EventResponse send_message(VoxelLocation location, std::string message_type, AnyValue message,
                           GameStateHandle game_state);
EventResponse place_voxel(VoxelLocation location, VoxelVariantHandle voxel, AnyValue entity, GameStateHandle game_state);
EventResponse break_voxel(VoxelLocation location, AnyValue entity, GameStateHandle game_state);
EventResponse interact(VoxelLocation location, EntityHandle entity, GameStateHandle game_state);

bool try_insert(VoxelLocation target, VoxelDirection side, ItemStack items, GameStateHandle game_state);
bool try_insert_weak(VoxelLocation target, VoxelDirection side, WeakItemStack items, GameStateHandle game_state);
std::optional<ItemStack> try_pull(VoxelLocation target, VoxelDirection side, std::int64_t max_items,
                                  GameStateHandle game_state);
bool voxel_entity_transfer(SlotRef clicked_slot, VoxelLocation location, VoxelVariantHandle voxel, EntityHandle entity,
                           GameStateHandle game_state);

}  // namespace voxel_actions

}  // namespace kest::modules
