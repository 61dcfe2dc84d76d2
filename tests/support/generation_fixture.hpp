#pragma once
// Worlds for terrain and decoration tests: the base voxels, the two generation settings, and helpers
// to place chunks in a given generation state and to fingerprint chunks by their records.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string_view>
#include <tuple>
#include <vector>

#include "assets/setting.hpp"
#include "bytehelper.hpp"
#include "chunk.hpp"
#include "game_state.hpp"
#include "support/test_content.hpp"
#include "util/siphash.hpp"
#include "world.hpp"

namespace kest::test {

struct GenerationContent : TestContent {
    GenerationContent(std::int64_t render_distance = 0, std::int64_t terrain_rate = 1) {
        // Growth replaces air, as in the game's own content: trees and leaves need it.
        air = add_voxel(air_builder().with_replacable_by_growth());
        add_base_voxels();
        render = add_integer_setting("RenderDistance:Kestrunia", render_distance);
        rate = add_integer_setting("TerrainRate:Kestrunia", terrain_rate);
    }

    std::shared_ptr<const Setting> add_integer_setting(std::string_view id, std::int64_t value) {
        auto setting = std::make_shared<const Setting>(
            SettingBuilder(id, std::string(id), "General", "World", 0,
                           {SettingBehavior::IntegerSliderSetting{-1000, 1000}}, SettingValue::integer(value))
                .to_setting());
        assets.settings.insert_or_assign(setting->identifier, setting);
        return setting;
    }
    void set_render_distance(std::int64_t v) const { render->set_current(SettingValue::integer(v)); }
    void set_terrain_rate(std::int64_t v) const { rate->set_current(SettingValue::integer(v)); }

    // The registry without ownership: the content outlives every game state made from it.
    std::shared_ptr<const Assets> shared_assets() const { return std::shared_ptr<const Assets>(std::shared_ptr<void>{}, &assets); }
    GameStateCell game_state(std::uint64_t seed = 0) const { return make_game_state(World("test", seed), shared_assets()); }

    std::shared_ptr<const Setting> render, rate;
};

// A world as the scheduler grows it around (0, 0) for the content's settings (three calls): with
// no terrain cap, terrain in every chunk and decorations wherever the neighbours allow.
inline World grown_world(const GenerationContent& content, std::uint64_t seed) {
    auto cell = content.game_state(seed);
    for (int call = 0; call < 3; ++call) World::generate_terrain(cell);
    auto state = cell.borrow_mut();
    return std::move(state->world);
}

// A chunk of air in the given state, added to (or replacing one in) the world.
inline Chunk& put_chunk(World& world, const TestContent& content, ChunkLocation at, std::uint8_t state) {
    auto [it, added] = world.chunks.insert_or_assign(at, Chunk(at, content.air_variant()));
    it->second.generation_state = state;
    return it->second;
}

inline std::vector<std::uint8_t> chunk_bytes(const Chunk& chunk) {
    ByteListWriter w;
    chunk.save(w);
    return w.take();
}

// Sets every voxel of the chunk to one drawn from `variants`, as a script filling a region with
// random blocks leaves it.
inline void fill_at_random(Chunk& chunk, const std::vector<VoxelVariantHandle>& variants, std::mt19937& draw) {
    std::uniform_int_distribution<std::size_t> pick(0, variants.size() - 1);
    for (std::uint64_t x = 0; x < kChunkEdge; ++x)
        for (std::uint64_t y = 0; y < kChunkEdge; ++y)
            for (std::uint64_t z = 0; z < kChunkEdge; ++z) chunk.set_voxel(x, y, z, variants[pick(draw)]);
}

// The same for the loaded chunk at `at`, noted as changed.
inline Chunk& fill_at_random(World& world, ChunkLocation at, const std::vector<VoxelVariantHandle>& variants,
                             std::mt19937& draw) {
    Chunk& chunk = *world.get_chunk(at);
    fill_at_random(chunk, variants, draw);
    world.changed_chunks.insert(ChangedChunk{at, true});
    return chunk;
}

// The same for the chunk at `at`, added when missing.
inline void fill_at_random(World& world, const TestContent& content, ChunkLocation at,
                           const std::vector<VoxelVariantHandle>& variants, std::mt19937& draw) {
    if (!world.get_chunk(at)) put_chunk(world, content, at, 2);
    fill_at_random(world, at, variants, draw);
}

// The chunks whose records differ between two worlds, or that one of them lacks.
inline std::vector<ChunkLocation> chunks_unlike(const World& a, const World& b) {
    std::vector<ChunkLocation> out;
    for (const auto& [at, chunk] : a.chunks) {
        const Chunk* other = b.get_chunk(at);
        if (!other || chunk_bytes(chunk) != chunk_bytes(*other)) out.push_back(at);
    }
    for (const auto& [at, chunk] : b.chunks)
        if (!a.get_chunk(at)) out.push_back(at);
    return out;
}

// One hash over the records of all chunks, in location order.
inline std::uint64_t world_fingerprint(const World& world) {
    std::vector<const Chunk*> chunks;
    for (const auto& [at, chunk] : world.chunks) chunks.push_back(&chunk);
    std::sort(chunks.begin(), chunks.end(), [](const Chunk* a, const Chunk* b) {
        return std::tie(a->location.x, a->location.y, a->location.z) < std::tie(b->location.x, b->location.y, b->location.z);
    });
    std::vector<std::uint8_t> all;
    for (const Chunk* c : chunks) {
        auto b = chunk_bytes(*c);
        all.insert(all.end(), b.begin(), b.end());
    }
    return siphash13(all);
}

}  // namespace kest::test
