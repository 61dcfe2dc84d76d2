#pragma once
// `entity`: the entity builder, entity identifiers and loaded entity types, and the properties of
// live entities (read and written through the entity's handle).
#include <memory>

#include "assets/entity.hpp"
#include "modules/binding.hpp"
#include "modules/common_types.hpp"
#include "modules/handles.hpp"

namespace kest::modules {

using EntityPrefabHandle = std::shared_ptr<const EntityPrefab>;

const ModuleTable& entity_module();

}  // namespace kest::modules

KEST_SCRIPT_TYPE(kest::modules::EntityPrefabHandle, "EntityPrefab")
KEST_SCRIPT_TYPE(kest::EntityId, "EntityId")
KEST_SCRIPT_TYPE(kest::EntityBuilder, "EntityBuilder")
