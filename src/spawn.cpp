/*
 * Finds where a body can stand: `column_final` checks that a column and its eight neighbours are
 * fully generated, and `stands` tests one feet cell for solid ground below and two free cells
 * above it. `find_spawn` scans a column from the top down, and `find_ground_spawn` walks a spiral
 * of columns before falling back to it. `rescue_position` scans upward from a stuck body's feet.
 */
#include "spawn.hpp"

#include <algorithm>
#include <cstdlib>

#include "physics.hpp"
#include "physics_world.hpp"
#include "terrain.hpp"

namespace kest::spawn {

namespace {

// Layers are 32 voxels high, so these are the world's lowest and highest y. The scans keep y
// strictly inside them, so y - 1 and y + 1 never leave the range.
constexpr std::int64_t kBottom = terrain::kLowestLayer * 32;
constexpr std::int64_t kTop = terrain::kHighestLayer * 32 + 31;

// An unloaded cell is neither solid nor free, so `stands` fails on any column that is not loaded.
bool is_solid(const GridCell& c) { return c.loaded && !c.air && !c.no_clip && !c.colliders.empty(); }
bool is_free(const GridCell& c) { return c.loaded && !is_solid(c); }

// Feet at y: solid ground below, room for the body's two cells.
bool stands(const WorldGridView& grid, std::int64_t x, std::int64_t y, std::int64_t z) {
    return is_solid(grid.cell(x, y - 1, z)) && is_free(grid.cell(x, y, z)) && is_free(grid.cell(x, y + 1, z));
}

glm::dvec3 corner(std::int64_t x, std::int64_t y, std::int64_t z) {
    return {static_cast<double>(x), static_cast<double>(y), static_cast<double>(z)};
}

}  // namespace

bool column_final(const World& world, std::int64_t x, std::int64_t z, std::int64_t render_distance) {
    const std::int64_t rd = terrain::clamp_render_distance(render_distance);
    // An arithmetic shift floors, so x = -1 falls in chunk -1, not chunk 0.
    const std::int64_t cx = x >> 5, cz = z >> 5;
    for (std::int64_t dz = -1; dz <= 1; ++dz) {
        for (std::int64_t dx = -1; dx <= 1; ++dx) {
            const std::int64_t ring = std::max(std::abs(dx), std::abs(dz));
            // What the walk will still do to this column: decorate it, give it terrain, or nothing.
            const int wanted = ring <= rd ? 2 : ring == rd + 1 ? 1 : 0;
            if (wanted == 0) continue;
            for (std::int64_t layer = terrain::kLowestLayer; layer <= terrain::kHighestLayer; ++layer) {
                const Chunk* chunk = world.get_chunk(ChunkLocation{cx + dx, layer, cz + dz});
                // Every layer of each needed column must exist and have reached `wanted`; a
                // missing chunk fails.
                if (!chunk || chunk->generation_state < wanted) return false;
            }
        }
    }
    return true;
}

std::optional<glm::dvec3> find_spawn(const World& world, std::int64_t x, std::int64_t z, std::int64_t render_distance) {
    if (!column_final(world, x, z, render_distance)) return std::nullopt;
    const WorldGridView grid(world);
    for (std::int64_t y = kTop - 1; y > kBottom; --y)
        if (stands(grid, x, y, z)) return corner(x, y, z);
    return std::nullopt;
}

std::optional<glm::dvec3> find_ground_spawn(const World& world, std::int64_t x, std::int64_t z,
                                            std::int64_t render_distance, std::span<const VoxelVariantHandle> ground) {
    if (!column_final(world, x, z, render_distance)) return std::nullopt;
    const WorldGridView grid(world);
    terrain::SpiralWalk walk;
    // A radius of 8 gives 17 × 17 = 289 columns, visited nearest first.
    const auto side = static_cast<std::uint64_t>(2 * kGroundSearchRadius + 1);
    for (std::uint64_t i = 0; i < side * side; ++i) {
        const terrain::ColumnOffset offset = walk.next();
        const std::int64_t cx = x + offset.dx, cz = z + offset.dz;
        if (!column_final(world, cx, cz, render_distance)) continue;
        // The highest place on the terrain itself: under a forest's canopy rather than on it.
        for (std::int64_t y = kTop - 1; y > kBottom; --y) {
            if (!stands(grid, cx, y, cz)) continue;
            const VoxelVariantHandle* below = world.voxel_at(cx, y - 1, cz);
            // `stands` has already found a solid, loaded cell at y - 1. Comparing prefab
            // identifiers lets any variant of a ground prefab match.
            const auto& prefab = (*below)->prefab->identifier;
            if (std::any_of(ground.begin(), ground.end(),
                            [&](const VoxelVariantHandle& g) { return g && g->prefab->identifier == prefab; }))
                return corner(cx, y, cz);
        }
    }
    // Reached only when no column in the square stands on ground, after a full scan of each final
    // one.
    return find_spawn(world, x, z, render_distance);
}

std::optional<glm::dvec3> rescue_position(const World& world, const glm::dvec3& position, std::int64_t render_distance) {
    // The column of the body's centre; its feet a little above the position, which lies exactly on
    // the ground's top face while standing.
    const VoxelLocation feet = physics::floor_cell(position + glm::dvec3(0.5, 0.1, 0.5));
    if (feet.y > kTop) return std::nullopt;
    const WorldGridView grid(world);
    // A body below the world counts as stuck without any cell test, and its scan starts just above
    // the bottom.
    const bool below = feet.y < kBottom;
    if (!below && !is_solid(grid.cell(feet.x, feet.y, feet.z)) && !is_solid(grid.cell(feet.x, feet.y + 1, feet.z)))
        return std::nullopt;
    if (!column_final(world, feet.x, feet.z, render_distance)) return std::nullopt;
    // Scanning upward returns the nearest space at or above the feet.
    for (std::int64_t y = std::max(feet.y, kBottom + 1); y < kTop; ++y)
        if (stands(grid, feet.x, y, feet.z)) return corner(feet.x, y, feet.z);
    return std::nullopt;
}

}  // namespace kest::spawn
