#pragma once
// `sound`: the sound builder and sound identifiers.
#include "assets/asset_builders.hpp"
#include "modules/binding.hpp"
#include "modules/common_types.hpp"

namespace kest::modules {

const ModuleTable& sound_module();

}  // namespace kest::modules

KEST_SCRIPT_TYPE(kest::SoundBuilder, "SoundBuilder")
