#pragma once
// Server-side events for an entity's script. The dispatcher (dispatch.hpp) passes the receiving
// entity first, the kind's values in the order below, and the game state last.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "assets/item.hpp"
#include "assets/meta_data.hpp"
#include "modules/script.hpp"

namespace kest {

struct EntityEvent {
    // on_tick(entity, game_state).
    struct Tick {};
    // on_insert(entity, slot, stack, game_state). The handler gets a copy of the stack.
    struct InsertPossible {
        const ItemStack& stack;
        std::int64_t slot = 0;
    };
    // on_action(entity, player, action, metadata, game_state).
    struct Action {
        std::string player;
        std::string action;
        MetaDataContainer metadata;
    };

    using Kind = std::variant<Tick, InsertPossible, Action>;
    Kind kind;

    template <class E>
        requires std::is_constructible_v<Kind, E&&>
    EntityEvent(E&& e) : kind(std::forward<E>(e)) {}

    std::string_view handler() const;
    std::string_view failure_prefix() const;
    bool handled_by(const EntityScriptCapabilities& caps) const;
};

}  // namespace kest
