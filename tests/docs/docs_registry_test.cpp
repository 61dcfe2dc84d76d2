/*
 * Checks the documentation that startup generates from the standard module registry. The
 * `RegistryDocs` fixture runs `kest::run_startup` into a fresh temporary `docs` folder before each
 * test. The tests then check the exact file set, the item headings and their order on each page,
 * and that `api.lua` loads in a stock Lua state and declares every world-side function. The
 * `RegistryDocsModel` tests stay off disk and check the counts, constants and types of the
 * `ApiDocs` value that `api_docs_from` builds.
 */
#include <gtest/gtest.h>

#include <lua.hpp>

#include <algorithm>
#include <cctype>
#include <set>
#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <sstream>

#include "support/temp_dir.hpp"
#include "docs/registry_docs.hpp"
#include "modules/mod.hpp"

using namespace kest::docs;
namespace fs = std::filesystem;

namespace {

using kest::test::read_file;

// Collects every regular file below `root` as a path relative to `root`, so directories add no
// entries. Sorting makes the result independent of the order in which the directory iterator
// visits entries, which is what lets tests compare it with a literal list.
std::vector<std::string> files_under(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
}

// The item headings of a page, in page order.
std::vector<std::string> headings(const std::string& page) {
    // Finds each `<h2>fn ` and takes the text up to the next `</h2>`; for example `<h2>fn
    // get$x</h2>` yields `get$x`. Each search resumes just past the last opening tag, so no
    // heading is read twice and the result keeps page order.
    std::vector<std::string> out;
    const std::string open = "<h2>fn ", close = "</h2>";
    for (std::size_t at = page.find(open); at != std::string::npos; at = page.find(open, at)) {
        at += open.size();
        out.push_back(page.substr(at, page.find(close, at) - at));
    }
    return out;
}

// `tmp` must stay declared before `docs`, because `docs` is initialised from `tmp.path` in member
// order. `docs` names a folder that does not exist yet, so each test sees the output of a first
// generation.
class RegistryDocs : public ::testing::Test {
protected:
    kest::test::TempDir tmp{"kest_regdocs_"};
    fs::path docs = tmp.path / "docs";
    std::ostringstream out, err;

