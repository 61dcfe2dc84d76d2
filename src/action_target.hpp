#pragma once
// The target of a player action as a client names it: the world itself, an entity or a voxel.
// Variant index order is the wire order (0 world, 1 entity, 2 voxel).
#include <optional>
#include <variant>

#include "assets/entity.hpp"
#include "assets/voxel_location.hpp"
#include "util/compact.hpp"

namespace kest {

struct ActionTarget {
    struct World {
        friend bool operator==(const World&, const World&) = default;
    };
    using Kind = std::variant<World, EntityId, VoxelLocation>;
    Kind kind;

    friend bool operator==(const ActionTarget&, const ActionTarget&) = default;

    // Compact form: the variant index as a varint, then the variant's data.
    void encode(compact::Writer& w) const {
        w.varint(kind.index());
        if (const auto* id = std::get_if<EntityId>(&kind)) id->serialize(w);
        if (const auto* at = std::get_if<VoxelLocation>(&kind)) at->encode(w);
    }
    // Nothing when the data ends early or names no variant.
    static std::optional<ActionTarget> decode(compact::Reader& r) {
        const auto index = r.varint32();
        if (!index) return std::nullopt;
        switch (*index) {
            case 0: return ActionTarget{World{}};
            case 1: {
                auto id = EntityId::deserialize(r);
                if (const auto* ok = std::get_if<EntityId>(&id)) return ActionTarget{*ok};
                return std::nullopt;
            }
            case 2: {
                auto at = VoxelLocation::decode(r);
                if (!at) return std::nullopt;
                return ActionTarget{*at};
            }
            default: return std::nullopt;
        }
    }
};

}  // namespace kest
