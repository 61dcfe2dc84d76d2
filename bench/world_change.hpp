#pragma once
// What the host benchmarks that change the world while players read share: the memory the
// process's allocator has handed out, a chunk's record size, where the players spawn, a filler of
// chunks with random blocks and the loaded chunks away from the spawn, farthest first.
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "bytehelper.hpp"
#include "chunk.hpp"
#include "support/generation_fixture.hpp"
#include "terrain.hpp"
#include "world.hpp"

namespace kest::bench::host {

// The memory in MB that the process's allocator has handed out and not got back. Read without
// giving free pages back to the system: the host would fault them in again in its next passes,
// and that is no cost of the game's.
inline double allocated_mb() {
    const struct mallinfo2 m = mallinfo2();
    return static_cast<double>(m.uordblks + m.hblkhd) / 1e6;
}

inline std::size_t record_size(const Chunk& chunk) {
    ByteListWriter w;
    chunk.save(w);
    return w.take().size();
}

// Where the players spawn: the hosting player's body.
inline ChunkLocation spawn_chunk(const World& world) {
    for (const auto& [id, entity] : world.players)
        if (EntityCell cell = entity ? world.get_entity(*entity) : EntityCell{})
            return ChunkLocation::containing(World::entity_cell(cell.borrow()->position));
    return {};
}

// Fills chunks with random blocks of the terrain's four, as a script filling a region does.
class Filler {
public:
    explicit Filler(const Assets& assets) {
        const auto terrain = terrain::TerrainContent::resolve(assets);
        if (const auto* t = std::get_if<terrain::TerrainContent>(&terrain))
            blocks_ = {t->grass, t->dirt, t->stone, t->floor};
    }
    bool usable() const { return !blocks_.empty(); }
    void fill(Chunk& chunk) { test::fill_at_random(chunk, blocks_, draw_); }

private:
    std::vector<VoxelVariantHandle> blocks_;
    std::mt19937 draw_{7};
};

// At most `pool` of the loaded chunks farther than `near` chunks from the spawn (in x or z), the
// farthest first.
inline std::vector<ChunkLocation> far_chunks(const World& world, std::size_t pool, std::int64_t near) {
    std::vector<ChunkLocation> far;
    const ChunkLocation spawn = spawn_chunk(world);
    for (const auto& [at, chunk] : world.chunks)
        if (std::max(std::abs(at.x - spawn.x), std::abs(at.z - spawn.z)) > near) far.push_back(at);
    const auto distance = [&](const ChunkLocation& c) {
        const std::int64_t dx = c.x - spawn.x, dy = c.y - spawn.y, dz = c.z - spawn.z;
        return dx * dx + dy * dy + dz * dz;
    };
    std::stable_sort(far.begin(), far.end(), [&](const auto& a, const auto& b) { return distance(a) > distance(b); });
    far.resize(std::min(far.size(), pool));
    return far;
}

}  // namespace kest::bench::host
