/*
 * Implements the client-side checks and natives that client handlers use: FrameTarget refuses use
 * outside its render call, add_client_types registers the four client script types, and
 * `interacting` finds the voxel in the client's replica under a short read borrow, then runs its
 * Interacting handler with no borrow held.
 */
#include "modules/client_handles.hpp"

#include "assets/client_event.hpp"
#include "client_events.hpp"

namespace kest {

const RenderFrame& FrameTarget::frame_or_throw() const {
    // frame() is null outside the render call the target was lent for, which is turned into a
    // script error.
    if (const RenderFrame* f = frame()) return *f;
    throw modules::ScriptError("frame target used outside its render call");
}

}  // namespace kest

namespace kest::modules {

void add_client_types(ModuleBuilder& m) {
    m.type<ClientStateHandle>();
    m.type<GuiContext>();
    m.type<FrameTarget>();
    m.type<FakeRender>();
}

EventResponse interacting(VoxelLocation location, const EntityHandle& entity, const GuiContext& gui,
                          const ClientStateHandle& client_state) {
    // The client borrow ends with this statement; only the replica's cell is kept.
    GameStateCell replica = client_state.read()->game_state();
    std::optional<VoxelVariantHandle> voxel;
    {
        const GameStateHandle handle = GameStateHandle::make("GameState", replica);
        const auto game = handle.read();  // lent: the handle outlives it
        voxel = game->world.get_voxel(location);
    }
    // No voxel there, as when no chunk is loaded, means no handler runs and the answer is ACCEPT.
    if (!voxel) return EventResponse::Accept;
    const bool cancelled =
        client_event_sink().voxel_client_event(*voxel, location, VoxelClientEvent::Interacting{entity.cell, gui},
                                               client_state.cell);
    return cancelled ? EventResponse::Cancel : EventResponse::Accept;
}

}  // namespace kest::modules
