/*
 * Looks up the base voxels that decorations need and writes grass plants, flowers, oak trees and
 * ore veins into a chunk through the world. decorate_chunk visits Grass and Floor voxels under Air
 * and hands off to grow_oak_tree or grow_ore_vein. These share the world's generator with it, so
 * every draw from any of them moves one sequence forward. generate_decorations resolves the
 * content anew on each call before decorating.
 */
#include "decoration.hpp"


#include "game_state.hpp"
#include "util/rng_draws.hpp"

namespace kest {

namespace {

std::string missing_voxel_message(std::string_view identifier) {
    return "Failed to find base voxel '" + std::string(identifier) + "'";
}

bool is_replacable_by_growth(const VoxelVariantHandle& v) { return v->prefab->replacable_by_growth; }

VoxelLocation offset(const VoxelLocation& at, std::int64_t dx, std::int64_t dy, std::int64_t dz) {
    return {at.x + dx, at.y + dy, at.z + dz};
}

}  // namespace

std::variant<DecorationContent, std::string> DecorationContent::resolve(const Assets& assets) {
    // Holds the first missing identifier's message. Once it is set, `get` returns null for every
    // later lookup, so the message stays the first failure.
    std::optional<std::string> missing;
    auto get = [&](std::string_view identifier, VoxelRotation rotation = VoxelRotation::Up) -> VoxelVariantHandle {
        if (missing) return nullptr;
        auto prefab = assets.get_voxel_prefab(VoxelIdentifier(identifier));
        if (!prefab) {
            missing = missing_voxel_message(identifier);
            return nullptr;
        }
        return prefab->get_variant(rotation, {});
    };
    DecorationContent c;
    c.air = get(kAirIdentifier);
    c.floor = get("Floor:Kestrunia");
    c.grass = get("Grass:Kestrunia");
    c.grass_blades = get("GrassBlades:Kestrunia");
    c.short_grass_blades = get("ShortGrassBlades:Kestrunia");
    const auto poppy = get("Poppy:Kestrunia");
    const auto dandelion = get("Dandelion:Kestrunia");
    const auto cornflower = get("Cornflower:Kestrunia");
    // Seven weighted slots, so a uniform index picks Poppy or Dandelion each three times as often
    // as Cornflower.
    c.flowers = {poppy, poppy, poppy, dandelion, dandelion, dandelion, cornflower};
    c.oak_log = get("OakLog:Kestrunia");
    c.oak_log_south = get("OakLog:Kestrunia", VoxelRotation::South);
    c.oak_log_east = get("OakLog:Kestrunia", VoxelRotation::East);
    c.oak_log_west = get("OakLog:Kestrunia", VoxelRotation::West);
    c.oak_leaves = get("OakLeaves:Kestrunia");
    c.ores = {get("CopperOre:Kestrunia"), get("IronOre:Kestrunia"), get("CoalOre:Kestrunia"), get("TinOre:Kestrunia")};
    if (missing) return *missing;
    // Decoration compares voxels by these identifier hashes, not by handle, so any rotation or
    // metadata of Air, Floor or Grass still matches.
    c.air_hash = c.air->prefab->identifier.hash();
    c.floor_hash = c.floor->prefab->identifier.hash();
    c.grass_hash = c.grass->prefab->identifier.hash();
    return c;
}

namespace chunk {

void generate_leaves_around(const VoxelLocation& position, World& world, const VoxelVariantHandle& leaves) {
    // A position whose voxel_at is null is skipped, and so is one holding a voxel that growth may
    // not replace.
    for (const auto& o : kLeafOffsets) {
        const VoxelLocation at = offset(position, o[0], o[1], o[2]);
        const VoxelVariantHandle* v = world.voxel_at(at.x, at.y, at.z);
        if (v && is_replacable_by_growth(*v)) world.set_voxel(at, leaves);
    }
}

}  // namespace chunk

namespace decoration {

namespace {

// The voxel there is loaded and growth may not replace it.
bool blocks_growth(const World& world, const VoxelLocation& at) {
    const VoxelVariantHandle* v = world.voxel_at(at.x, at.y, at.z);
    return v && !is_replacable_by_growth(*v);
}

}  // namespace

void grow_oak_tree(World& world, const VoxelLocation& base, const DecorationContent& content, Xoshiro256pp& rng) {
    // The height is drawn first and then cut to the free space. For example, with h = 5 and the
    // third voxel above `base` blocked, the loop sets h = 2 and no tree grows, although the draw
    // has already been made.
    std::int64_t h = draws::uniform_i64_inclusive(rng, 3, 6);
    for (std::int64_t j = 1; j <= h; ++j) {
        if (blocks_growth(world, offset(base, 0, j, 0))) {
            h = j - 1;
            break;
        }
    }
    if (h < 3) return;

    // Below 12 logs branches start above the third; taller trunks would start at a quarter.
    const std::int64_t branch_threshold = h < 12 ? 2 : h / 4;
    // Logs go at 0..h, which is h + 1 logs, and leaves start at h / 2. For example, h = 5 gives
    // logs at 0 to 5 and leaves around logs 2 to 5.
    for (std::int64_t at = 0; at <= h; ++at) {
        const VoxelLocation log = offset(base, 0, at, 0);
        world.set_voxel(log, content.oak_log);
        if (at >= h / 2) chunk::generate_leaves_around(log, world, content.oak_leaves);
        // chance_04 is drawn only above the threshold, so the lower logs consume no randomness.
        if (at <= branch_threshold || !draws::chance_04(rng)) continue;

        // Direction 0 (+z) is drawn again: branches grow toward -z, +x or -x only.
        std::uint32_t d = draws::uniform_u32(rng, 0, 4);
        while (d == 0) d = draws::uniform_u32(rng, 0, 4);
        std::int64_t dx = 0, dz = 0;
        const VoxelVariantHandle* branch_log = nullptr;
        switch (d) {
            case 1: dz = -1, branch_log = &content.oak_log_south; break;
            case 2: dx = 1, branch_log = &content.oak_log_east; break;
            default: dx = -1, branch_log = &content.oak_log_west; break;
        }
        // Branches shorten toward the top. With h = 6 and at = 5, reach is 4 and the length is 2
        // to 4; a reach below 3 falls back to exactly 2.
        const std::int64_t reach = h - at / 2;
        const std::int64_t length = draws::uniform_i64_inclusive(rng, 2, reach >= 3 ? reach : 2);
        VoxelLocation p = log;
        for (std::int64_t step = 0; step < length; ++step) {
            p = offset(p, dx, 0, dz);
            if (blocks_growth(world, p)) break;
            world.set_voxel(p, *branch_log);
            chunk::generate_leaves_around(p, world, content.oak_leaves);
            if (draws::chance_04(rng)) p.y += 1;
        }
    }
}

void grow_ore_vein(World& world, const VoxelLocation& start, const DecorationContent& content, Xoshiro256pp& rng) {
    // The radius comes from a modulo draw (8 to 22), and the ore index from the low two bits of
    // the next draw.
    const std::int64_t radius = static_cast<std::int64_t>(draws::next_u32(rng) % 15) + 8;
    const VoxelVariantHandle& ore = content.ores[draws::next_u32(rng) & 3];
    // For radius 10 the threshold is 5 and the reach is 15, so cells up to Manhattan distance 14
    // are tried. A cell at distance d takes ore when a draw mod (d + 1) is below 5, which always
    // holds for d up to 4 and holds more rarely farther out.
    const std::uint64_t threshold = static_cast<std::uint64_t>(radius / 2);
    const std::int64_t reach = radius + radius / 2;
    for (std::int64_t dx = -radius; dx <= radius; ++dx) {
        for (std::int64_t dz = -radius; dz <= radius; ++dz) {
            const std::int64_t d = (dx < 0 ? -dx : dx) + (dz < 0 ? -dz : dz);
            if (d >= reach) continue;
            // Drawn before the voxel above is looked at, so the sequence does not depend on the world.
            const std::uint32_t v = draws::next_u32(rng);
            if (v % static_cast<std::uint64_t>(d + 1) >= threshold) continue;
            const VoxelLocation at = offset(start, dx, 0, dz);
            const VoxelVariantHandle* above = world.voxel_at(at.x, at.y + 1, at.z);
            // The cell itself is replaced whatever it holds, as long as the voxel above is loaded
            // Air.
            if (above && (*above)->prefab->identifier.hash() == content.air_hash) world.set_voxel(at, ore);
        }
    }
}

bool decorate_chunk(World& world, const ChunkLocation& location, const DecorationContent& content) {
    Chunk* chunk = world.get_chunk(location);
    if (!chunk) return false;

    // Decorations never write Grass or Floor, so a chunk holding neither has nothing to visit (most
    // chunks above the ground are all air).
    bool candidates = false;
    // The palette counts show, in one pass over the distinct voxels, whether Grass or Floor
    // occurs; a palette entry whose count is 0 does not count.
    const auto& palette = chunk->volume.palette();
    const auto& counts = chunk->volume.counts();
    for (std::size_t j = 0; j < palette.size(); ++j) {
        const std::uint64_t h = palette[j]->prefab->identifier.hash();
        if (counts[j] != 0 && (h == content.grass_hash || h == content.floor_hash)) candidates = true;
    }

    if (candidates) {
        // The chunk map does not change while decorating (writes into missing chunks are dropped), so
        // these stay valid; the volumes themselves are re-read at every voxel.
        const Chunk* above_chunk = world.get_chunk(ChunkLocation{location.x, location.y + 1, location.z});
        const VoxelLocation origin = location.voxel_location(0);
        for (std::uint64_t z = 0; z < 32; ++z) {
            for (std::uint64_t y = 0; y < 32; ++y) {
                for (std::uint64_t x = 0; x < 32; ++x) {
                    const std::uint64_t kind = chunk->volume.at(local_index(x, y, z))->prefab->identifier.hash();
                    const bool grass = kind == content.grass_hash;
                    if (!grass && kind != content.floor_hash) continue;
                    const VoxelVariantHandle* above =
                        y < 31 ? &chunk->volume.at(local_index(x, y + 1, z))
                               : (above_chunk ? &above_chunk->volume.at(local_index(x, 0, z)) : nullptr);
                    if (!above || (*above)->prefab->identifier.hash() != content.air_hash) continue;

                    const VoxelLocation at = offset(origin, static_cast<std::int64_t>(x), static_cast<std::int64_t>(y),
                                                    static_cast<std::int64_t>(z));
                    if (grass) {
                        const VoxelLocation up = offset(at, 0, 1, 0);
                        // One draw in 0..149 picks the outcome: 0..30 blades (31 in 150), 31..50
                        // short blades (20), 51..60 a flower with one more draw (10), 146..149 a
                        // tree (4), and 61..145 nothing.
                        const std::uint32_t r = draws::next_u32(world.random) % 150;
                        if (r <= 30) {
                            world.set_voxel(up, content.grass_blades);
                        } else if (r <= 50) {
                            world.set_voxel(up, content.short_grass_blades);
                        } else if (r <= 60) {
                            world.set_voxel(up, content.flowers[draws::uniform_u32(world.random, 0, 7)]);
                        } else if (r >= 146) {
                            grow_oak_tree(world, up, content, world.random);
                        }
                    } else if (draws::next_u32(world.random) % 3000 == 0) {
                        grow_ore_vein(world, at, content, world.random);
                    }
                }
            }
        }
    }
    // Set whether or not anything was placed, including for chunks that were skipped because they
    // hold neither Grass nor Floor.
    chunk->generation_state = 2;
    return true;
}

std::optional<std::string> generate_decorations(const ChunkLocation& location, GameState& game_state) {
    // Without a registry the message is the one for Air, the first voxel resolve looks up.
    if (!game_state.assets) return missing_voxel_message(kAirIdentifier);
    auto content = DecorationContent::resolve(*game_state.assets);
    if (auto* error = std::get_if<std::string>(&content)) return *error;
    decorate_chunk(game_state.world, location, std::get<DecorationContent>(content));
    return std::nullopt;
}

}  // namespace decoration

}  // namespace kest
