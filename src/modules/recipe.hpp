#pragma once
// `recipe`: the recipe builder, recipe lookup, a station's recipes in crafting order, and the
// properties of loaded recipes.
#include <memory>

#include "assets/recipe.hpp"
#include "modules/binding.hpp"
#include "modules/common_types.hpp"
#include "modules/handles.hpp"

namespace kest::modules {

using RecipeHandle = std::shared_ptr<const Recipe>;

const ModuleTable& recipe_module();

}  // namespace kest::modules

KEST_SCRIPT_TYPE(kest::modules::RecipeHandle, "Recipe")
KEST_SCRIPT_TYPE(kest::RecipeBuilder, "RecipeBuilder")
