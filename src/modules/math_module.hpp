#pragma once
#include "modules/binding.hpp"
#include "modules/common_types.hpp"

namespace kest::modules {

// `math`: the rows of math::kMathRows bound to their functions; merged into Lua's own `math`
// table by the engine. Sub-modules vec2_f64, vec3_f64, quaternion, matrix and aabb.
const ModuleTable& math_module();

}  // namespace kest::modules
