#pragma once
// `physics`: ray casts through the voxel colliders and one tick of entity movement with
// collision, over the world of the game state handle given.
#include "modules/binding.hpp"
#include "modules/common_types.hpp"
#include "physics_world.hpp"

namespace kest::modules {

const ModuleTable& physics_module();

// What a ray or a movement step costs the script's run for each cell, collider and candidate box
// it looks at, in instruction units.
inline constexpr double kWalkedCellPrice = 4.0;

}  // namespace kest::modules

KEST_SCRIPT_TYPE(kest::VoxelRaycast, "VoxelRaycast")
