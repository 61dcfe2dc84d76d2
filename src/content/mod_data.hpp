#pragma once
// What one mod contributes: its manifest record and the builders its `setup` script collected.
//
// A mod's `setup` receives a `ModData` holding its `ModInfo` and ten empty lists; the script
// module `assets` appends each builder it is given (`mod_data:add(builder)`) to the list of its
// kind, unchanged and unchecked. The loader takes the lists when `setup` returns and converts
// the builders kind by kind.
#include <cstddef>
#include <string>
#include <vector>

#include "assets/asset_builders.hpp"
#include "assets/construct.hpp"
#include "assets/entity.hpp"
#include "assets/item.hpp"
#include "assets/recipe.hpp"
#include "assets/setting.hpp"
#include "assets/voxel.hpp"
#include "content/mod_info.hpp"

namespace kest {

// The collector of one mod. A plain value: copying it copies the info and every builder.
struct ModData {
    ModInfo info;
    // One list per kind, each in the order of the `add` calls.
    std::vector<SettingBuilder> settings;
    std::vector<ShaderBuilder> shaders;
    std::vector<ModelBuilder> models;
    std::vector<TextureBuilder> textures;
    std::vector<SoundBuilder> sounds;
    std::vector<ItemBuilder> items;
    std::vector<RecipeBuilder> recipes;
    std::vector<VoxelBuilder> voxels;
    std::vector<ConstructBuilder> constructs;
    std::vector<EntityBuilder> entities;

    ModData() = default;
    explicit ModData(ModInfo info) : info(std::move(info)) {}

    // Appends the builder to its kind's list. Duplicates are kept; nothing is validated.
    void add(SettingBuilder b) { settings.push_back(std::move(b)); }
    void add(ShaderBuilder b) { shaders.push_back(std::move(b)); }
    void add(ModelBuilder b) { models.push_back(std::move(b)); }
    void add(TextureBuilder b) { textures.push_back(std::move(b)); }
    void add(SoundBuilder b) { sounds.push_back(std::move(b)); }
    void add(ItemBuilder b) { items.push_back(std::move(b)); }
    void add(RecipeBuilder b) { recipes.push_back(std::move(b)); }
    void add(VoxelBuilder b) { voxels.push_back(std::move(b)); }
    void add(ConstructBuilder b) { constructs.push_back(std::move(b)); }
    void add(EntityBuilder b) { entities.push_back(std::move(b)); }

    // Builders of every kind together.
    std::size_t builder_count() const;
};

}  // namespace kest
