#pragma once
// The gameplay registries that mods fill: built once when loading ends, then shared read-only
// between the main thread and the host-server thread. Lookups take no lock.
#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "assets/identifier.hpp"
#include "content/mod_info.hpp"
#include "util/map_lookup.hpp"

namespace kest {

class VoxelPrefab;
class EntityPrefab;
class ItemPrefab;
class Recipe;
class Construct;
class Setting;
struct PreferencesText;

// What the per-station ordering needs of a recipe: its priority (lower first) and display name.
template <typename R>
concept StationSortable = requires(const R& r) {
    { r.priority } -> std::convertible_to<std::int64_t>;
    { r.name } -> std::convertible_to<std::string_view>;
};

// Orders one station's list: priority ascending compared as unsigned 64-bit (so a negative
// priority sorts after every non-negative one), equal priorities by display name in descending
// byte order. Stable, so recipes equal in both keep their relative order.
template <StationSortable R>
void sort_station_recipes(std::vector<std::shared_ptr<const R>>& list) {
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
        const auto pa = static_cast<std::uint64_t>(static_cast<std::int64_t>(a->priority));
        const auto pb = static_cast<std::uint64_t>(static_cast<std::int64_t>(b->priority));
        if (pa != pb) return pa < pb;
        return std::string_view(a->name) > std::string_view(b->name);
    });
}

// Builds the station registry: each recipe is appended to the list of every station in its
// `crafted_in` list (once per mention), then every list is sorted. Stations no recipe lists get
// no entry at all.
template <StationSortable R, typename Key, typename Hash, typename Eq, typename Alloc>
std::unordered_map<std::string, std::vector<std::shared_ptr<const R>>> build_station_recipes(
    const std::unordered_map<Key, std::shared_ptr<const R>, Hash, Eq, Alloc>& recipes) {
    std::unordered_map<std::string, std::vector<std::shared_ptr<const R>>> by_station;
    for (const auto& [id, recipe] : recipes) {
        if (!recipe) continue;
        for (const auto& station : recipe->crafted_in) by_station[std::string(station)].push_back(recipe);
    }
    for (auto& [station, list] : by_station) sort_station_recipes(list);
    return by_station;
}

enum class PreferencesStatus {
    Applied,    // the document was read and its values applied
    Missing,    // no readable file: defaults kept
    Malformed,  // the document did not parse: defaults kept
};

struct Assets {
    // The mods that were set up, in set-up order.
    std::vector<ModInfo> mods;
    // Builders converted while loading, every kind together.
    std::uint64_t asset_count = 0;
    // From the start of mod set-up to the end of loading.
    std::chrono::nanoseconds load_time{0};

    std::unordered_map<VoxelIdentifier, std::shared_ptr<const VoxelPrefab>> voxel_prefabs;
    std::unordered_map<EntityIdentifier, std::shared_ptr<const EntityPrefab>> entity_prefabs;
    std::unordered_map<ItemIdentifier, std::shared_ptr<const ItemPrefab>> items;
    std::unordered_map<RecipeIdentifier, std::shared_ptr<const Recipe>> recipes;
    // Station name -> recipes crafted there, sorted when the registry is built.
    std::unordered_map<std::string, std::vector<std::shared_ptr<const Recipe>>> recipes_by_station;
    std::unordered_map<ConstructIdentifier, std::shared_ptr<const Construct>> constructs;
    std::unordered_map<SettingIdentifier, std::shared_ptr<const Setting>> settings;

    std::shared_ptr<const VoxelPrefab> get_voxel_prefab(const VoxelIdentifier& id) const {
        return find_or_null(voxel_prefabs, id);
    }
    std::shared_ptr<const EntityPrefab> get_entity_prefab(const EntityIdentifier& id) const {
        return find_or_null(entity_prefabs, id);
    }
    std::shared_ptr<const ItemPrefab> get_item(const ItemIdentifier& id) const { return find_or_null(items, id); }
    std::shared_ptr<const Construct> get_construct(const ConstructIdentifier& id) const {
        return find_or_null(constructs, id);
    }
    std::shared_ptr<const Setting> get_setting(const SettingIdentifier& id) const { return find_or_null(settings, id); }

    // Borrowed: valid for as long as the caller holds the Assets.
    const std::shared_ptr<const Recipe>* get_recipe(const RecipeIdentifier& id) const {
        auto it = recipes.find(id);
        return it == recipes.end() ? nullptr : &it->second;
    }
    // Nothing (not an empty list) for a station that no recipe names.
    const std::vector<std::shared_ptr<const Recipe>>* get_crafter_recipes(const std::string& station) const {
        auto it = recipes_by_station.find(station);
        return it == recipes_by_station.end() ? nullptr : &it->second;
    }

    // Preferences: every setting's current value is set back to its default first, then the
    // document's values are applied to the settings they name. Unknown keys are ignored; an
    // entry that is malformed, or whose kind does not suit its setting's editor, keeps the
    // default and is reported on standard output. A document that does not parse keeps every
    // default and prints "Failed to load 'preferences.toml', defaulting.".
    void reset_settings_to_default() const;
    PreferencesStatus apply_preferences(std::string_view document) const;
    // A missing or unreadable file keeps the defaults silently.
    PreferencesStatus load_preferences(const std::filesystem::path& path = "preferences.toml") const;
    // Every setting's current value in the file's written form, sorted by identifier text.
    PreferencesText preferences_document() const;
    // Writes the document safely (see util/safe_write.hpp): a failed save leaves the previous
    // file whole. Gives the error text on failure; a value that cannot be stored is left out
    // with a printed line.
    std::optional<std::string> save_preferences(const std::filesystem::path& path = "preferences.toml") const;

};

}  // namespace kest
