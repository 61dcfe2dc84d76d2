#pragma once
// A world laid out for rays and movement steps that walk as many cells as they may: chunks of a
// voxel without colliders along +x for the 1,048,576 cells of a whole ray from (0.5, 0.5, 0.5), and
// round an entity at (50.5, 50.5, 50.5) whose box may be 99 voxels a side (a million cells).
#include <memory>

#include "game_state.hpp"
#include "physics.hpp"

namespace kest::test {

// Lays the chunks out with `empty` (a prefab without colliders) and gives the entity.
inline EntityCell lay_out_long_walks(const GameStateCell& game, const std::shared_ptr<const VoxelPrefab>& empty) {
    auto g = game.borrow_mut();
    const Chunk chunk(ChunkLocation{}, empty->get_variant());
    auto put = [&](ChunkLocation at) {
        Chunk c = chunk;
        c.location = at;
        g->world.chunks.insert_or_assign(at, std::move(c));
    };
    for (std::int64_t x = 0; x <= std::int64_t{physics::kMaxRaySteps / 32}; ++x) put({x, 0, 0});
    for (std::int64_t x = 0; x < 4; ++x)
        for (std::int64_t y = 0; y < 4; ++y)
            for (std::int64_t z = 0; z < 4; ++z) put({x, y, z});
    Entity e;
    e.position = {50.5, 50.5, 50.5};
    return g->world.get_entity(g->world.spawn_entity(std::move(e)));
}

}  // namespace kest::test
