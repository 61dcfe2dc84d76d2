#pragma once
// `assets`: `add`, which hands a finished builder to the mod's collector during `setup`.
#include "content/mod_data.hpp"
#include "modules/binding.hpp"

namespace kest::modules {

const ModuleTable& assets_module();

}  // namespace kest::modules

KEST_SCRIPT_TYPE(kest::ModData, "ModData")
