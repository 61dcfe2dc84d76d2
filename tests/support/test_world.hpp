#pragma once
// Worlds for tests: content with a few voxel kinds and an entity prefab, worlds filled with
// chunks of varied voxels, and the old ("v1"/"v2") chunk record, which the game no longer writes.
#include <cstdint>
#include <string>
#include <vector>

#include "assets/meta_data.hpp"
#include "bytehelper.hpp"
#include "chunk.hpp"
#include "test_content.hpp"
#include "test_entities.hpp"
#include "world.hpp"

namespace kest::test {

// Voxels "Stone:Test", "Dirt:Test", "Lamp:Test" (ticks, renders, emits light), "Glass:Test"
// (translucent) and "Sign:Test" (renders; used with metadata), the entity prefab "Mob:Test".
struct WorldContent : TestContent {
    WorldContent() {
        add_voxel("Stone:Test");
        add_voxel("Dirt:Test");
        add_voxel(voxel_builder("Lamp:Test").with_tick().with_render().with_lighting(opaque_light(200, 100, 50)));
        add_voxel(voxel_builder("Glass:Test").with_lighting(LIGHT_TRANSLUCENT));
        add_voxel(voxel_builder("Sign:Test").with_render());
        mob = add_entity_prefab(assets, "Mob:Test");
    }
    std::shared_ptr<const EntityPrefab> mob;

    Entity entity_at(glm::dvec3 position) const {
        Entity e;
        e.prefab = mob;
        e.position = position;
        return e;
    }
};

// An all-air chunk added to the world at `at`.
inline Chunk& add_chunk(World& world, const TestContent& content, ChunkLocation at) {
    auto [it, added] = world.chunks.insert_or_assign(at, Chunk(at, content.air_variant()));
    return it->second;
}

// Fills a chunk with a deterministic mix: stone layers, dirt, scattered lamps, glass and signs
// carrying metadata, rotated stone. `salt` varies the pattern between chunks.
inline void fill_varied(Chunk& chunk, const TestContent& content, std::uint64_t salt) {
    const auto stone = content.variant("Stone:Test");
    const auto stone_turned = content.variant("Stone:Test", VoxelRotation::East);
    const auto dirt = content.variant("Dirt:Test");
    const auto lamp = content.variant("Lamp:Test");
    const auto glass = content.variant("Glass:Test");
    MetaDataContainer text;
    text.set("Text", MetaData::string("chunk " + std::to_string(salt % 7)));
    const auto sign = content.variant("Sign:Test", VoxelRotation::Up, text);
    const std::uint64_t ground = 8 + salt % 16;
    std::uint64_t h = salt * 0x9E3779B97F4A7C15ULL + 1;
    for (std::uint64_t z = 0; z < 32; ++z)
        for (std::uint64_t x = 0; x < 32; ++x)
            for (std::uint64_t y = 0; y < 32; ++y) {
                if (y < ground / 2) chunk.set_voxel(x, y, z, (x + z) % 5 ? stone : stone_turned);
                else if (y < ground) chunk.set_voxel(x, y, z, dirt);
                else if (y == ground) {
                    h ^= h << 13, h ^= h >> 7, h ^= h << 17;
                    const auto r = h % 64;
                    if (r == 0) chunk.set_voxel(x, y, z, lamp);
                    else if (r == 1) chunk.set_voxel(x, y, z, glass);
                    else if (r == 2) chunk.set_voxel(x, y, z, sign);
                }
            }
    chunk.generation_state = static_cast<std::uint8_t>(salt % 3);
}

// The old chunk record: u64 palette length, long-string ids and long metadata maps, u64 counts
// length, u16 counts, runs of (u8 length, u16 index).
template <typename W>
void save_chunk_old_form(W& w, const Chunk& chunk) {
    namespace bh = bytehelper;
    bh::write_location(w, chunk.location.as_location3());
    for (int i = 0; i < 3; ++i) bh::write_u64(w, 32);
    const auto& palette = chunk.volume.palette();
    bh::write_u64(w, palette.size());
    for (const auto& v : palette) {
        bh::write_string(w, v->prefab->identifier.identifier());
        bh::write_u8(w, static_cast<std::uint8_t>(v->rotation));
        save_metadata_old_form(w, v->metadata);
    }
    bh::write_u64(w, chunk.volume.counts().size());
    for (std::uint16_t c : chunk.volume.counts()) bh::write_u16(w, c);
    const auto& voxels = chunk.volume.voxels();
    std::size_t i = 0;
    while (i < voxels.size()) {
        std::size_t n = 1;
        while (i + n < voxels.size() && n < 255 && voxels[i + n] == voxels[i]) ++n;
        bh::write_u8(w, static_cast<std::uint8_t>(n));
        bh::write_u16(w, voxels[i]);
        i += n;
    }
    bh::write_u8(w, chunk.generation_state);
}

}  // namespace kest::test
