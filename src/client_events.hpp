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
#include <functional>
#include <span>

#include "assets/client_event.hpp"
#include "chunk.hpp"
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

// Which chunks the world pass draws; empty: every loaded chunk of the replica.
using ChunkFilter = std::function<bool(const ChunkLocation&)>;

struct RenderPassCounts {
    std::size_t entities = 0;  // Render sent to entities
    std::size_t voxels = 0;    // Render sent to world voxels
    std::size_t commands = 0;  // Render sent for render commands
};

// The script part of a world pass. Sends Render to every entity of the replica; Render without a
// FakeRender to every voxel in the render sets of the drawn chunks, at chunk * 32 + its local
// coordinates; and, for each render command whose voxel's prefab renders, Render with the
// command's FakeRender at the command's location. Takes the whole command list, leaving it empty
// for the next frame. Answers are ignored. Nothing is sent when the client state or the replica
// is in use.
RenderPassCounts send_render_events(const ClientStateCell& client, const RenderFrame& frame, const GuiContext& gui,
                                    const ChunkFilter& drawn = {});

// The world pass's pieces, each sending without any borrow held and answers ignored; each gives
// how many it sent. Render without a FakeRender to the replica's voxels at `locations` (a location
// without a voxel is skipped).
std::size_t send_voxel_render_events(const ClientStateCell& client, const RenderFrame& frame,
                                     std::span<const VoxelLocation> locations);
// Render to every entity of the replica.
std::size_t send_entity_render_events(const ClientStateCell& client, const RenderFrame& frame, const GuiContext& gui);
// Render with the command's FakeRender for each command whose voxel's prefab renders.
std::size_t send_command_render_events(const ClientStateCell& client, const RenderFrame& frame,
                                       std::span<const VoxelRenderCommand> commands);

// The world position of a chunk's local voxel index.
VoxelLocation world_location(const ChunkLocation& chunk, std::uint16_t index);

}  // namespace kest
