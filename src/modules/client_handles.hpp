#pragma once
// Script types of the values client-side handlers receive: the client state (a handle on the cell
// the client holds, borrows checked per native call), the GUI context, the frame target lent for
// one render call and the FakeRender of a voxel drawn from a render command.
//
// The types are registered by `add_client_types`; the client modules (ui, model, client) and the
// voxel module's `interacting` add their functions against the same type names.
#include "assets/voxel_location.hpp"
#include "client_state.hpp"
#include "event_response.hpp"
#include "modules/binding.hpp"
#include "modules/call_frame.hpp"
#include "modules/handles.hpp"

namespace kest::modules {

using ClientStateHandle = Handle<ClientState>;

inline ClientStateHandle client_state_handle(ClientStateCell cell) {
    return ClientStateHandle::make("ClientState", std::move(cell));
}

// Registers ClientState, GuiContext, FrameTarget and FakeRender.
void add_client_types(ModuleBuilder& m);

// The voxel module's `interacting(location, entity, gui, client_state)`: sends Interacting to the
// voxel at `location` in the client's replica world. CANCEL only when its handler answered
// CANCEL; ACCEPT otherwise, also when no chunk is loaded there (then no script runs). The client
// state and the replica are borrowed only to find the voxel, never while the handler runs.
EventResponse interacting(VoxelLocation location, const EntityHandle& entity, const GuiContext& gui,
                          const ClientStateHandle& client_state);

}  // namespace kest::modules

KEST_SCRIPT_TYPE(kest::modules::ClientStateHandle, "ClientState")
KEST_SCRIPT_TYPE(kest::GuiContext, "GuiContext")
KEST_SCRIPT_TYPE(kest::FrameTarget, "FrameTarget")
KEST_SCRIPT_TYPE(kest::FakeRender, "FakeRender")
