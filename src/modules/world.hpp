#pragma once
#include "modules/binding.hpp"

namespace kest::modules {

// `world`: for now its two constants; the world functions join this table.
const ModuleTable& world_module();

}  // namespace kest::modules
