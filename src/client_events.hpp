#pragma once
// The client's script steps of a frame, as plain functions over the client state: Observe to the
// local player's entity before the world is drawn, and Render to what the world pass draws. No
// graphics here; the client runtime calls these from its frame and its world pass.
//
// Neither holds a borrow of the client state, of the replica game state or of an entity while a
// handler runs: each takes what it sends from the replica first, then sends. Handlers may
// therefore read and change the replica, and what they change during a pass is seen by the next
// frame's pass.
#include <cstddef>
#include <span>

#include "assets/client_event.hpp"
#include "client_state.hpp"

namespace kest {

// The calling thread's client-event sink: the thread's script dispatcher (thread_script_events())
// unless another is installed on this thread.
ClientEventSink& client_event_sink();
// Installs `sink` for the calling thread (null restores the dispatcher) and gives the one it
// replaces. The caller keeps `sink` alive while it is installed.
ClientEventSink* set_client_event_sink(ClientEventSink* sink);

class ScopedClientEventSink {
public:
    explicit ScopedClientEventSink(ClientEventSink& sink) : previous_(set_client_event_sink(&sink)) {}
    ~ScopedClientEventSink() { set_client_event_sink(previous_); }
    ScopedClientEventSink(const ScopedClientEventSink&) = delete;
    ScopedClientEventSink& operator=(const ScopedClientEventSink&) = delete;

private:
    ClientEventSink* previous_;
};

// Sends Observe to the entity that the local player's id maps to in the replica's player
// mapping. False, with nothing sent, when the player has no entity there (or the client state or
// the replica is in use). The answer is ignored.
bool send_observe(const ClientStateCell& client, const GuiContext& gui);

struct RenderPassCounts {
    std::size_t entities = 0;  // Render sent to entities
    std::size_t voxels = 0;    // Render sent to world voxels
    std::size_t commands = 0;  // Render sent for render commands
};

// What one world pass sent, and the render commands it took for the pass to draw.
struct RenderPass {
    RenderPassCounts sent;
    VoxelRenderCommands commands;
};

// The script part of a world pass, in this order: Render without a FakeRender to the replica's
// voxels at `voxels` (the render sets of the drawn chunks; a location without a voxel is
// skipped); Render to every entity of the replica; then it takes the whole command list, leaving
// it empty, and sends Render with the command's FakeRender for each command whose voxel's prefab
// renders. Commands queued before the pass (by the observe handler, say) or by the voxel and
// entity handlers are therefore in the list taken; those queued by the commands' own handlers wait
// for the next pass. Answers are ignored. Nothing is sent or taken while the client state or the
// replica is in use.
RenderPass send_render_events(const ClientStateCell& client, const RenderFrame& frame, const GuiContext& gui,
                              std::span<const VoxelLocation> voxels);

}  // namespace kest
