#pragma once
// Client-side events for voxel and entity scripts: sent only by a client, on the main thread,
// while it prepares and draws a frame. Handlers receive the client state (the same
// `ClientStateCell` the client holds) where server-side handlers receive the game state.
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "assets/entity.hpp"
#include "client_state.hpp"
#include "modules/script.hpp"

namespace kest {

struct EntityClientEvent {
    // on_render(entity, client_state, frame target, gui). The handler gets a frame target lent
    // for the call only.
    struct Render {
        const RenderFrame& frame;
        GuiContext gui;
    };
    // on_observe(entity, client_state, gui). Sent to the local player's entity once per frame,
    // before the world is drawn: where a script sets the camera.
    struct Observe {
        GuiContext gui;
    };

    using Kind = std::variant<Render, Observe>;
    Kind kind;

    template <class E>
        requires std::is_constructible_v<Kind, E&&>
    EntityClientEvent(E&& e) : kind(std::forward<E>(e)) {}

    std::string_view handler() const;
    std::string_view failure_prefix() const;
    bool handled_by(const EntityScriptCapabilities& caps) const;
};

struct VoxelClientEvent {
    // on_render(voxel, location, fake render or (), frame target, client_state). Voxels drawn
    // from the world get unit; voxels drawn from a render command get its FakeRender.
    struct Render {
        std::optional<FakeRender> fake;
        const RenderFrame& frame;
    };
    // on_interacting(voxel, location, entity, gui, client_state): the voxel shows its interaction
    // window for `entity`.
    struct Interacting {
        EntityCell entity;
        GuiContext gui;
    };

    using Kind = std::variant<Render, Interacting>;
    Kind kind;

    template <class E>
        requires std::is_constructible_v<Kind, E&&>
    VoxelClientEvent(E&& e) : kind(std::forward<E>(e)) {}

    std::string_view handler() const;
    std::string_view failure_prefix() const;
    bool handled_by(const VoxelScriptCapabilities& caps) const;
};

// Receives client-side events; each answer is true only when the handler returned CANCEL. The
// script dispatcher (dispatch.hpp) is the real one; the renderer's script pass takes any, so it
// can be followed without scripts.
class ClientEventSink {
public:
    virtual ~ClientEventSink() = default;
    virtual bool voxel_client_event(const VoxelVariantHandle& voxel, const VoxelLocation& location,
                                    const VoxelClientEvent& event, const ClientStateCell& client_state) = 0;
    virtual bool entity_client_event(const std::shared_ptr<const EntityPrefab>& prefab, const EntityCell& entity,
                                     const EntityClientEvent& event, const ClientStateCell& client_state) = 0;
};

}  // namespace kest
