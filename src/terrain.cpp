#include "terrain.hpp"

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "assets/setting.hpp"
#include "decoration.hpp"
#include "game_state.hpp"

namespace kest {

namespace terrain {

namespace {

constexpr std::size_t kMaxSettledWalks = 64;

// Terrain heights lie in [-5, 35] (the terrace's outer points).
constexpr std::int64_t kMaxTerrainHeight = 35;

std::string missing_voxel_message(std::string_view identifier) {
    return "Failed to find base voxel '" + std::string(identifier) + "'";
}

std::variant<std::int64_t, std::string> integer_setting(const Assets& assets, const SettingIdentifier& identifier) {
    auto setting = assets.get_setting(identifier);
    if (!setting) return "Failed to find setting '" + identifier.identifier() + "'";
    auto value = setting->get_integer();
    if (!value) return "Setting '" + identifier.identifier() + "' does not hold an integer";
    return *value;
}

std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

// A neighbour position is ready when its chunk has terrain, or when no chunk is there and none will
// be made by the walk (below layer 0, or at layer 4 and up: layer 4 always exists next to a walked
// column, and layer 5 never does).
bool neighbourhood_ready(const World& world, const ChunkLocation& at) {
    for (std::int64_t dy = -1; dy <= 1; ++dy) {
        for (std::int64_t dz = -1; dz <= 1; ++dz) {
            for (std::int64_t dx = -1; dx <= 1; ++dx) {
                const ChunkLocation n{wrapping_add(at.x, dx), wrapping_add(at.y, dy), wrapping_add(at.z, dz)};
                if (const Chunk* chunk = world.get_chunk(n)) {
                    if (chunk->generation_state == 0) return false;
                } else if (n.y >= 0 && n.y < 4) {
                    return false;
                }
            }
        }
    }
    return true;
}

}  // namespace

std::int64_t clamp_render_distance(std::int64_t render_distance) {
    return std::clamp(render_distance, kMinRenderDistance, kMaxRenderDistance);
}

std::uint64_t walk_length(std::int64_t render_distance) {
    const auto side = static_cast<std::uint64_t>(2 * clamp_render_distance(render_distance) + 3);
    return side * side;
}

ColumnOffset SpiralWalk::next() {
    if (direction_ < 0) {
        direction_ = 3;  // the first turn goes to +x
        return at_;
    }
    if (left_ == 0) {
        direction_ = (direction_ + 1) % 4;
        if (direction_ % 2 == 0) ++leg_;  // legs 1, 1, 2, 2, 3, 3, ...
        left_ = leg_;
    }
    switch (direction_) {
        case 0: ++at_.dx; break;
        case 1: ++at_.dz; break;
        case 2: --at_.dx; break;
        default: --at_.dz; break;
    }
    --left_;
    return at_;
}

std::vector<ColumnOffset> walk_offsets(std::int64_t render_distance) {
    const std::uint64_t n = walk_length(render_distance);
    std::vector<ColumnOffset> out;
    out.reserve(static_cast<std::size_t>(n));
    SpiralWalk walk;
    for (std::uint64_t i = 0; i < n; ++i) out.push_back(walk.next());
    return out;
}

std::variant<TerrainContent, std::string> TerrainContent::resolve(const Assets& assets) {
    TerrainContent c;
    const std::pair<std::string_view, VoxelVariantHandle*> table[] = {
        {"Grass:Kestrunia", &c.grass},
        {"Dirt:Kestrunia", &c.dirt},
        {"Stone:Kestrunia", &c.stone},
        {"Floor:Kestrunia", &c.floor},
    };
    for (const auto& [identifier, slot] : table) {
        auto prefab = assets.get_voxel_prefab(VoxelIdentifier(identifier));
        if (!prefab) return missing_voxel_message(identifier);
        *slot = prefab->get_variant(VoxelRotation::Up, {});
    }
    return c;
}

bool layer_above_terrain(std::int64_t layer) { return layer > kMaxTerrainHeight / 32; }

void fill_chunk(Chunk& chunk, const TerrainContent& content, const noise::ChunkNoiseMap& heights) {
    // Wide enough that no layer's heights wrap.
    const __int128 bottom = static_cast<__int128>(chunk.location.y) * 32;
    VoxelVolume& volume = chunk.volume;
    for (std::uint64_t x = 0; x < 32; ++x) {
        for (std::uint64_t z = 0; z < 32; ++z) {
            const __int128 h = noise::column_height(heights.at(static_cast<int>(x), static_cast<int>(z)));
            for (std::uint64_t y = 0; y < 32; ++y) {
                const __int128 wy = bottom + static_cast<__int128>(y);
                if (wy == 0) {
                    volume.set(x, y, z, content.floor);
                    continue;
                }
                if (h < wy) break;
                volume.set(x, y, z, h == wy ? content.grass : h == wy + 1 ? content.dirt : content.stone);
            }
        }
    }
    chunk.generation_state = 1;
}

void generate_chunk_terrain(Chunk& chunk, const TerrainContent& content, const noise::TerrainNoise& noise) {
    if (layer_above_terrain(chunk.location.y)) {
        // Every column stops at its first voxel: nothing to write, so no map either.
        chunk.generation_state = 1;
        return;
    }
    noise::ChunkNoiseMap map;
    noise.fill_chunk_map(chunk.location.x, chunk.location.z, map);
    fill_chunk(chunk, content, map);
}

std::optional<std::string> generate_chunk_terrain(Chunk& chunk, const Assets& assets, std::uint64_t seed) {
    auto content = TerrainContent::resolve(assets);
    if (auto* error = std::get_if<std::string>(&content)) return *error;
    generate_chunk_terrain(chunk, std::get<TerrainContent>(content), noise::TerrainNoise(seed));
    return std::nullopt;
}

namespace {

// The centres into `centres`, with `found` as scratch; both keep their storage between calls.
void find_walk_centres(const GameState& game_state, std::vector<std::pair<std::string_view, ColumnOffset>>& found,
                       std::vector<ColumnOffset>& centres) {
    const World& world = game_state.world;
    found.clear();
    centres.clear();
    for (const auto& [name, id] : world.players) {
        if (!id) continue;
        auto it = world.entities.find(*id);
        if (it == world.entities.end()) continue;
        auto entity = it->second.try_borrow();
        if (!entity) continue;  // being changed right now: not a place to centre on
        const VoxelLocation cell = World::entity_cell(entity.value()->position);
        found.emplace_back(name, ColumnOffset{cell.x >> 5, cell.z >> 5});
    }
    // The players map has no stable order; the walks (and the decorations they draw) must.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, column] : found)
        if (std::find(centres.begin(), centres.end(), column) == centres.end()) centres.push_back(column);
    if (centres.empty()) centres.push_back({0, 0});
}

}  // namespace

std::vector<ColumnOffset> walk_centres(const GameState& game_state) {
    std::vector<std::pair<std::string_view, ColumnOffset>> found;
    std::vector<ColumnOffset> centres;
    find_walk_centres(game_state, found, centres);
    return centres;
}

std::optional<std::string> generate(GameState& game_state) {
    if (!game_state.assets) return Chunk::missing_air_message();
    const Assets& assets = *game_state.assets;
    World& world = game_state.world;

    // Made once: a steady tick allocates nothing here.
    static const SettingIdentifier render_distance_id(kRenderDistanceSetting), terrain_rate_id(kTerrainRateSetting);
    auto render_distance = integer_setting(assets, render_distance_id);
    if (auto* error = std::get_if<std::string>(&render_distance)) return *error;
    auto terrain_rate = integer_setting(assets, terrain_rate_id);
    if (auto* error = std::get_if<std::string>(&terrain_rate)) return *error;
    auto air = Chunk::air_variant(assets);
    if (!air) return Chunk::missing_air_message();
    auto resolved = TerrainContent::resolve(assets);
    if (auto* error = std::get_if<std::string>(&resolved)) return *error;
    const TerrainContent& content = std::get<TerrainContent>(resolved);

    // Built on first use: most calls have no chunk to fill or decorate.
    std::optional<noise::TerrainNoise> noise;
    std::optional<DecorationContent> decoration_content;

    // A negative rate never counts down to 0: no cap.
    std::int64_t budget = std::get<std::int64_t>(terrain_rate);
    const std::uint64_t columns = walk_length(std::get<std::int64_t>(render_distance));

    // A walk that had nothing to do has nothing to do again until a walk does something or the
    // chunk map changes size (chunks are replaced in place only by code that clears the list).
    std::erase_if(world.settled_walks, [&](const World::SettledWalk& w) {
        return w.chunk_count != world.chunks.size() || w.assets != &assets;
    });
    bool worked = false;
    // Only the scheduler's thread walks; the lists keep their storage from tick to tick.
    thread_local std::vector<std::pair<std::string_view, ColumnOffset>> found;
    thread_local std::vector<ColumnOffset> centres;
    find_walk_centres(game_state, found, centres);
    for (const ColumnOffset& centre : centres) {
        const auto same_walk = [&](const World::SettledWalk& w) {
            return w.dx == centre.dx && w.dz == centre.dz && w.columns == columns;
        };
        if (std::any_of(world.settled_walks.begin(), world.settled_walks.end(), same_walk)) continue;
        bool idle = true;
        SpiralWalk walk;
        for (std::uint64_t i = 0; i < columns; ++i) {
            const ColumnOffset offset = walk.next();
            const std::int64_t cx = wrapping_add(centre.dx, offset.dx);
            const std::int64_t cz = wrapping_add(centre.dz, offset.dz);
            for (std::int64_t layer = kLowestLayer; layer <= kHighestLayer; ++layer) {
                const ChunkLocation at{cx, layer, cz};
                auto it = world.chunks.find(at);
                if (it == world.chunks.end()) {
                    world.chunks.emplace(at, Chunk(at, *air));
                    world.changed_chunks.insert(ChangedChunk{at, false});
                    idle = false;
                    continue;
                }
                Chunk& chunk = it->second;
                if (chunk.generation_state == 0) {
                    idle = false;
                    if (budget == 0) break;  // the layers above wait for a later call
                    if (!noise) noise.emplace(world.seed);
                    generate_chunk_terrain(chunk, content, *noise);
                    world.changed_chunks.insert(ChangedChunk{at, false});
                    if (budget > 0) --budget;
                } else if (chunk.generation_state == 1) {
                    if (!neighbourhood_ready(world, at)) continue;
                    idle = false;
                    if (!decoration_content) {
                        auto resolved_decorations = DecorationContent::resolve(assets);
                        if (auto* error = std::get_if<std::string>(&resolved_decorations)) return *error;
                        decoration_content.emplace(std::move(std::get<DecorationContent>(resolved_decorations)));
                    }
                    decoration::decorate_chunk(world, at, *decoration_content);
                    world.changed_chunks.insert(ChangedChunk{at, true});
                }
            }
        }
        worked = worked || !idle;
        if (!idle) continue;
        // Players roaming a grown world keep the list short: the oldest walk is forgotten first.
        if (world.settled_walks.size() >= kMaxSettledWalks) world.settled_walks.erase(world.settled_walks.begin());
        world.settled_walks.push_back({centre.dx, centre.dz, columns, 0, &assets});
    }
    // Work anywhere may have readied a chunk that an idle walk passed over: forget them all.
    if (worked) world.settled_walks.clear();
    for (auto& w : world.settled_walks) w.chunk_count = world.chunks.size();
    return std::nullopt;
}

}  // namespace terrain

void World::generate_terrain(const SharedCell<GameState>& game_state) {
    auto state = game_state.borrow_mut();
    if (auto error = terrain::generate(*state)) {
        // Base content or settings the host cannot run without.
        std::cerr << *error << std::endl;
        std::exit(1);
    }
}

}  // namespace kest
