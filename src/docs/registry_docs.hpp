#pragma once
// The docs model filled from the engine's registration tables, so the pages and the definitions
// file describe exactly what the engine registers.
#include <vector>

#include "docs/docs.hpp"
#include "modules/binding.hpp"

namespace kest::docs {

// Modules in registration order with their functions (one FunctionDoc per overload, in order),
// sub-modules and constants; the engine's own globals; one TypeDoc per script type with the
// properties and operators gathered from its rows. Constant values are shown by the type's text
// conversion when it has one, else by the constant's name.
ApiDocs api_docs_from(const std::vector<const modules::ModuleTable*>& modules);

}  // namespace kest::docs
