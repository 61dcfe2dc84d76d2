#pragma once
// Where a player's body may stand: a spawn column whose terrain and decorations are final, a free
// two-voxel-high space on solid ground in it, and the way out for a body found inside the ground
// or below the world.
//
// A chunk's decorations reach into its neighbours (a tree's leaves two voxels to the side), so a
// column is only final once every chunk of the column and of the eight columns around it has got
// all the generation it will get: the terrain walk centred on the column decorates the chunks
// within the render distance and gives the ring just outside it terrain only (terrain.hpp).
#include <cstdint>
#include <optional>
#include <span>

#include <glm/vec3.hpp>

#include "world.hpp"

namespace kest::spawn {

// Whether the column (world x, z) and the chunks around it are generated, as above, for the walk's
// render distance (clamped as the walk clamps it).
bool column_final(const World& world, std::int64_t x, std::int64_t z, std::int64_t render_distance);

// The highest free two-high space on solid ground in the column, as the corner of the feet cell;
// nothing while the column is not final.
std::optional<glm::dvec3> find_spawn(const World& world, std::int64_t x, std::int64_t z, std::int64_t render_distance);

// Columns tried round the spawn column for one whose highest ground is terrain.
inline constexpr std::int64_t kGroundSearchRadius = 8;

// Where a new player starts: the highest free space standing on a voxel of one of the `ground`
// prefabs (the terrain's, not a tree top) in the nearest column to (x, z), in a square spiral of
// radius kGroundSearchRadius, that has one; else find_spawn in (x, z) itself. Nothing while (x, z) is not
// final; columns round it that are not final are passed over.
std::optional<glm::dvec3> find_ground_spawn(const World& world, std::int64_t x, std::int64_t z,
                                            std::int64_t render_distance, std::span<const VoxelVariantHandle> ground);

// For a body standing at `position` (the corner of its feet cell, the body centred in the cell):
// when its feet or head cell holds something solid, or it is below the world, the nearest free
// two-high space on solid ground at or above it in its column; nothing when the body is where it
// may be, or its column is not final.
std::optional<glm::dvec3> rescue_position(const World& world, const glm::dvec3& position, std::int64_t render_distance);

}  // namespace kest::spawn
