/*
 * Exposes recipes to scripts as the `recipe` module: a builder for defining recipes, lookups in
 * the game state's loaded assets, a test of two inventories against a station's recipes, and
 * read-only accessors of a loaded recipe. Lookups read the assets through the game state's read
 * guard and hand back copies of handles or lists. find_possible copies the station's list under
 * that guard and matches the inventories against the copy after the guard is gone. The builder
 * functions take the builder by value and move it through its own member, so each one returns a
 * changed copy.
 */
#include "modules/recipe.hpp"

#include <optional>
#include <string>
#include <vector>

#include "modules/item.hpp"
#include "modules/script_values.hpp"

namespace kest::modules {

namespace {

// Passes the four arguments to RecipeBuilder::new_basic unchanged; nothing is checked here.
RecipeBuilder builder_new(std::string identifier, std::string display_name, std::int64_t priority, std::string icon) {
    return RecipeBuilder::new_basic(identifier, display_name, priority, icon);
}
// b is the function's own copy, moved into the member call, so the builder value the script passed
// in keeps its old stations, inputs and outputs.
RecipeBuilder crafted_in(RecipeBuilder b, std::string station) { return std::move(b).crafted_in(station); }
RecipeBuilder with_input(RecipeBuilder b, WeakItemStack input) { return std::move(b).with_input(std::move(input)); }
RecipeBuilder with_output(RecipeBuilder b, WeakItemStack output) { return std::move(b).with_output(std::move(output)); }

// Two cases give nil: no entry for the identifier (a null pointer) and an entry whose stored
// handle is empty. Otherwise the shared handle is copied out.
std::optional<RecipeHandle> get(const GameStateHandle& game_state, RecipeIdentifier identifier) {
    const auto* recipe = game_state.read()->assets->get_recipe(identifier);
    if (!recipe || !*recipe) return std::nullopt;
    return *recipe;
}
// nil, not an empty array, for a station that no recipe names.
std::optional<std::vector<RecipeHandle>> get_crafter_recipes(GameStateHandle game_state, std::string crafter) {
    const auto* list = game_state.read()->assets->get_crafter_recipes(crafter);
    if (!list) return std::nullopt;
    // The whole list is copied, so the array the script receives is independent of the assets.
    return *list;
}

// The first recipe of the station's list that the two inventories can serve; the arrays' elements
// that are not stacks of nonzero quantity are empty slots.
std::optional<RecipeHandle> find_possible(std::string crafter, ArrayArg input_inventory, ArrayArg output_inventory,
                                          GameStateHandle game_state_) {
    // The script arrays are turned into slots before the game state is locked, so that work
    // happens outside the guard.
    const std::vector<SlotData> inputs = input_inventory.slots_of<ItemStack>();
    const std::vector<SlotData> outputs = output_inventory.slots_of<ItemStack>();
    std::vector<RecipeHandle> list;
    {
        // The enclosing block limits this guard to the lookup and the copy; matching below runs
        // with the game state free.
        auto gs = game_state_.read();
        const auto* found = gs->assets->get_crafter_recipes(crafter);
        // A station with no list gives nil without looking at either inventory.
        if (!found) return std::nullopt;
        list = *found;
    }
    // Works on the local copy, by pointer. Example: with list [A, B], A is returned when both fit,
    // and B when only B fits.
    auto recipe = find_possible_recipe(&list, inputs, outputs);
    if (!recipe) return std::nullopt;
    return recipe;
}

// Each accessor copies one field out of the shared recipe. The vectors come back as fresh copies,
// so the loaded recipe is not reached through them.
RecipeIdentifier identifier(RecipeHandle r) { return deref(r).identifier; }
std::string name(RecipeHandle r) { return deref(r).name; }
std::int64_t priority(RecipeHandle r) { return deref(r).priority; }
TextureIdentifier icon(RecipeHandle r) { return deref(r).icon; }
std::vector<std::string> stations(RecipeHandle r) { return deref(r).crafted_in; }
std::vector<ItemStack> inputs(RecipeHandle r) { return deref(r).inputs; }
std::vector<ItemStack> outputs(RecipeHandle r) { return deref(r).outputs; }

}  // namespace

// Built once on the first call, like the physics table; the three types are registered before any
// function.
const ModuleTable& recipe_module() {
    static const ModuleTable table = [] {
        ModuleBuilder m("recipe", "/// Entity");
        m.type<RecipeHandle>();
        m.type<RecipeIdentifier>();
        m.type<RecipeBuilder>();

        // Registered under the name RecipeBuilder, which is the name scripts call to start a
        // builder.
        m.fn<&builder_new>("RecipeBuilder", {"identifier", "display_name", "priority", "icon"},
                           "/// A new recipe for `mod_data:add`, with no stations, inputs or outputs. Lower priorities\n"
                           "/// come first in a station's list (compared as unsigned: negative ones come last).\n"
                           "/// Builder functions return a changed copy.\n/// # RecipeBuilder");
        m.fn<&crafted_in>("crafted_in", {"builder", "station"},
                          "/// Appends a station name, even one already listed.\n/// # index:2");
        m.fn<&with_input>("with_input", {"builder", "input"}, "/// Appends an input stack.\n/// # index:3");
        m.fn<&with_output>("with_output", {"builder", "output"}, "/// Appends an output stack.\n/// # index:4");
        m.fn<&get>("get", {"game_state", "identifier"}, "/// The loaded recipe with that identifier, or nil.\n/// # index:5");
        m.fn<&get_crafter_recipes>("get_crafter_recipes", {"game_state_", "crafter"},
                                   "/// The recipes crafted at the station, in crafting order; nil when no recipe names it.\n"
                                   "/// # index:5");
        // Exposed as find_possible_recipe, the same name as the matching routine it calls, with
        // the game state as the last argument.
        m.fn<&find_possible>("find_possible_recipe", {"crafter", "input_inventory", "output_inventory", "game_state_"},
                             "/// The first recipe of the station's list (in crafting order) that the inventories can\n"
                             "/// serve, or nil. Each input needs a slot of its own holding the same item and metadata\n"
                             "/// and at least the input's quantity; each output a slot of its own that is empty or\n"
                             "/// holds the same item and metadata with room for it within the stack size. Slots are\n"
                             "/// taken first come, lowest first. Elements that are not stacks, and stacks of 0, are\n"
                             "/// empty slots. Nothing is moved.\n/// # index:6");
        m.fn<&identifier>("get$identifier", {"recipe"}, "/// The recipe's identifier.\n/// # index:7");
        m.fn<&name>("get$name", {"recipe"}, "/// The display name.\n/// # index:8");
        m.fn<&priority>("get$priority", {"recipe"}, "/// The priority as the builder gave it.\n/// # index:9");
        m.fn<&icon>("get$icon", {"recipe"}, "/// The icon's texture identifier.\n/// # index:10");
        m.fn<&stations>("get$crafted_in", {"recipe"}, "/// The station names, in the order they were added.\n/// # index:11");
        m.fn<&inputs>("get$inputs", {"recipe"}, "/// Copies of the input stacks.\n/// # index:12");
        m.fn<&outputs>("get$outputs", {"recipe"}, "/// Copies of the output stacks.\n/// # index:13");
        return m.build();
    }();
    return table;
}

}  // namespace kest::modules
