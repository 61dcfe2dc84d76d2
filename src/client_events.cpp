#include "client_events.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "dispatch.hpp"
#include "game_state.hpp"

namespace kest {

namespace {
thread_local ClientEventSink* t_client_sink = nullptr;
}  // namespace

ClientEventSink& client_event_sink() { return t_client_sink ? *t_client_sink : thread_script_events(); }

ClientEventSink* set_client_event_sink(ClientEventSink* sink) { return std::exchange(t_client_sink, sink); }

VoxelLocation world_location(const ChunkLocation& chunk, std::uint16_t index) {
    // Wrapping arithmetic (-fwrapv): a chunk location read from the network cannot trap here.
    return VoxelLocation{chunk.x * 32 + (index & 31), chunk.y * 32 + ((index >> 5) & 31),
                         chunk.z * 32 + ((index >> 10) & 31)};
}

bool send_observe(const ClientStateCell& client, const GuiContext& gui) {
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
        if (mapped == world.players.end() || !mapped->second) return false;
        const auto found = world.entities.find(*mapped->second);
        if (found == world.entities.end()) return false;
        entity = found->second;
        auto e = entity.try_borrow();
        if (!e) return false;
        prefab = e.value()->prefab;
    }
    if (!prefab) return false;
    client_event_sink().entity_client_event(prefab, entity, EntityClientEvent::Observe{gui}, client);
    return true;
}

RenderPassCounts send_render_events(const ClientStateCell& client, const RenderFrame& frame, const GuiContext& gui,
                                    const ChunkFilter& drawn) {
    RenderPassCounts counts;
    std::vector<VoxelRenderCommand> commands;
    std::vector<std::pair<std::shared_ptr<const EntityPrefab>, EntityCell>> entities;
    std::vector<std::pair<VoxelVariantHandle, VoxelLocation>> voxels;
    {
        auto c = client.try_borrow_mut();
        if (!c) return counts;
        const GameStateCell replica = c.value()->game_state();
        auto g = replica.try_borrow();
        if (!g) return counts;  // the commands stay for a pass that can draw them
        commands = std::exchange(c.value()->render_commands, {});
        const World& world = g.value()->world;
        entities.reserve(world.entities.size());
        for (const auto& [id, cell] : world.entities) {
            auto e = cell.try_borrow();
            if (!e || !e.value()->prefab) continue;
            entities.emplace_back(e.value()->prefab, cell);
        }
        for (const auto& [location, chunk] : world.chunks) {
            if (chunk.render_voxels.empty() || (drawn && !drawn(location))) continue;
            for (const std::uint16_t index : chunk.render_voxels)
                voxels.emplace_back(chunk.volume.at(index), world_location(location, index));
        }
    }
    ClientEventSink& sink = client_event_sink();
    for (const auto& [prefab, cell] : entities) {
        sink.entity_client_event(prefab, cell, EntityClientEvent::Render{frame, gui}, client);
        ++counts.entities;
    }
    for (const auto& [voxel, location] : voxels) {
        sink.voxel_client_event(voxel, location, VoxelClientEvent::Render{std::nullopt, frame}, client);
        ++counts.voxels;
    }
    for (const auto& command : commands) {
        if (!command.voxel || !command.voxel->prefab || !command.voxel->prefab->does_render) continue;
        sink.voxel_client_event(command.voxel, command.location, VoxelClientEvent::Render{command.fake_render(), frame},
                                client);
        ++counts.commands;
    }
    return counts;
}

}  // namespace kest
