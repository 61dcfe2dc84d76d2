/*
 * Turns recipe builders into recipes and finds the first recipe in a station's list that the given
 * input and output slots can serve. Conversion looks up each weak stack's item identifier in the
 * registry, inputs before outputs, and only then moves the builder's texts into the recipe.
 * Matching fits the inputs to the input slots and then the outputs to the output slots with one
 * greedy helper. A single taken-flag vector is shared across the whole search and is reset on each
 * use.
 */
#include "assets/recipe.hpp"

#include <algorithm>
#include <utility>

namespace kest {

RecipeBuilder RecipeBuilder::new_basic(std::string_view identifier, std::string_view display_name,
                                       std::int64_t priority, std::string_view icon) {
    RecipeBuilder b;
    b.identifier = RecipeIdentifier(identifier);
    b.name = std::string(display_name);
    b.priority = priority;
    b.icon = TextureIdentifier(icon);
    return b;
}

namespace {

// Takes the builder by value so that the rvalue overload moves its texts and metadata.
std::variant<Recipe, std::string> convert(RecipeBuilder b, const ItemRegistry& items) {
    // Filled piece by piece: if any lookup fails, the partly built recipe is simply dropped with
    // the error text.
    Recipe r;
    // Gives the identifier of the first item not registered, or null.
    auto resolve = [&](std::vector<WeakItemStack>& from, std::vector<ItemStack>& to) -> const ItemIdentifier* {
        // Stops at the first identifier that has no entry or only a null handle, so later stacks
        // are not converted. The pointer returned points into b, which outlives the failure text
        // built from it.
        for (auto& weak : from) {
            auto it = items.find(weak.item);
            if (it == items.end() || !it->second) return &weak.item;
            // Moving the metadata only empties b's copy, because convert takes the builder by
            // value.
            to.push_back(ItemStack{it->second, weak.quantity, std::move(weak.metadata)});
        }
        return nullptr;
    };
    // Reads b.identifier, which is moved out only at the end, after both lists have resolved, so a
    // failure can still name the recipe.
    auto failure = [&](const ItemIdentifier& item, const char* role) {
        return "Failed to find item '" + item.identifier() + "' used as " + role + " for recipe '" +
               b.identifier.identifier() + "'";
    };
    // Every input is resolved before any output, so a missing input is the one reported.
    if (const auto* item = resolve(b.inputs, r.inputs)) return failure(*item, "input");
    if (const auto* item = resolve(b.outputs, r.outputs)) return failure(*item, "output");
    r.identifier = std::move(b.identifier);
    r.name = std::move(b.name);
    r.priority = b.priority;
    r.icon = std::move(b.icon);
    r.crafted_in = std::move(b.stations);
    return r;
}

// Either an empty optional or a stack of quantity 0 counts as a free slot.
bool occupied(const SlotData& slot) { return slot.has_value() && slot->quantity != 0; }

bool same_kind(const ItemStack& slot, const ItemStack& wanted) {
    return slot.item_hash() == wanted.item_hash() && slot.metadata == wanted.metadata;
}

// An input needs an occupied slot of the same item with equal metadata and at least the input's
// quantity. For example, an input of 3 fits a slot holding 5 but not one holding 2.
bool serves_input(const SlotData& slot, const ItemStack& input) {
    return occupied(slot) && same_kind(*slot, input) && slot->quantity >= input.quantity;
}

// For example, with a stack limit of 64, a slot holding 60 refuses an output of 5 (65 > 64) but
// takes an output of 4.
bool receives_output(const SlotData& slot, const ItemStack& output) {
    // An empty slot takes any output, even one whose item handle is null.
    if (!occupied(slot)) return true;
    if (!same_kind(*slot, output) || !output.item) return false;
    // Room within the stack size, never beyond what a stack may hold; 64-bit so the sum cannot wrap.
    return std::uint64_t{slot->quantity} + output.quantity <= std::min(output.item->stack_size, kMaxStoredQuantity);
}

// Greedy: each wanted stack takes the lowest slot not yet taken that qualifies.
template <typename Fits>
bool assign(const std::vector<ItemStack>& wanted, std::span<const SlotData> slots, std::vector<bool>& taken,
            Fits fits) {
    // Each wanted stack needs a slot of its own, so 3 inputs can never fit into 2 slots.
    if (wanted.size() > slots.size()) return false;
    // Clears flags left by the previous call, whether that was the input pass or an earlier
    // recipe.
    taken.assign(slots.size(), false);
    for (const auto& stack : wanted) {
        bool found = false;
        for (std::size_t i = 0; i < slots.size(); ++i) {
            // Scans from slot 0, so each stack takes the lowest-indexed slot that is still free
            // and fits.
            if (taken[i] || !fits(slots[i], stack)) continue;
            taken[i] = true;
            found = true;
            break;
        }
        if (!found) return false;
    }
    return true;
}

}  // namespace

// The by-value parameter of convert copies the builder, so the caller keeps its own builder
// unchanged.
std::variant<Recipe, std::string> RecipeBuilder::to_recipe(const ItemRegistry& items) const& {
    return convert(*this, items);
}

// Moves the builder into convert, so its texts and metadata are taken over instead of copied.
std::variant<Recipe, std::string> RecipeBuilder::to_recipe(const ItemRegistry& items) && {
    return convert(std::move(*this), items);
}

std::shared_ptr<const Recipe> find_possible_recipe(const std::vector<std::shared_ptr<const Recipe>>* station_list,
                                                   std::span<const SlotData> input_slots,
                                                   std::span<const SlotData> output_slots) {
    // A null list means there are no recipes to try.
    if (!station_list) return nullptr;
    // Allocated once for the whole search; assign resizes and clears it on each call.
    std::vector<bool> taken;
    for (const auto& recipe : *station_list) {
        if (!recipe) continue;
        // A recipe is tried for its outputs only after every input has found a slot.
        if (!assign(recipe->inputs, input_slots, taken, serves_input)) continue;
        if (!assign(recipe->outputs, output_slots, taken, receives_output)) continue;
        return recipe;
    }
    return nullptr;
}

std::shared_ptr<const Recipe> find_possible_recipe(const Assets& assets, const std::string& station,
                                                   std::span<const SlotData> input_slots,
                                                   std::span<const SlotData> output_slots) {
    // Uses whatever list the assets keep for this station name; a null list yields no recipe.
    return find_possible_recipe(assets.get_crafter_recipes(station), input_slots, output_slots);
}

}  // namespace kest
