#pragma once
// `voxel`: locations, directions and rotations; the voxel builder, voxel models and references by
// name; loaded voxel types and their interned variants; light values; the rotation, side, light
// and break-rate constants.
#include <cstdint>
#include <memory>

#include "assets/voxel.hpp"
#include "modules/binding.hpp"
#include "modules/common_types.hpp"
#include "modules/handles.hpp"

namespace kest::modules {

using VoxelPrefabHandle = std::shared_ptr<const VoxelPrefab>;

// A voxel light value as scripts hold it: its own type, not an integer, so that only
// `opaque_light`, the light constants and a type's `lighting` make one.
struct LightValue {
    VoxelLightValue value = 1;
};

const ModuleTable& voxel_module();

}  // namespace kest::modules

KEST_SCRIPT_TYPE(kest::modules::VoxelPrefabHandle, "VoxelPrefab")
template <>
struct kest::modules::OnePerValue<kest::modules::VoxelPrefabHandle> {
    static constexpr bool value = true;
    static const void* identity(const kest::modules::VoxelPrefabHandle& p) { return p.get(); }
};
KEST_SCRIPT_TYPE(kest::modules::LightValue, "VoxelLightValue")
KEST_SCRIPT_TYPE(kest::MeshedVoxel, "MeshedVoxel")
KEST_SCRIPT_TYPE(kest::VoxelModel, "VoxelModel")
KEST_SCRIPT_TYPE(kest::WeakVoxelVariant, "WeakVoxelVariant")
KEST_SCRIPT_TYPE(kest::VoxelBuilder, "VoxelBuilder")
