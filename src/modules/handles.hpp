#pragma once
// Script types of the values that event handlers receive: the voxel (a shared handle on the
// immutable variant the world holds), the live entity and the game state (handles on the cells
// the world holds, borrows checked per native call), and the event payloads.
//
// The types are registered by `add_handler_types`; the modules that act on these values (voxel,
// entity, item, metadata, world) add their functions against the same type names.
#include <memory>

#include "assets/entity.hpp"
#include "assets/item.hpp"
#include "assets/meta_data.hpp"
#include "assets/voxel.hpp"
#include "assets/voxel_rotation.hpp"
#include "game_state.hpp"
#include "modules/binding.hpp"
#include "modules/call_frame.hpp"
#include "modules/common_types.hpp"

namespace kest::modules {

using EntityHandle = Handle<Entity>;
using GameStateHandle = Handle<GameState>;

inline EntityHandle entity_handle(EntityCell cell) { return EntityHandle::make("Entity", std::move(cell)); }
inline GameStateHandle game_state_handle(GameStateCell cell) {
    return GameStateHandle::make("GameState", std::move(cell));
}

// Registers VoxelVariant, Entity, GameState, ItemStack, VoxelDirection and MetaDataContainer,
// then the client-side handler types (modules/client_handles.hpp).
void add_handler_types(ModuleBuilder& m);

}  // namespace kest::modules

KEST_SCRIPT_TYPE(kest::VoxelVariantHandle, "VoxelVariant")
// Variants are immutable: one Lua object per variant and engine (see OnePerValue).
template <>
struct kest::modules::OnePerValue<kest::VoxelVariantHandle> {
    static constexpr bool value = true;
    static const void* identity(const kest::VoxelVariantHandle& v) { return v.get(); }
};
KEST_SCRIPT_TYPE(kest::modules::EntityHandle, "Entity")
KEST_SCRIPT_TYPE(kest::modules::GameStateHandle, "GameState")
KEST_SCRIPT_TYPE(kest::ItemStack, "ItemStack")
KEST_SCRIPT_TYPE(kest::VoxelDirection, "VoxelDirection")
KEST_SCRIPT_TYPE(kest::MetaDataContainer, "MetaDataContainer")
