/*
 * Builds the script module `assets` once, with ten overloads of `add`, one per builder type. All
 * of them share the parameter names and doc text. Each overload takes its builder by value and
 * moves it into ModData::add, so content reaches the mod's collector only through these calls.
 */
#include "modules/assets.hpp"

#include "modules/construct.hpp"
#include "modules/entity.hpp"
#include "modules/item.hpp"
#include "modules/model.hpp"
#include "modules/recipe.hpp"
#include "modules/setting.hpp"
#include "modules/shader.hpp"
#include "modules/sound.hpp"
#include "modules/texture.hpp"
#include "modules/voxel.hpp"

namespace kest::modules {

namespace {

// The builder is the call's own copy: changing the script's variable afterwards changes nothing
// that was added.
template <class B>
void add(ModData& mod_data, B builder) {
    // The by-value copy is moved on, so the script's own builder is not touched.
    mod_data.add(std::move(builder));
}

}  // namespace

const ModuleTable& assets_module() {
    // A function-local static is built on the first call only, and that initialisation is
    // thread-safe in C++.
    static const ModuleTable table = [] {
        ModuleBuilder m("assets", "/// Assets");
        m.type<ModData>();
        const char* doc =
            "/// Adds the builder to this mod's content, at the end of its kind's list. Nothing is checked\n"
            "/// until the game loads the content; adding a builder twice adds it twice.\n/// # index:1";
        // All ten overloads are registered under the one name "add"; they differ only in the
        // builder type of the second parameter.
        m.fn<&add<SettingBuilder>>("add", {"mod_data", "builder"}, doc);
        m.fn<&add<ShaderBuilder>>("add", {"mod_data", "builder"}, doc);
        m.fn<&add<ModelBuilder>>("add", {"mod_data", "builder"}, doc);
        m.fn<&add<TextureBuilder>>("add", {"mod_data", "builder"}, doc);
        m.fn<&add<SoundBuilder>>("add", {"mod_data", "builder"}, doc);
        m.fn<&add<ItemBuilder>>("add", {"mod_data", "builder"}, doc);
        m.fn<&add<RecipeBuilder>>("add", {"mod_data", "builder"}, doc);
        m.fn<&add<VoxelBuilder>>("add", {"mod_data", "builder"}, doc);
        m.fn<&add<ConstructBuilder>>("add", {"mod_data", "builder"}, doc);
        m.fn<&add<EntityBuilder>>("add", {"mod_data", "builder"}, doc);
        return m.build();
    }();
    return table;
}

}  // namespace kest::modules
