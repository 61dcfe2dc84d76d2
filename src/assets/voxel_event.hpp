#pragma once
// Server-side events for a voxel's script. Each kind carries its data to the handler; the
// dispatcher (dispatch.hpp) passes the receiving voxel and its location first, the kind's values
// in the order below, and the game state last.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "assets/entity.hpp"
#include "assets/item.hpp"
#include "assets/meta_data.hpp"
#include "assets/voxel_location.hpp"
#include "assets/voxel_rotation.hpp"
#include "modules/binding.hpp"
#include "modules/script.hpp"

namespace kest {

struct VoxelEvent {
    // on_break(voxel, location, origin, entity or (), game_state). Origin is the voxel being
    // broken: equal to location for the voxel itself, else a neighbour is being told.
    struct Break {
        VoxelLocation origin;
        std::optional<EntityCell> entity;
    };
    // on_place(voxel, location, origin, entity or (), game_state).
    struct Place {
        VoxelLocation origin;
        std::optional<EntityCell> entity;
    };
    // on_random(voxel, location, game_state).
    struct Random {};
    // on_tick(voxel, location, game_state).
    struct Tick {};
    // on_interact(voxel, location, entity, game_state).
    struct Interact {
        EntityCell entity;
    };
    // on_insert(voxel, location, slot, stack, side or (), game_state). The handler gets a copy of
    // the stack; the sender's stack is never changed by it.
    struct InsertPossible {
        const ItemStack& stack;
        std::int64_t slot = 0;
        std::optional<VoxelDirection> side;
    };
    // on_extract(voxel, location, slot, stack, side or (), game_state).
    struct ExtractPossible {
        const ItemStack& stack;
        std::int64_t slot = 0;
        std::optional<VoxelDirection> side;
    };
    // on_message(voxel, location, message type, message, game_state). The message is held as a
    // C++ value so that it can come from another engine.
    struct Message {
        modules::ScriptValue message;
        std::string message_type;
    };
    // on_action(voxel, location, player, action, metadata, game_state).
    struct Action {
        std::string player;
        std::string action;
        MetaDataContainer metadata;
    };

    using Kind = std::variant<Break, Place, Random, Tick, Interact, InsertPossible, ExtractPossible, Message, Action>;
    Kind kind;

    template <class E>
        requires std::is_constructible_v<Kind, E&&>
    VoxelEvent(E&& e) : kind(std::forward<E>(e)) {}

    // Handler name, e.g. "on_break".
    std::string_view handler() const;
    // Failure prefix of a call, e.g. "Voxel Break Call error: ".
    std::string_view failure_prefix() const;
    // Whether the script defines this kind's handler.
    bool handled_by(const VoxelScriptCapabilities& caps) const;
};

}  // namespace kest
