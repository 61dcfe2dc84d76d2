#pragma once
// The gameplay registries that mods fill: built once when loading ends, then shared read-only
// between the main thread and the host-server thread. Lookups take no lock.
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "assets/identifier.hpp"

namespace kest {

class VoxelPrefab;
class EntityPrefab;
class ItemPrefab;
class Recipe;
class Construct;
class Setting;

struct Assets {
    std::unordered_map<VoxelIdentifier, std::shared_ptr<const VoxelPrefab>> voxel_prefabs;
    std::unordered_map<EntityIdentifier, std::shared_ptr<const EntityPrefab>> entity_prefabs;
    std::unordered_map<ItemIdentifier, std::shared_ptr<const ItemPrefab>> items;
    std::unordered_map<RecipeIdentifier, std::shared_ptr<const Recipe>> recipes;
    // Station name -> recipes crafted there, sorted when the registry is built.
    std::unordered_map<std::string, std::vector<std::shared_ptr<const Recipe>>> recipes_by_station;
    std::unordered_map<ConstructIdentifier, std::shared_ptr<const Construct>> constructs;
    std::unordered_map<SettingIdentifier, std::shared_ptr<const Setting>> settings;

    std::shared_ptr<const VoxelPrefab> get_voxel_prefab(const VoxelIdentifier& id) const { return find(voxel_prefabs, id); }
    std::shared_ptr<const EntityPrefab> get_entity_prefab(const EntityIdentifier& id) const { return find(entity_prefabs, id); }
    std::shared_ptr<const ItemPrefab> get_item(const ItemIdentifier& id) const { return find(items, id); }
    std::shared_ptr<const Construct> get_construct(const ConstructIdentifier& id) const { return find(constructs, id); }
    std::shared_ptr<const Setting> get_setting(const SettingIdentifier& id) const { return find(settings, id); }

    // Borrowed: valid for as long as the caller holds the Assets.
    const std::shared_ptr<const Recipe>* get_recipe(const RecipeIdentifier& id) const {
        auto it = recipes.find(id);
        return it == recipes.end() ? nullptr : &it->second;
    }
    const std::vector<std::shared_ptr<const Recipe>>* get_crafter_recipes(const std::string& station) const {
        auto it = recipes_by_station.find(station);
        return it == recipes_by_station.end() ? nullptr : &it->second;
    }

private:
    template <typename Map, typename Key>
    static typename Map::mapped_type find(const Map& map, const Key& key) {
        auto it = map.find(key);
        return it == map.end() ? nullptr : it->second;
    }
};

}  // namespace kest
