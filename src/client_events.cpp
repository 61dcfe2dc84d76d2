/*
 * Routes the client's Observe and Render script events to the calling thread's sink. Each sender
 * first copies what it needs out of the client state and the replica under short scoped borrows,
 * lets those borrows end, and only then calls the sink. send_render_events runs the voxel, entity
 * and command senders in that order, taking the queued command list between the entity and command
 * steps. The per-thread sink pointer is the only state shared across calls.
 */
#include "client_events.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "dispatch.hpp"
#include "game_state.hpp"

namespace kest {

namespace {
// Null while nothing is installed on this thread, which makes client_event_sink fall back to the
// thread's script dispatcher.
thread_local ClientEventSink* t_client_sink = nullptr;
}  // namespace

ClientEventSink& client_event_sink() { return t_client_sink ? *t_client_sink : thread_script_events(); }

ClientEventSink* set_client_event_sink(ClientEventSink* sink) { return std::exchange(t_client_sink, sink); }

bool send_observe(const ClientStateCell& client, const GuiContext& gui) {
    // The replica handle and player id are copied out so the client-state borrow ends before the
    // replica is borrowed.
    GameStateCell replica;
    std::string player;
    {
        auto c = client.try_borrow();
        if (!c) return false;
        replica = c.value()->game_state();
        player = c.value()->local_player;
    }
    EntityCell entity;
    std::shared_ptr<const EntityPrefab> prefab;
    {
        auto g = replica.try_borrow();
        if (!g) return false;
        const World& world = g.value()->world;
        const auto mapped = world.players.find(player);
        // A player absent from the mapping, or mapped to no id, gives false before anything is
        // sent.
        if (mapped == world.players.end() || !mapped->second) return false;
        const auto found = world.entities.find(*mapped->second);
        if (found == world.entities.end()) return false;
        entity = found->second;
        // An entity already borrowed elsewhere counts as absent; only its prefab is kept, so no
        // borrow is held when the handler runs.
        auto e = entity.try_borrow();
        if (!e) return false;
        prefab = e.value()->prefab;
    }
    if (!prefab) return false;
    client_event_sink().entity_client_event(prefab, entity, EntityClientEvent::Observe{gui}, client);
    return true;
}

namespace {

using EntitySends = std::vector<std::pair<std::shared_ptr<const EntityPrefab>, EntityCell>>;
using VoxelSends = std::vector<std::pair<VoxelVariantHandle, VoxelLocation>>;

EntitySends gather_entities(const World& world) {
    EntitySends entities;
    entities.reserve(world.entities.size());
    for (const auto& [id, cell] : world.entities) {
        // Entities in use or without a prefab are skipped; the rest are kept as cell handles, sent
        // only after the replica borrow ends.
        auto e = cell.try_borrow();
        if (!e || !e.value()->prefab) continue;
        entities.emplace_back(e.value()->prefab, cell);
    }
    return entities;
}

std::size_t send_entities(const EntitySends& entities, const RenderFrame& frame, const GuiContext& gui,
                          const ClientStateCell& client) {
    ClientEventSink& sink = client_event_sink();
    for (const auto& [prefab, cell] : entities) sink.entity_client_event(prefab, cell, EntityClientEvent::Render{frame, gui}, client);
    return entities.size();
}

std::size_t send_voxels(const VoxelSends& voxels, const RenderFrame& frame, const ClientStateCell& client) {
    ClientEventSink& sink = client_event_sink();
    for (const auto& [voxel, location] : voxels)
        sink.voxel_client_event(voxel, location, VoxelClientEvent::Render{std::nullopt, frame}, client);
    return voxels.size();
}

// The replica, borrowed for reading while `f` gathers from it; false when it is in use.
template <typename F>
bool with_replica(const ClientStateCell& client, F&& f) {
    GameStateCell replica;
    {
        // The client borrow closes before the replica is borrowed, so `f` runs with only the
        // replica held.
        auto c = client.try_borrow();
        if (!c) return false;
        replica = c.value()->game_state();
    }
    auto g = replica.try_borrow();
    if (!g) return false;
    f(g.value()->world);
    return true;
}

std::size_t send_entity_render_events(const ClientStateCell& client, const RenderFrame& frame, const GuiContext& gui) {
    EntitySends entities;
    if (!with_replica(client, [&](const World& world) { entities = gather_entities(world); })) return 0;
    return send_entities(entities, frame, gui, client);
}

std::size_t send_voxel_render_events(const ClientStateCell& client, const RenderFrame& frame,
                                     std::span<const VoxelLocation> locations) {
    VoxelSends voxels;
    const bool gathered = with_replica(client, [&](const World& world) {
        voxels.reserve(locations.size());
        // A location with no voxel is left out, so the returned count can be below
        // locations.size().
        for (const VoxelLocation& at : locations)
            if (auto voxel = world.get_voxel(at)) voxels.emplace_back(std::move(*voxel), at);
    });
    return gathered ? send_voxels(voxels, frame, client) : 0;
}

std::size_t send_command_render_events(const ClientStateCell& client, const RenderFrame& frame,
                                       std::span<const VoxelRenderCommand> commands) {
    std::size_t sent = 0;
    ClientEventSink& sink = client_event_sink();
    for (const auto& command : commands) {
        // Only sent commands are counted: with three commands where one lacks a prefab, the count
        // is 2 while pass.commands still holds all three.
        if (!command.voxel || !command.voxel->prefab || !command.voxel->prefab->does_render) continue;
        sink.voxel_client_event(command.voxel, command.location, VoxelClientEvent::Render{command.fake_render(), frame},
                                client);
        ++sent;
    }
    return sent;
}

}  // namespace

RenderPass send_render_events(const ClientStateCell& client, const RenderFrame& frame, const GuiContext& gui,
                              std::span<const VoxelLocation> voxels) {
    RenderPass pass;
    // The empty lambda only checks that both borrows succeed; when the replica is busy nothing is
    // sent and render_commands stays queued.
    if (!with_replica(client, [](const World&) {})) return pass;  // the commands stay for a pass that can draw them
    pass.sent.voxels = send_voxel_render_events(client, frame, voxels);
    pass.sent.entities = send_entity_render_events(client, frame, gui);
    {
        // Emptying the list needs a mutable borrow; if it fails, the voxel and entity counts are
        // kept but no commands are taken or sent.
        auto c = client.try_borrow_mut();
        if (!c) return pass;
        pass.commands = std::exchange(c.value()->render_commands, {});
    }
    pass.sent.commands = send_command_render_events(client, frame, pass.commands);
    return pass;
}

}  // namespace kest
