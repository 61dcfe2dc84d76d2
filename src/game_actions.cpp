#include <array>
#include <cstdio>
#include <cstdlib>

#include "assets/voxel_event.hpp"
#include "chunk.hpp"
#include "game_state.hpp"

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

}  // namespace kest
