#pragma once
// Terrain generation: the scheduler that grows the world around the players, and the height-field
// fill of one chunk from the world seed's terrain noise.
//
// Every tick starts with `World::generate_terrain(game_state)`, which walks a square spiral of chunk
// columns (layers 0 to 4) around each player and moves every chunk one step along its generation
// states: a missing chunk is created (state 0), a created chunk gets terrain (state 1, at most
// TerrainRate chunks per call), and a chunk with terrain is decorated (state 2) once all 26 neighbours
// have terrain or lie outside layers 0 to 3. Each step records the chunk in the world's changed-chunk
// set: (location, false) for creation and terrain, (location, true) for decoration.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "assets/mod.hpp"
#include "assets/voxel.hpp"
#include "chunk.hpp"
#include "noise/noise.hpp"

namespace kest {

struct GameState;

namespace terrain {

inline constexpr std::string_view kRenderDistanceSetting = "RenderDistance:Kestrunia";
inline constexpr std::string_view kTerrainRateSetting = "TerrainRate:Kestrunia";

// Layers the scheduler handles (world y 0 to 159).
inline constexpr std::int64_t kLowestLayer = 0;
inline constexpr std::int64_t kHighestLayer = 4;

// RenderDistance comes from the user's preferences: below -1 the walk would have no end, and every
// step up adds a ring of five-chunk columns created in one call (64 gives 131 x 131 columns, 85805
// chunks of 64 KiB each), so it is clamped to this range where it is used.
inline constexpr std::int64_t kMinRenderDistance = -1;
inline constexpr std::int64_t kMaxRenderDistance = 64;
std::int64_t clamp_render_distance(std::int64_t render_distance);

// Number of columns the walk visits for a render distance (clamped): (2 * rd + 3)^2.
std::uint64_t walk_length(std::int64_t render_distance);

struct ColumnOffset {
    std::int64_t dx = 0, dz = 0;
    friend bool operator==(const ColumnOffset&, const ColumnOffset&) = default;
};

// The square spiral of column offsets: (0, 0), then legs of 1, 1, 2, 2, 3, 3, ... steps toward +x, +z,
// -x, -z in turn. Its first (2 * rd + 3)^2 offsets are exactly those with |dx|, |dz| <= rd + 1.
class SpiralWalk {
public:
    ColumnOffset next();

private:
    ColumnOffset at_{};
    int direction_ = -1;  // -1 before the first offset
    std::int64_t leg_ = 0, left_ = 0;
};

// The first `walk_length(render_distance)` offsets of the spiral.
std::vector<ColumnOffset> walk_offsets(std::int64_t render_distance);

// Grass, Dirt, Stone and Floor with rotation Up and empty metadata.
struct TerrainContent {
    VoxelVariantHandle grass, dirt, stone, floor;
    // Every voxel registered, or the message naming the first that is not.
    static std::variant<TerrainContent, std::string> resolve(const Assets& assets);
};

// Fills a chunk from a height map (local x, z): in each column, x outermost, then z, then y upward,
// Floor at world y 0, and up to the column's height h (the map value truncated toward zero, NaN as 0)
// Stone, then Dirt at h - 1 and Grass at h; above h nothing is written. Writes go through the volume
// alone (the palette fills in this order; the ticking and render sets are not touched). Sets the
// generation state to 1.
void fill_chunk(Chunk& chunk, const TerrainContent& content, const noise::ChunkNoiseMap& heights);

// True when a chunk at this layer lies wholly above every terrain height (and above y 0), so its terrain
// writes nothing and the noise map need not be computed.
bool layer_above_terrain(std::int64_t layer);

// Terrain for one chunk from the world seed: the noise map of its column, then `fill_chunk`.
void generate_chunk_terrain(Chunk& chunk, const TerrainContent& content, const noise::TerrainNoise& noise);
// The same with the content and noise looked up and built here; the error text when base content is
// missing (the chunk is unchanged then).
std::optional<std::string> generate_chunk_terrain(Chunk& chunk, const Assets& assets, std::uint64_t seed);

// The scheduler on an exclusively borrowed game state: one walk, as described at the top of this
// file. The error text when a setting is missing or not an integer, or base content is missing; the
// walk stops there (the program cannot go on without them).
std::optional<std::string> generate(GameState& game_state);

// The columns the walks are centred on: the column of every player's entity (players in order of their
// names, each column once), or (0, 0) when no player has an entity.
std::vector<ColumnOffset> walk_centres(const GameState& game_state);

}  // namespace terrain

}  // namespace kest
