#pragma once
// Crafting recipes. Mods describe a recipe with a `RecipeBuilder` naming its items by identifier;
// the loader converts it, after every item is loaded, into an immutable `Recipe` whose stacks
// hold the shared item handles. `Assets` keeps recipes by identifier and, per crafting station,
// in the order `sort_station_recipes` gives.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "assets/identifier.hpp"
#include "assets/item.hpp"
#include "assets/meta_data.hpp"
#include "assets/mod.hpp"

namespace kest {

// The items loaded so far, as the loader holds them while converting recipes.
using ItemRegistry = std::unordered_map<ItemIdentifier, std::shared_ptr<const ItemPrefab>>;

class Recipe {
public:
    RecipeIdentifier identifier;
    std::string name;
    // Lower first in a station's list, compared as unsigned: a negative priority sorts last.
    // Kept exactly as the builder gave it.
    std::int64_t priority = 0;
    TextureIdentifier icon;
    // Station names, compared as texts; a station named twice is kept twice.
    std::vector<std::string> crafted_in;
    // One stack per builder input and output, in builder order.
    std::vector<ItemStack> inputs;
    std::vector<ItemStack> outputs;
};

static_assert(StationSortable<Recipe>);

struct RecipeBuilder {
    RecipeIdentifier identifier;
    std::string name;
    std::int64_t priority = 0;
    TextureIdentifier icon;
    // The stations (the recipe's `crafted_in`); named apart from the `crafted_in` call.
    std::vector<std::string> stations;
    std::vector<WeakItemStack> inputs;
    std::vector<WeakItemStack> outputs;

    // The script constructor: no stations, inputs or outputs. Nothing is validated; the icon is
    // never looked up.
    static RecipeBuilder new_basic(std::string_view identifier, std::string_view display_name,
                                   std::int64_t priority, std::string_view icon);

    // Appends even when the station is already listed.
    RecipeBuilder& crafted_in(std::string_view station) & {
        stations.emplace_back(station);
        return *this;
    }
    RecipeBuilder&& crafted_in(std::string_view station) && { return std::move(crafted_in(station)); }
    RecipeBuilder& with_input(WeakItemStack input) & {
        inputs.push_back(std::move(input));
        return *this;
    }
    RecipeBuilder&& with_input(WeakItemStack input) && { return std::move(with_input(std::move(input))); }
    RecipeBuilder& with_output(WeakItemStack output) & {
        outputs.push_back(std::move(output));
        return *this;
    }
    RecipeBuilder&& with_output(WeakItemStack output) && { return std::move(with_output(std::move(output))); }

    RecipeBuilder clone() const { return *this; }

    // Resolves every input, then every output, against the items (by identifier hash). The first
    // missing item ends the conversion with "Failed to find item '<item>' used as input for
    // recipe '<recipe>'" (or "... as output ..."), so a missing input is named before any output.
    // Zero quantities, empty lists and an empty station list are accepted.
    std::variant<Recipe, std::string> to_recipe(const ItemRegistry& items) const&;
    std::variant<Recipe, std::string> to_recipe(const ItemRegistry& items) &&;
    std::variant<Recipe, std::string> to_recipe(const Assets& assets) const& { return to_recipe(assets.items); }
};

// Files every recipe of `assets.recipes` under each station it names, sorted for lookup.
inline void index_station_recipes(Assets& assets) { assets.recipes_by_station = build_station_recipes(assets.recipes); }

// The first recipe of a station's list (in list order) that the two inventories can serve, or
// null. A slot is occupied when it holds a stack of nonzero quantity; anything else is empty.
// Each input takes the lowest free input slot holding the same item (identifier hash) with equal
// metadata and at least the input's quantity. Each output takes the lowest free output slot that
// is empty, or holds the same item with equal metadata and has room for the output within the
// item's stack size. Matching is greedy and every input and output needs a slot of its own.
// Nothing is moved: crafting is the caller's business.
std::shared_ptr<const Recipe> find_possible_recipe(const std::vector<std::shared_ptr<const Recipe>>* station_list,
                                                   std::span<const SlotData> input_slots,
                                                   std::span<const SlotData> output_slots);
std::shared_ptr<const Recipe> find_possible_recipe(const Assets& assets, const std::string& station,
                                                   std::span<const SlotData> input_slots,
                                                   std::span<const SlotData> output_slots);

}  // namespace kest
