#pragma once
// `physics`: ray casts through the voxel colliders and one tick of entity movement with
// collision, over the world of the game state handle given.
#include "modules/binding.hpp"
#include "modules/common_types.hpp"
#include "physics_world.hpp"

namespace kest::modules {

const ModuleTable& physics_module();

}  // namespace kest::modules

KEST_SCRIPT_TYPE(kest::VoxelRaycast, "VoxelRaycast")