    // An `ASSERT` in `SetUp` ends the test before its body runs, and the captured error stream is
    // printed to explain why.
    void SetUp() override {
        ASSERT_EQ(kest::run_startup(docs, api_docs_from(kest::modules::standard_modules()), out, err), 0) << err.str();
    }
    // Maps a slash-separated page name such as `global/math` to `docs/global/math.html`.
    std::string page(const std::string& name) { return read_file(docs / (name + ".html")); }
};

// The list holds the marker, `api.lua`, the root page, one page per module and one per `math`
// sub-module, in sorted order. Sorting places `global.html` before the `global/` pages. An empty
// error stream shows that startup reported nothing.
TEST_F(RegistryDocs, EveryModuleAndSubModuleGetsItsPage) {
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(files_under(docs),
              (std::vector<std::string>{
                  "DO_NOT_PUT_STUFF_HERE.txt", "api.lua", "global.html", "global/assets.html", "global/client.html",
                  "global/construct.html", "global/entity.html", "global/event.html", "global/game.html",
                  "global/item.html", "global/math.html",
                  "global/math/aabb.html", "global/math/matrix.html", "global/math/quaternion.html",
                  "global/math/vec2_f64.html", "global/math/vec3_f64.html", "global/metadata.html", "global/model.html",
                  "global/physics.html", "global/recipe.html", "global/setting.html", "global/shader.html", "global/sound.html",
                  "global/texture.html", "global/ui.html", "global/voxel.html", "global/world.html"}));
    EXPECT_EQ(read_file(docs / "DO_NOT_PUT_STUFF_HERE.txt"),
              "The contents of this folder are deleted and then generated on game start.");
}

// Each case gives a page and its exact headings in order. Accessors appear under their registered
// names, for example `get$tick`, and operators appear as their symbols.
TEST_F(RegistryDocs, PagesListItemsByTheirIndexMarkers) {
    struct Expect {
        const char* page;
        std::vector<std::string> items;
    };
    const std::vector<Expect> cases = {
        {"global", {}},  // the built-in functions carry no markers
        {"global/event", {}},  // the comparisons have no doc comments
        // remove_entity has no marker; overloads of one name are one item.
        {"global/world",
         {"get_voxel", "set_voxel", "random_bool", "random_int", "get$tick", "flood_search", "get_entities",
          "get_entity", "spawn_entity"}},
        {"global/physics",
         {"raycast", "raycast_clip", "physics", "get$voxel", "get$location", "get$normal", "get$distance"}},
        {"global/game",
         {"get_player_entity_id", "validate_player_interact", "get_categorized_constructs", "get$name",
          "get$constructs"}},
        {"global/math", {"clamp", "*"}},
        // Constructors first (index 0); both `/` overloads share 11.
        {"global/math/vec2_f64",
         {"Vec2", "get$x", "set$x", "get$y", "set$y", "+", "-", "*", "/", "get$length", "normalize"}},
        {"global/math/vec3_f64",
         {"Vec3", "get$x", "set$x", "get$y", "set$y", "get$z", "set$z", "+", "-", "*", "/", "get$length", "normalize",
          "lerp"}},
        {"global/math/quaternion", {"Euler", "invert"}},  // slerp has no marker
        // rotate_x/y/z: the integer overload's 7 decides, not the float one's 8.
        {"global/math/matrix", {"voxel_matrix", "translate", "*", "rotate_x", "rotate_y", "rotate_z", "scale"}},
        {"global/math/aabb", {"AABB", "offset"}},  // the getters have no doc comments
        // Items without a usable marker stay off the pages: the identifier and lookup of constructs
        // (a blank after the marker), RecipeBuilder (a heading instead), AnimationBlend and
        // ModelMaterial (no marker).
        {"global/construct",
         {"ConstructBuilder", "variant", "cost", "priority", "ConstructVariantBuilder", "voxel", "requirement", "get$icon",
          "get$identifier", "get$name", "get$costs", "get$description", "==", "!=", "get_variant", "render",
          "validate"}},
        {"global/recipe",
         {"crafted_in", "with_input", "with_output", "get", "get_crafter_recipes", "find_possible_recipe", "get$identifier", "get$name",
          "get$priority", "get$icon", "get$crafted_in", "get$inputs", "get$outputs"}},
        // The draw overloads share one heading.
        {"global/model", {"ModelBuilder", "draw", "draw_anim", "get$tint", "get_model", "get$rotation", "tint"}},
        {"global/texture", {"TextureBuilder", "get_texture", "TextureIdentifier"}},  // overloads share one item
        {"global/sound", {"SoundBuilder", "SoundIdentifier", "get", "play", "play_oneshot_3d"}},
        {"global/shader", {"ShaderBuilder", "with_geometry", "get_shader"}},
        {"global/client",
         {"get$game_state", "action", "is_controlling", "set_camera", "get$frame_interpolate", "get_player_skin"}},
        {"global/assets", {"add"}},
        // The window overloads and area share 1; the alignments and the tooltip rows have no marker.
        {"global/ui",
         {"window", "area", "heading", "selection_slot", "clicked", "secondary_clicked", "middle_clicked", "hovered",
          "contains_pointer", "on_hover_ui", "on_disabled_hover_ui", "horizontal_top", "horizontal", "container",
          "seperator", "label", "render_grabbed_slot", "entity_transfer", "vertical_centered_justified", "set_width",
          "columns", "vertical", "allocate_space", "inventory_slot", "draw_icon", "set$item_spacing",
          "vertical_scroll", "show_tooltip_ui"}},
        // Shared markers keep registration order: WeakItemStack and ItemBuilder share 7.
        {"global/item",
         {"ItemStack", "get$item", "get$quantity", "set$quantity", "get$metadata", "set$metadata", "WeakItemStack",
          "ItemBuilder", "with_state", "with_burn", "stacking_to", "get$identifier", "get$name", "get$description",
          "get$stack_size", "get$icon", "get$burn_ticks", "==", "!=", "drop"}},
    };
    // Each page must exist and name its own path in a `<p>`. `ASSERT_FALSE` stops at the first
    // missing page rather than also reporting a heading mismatch for it.
    for (const auto& c : cases) {
        const std::string text = page(c.page);
        ASSERT_FALSE(text.empty()) << c.page;
        EXPECT_NE(text.find("<p>" + std::string(c.page) + "</p>"), std::string::npos) << c.page;
        EXPECT_EQ(headings(text), c.items) << c.page;
    }
    // The marker line orders the page but is not shown.
    EXPECT_EQ(page("global/math").find("index:"), std::string::npos);
}

// Loads the generated definitions into a state that has only the standard libraries. This shows
// the file compiles and runs as plain Lua, not just as editor annotations.
TEST_F(RegistryDocs, DefinitionsLoadInAFreshLuaState) {
    const std::string defs = read_file(docs / "api.lua");
    // `rfind` with position 0 only matches at the start, so this is a prefix check for the
    // `---@meta` header.
    ASSERT_EQ(defs.rfind("---@meta\n", 0), 0u);

    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    // On failure the error message is the value left on top of the stack.
    ASSERT_EQ(luaL_dostring(L, defs.c_str()), LUA_OK) << lua_tostring(L, -1);
    // Declared into Lua's own math table, which keeps its functions.
    ASSERT_EQ(luaL_dostring(L,
                            "return type(math.floor) == 'function' and type(math.clamp) == 'function'"
                            " and type(math.vec3_f64.lerp) == 'function' and type(math.matrix.rotate_x) == 'function'"
                            " and world.TICK_RATE == 100 and math.type(world.TICK_RATE) == 'integer'"
                            " and type(voxel.get_variant) == 'function' and type(metadata.consume) == 'function'"
                            " and type(assets.add) == 'function' and type(setting.SettingBuilder) == 'function'"
                            " and type(ui.window) == 'function' and type(ui.AlignRightTop) == 'function'"
                            " and voxel.BREAK_RATE_PLANT == 10.0"
                            " and world.TICK_TIME == 0.01"),
              LUA_OK)
        << lua_tostring(L, -1);
    // The probe returns one boolean that combines every check. It also covers constants keeping
    // their exact values and integer subtype, for example `world.TICK_RATE` being the integer 100
    // rather than a float.
    EXPECT_TRUE(lua_toboolean(L, -1));
    lua_close(L);

    // The script types with their properties and operators, from the registration rows.
    for (const char* line : {"---@class Vec2\n---@field x number", "---@field length number The length",
                             "---@operator mul(number): Vec3", "---@operator mul(Quaternion): Matrix4",
                             "---@field slerp fun(self: Quaternion, b: Quaternion, interpolation: number): Quaternion",
                             "---@class AABB\n---@field center Vec3 (read-only)", "---@type EventResponse\nevent.ACCEPT",
                             "---@field lighting fun(self: VoxelBuilder, lighting: VoxelLightValue): VoxelBuilder",
                             "---@field current any", "---@class voxel_module\n---@overload fun(builder: ConstructVariantBuilder",
                             "---@type VoxelRotation\nvoxel.ROT_NORTH3", "---@type number\nvoxel.BREAK_RATE_ORE = 0.35",
                             "Slot numbers count from 0", "the loader refuses a path that is absolute"})
        EXPECT_NE(defs.find(line), std::string::npos) << line;
}

// For each world-side module, every accessor must be declared as a field and every named function
// as a module function. For example, `get$tick` in `world` expects `---@field tick ` and
// `random_int` expects `function world.random_int(`.
TEST_F(RegistryDocs, DefinitionsHoldEveryFunctionOfTheWorldModules) {
    const std::string defs = read_file(docs / "api.lua");
    for (const auto* m : kest::modules::standard_modules()) {
        // Built once on first use and shared by every iteration of the loop.
        static const std::set<std::string> world_side = {"voxel", "construct", "world", "entity", "item",
                                                        "recipe", "physics", "game"};
        if (!world_side.contains(m->name)) continue;
        for (const auto& f : m->functions) {
            const std::string_view name = f.name;
            std::string expect;
            if (name.starts_with("get$") || name.starts_with("set$")) expect = "---@field " + std::string(name.substr(4)) + " ";
            else if (std::isalpha(static_cast<unsigned char>(name[0]))) expect = "function " + m->name + "." + f.name + "(";
            else continue;  // operators are declared on their types
            // The message names the module and function, so a missing declaration can be located
            // directly.
            EXPECT_NE(defs.find(expect), std::string::npos) << m->name << " " << f.name;
        }
    }
}

// The script API as a whole, as the pages and the definitions get it: every module (by name) with
// its functions and constants; the functions that change their first argument (refused on a
// constant) and those that call back into scripts.
TEST(RegistryDocsModel, TheModulesHoldTheWholeApiAndNoMore) {
    // Walks the whole model, recording each module's function and constant counts under its slash
    // path, and totals the functions, constants, changing functions and functions that need a
    // context.
    const ApiDocs api = api_docs_from(kest::modules::standard_modules());
    std::map<std::string, std::pair<std::size_t, std::size_t>> modules;
    std::size_t functions = 0, constants = 0, changes = 0, context = 0;
    // A `std::function` lets the lambda call itself for nested sub-modules. Keys join names with
    // `/`, giving for example `math/vec3_f64`.
    std::function<void(const ModuleDoc&, const std::string&)> walk = [&](const ModuleDoc& m, const std::string& path) {
        modules[path] = {m.functions.size(), m.constants.size()};
        constants += m.constants.size();
        for (const auto& f : m.functions) {
            ++functions;
            // The `else` means a function that needs a context is never also counted as changing,
            // so the two totals do not overlap.
            if (f.needs_context) ++context;
            else if (f.taken == Taken::Changes) ++changes;
        }
        for (const auto& sub : m.submodules) walk(sub, path + "/" + sub.name);
    };
    for (const auto& m : api.modules) walk(m, m.name);
    // The exact counts for every module. Adding, removing or moving a registered function or
    // constant changes one of these pairs.
    const std::map<std::string, std::pair<std::size_t, std::size_t>> table = {
        {"event", {2, 2}},   {"voxel", {93, 40}},  {"construct", {20, 4}}, {"world", {12, 2}},
        {"assets", {10, 0}}, {"metadata", {38, 0}}, {"ui", {44, 0}},       {"entity", {23, 0}},
        {"model", {12, 0}},  {"item", {23, 0}},     {"setting", {15, 0}},  {"shader", {3, 0}},
        {"texture", {4, 0}}, {"recipe", {14, 0}},   {"sound", {5, 0}},     {"physics", {7, 0}},
        {"client", {8, 0}},  {"game", {5, 0}},      {"math", {3, 0}},      {"math/vec2_f64", {13, 0}},
        {"math/vec3_f64", {17, 0}}, {"math/quaternion", {3, 0}}, {"math/matrix", {13, 0}}, {"math/aabb", {7, 0}}};
    EXPECT_EQ(modules, table);
    // Matches the sum of the table's function counts (2+93+20+…+7 = 394). The 48 constants are
    // event 2 + voxel 40 + construct 4 + world 2.
    EXPECT_EQ(functions, 394u);
    EXPECT_EQ(constants, 48u);
    EXPECT_EQ(changes, 38u);
    EXPECT_EQ(context, 15u);
}

TEST(RegistryDocsModel, CarriesTheRowsConstantsAndTypes) {
    const ApiDocs api = api_docs_from(kest::modules::standard_modules());
    // Throws on an unknown name, so a renamed module fails the test with a clear message instead
    // of reading a bad reference.
    auto module = [&](const std::string& name) -> const ModuleDoc& {
        for (const auto& m : api.modules)
            if (m.name == name) return m;
        throw std::runtime_error("no module " + name);
    };
    // Module order is registration order, starting with `event` and ending with `math`.
    EXPECT_EQ(api.modules.front().name, "event");
    EXPECT_EQ(api.modules.back().name, "math");
    EXPECT_EQ(module("event").doc, "/// Event handling");
    ASSERT_EQ(module("event").constants.size(), 2u);
    EXPECT_EQ(module("event").constants[1].name, "CANCEL");
    EXPECT_EQ(module("event").constants[1].type, "EventResponse");
    // A constant without a text form uses its own name as its value, while `world.constants[1]`
    // shows the text `0.01`.
    EXPECT_EQ(module("event").constants[1].value, "CANCEL");  // no text form: its name
    EXPECT_EQ(module("world").constants[1].value, "0.01");
    // Constants with a text form show it.
    const ModuleDoc& voxel = module("voxel");
    ASSERT_EQ(voxel.constants.size(), 40u);
    EXPECT_EQ(voxel.constants[1].name, "ROT_UP1");
    EXPECT_EQ(voxel.constants[1].value, "Up1");
    EXPECT_EQ(voxel.constants[34].name, "SIDE_RIGHT");
    EXPECT_EQ(voxel.constants[34].value, "Right");
    EXPECT_EQ(voxel.constants[24].type, "VoxelLightValue");

    const ModuleDoc& math = module("math");
    std::vector<std::string> subs;
    for (const auto& s : math.submodules) subs.push_back(s.name);
    EXPECT_EQ(subs, (std::vector<std::string>{"vec2_f64", "vec3_f64", "quaternion", "matrix", "aabb"}));
    // Sub-module 3 is `matrix`, per the order checked just above, and its function 10 is `scale`.
    // It takes its operand by reference (`Taken::Ref`) and returns a `Matrix4`.
    const FunctionDoc& scale = math.submodules[3].functions[10];
    EXPECT_EQ(scale.name, "scale");
    EXPECT_EQ(scale.params.at(0).name, "scale");
    EXPECT_EQ(scale.params.at(0).type, "float");
    EXPECT_EQ(scale.return_type, "Matrix4");
    EXPECT_EQ(scale.taken, Taken::Ref);

    auto type = [&](const std::string& name) -> const TypeDoc& {
        for (const auto& t : api.types)
            if (t.name == name) return t;
        throw std::runtime_error("no type " + name);
    };
    // `Vec3` has four properties. The first is writable; the fourth, `length`, is read-only, which
    // matches the `(read-only)` and plain `---@field` forms checked in the definitions.
    const TypeDoc& vec3 = type("Vec3");
    ASSERT_EQ(vec3.properties.size(), 4u);
    EXPECT_EQ(vec3.properties[3].name, "length");
    EXPECT_FALSE(vec3.properties[3].writable);
    EXPECT_TRUE(vec3.properties[0].writable);
    EXPECT_EQ(vec3.operators.size(), 6u);
    // Only checks that the type exists, since `type` throws for an unknown name.
    EXPECT_NO_THROW(type("VoxelLocation"));
}

}  // namespace
