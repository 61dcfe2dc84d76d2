#pragma once
// `texture`: the texture builder and texture identifiers. Loaded textures reach scripts as
// `Texture` handles (a model material override may take one as its albedo image).
#include <memory>

#include "assets/asset_builders.hpp"
#include "modules/binding.hpp"
#include "modules/common_types.hpp"

namespace kest::modules {

using TextureHandle = std::shared_ptr<const Texture>;

const ModuleTable& texture_module();

}  // namespace kest::modules

KEST_SCRIPT_TYPE(kest::modules::TextureHandle, "Texture")
KEST_SCRIPT_TYPE(kest::TextureBuilder, "TextureBuilder")
