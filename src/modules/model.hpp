#pragma once
// `model`: the model builder, animation layers, colours, material overrides, and the tint and
// rotation of a voxel being drawn (`FakeRender`).
#include "assets/asset_builders.hpp"
#include "modules/binding.hpp"
#include "modules/common_types.hpp"

namespace kest::modules {

const ModuleTable& model_module();

}  // namespace kest::modules

KEST_SCRIPT_TYPE(kest::ModelBuilder, "ModelBuilder")
KEST_SCRIPT_TYPE(kest::AnimationBlend, "AnimationBlend")
KEST_SCRIPT_TYPE(kest::ModelMaterial, "ModelMaterial")
