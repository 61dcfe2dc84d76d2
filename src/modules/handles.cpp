/*
 * Registers the handler value types on one module builder, with the client-side types last.
 */
#include "modules/handles.hpp"

#include "modules/client_handles.hpp"

namespace kest::modules {

void add_handler_types(ModuleBuilder& m) {
    m.type<VoxelVariantHandle>();
    m.type<EntityHandle>();
    m.type<GameStateHandle>();
    m.type<ItemStack>();
    m.type<VoxelDirection>();
    m.type<MetaDataContainer>();
    add_client_types(m);
}

}  // namespace kest::modules
