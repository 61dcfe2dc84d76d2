#pragma once
// `shader`: the shader builder with its optional geometry stage. Loaded shaders reach scripts as
// `Shader` handles (model material overrides take one).
#include <memory>

#include "assets/asset_builders.hpp"
#include "modules/binding.hpp"

namespace kest::modules {

using ShaderHandle = std::shared_ptr<const Shader>;

const ModuleTable& shader_module();

}  // namespace kest::modules

KEST_SCRIPT_TYPE(kest::modules::ShaderHandle, "Shader")
KEST_SCRIPT_TYPE(kest::ShaderBuilder, "ShaderBuilder")
