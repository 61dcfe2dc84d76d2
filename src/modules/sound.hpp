#pragma once
// `sound`: the sound builder and sound identifiers; on the client, sounds looked up by identifier
// and played on named tracks, flat or at an entity.
#include <memory>

#include "assets/asset_builders.hpp"
#include "modules/binding.hpp"
#include "modules/common_types.hpp"

namespace kest::modules {

// A loaded sound; it carries the player it plays on.
using SoundRef = std::shared_ptr<const Sound>;

const ModuleTable& sound_module();

}  // namespace kest::modules

KEST_SCRIPT_TYPE(kest::modules::SoundRef, "Sound")
KEST_SCRIPT_TYPE(kest::SoundBuilder, "SoundBuilder")
