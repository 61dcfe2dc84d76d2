#include <array>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "assets/entity_event.hpp"
#include "assets/voxel_event.hpp"
#include "chunk.hpp"
#include "game_state.hpp"
#include "util/rng_draws.hpp"

namespace kest {
namespace {

// Face neighbours, always told in this order.
constexpr std::array<VoxelLocation, 6> kNeighbourOffsets{{
    {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {-1, 0, 0}, {0, -1, 0}, {0, 0, -1},
}};

const VoxelIdentifier& air_identifier() {
    static const VoxelIdentifier id{kAirIdentifier};
    return id;
}

std::optional<VoxelVariantHandle> voxel_at(const SharedCell<GameState>& game_state, const VoxelLocation& at) {
    auto gs = game_state.borrow();
    return gs->world.get_voxel(at);
}

// Tells each loaded face neighbour of `origin` about the edit; answers are ignored.
template <class Event>
void tell_neighbours(const VoxelLocation& origin, const Event& event, const SharedCell<GameState>& game_state) {
    for (const auto& d : kNeighbourOffsets) {
        const VoxelLocation n{origin.x + d.x, origin.y + d.y, origin.z + d.z};
        if (auto voxel = voxel_at(game_state, n)) send_voxel_event(*voxel, n, VoxelEvent(event), game_state);
    }
}

}  // namespace

EventResponse GameState::break_voxel(VoxelLocation location, const SharedCell<GameState>& game_state,
                                     const std::optional<EntityCell>& entity) {
    auto voxel = voxel_at(game_state, location);
    if (!voxel) return EventResponse::Cancel;
    if ((*voxel)->prefab->identifier == air_identifier()) return EventResponse::Accept;

    const VoxelEvent::Break event{location, entity};
    if (send_voxel_event(*voxel, location, VoxelEvent(event), game_state)) return EventResponse::Cancel;

    {
        auto gs = game_state.borrow_mut();
        auto air = Chunk::air_variant(*gs->assets);
        if (!air) {
            // Base content: without air no break can complete and the game cannot go on.
            std::fprintf(stderr, "%s\n", Chunk::missing_air_message().c_str());
            std::exit(1);
        }
        gs->world.set_voxel(location, *air);
    }
    tell_neighbours(location, event, game_state);
    return EventResponse::Accept;
}

EventResponse GameState::place_block(VoxelLocation location, const VoxelVariantHandle& variant,
                                     const SharedCell<GameState>& game_state, const std::optional<EntityCell>& entity) {
    // A null variant cannot be written nor receive an event.
    if (!variant) return EventResponse::Cancel;
    std::optional<VoxelVariantHandle> old;
    {
        auto gs = game_state.borrow_mut();
        if (!gs->world.get_chunk(ChunkLocation::containing(location))) return EventResponse::Cancel;
        old = gs->world.set_voxel(location, variant);
    }
    const VoxelEvent::Place event{location, entity};
    if (send_voxel_event(variant, location, VoxelEvent(event), game_state)) {
        // Written back even if a handler changed the voxel meanwhile.
        if (old) game_state.borrow_mut()->world.set_voxel(location, *old);
        return EventResponse::Cancel;
    }
    tell_neighbours(location, event, game_state);
    return EventResponse::Accept;
}

EventResponse GameState::interact(VoxelLocation location, const EntityCell& entity,
                                  const SharedCell<GameState>& game_state) {
    auto voxel = voxel_at(game_state, location);
    if (!voxel) return EventResponse::Accept;
    return send_voxel_event(*voxel, location, VoxelEvent::Interact{entity}, game_state) ? EventResponse::Cancel
                                                                                       : EventResponse::Accept;
}

void GameState::handle_action(const SharedCell<GameState>& game_state, const std::string& player,
                              const ActionTarget& target, const std::string& action,
                              const MetaDataContainer& metadata) {
    if (const auto* id = std::get_if<EntityId>(&target.kind)) {
        EntityCell entity = game_state.borrow()->world.get_entity(*id);
        if (!entity) return;
        std::shared_ptr<const EntityPrefab> prefab;
        {
            auto e = entity.try_borrow();
            if (!e) return;  // being changed by someone up the stack: nothing can run on it now
            prefab = e.value()->prefab;
        }
        if (!prefab) return;
        send_entity_event(prefab, entity, EntityEvent::Action{player, action, metadata}, game_state);
    } else if (const auto* at = std::get_if<VoxelLocation>(&target.kind)) {
        auto voxel = voxel_at(game_state, *at);
        if (!voxel) return;
        send_voxel_event(*voxel, *at, VoxelEvent::Action{player, action, metadata}, game_state);
    }
    // The world itself has no script to receive the action.
}

void GameState::tick(const SharedCell<GameState>& game_state) {
    // Tells the sink where the tick ends, even if a step throws.
    struct TickWindow {
        EventSink& sink = event_sink();
        TickWindow() { sink.tick_started(); }
        ~TickWindow() { sink.tick_finished(); }
        TickWindow(const TickWindow&) = delete;
        TickWindow& operator=(const TickWindow&) = delete;
    } window;
    World::generate_terrain(game_state);
    World::update_entities(game_state);
    World::update_chunks(game_state);
}

void World::update_entities(const SharedCell<GameState>& game_state) {
    // Snapshot of the ids: handlers spawn and remove entities while the list is walked.
    std::vector<EntityId> ids;
    {
        auto gs = game_state.borrow();
        ids.reserve(gs->world.entities.size());
        for (const auto& [id, cell] : gs->world.entities)
            if (!gs->world.dormant_entities.count(id)) ids.push_back(id);
    }
    auto still_present = [&](EntityId id) { return game_state.borrow()->world.get_entity(id); };
    for (EntityId id : ids) {
        EntityCell entity = still_present(id);
        if (!entity) continue;
        if (auto e = entity.try_borrow_mut()) e.value()->previous_heading = e.value()->heading;
    }
    for (EntityId id : ids) {
        EntityCell entity = still_present(id);  // a handler may have removed it
        if (!entity) continue;
        std::shared_ptr<const EntityPrefab> prefab;
        {
            auto e = entity.try_borrow();
            if (!e) continue;
            prefab = e.value()->prefab;
        }
        if (prefab) send_entity_event(prefab, entity, EntityEvent::Tick{}, game_state);
    }
}

void World::update_chunks(const SharedCell<GameState>& game_state) {
    std::vector<ChunkLocation> locations;
    std::array<std::uint16_t, 5> cells{};
    {
        auto gs = game_state.borrow_mut();
        locations.reserve(gs->world.chunks.size());
        for (const auto& [at, chunk] : gs->world.chunks) locations.push_back(at);
        // Drawn once: every chunk gets its Random events at the same five cells this tick.
        for (auto& cell : cells) cell = static_cast<std::uint16_t>(draws::next_u32(gs->world.random) & 0x7FFF);
    }
    // Looked up again for every event: a handler may change the voxel or the chunk's sets.
    auto voxel_in = [&](const ChunkLocation& c, std::uint16_t index) -> std::optional<VoxelVariantHandle> {
        auto gs = game_state.borrow();
        const Chunk* chunk = gs->world.get_chunk(c);
        if (!chunk) return std::nullopt;
        const LocalPosition p = local_position(index);
        const VoxelVariantHandle* v = chunk->get_voxel(p.x, p.y, p.z);
        if (!v) return std::nullopt;
        return *v;
    };
    // The five cells of every chunk are far apart in memory; asking for the next chunk's ones
    // ahead lets the loads overlap instead of each waiting in turn. Only a hint, given while the
    // lookup is valid.
    auto prefetch = [&](std::size_t i) {
        if (i >= locations.size()) return;
        auto gs = game_state.borrow();
        const Chunk* chunk = gs->world.get_chunk(locations[i]);
        if (!chunk) return;
        const auto& voxels = chunk->volume.voxels();
        if (voxels.size() < kChunkVoxels) return;
        for (std::uint16_t cell : cells) __builtin_prefetch(voxels.data() + cell);
    };
    prefetch(0);
    std::vector<std::uint16_t> ticking;
    for (std::size_t n = 0; n < locations.size(); ++n) {
        const ChunkLocation& c = locations[n];
        prefetch(n + 1);
        for (std::uint16_t cell : cells) {
            if (auto voxel = voxel_in(c, cell)) send_voxel_event(*voxel, c.voxel_location(cell), VoxelEvent::Random{}, game_state);
        }
        {
            // A copy: a voxel turned into a ticking one now is first ticked next tick.
            auto gs = game_state.borrow();
            const Chunk* chunk = gs->world.get_chunk(c);
            if (!chunk) continue;
            ticking.assign(chunk->ticking_voxels.begin(), chunk->ticking_voxels.end());
        }
        for (std::uint16_t index : ticking) {
            if (auto voxel = voxel_in(c, index)) send_voxel_event(*voxel, c.voxel_location(index), VoxelEvent::Tick{}, game_state);
        }
    }
    auto gs = game_state.borrow_mut();
    gs->world.tick += 1;
    gs->world.random.reseed(gs->world.tick);
}

}  // namespace kest
