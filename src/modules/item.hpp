#pragma once
// `item`: item stacks and stacks named by identifier, the item builder, and the properties of
// loaded item types.
#include <memory>

#include "assets/item.hpp"
#include "modules/binding.hpp"
#include "modules/common_types.hpp"
#include "modules/handles.hpp"

namespace kest::modules {

using ItemPrefabHandle = std::shared_ptr<const ItemPrefab>;

const ModuleTable& item_module();

}  // namespace kest::modules

KEST_SCRIPT_TYPE(kest::modules::ItemPrefabHandle, "ItemPrefab")
KEST_SCRIPT_TYPE(kest::WeakItemStack, "WeakItemStack")
KEST_SCRIPT_TYPE(kest::ItemBuilder, "ItemBuilder")
