#pragma once
// Content for tests: voxel prefabs built without script files, textures, a GPU or a mods folder,
// and a registry that holds them. Prefabs go through the real builder conversion, with a script
// compiler that accepts every path, a texture loader that hands out one layer per distinct path,
// and no file watcher.
//
//   kest::test::TestContent content;                       // "Air:Kestrunia" registered
//   auto stone = content.add_voxel("Stone:Test");          // opaque full cube, no model
//   auto lamp = content.add_voxel(kest::test::voxel_builder("Lamp:Test").with_tick().with_render());
//   auto v = content.variant("Stone:Test");                // interned variant, rotation Up
//   Chunk chunk(ChunkLocation{}, content.air_variant());
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "assets/mod.hpp"
#include "assets/voxel.hpp"

namespace kest::test {

// Texture layers for tests: each distinct path gets the next layer; paths in `failing` give
// "Failed to load texture '<path>'".
class FakeTextures {
public:
    std::variant<std::uint16_t, std::string> load(std::string_view path) {
        requested.emplace_back(path);
        if (failing.count(std::string(path))) return "Failed to load texture '" + std::string(path) + "'";
        auto [it, added] = layers.emplace(std::string(path), static_cast<std::uint16_t>(layers.size()));
        return it->second;
    }

    std::map<std::string, std::uint16_t> layers;
    std::set<std::string> failing;
    std::vector<std::string> requested;  // every call, in order
};

// Services for VoxelBuilder::to_prefab: every script compiles, textures come from `textures`,
// scripts are not watched. `textures` must outlive the services.
inline VoxelLoadServices test_services(FakeTextures& textures) {
    VoxelLoadServices s;
    s.compile_script = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    s.load_texture = [&textures](std::string_view path) { return textures.load(path); };
    s.watch_scripts = false;
    return s;
}

// A builder with the defaults (opaque full cube, no model, no flags); the display name is the
// identifier and the script path "./mods/test/<identifier>.lua".
inline VoxelBuilder voxel_builder(std::string_view identifier, VoxelRotation rotation = VoxelRotation::Up) {
    return VoxelBuilder::create(identifier, std::string(identifier), rotation, "test/" + std::string(identifier) + ".lua");
}

// Converts a builder as the loader would; throws on a conversion error (a broken test fixture).
inline std::shared_ptr<const VoxelPrefab> make_voxel_prefab(VoxelBuilder builder, FakeTextures& textures) {
    auto result = std::move(builder).to_prefab(test_services(textures));
    if (auto* error = std::get_if<std::string>(&result)) throw std::runtime_error(*error);
    return std::get<std::shared_ptr<const VoxelPrefab>>(std::move(result));
}
inline std::shared_ptr<const VoxelPrefab> make_voxel_prefab(VoxelBuilder builder) {
    FakeTextures textures;
    return make_voxel_prefab(std::move(builder), textures);
}

// The base air voxel as the game defines it: transparent, no model, no colliders, no clip.
inline VoxelBuilder air_builder() {
    return voxel_builder("Air:Kestrunia").with_lighting(LIGHT_TRANSPARENT).with_no_clip().clear_colliders();
}

// A registry for tests, "Air:Kestrunia" registered from the start.
class TestContent {
public:
    TestContent() { air = add_voxel(air_builder()); }

    // Registers the converted builder under its identifier (replacing an earlier one).
    std::shared_ptr<const VoxelPrefab> add_voxel(VoxelBuilder builder) {
        auto prefab = make_voxel_prefab(std::move(builder), textures);
        assets.voxel_prefabs.insert_or_assign(prefab->identifier, prefab);
        return prefab;
    }
    std::shared_ptr<const VoxelPrefab> add_voxel(std::string_view identifier) {
        return add_voxel(voxel_builder(identifier));
    }

    // The base terrain and plant voxels that world code places by name, with models on fake
    // layers: solid cubes for ground, ores and logs, a transparent cube for leaves, crosses for
    // plants (no clip, replaceable by growth).
    void add_base_voxels() {
        for (const char* id : {"Floor:Kestrunia", "Grass:Kestrunia", "Dirt:Kestrunia", "Stone:Kestrunia",
                               "OakLog:Kestrunia", "CopperOre:Kestrunia", "IronOre:Kestrunia", "CoalOre:Kestrunia",
                               "TinOre:Kestrunia", "Warning:Kestrunia"}) {
            add_voxel(voxel_builder(id).with_model(VoxelModel::solid_cube_all_sides(std::string(id) + ".png")));
        }
        add_voxel(voxel_builder("OakLeaves:Kestrunia")
                      .with_model(VoxelModel::transparent_cube_all_sides("OakLeaves.png"))
                      .with_lighting(LIGHT_TRANSLUCENT)
                      .with_replacable_by_growth());
        for (const char* id : {"GrassBlades:Kestrunia", "ShortGrassBlades:Kestrunia", "Poppy:Kestrunia",
                               "Dandelion:Kestrunia", "Cornflower:Kestrunia"}) {
            add_voxel(voxel_builder(id)
                          .with_model(VoxelModel::cross(std::string(id) + ".png"))
                          .with_lighting(LIGHT_TRANSPARENT)
                          .with_no_clip()
                          .with_replacable_by_growth()
                          .clear_colliders());
        }
    }

    std::shared_ptr<const VoxelPrefab> prefab(std::string_view identifier) const {
        return assets.get_voxel_prefab(VoxelIdentifier(identifier));
    }
    // The interned variant of a registered voxel; throws when it is not registered.
    VoxelVariantHandle variant(std::string_view identifier, VoxelRotation rotation = VoxelRotation::Up,
                               MetaDataContainer metadata = {}) const {
        auto p = prefab(identifier);
        if (!p) throw std::runtime_error("test voxel not registered: " + std::string(identifier));
        return p->get_variant(rotation, std::move(metadata));
    }
    VoxelVariantHandle air_variant() const { return air->get_variant(); }

    Assets assets;
    FakeTextures textures;
    std::shared_ptr<const VoxelPrefab> air;
};

}  // namespace kest::test
