#pragma once
// `model`: the model builder, model lookup and drawing into the frame, animation layers, colours,
// material overrides, and the tint and rotation of a voxel being drawn (`FakeRender`).
#include <memory>

#include "assets/asset_builders.hpp"
#include "assets/model.hpp"
#include "modules/binding.hpp"
#include "modules/common_types.hpp"

namespace kest::modules {

// A loaded model as the client assets share it.
using ModelHandle = std::shared_ptr<const Model>;

const ModuleTable& model_module();

}  // namespace kest::modules

KEST_SCRIPT_TYPE(kest::modules::ModelHandle, "Model")
KEST_SCRIPT_TYPE(kest::ModelBuilder, "ModelBuilder")
KEST_SCRIPT_TYPE(kest::AnimationBlend, "AnimationBlend")
KEST_SCRIPT_TYPE(kest::ModelMaterial, "ModelMaterial")
