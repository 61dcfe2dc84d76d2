#pragma once
// `construct`: the construct and construct-variant builders, construct identifiers, lookup, the
// properties of loaded constructs and the choice of a placement variant; the rotatability
// constants.
#include <memory>

#include "assets/construct.hpp"
#include "modules/binding.hpp"
#include "modules/common_types.hpp"
#include "modules/handles.hpp"

namespace kest::modules {

using ConstructHandle = std::shared_ptr<const Construct>;

const ModuleTable& construct_module();

}  // namespace kest::modules

KEST_SCRIPT_TYPE(kest::modules::ConstructHandle, "Construct")
KEST_SCRIPT_TYPE(kest::ConstructVariantHandle, "ConstructVariant")
KEST_SCRIPT_TYPE(kest::ConstructBuilder, "ConstructBuilder")
KEST_SCRIPT_TYPE(kest::ConstructVariantBuilder, "ConstructVariantBuilder")
KEST_SCRIPT_TYPE(kest::ConstructRotatability, "ConstructRotatability")
