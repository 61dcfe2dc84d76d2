#pragma once
// The target of a player action as a client names it: the world itself, an entity or a voxel.
// Variant index order is the wire order (0 world, 1 entity, 2 voxel).
#include <variant>

#include "assets/entity.hpp"
#include "assets/voxel_location.hpp"

namespace kest {

struct ActionTarget {
    struct World {
        friend bool operator==(const World&, const World&) = default;
    };
    using Kind = std::variant<World, EntityId, VoxelLocation>;
    Kind kind;

    friend bool operator==(const ActionTarget&, const ActionTarget&) = default;
};

}  // namespace kest
