#pragma once
// `game`: questions about the game as a whole that voxel and entity scripts ask: which entity a
// player controls, whether a player is interacting with a given voxel, and the build menu's
// constructs grouped by category.
#include <memory>
#include <string>
#include <vector>

#include "assets/construct.hpp"
#include "modules/binding.hpp"

namespace kest::modules {

// One build-menu group: the category's name and its constructs in display order.
struct ConstructCategory {
    std::string name;
    std::vector<std::shared_ptr<const Construct>> constructs;
};

const ModuleTable& game_module();

// Every construct, sorted stably by category (bytes), then priority (as unsigned 64-bit), then
// display name (bytes), and grouped by category. Constructs equal in all three are ordered by
// identifier text, then hash, so that the answer does not depend on the registry's map order.
std::vector<ConstructCategory> categorize_constructs(const Assets& assets);

}  // namespace kest::modules

KEST_SCRIPT_TYPE(kest::modules::ConstructCategory, "ConstructCategory")
