#pragma once
#include "event_response.hpp"
#include "modules/binding.hpp"

KEST_SCRIPT_TYPE(kest::EventResponse, "EventResponse")

namespace kest::modules {

// `event`: the comparisons of EventResponse and the constants ACCEPT and CANCEL.
const ModuleTable& event_module();

}  // namespace kest::modules
