#pragma once
// `metadata`: single metadata values, the container's typed getters and setters, presence tests,
// removal and comparison, slot references, and the inventory arrays' counting and consuming.
//
// Inventories reach scripts as arrays with one element per slot: an ItemStack, or `false` for an
// empty slot. Slot numbers (SlotRef.slot_index, handler arguments) count from 0, so slot i is the
// array's element i + 1.
#include "assets/meta_data.hpp"
#include "modules/binding.hpp"
#include "modules/handles.hpp"

namespace kest::modules {

const ModuleTable& metadata_module();

}  // namespace kest::modules

KEST_SCRIPT_TYPE(kest::MetaData, "MetaData")
KEST_SCRIPT_TYPE(kest::SlotRef, "SlotRef")
