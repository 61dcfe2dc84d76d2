#pragma once
// `world`: the voxel world behind a game state handle. Voxels read and written without events,
// the tick, the world's random numbers, a bounded flood search for a voxel kind, and entities
// found, listed, spawned and removed. Every function takes the game state first, so scripts call
// them as methods: `game_state:get_voxel(location)`.
//
// Access: readers borrow the game state for the call, writers borrow it exclusively; only
// `get_entities` keeps its read borrow while its filter runs, so inside the filter everything
// that changes the game state is refused with a script error.
#include <cstdint>
#include <optional>
#include <vector>

#include "modules/binding.hpp"
#include "util/rng.hpp"
#include "game_state.hpp"

namespace kest::modules {

const ModuleTable& world_module();

// What a flood search costs the script's run for each cell it expands (its six neighbours are
// looked at), in instruction units.
inline constexpr double kFloodCellPrice = 60.0;

// The draws behind `random_bool` and `random_int`; nothing (and no draw) when the arguments have
// no result: a chance outside 0..1 or NaN, min >= max.
std::optional<bool> draw_bool(Xoshiro256pp& rng, double chance);
std::optional<std::int64_t> draw_int(Xoshiro256pp& rng, std::int64_t min, std::int64_t max);

// What get_entities costs the script's run for each cell of the box or of the entity index that it
// looks at (a lookup in the index, its share of sorting), in instruction units.
inline constexpr double kEntityCellPrice = 8.0;
// The cells `occupied_cells` looks at: the box's or the index's, whichever are fewer.
std::uint64_t cells_looked_at(const World::EntityIndex& index, const VoxelLocation& min, const VoxelLocation& max);

// The cells of the box (corners included, each axis ascending, x outermost) whose index set is
// not empty, in that order. Costs at most the smaller of the box's cell count and the index's
// size (plus sorting), however large the box.
std::vector<VoxelLocation> occupied_cells(const World::EntityIndex& index, const VoxelLocation& min,
                                          const VoxelLocation& max);

}  // namespace kest::modules
