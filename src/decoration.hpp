#pragma once
// Decorations of a chunk whose neighbourhood has terrain: grass plants and flowers on grass, oak trees
// with branches and leaves, ore veins in the floor. Everything is written through the world, so a
// tree or a vein may reach into neighbouring chunks (writes into chunks that are not loaded are
// dropped), and every random value comes from the world's generator in a fixed order, so the result is
// the same for the same generator state.
//
//   auto content = DecorationContent::resolve(assets);          // error text: base content missing
//   decoration::decorate_chunk(world, location, content);       // or generate_decorations(location, gs)
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "assets/mod.hpp"
#include "assets/voxel.hpp"
#include "assets/voxel_location.hpp"
#include "chunk.hpp"
#include "util/rng.hpp"
#include "world.hpp"

namespace kest {

struct GameState;

// The base voxels decorations look for and place, each with rotation Up and empty metadata (the
// branch logs turned South, East and West).
struct DecorationContent {
    VoxelVariantHandle air, floor, grass;
    VoxelVariantHandle grass_blades, short_grass_blades;
    // Poppy three times, Dandelion three times, Cornflower once.
    std::array<VoxelVariantHandle, 7> flowers;
    VoxelVariantHandle oak_log, oak_log_south, oak_log_east, oak_log_west, oak_leaves;
    // Copper, Iron, Coal, Tin.
    std::array<VoxelVariantHandle, 4> ores;
    std::uint64_t air_hash = 0, floor_hash = 0, grass_hash = 0;

    // Every voxel registered, or the message naming the first that is not.
    static std::variant<DecorationContent, std::string> resolve(const Assets& assets);
};

namespace decoration {

// Decorates the chunk at `location` and sets its generation state to 2. Every voxel of the chunk is
// visited in world order (z outermost, then y, then x): Grass with Air directly above grows a plant,
// a flower or an oak tree (or nothing), Floor with Air directly above starts an ore vein once in 3000.
// A voxel above that is not loaded does not count as Air. Later visits see earlier writes. A chunk that
// is not loaded is left alone (false).
bool decorate_chunk(World& world, const ChunkLocation& location, const DecorationContent& content);

// The same with the content looked up in the game state's registry; the error text when base content
// is missing (nothing is changed then).
std::optional<std::string> generate_decorations(const ChunkLocation& location, GameState& game_state);

// An oak tree on `base` (the air voxel above a grass voxel), drawing from `rng`: a trunk of 3 to 6
// logs that stops below the first voxel that is loaded and not replaceable by growth (no tree when
// fewer than 3 fit), leaves around its upper half, and from the fourth log up a branch with chance 0.4
// toward -z, +x or -x.
void grow_oak_tree(World& world, const VoxelLocation& base, const DecorationContent& content, Xoshiro256pp& rng);

// An ore vein in the plane of the floor voxel at `start`: a radius of 8 to 22, one of the four ores,
// and ore wherever a draw falls under a threshold that drops with Manhattan distance and the voxel
// above is loaded Air.
void grow_ore_vein(World& world, const VoxelLocation& start, const DecorationContent& content, Xoshiro256pp& rng);

}  // namespace decoration

namespace chunk {

// Positions around a log that leaves try, in this order: the 5 x 5 square at the log's level without
// its corners and the log itself, then the full 3 x 3 square one level up.
inline constexpr std::array<std::array<std::int8_t, 3>, 29> kLeafOffsets{{
    {-2, 0, -1}, {-2, 0, 0}, {-2, 0, 1}, {2, 0, -1}, {2, 0, 0}, {2, 0, 1},
    {-1, 0, -2}, {0, 0, -2}, {1, 0, -2}, {-1, 0, 2}, {0, 0, 2}, {1, 0, 2},
    {-1, 0, -1}, {0, 0, -1}, {1, 0, -1}, {-1, 0, 0}, {1, 0, 0}, {-1, 0, 1}, {0, 0, 1}, {1, 0, 1},
    {-1, 1, -1}, {0, 1, -1}, {1, 1, -1}, {-1, 1, 0}, {0, 1, 0}, {1, 1, 0}, {-1, 1, 1}, {0, 1, 1}, {1, 1, 1},
}};

// Leaves at every offset position that is loaded and holds a voxel replaceable by growth; nothing
// else changes. Draws nothing.
void generate_leaves_around(const VoxelLocation& position, World& world, const VoxelVariantHandle& leaves);

}  // namespace chunk

}  // namespace kest
