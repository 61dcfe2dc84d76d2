/*
 * Tests the documentation library on a small hand-built API instead of the real registry. It
 * covers splitting doc comments into sections, parsing index markers, building the page tree,
 * rendering HTML pages, mapping type words to Lua annotation types and writing `api.lua`.
 * `sample_api` supplies the input for most tests and packs the edge cases of the real API into a
 * few modules. `DocsRun` wraps `run_startup` with a fresh temporary folder and captured streams.
 * The generation tests use it to check which existing folders startup will clear and which it
 * refuses to touch.
 */
#include <gtest/gtest.h>

#include <lua.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_dir.hpp"
#include "docs/docs.hpp"

using namespace kest::docs;
namespace fs = std::filesystem;

namespace {

using kest::test::read_file;

// Binary mode writes the text without newline translation. The temporary stream closes at the end
// of the statement, so the file is complete before the next line runs.
void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Sorted relative paths of regular files only, so directories and traversal order do not affect
// comparisons.
std::vector<std::string> files_under(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
}

// Builds a `FunctionDoc` with the doc text second, for short call sites. By default it has no
// parameters, returns `unit`, takes its first argument by value, and sets the last field to false.
FunctionDoc fn(std::string name, std::string doc, std::vector<ParamDoc> params = {}, std::string ret = "unit",
               Taken taken = Taken::Value) {
    return {std::move(name), std::move(params), std::move(ret), std::move(doc), taken, false};
}

// A small API in the shape of the real one: overloads, accessors, operators, a sub-module.
ApiDocs sample_api() {
    // The API uses the standard globals, so the root page has built-ins without index markers.
    ApiDocs api;
    api.globals = standard_globals();
    ModuleDoc voxel{"voxel", "/// Voxel", {}, {}, {}};
    // Each entry covers one case. `VoxelLocation`, `get$x`, `==` and `+` carry markers 1, 2, 5 and
    // 7. `east` has two overloads with 9 and 3. `west` shares 9 with `east`. `set$x` and
    // `to_string` have no marker. `ConstructIdentifier` has a blank after its marker.
    // `RecipeBuilder` has a heading instead of a marker. `anon$1` has a valid marker 0, yet none
    // of these last four reach the page.
    voxel.functions = {
        fn("VoxelLocation", "/// Makes a location.\n/// # index:1",
           {{"x", "integer"}, {"y", "integer"}, {"z", "integer"}}, "VoxelLocation"),
        fn("get$x", "/// The x coordinate.\n/// # index:2", {{"location", "VoxelLocation"}}, "integer", Taken::Ref),
        fn("set$x", "/// Sets x.", {{"location", "VoxelLocation"}, {"value", "integer"}}, "unit", Taken::Changes),
        fn("+", "/// Adds <a> & \"b\" 'c'.\n/// # index:7", {{"a", "VoxelLocation"}, {"b", "VoxelLocation"}},
           "VoxelLocation"),
        fn("==", "/// Equal.\n/// # index:5", {{"a", "VoxelLocation"}, {"b", "VoxelLocation"}}, "bool", Taken::Ref),
        fn("east", "/// One east.\n/// # index:9", {{"location", "VoxelLocation"}}, "VoxelLocation", Taken::Ref),
        fn("east", "/// Steps east.\n/// # index:3", {{"location", "VoxelLocation"}, {"steps", "integer"}},
           "VoxelLocation", Taken::Ref),
        fn("to_string", "", {{"v", "VoxelLocation"}}, "text", Taken::Ref),
        fn("ConstructIdentifier", "/// Blank after marker.\n/// # index: 8", {{"id", "text"}}, "text"),
        fn("RecipeBuilder", "/// Builds.\n/// # RecipeBuilder", {}, "RecipeBuilder"),
        fn("anon$1", "/// Hidden.\n/// # index:0"),
        fn("west", "/// One west.\n/// # index:9", {{"location", "VoxelLocation"}}, "VoxelLocation"),
    };
    // `ROT_UP` has a text form; `TICK_RATE` is a plain integer. The definitions write these as
    // `nil -- Up` style and `= 100` respectively.
    voxel.constants = {{"ROT_UP", "VoxelRotation", "Up"}, {"TICK_RATE", "integer", "100"}};
    ModuleDoc math{
        "math", "", {fn("lerp", "/// Blend.\n/// # index:1", {{"a", "float"}, {"b", "float"}}, "float")}, {}, {}};
    // `vec3_f64` is registered before `aabb` to show that the page tree sorts children by name.
    // `aabb`'s only function has no doc, so its page lists no items but still exists.
    math.submodules = {
        ModuleDoc{"vec3_f64", "", {fn("Vec3", "/// New.\n/// # index:1", {}, "Vec3")}, {}, {}},
        ModuleDoc{"aabb", "", {fn("get$min", "", {{"box", "AABB"}}, "Vec3")}, {}, {}},
    };
    ModuleDoc event{"event", "/// Event handling", {}, {{"ACCEPT", "EventResponse", "ACCEPT"}}, {}};
    ModuleDoc construct{"construct", "", {}, {}, {}};
    // Its first parameter is a `ConstructVariantBuilder` that it changes. The definitions expect
    // this function as an `---@overload` on the `voxel_module` class.
    construct.functions = {fn("voxel", "/// Places a voxel.\n/// # index:5",
                              {{"builder", "ConstructVariantBuilder"}, {"x", "integer"}}, "ConstructVariantBuilder",
                              Taken::Changes)};
    // Registered out of name order, so the tests can tell registration order from sorted order.
    api.modules = {event, voxel, math, construct};
    return api;
}

std::vector<std::string> item_names(const DocNode& node) {
    std::vector<std::string> out;
    for (const auto& item : node.items) out.push_back(item.name);
    return out;
}

// Throws for a missing child, so a lookup failure ends the test with the missing name.
const DocNode& child(const DocNode& node, const std::string& name) {
    for (const auto& c : node.children)
        if (c.name == name) return c;
    throw std::runtime_error("no child " + name);
}

}  // namespace

TEST(DocsSections, DocCommentsBecomeSections) {
    struct Case {
        const char* what;
        const char* doc;
        std::vector<Section> expected;
    };
    const Case cases[] = {
        {"description and marker", "/// Desc1\n/// Desc2\n/// # index:5", {{"Description", "Desc1\nDesc2"}}},
        {"leading heading gives an empty description",
         "/// # Example\n/// foo\n/// # index:1",
         {{"Description", ""}, {"Example", "foo"}}},
        {"trailing heading is dropped", "/// Does x.\n/// # RecipeBuilder", {{"Description", "Does x."}}},
        {"middle heading",
         "/// Desc\n/// # Example\n/// code\n/// # index:4",
         {{"Description", "Desc"}, {"Example", "code"}}},
        {"hidden code lines and no headings inside fences",
         "/// Text\n/// ```lua\n/// # hidden\n/// shown()\n/// ```\n/// # index:3",
         {{"Description", "Text\n```lua\nshown()\n```"}}},
        {"CRLF line ends", "/// A\r\n/// B\r\n/// # index:2", {{"Description", "A\nB"}}},
        {"other comment prefixes", "///A\n/** B **/\n/// # index:2", {{"Description", "A\n B "}}},
        {"heading takes the text after its first '# '",
         "/// # Panics # never\n/// ok",
         {{"Description", ""}, {"Panics # never", "ok"}}},
    };
    // `what` is printed on failure, so a mismatch names its case.
    for (const auto& c : cases) EXPECT_EQ(Section::extract_sections(c.doc), c.expected) << c.what;
}

TEST(DocsSections, FormatCommentsDropsMarkerPartsOfMultiLineEntries) {
    // Entries are joined with a newline after the marker line is removed from each one. An entry
    // that holds only a marker contributes nothing, so the result is empty.
    EXPECT_EQ(format_comments({"/// a\n/// # index:3", "/// b"}), "a\nb");
    EXPECT_EQ(format_comments({"/// # index:3"}), "");
}

// `parse_index` reads only the last marker and accepts only digits, with an optional leading `+`.
// Any other character fails: a blank, a trailing `x`, a newline, a `-` sign, or nothing at all. So
// does a value too large for `uint64_t`.
TEST(DocsIndex, ParsesOnlyANumberAfterTheLastMarker) {
    struct Case {
        const char* doc;
        std::optional<std::uint64_t> index;
    };
    const Case cases[] = {
        {"/// x\n/// # index:12", 12},       {"/// # index:+7", 7},
        {"/// # index:1\n/// # index:3", 3}, {"/// # index: 8", std::nullopt},
        {"/// # index:8x", std::nullopt},    {"/// # index:8\n", std::nullopt},
        {"/// # index:", std::nullopt},      {"/// # index:+", std::nullopt},
        {"/// # index:-1", std::nullopt},    {"/// # index:99999999999999999999999", std::nullopt},
        {"/// no marker", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_index(c.doc), c.index) << c.doc;
}

// `extract_docs` returns either the page tree or an error string. The string is printed if it
// comes back instead of the tree.
TEST(DocsExtract, GroupsOverloadsOrdersByIndexAndLeavesOutUnusable) {
    auto tree = extract_docs(sample_api());
    ASSERT_TRUE(std::holds_alternative<DocNode>(tree)) << std::get<std::string>(tree);
    const DocNode& root = std::get<DocNode>(tree);
    EXPECT_EQ(root.ns, "global");
    EXPECT_TRUE(root.items.empty());  // built-ins carry no index marker

    std::vector<std::string> children;
    for (const auto& c : root.children) children.push_back(c.name);
    // Children are sorted by name (construct, event, math, voxel), although the modules were
    // registered as event, voxel, math, construct.
    EXPECT_EQ(children, (std::vector<std::string>{"construct", "event", "math", "voxel"}));

    const DocNode& voxel = child(root, "voxel");
    EXPECT_EQ(voxel.ns, "global/voxel");
    EXPECT_EQ(voxel.documentation, "/// Voxel");
    // east takes its first overload's doc (index 9); equal indices keep registration order.
    EXPECT_EQ(item_names(voxel), (std::vector<std::string>{"VoxelLocation", "get$x", "==", "+", "east", "west"}));
    // Item 4 is `east`, and it carries its first overload's whole doc text.
    EXPECT_EQ(voxel.items[4].doc, "/// One east.\n/// # index:9");

    const DocNode& math = child(root, "math");
    ASSERT_EQ(math.children.size(), 2u);
    // `aabb` comes first by name and is kept even though it has no items.
    EXPECT_EQ(math.children[0].ns, "global/math/aabb");
    EXPECT_TRUE(math.children[0].items.empty());
    EXPECT_EQ(math.children[1].ns, "global/math/vec3_f64");
}

// Module names become page paths. Parent steps, nested slashes, an empty name and `.` are refused
// with an error instead of a tree.
TEST(DocsExtract, RefusesModuleNamesThatCannotNamePages) {
    for (const char* bad : {"../escape", "a/b", "", "."}) {
        ApiDocs api;
        api.modules = {ModuleDoc{bad, "", {}, {}, {}}};
        EXPECT_TRUE(std::holds_alternative<std::string>(extract_docs(api))) << bad;
    }
    ApiDocs twice;
    twice.modules = {ModuleDoc{"voxel", "", {}, {}, {}}, ModuleDoc{"voxel", "", {}, {}, {}}};
    auto result = extract_docs(twice);
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    // A name registered twice is also refused, and the error text contains `twice`.
    EXPECT_NE(std::get<std::string>(result).find("twice"), std::string::npos);
}

// Renders one node with an operator item and an item whose name and example hold HTML
// metacharacters.
TEST(DocsPages, RendersItemsInOrderAndEscapes) {
    DocNode node{"global/voxel", "voxel", "/// Voxel", {}, {}};
    // Items are built as name, raw doc text and index; the page shows them in list order.
    node.items = {{"==", "/// Equal.\n/// # index:1", 1},
                  {"<&>\"'", "/// # Example\n/// a < b && c > \"d\" 'e'\n/// # index:2", 2}};
    const std::string page = render_page(node);
    const std::string head = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>voxel - Kestrunia</title>";
    EXPECT_EQ(page.substr(0, head.size()), head);
    // The body lists each item as a section followed by `<hr>`, with the page path under the
    // title. `<`, `&`, `>` and `"` are escaped but `'` is kept. The second item's leading heading
    // yields an empty `Description` paragraph before `Example`.
    const std::string body =
        "</head><body class=\"contain\"><h1>voxel</h1><p>global/voxel</p><hr>"
        "<section><h2>fn ==</h2><h3>Description</h3><p>Equal.</p></section><hr>"
        "<section><h2>fn &lt;&amp;&gt;&quot;'</h2><h3>Description</h3><p></p>"
        "<h3>Example</h3><p>a &lt; b &amp;&amp; c &gt; &quot;d&quot; 'e'</p></section><hr>"
        "</body></html>";
    ASSERT_NE(page.find("</head>"), std::string::npos);
    EXPECT_EQ(page.substr(page.find("</head>")), body);
    // Four links in the head: style sheet, two font preconnects (the second crossorigin), fonts.
    const std::string links = page.substr(head.size(), page.find("</head>") - head.size());
    EXPECT_NE(links.find("<link rel=\"stylesheet\" type=\"text/css\""), std::string::npos);
    EXPECT_NE(links.find("crossorigin>"), std::string::npos);
    EXPECT_NE(links.find("Raleway:wght@400;600;800&amp;display=swap"), std::string::npos);
}

// `lua_type` maps script type words to annotation types. `unit` and the empty word become `nil`. A
// union like `ItemStack | unit` loses its spaces. Array and named types pass through unchanged.
// Anything unusable falls back to `any`: a word with a space, a newline, or `any` inside a union.
TEST(DocsDefinitions, TypeWordsMapToEditorTypes) {
    struct Case {
        const char* type;
        const char* lua;
    };
    const Case cases[] = {
        {"float", "number"},
        {"integer", "integer"},
        {"bool", "boolean"},
        {"text", "string"},
        {"unit", "nil"},
        {"", "nil"},
        {"VoxelLocation", "VoxelLocation"},
        {"ItemStack | unit", "ItemStack|nil"},
        {"VoxelLocation[]", "VoxelLocation[]"},
        {"GUI context", "any"},
        {"any | ItemStack", "any"},
        {"a\nb", "any"},
    };
    for (const auto& c : cases) EXPECT_EQ(lua_type(c.type), c.lua) << c.type;
}

TEST(DocsDefinitions, DeclaresModulesTypesAndFunctions) {
    // Definitions are written from the sample API directly, with no files involved.
    const std::string lua = write_definitions(sample_api());
    EXPECT_EQ(lua.substr(0, 10), "---@meta\n\n");
    EXPECT_NE(lua.find("`function on_x(...)`"), std::string::npos);  // the handler rule for mod authors
    EXPECT_NE(lua.find("-- Every handler call runs the script's top-level statements again, in a fresh environment,\n"
                       "-- and then the handler with the argument values made for that call"),
              std::string::npos);
    // Each fragment must appear verbatim. Accessors become class fields that take the doc's first
    // line, and both `east` overloads join with `|`. Even the undocumented `to_string` becomes a
    // `self` method, and `+` becomes an `add` operator. The comparable type gets its `==`/`~=`
    // note. Constants without a number are written as `nil` with their text form in a comment.
    // Module functions list their parameters in order; `voxel.east` is declared with its second
    // overload's doc and parameters.
    for (const char* expected :
         {"---@class VoxelLocation\n---@field x integer The x coordinate.\n"
          "---@field east fun(self: VoxelLocation): VoxelLocation|fun(self: VoxelLocation, steps: integer): "
          "VoxelLocation\n"
          "---@field to_string fun(self: VoxelLocation): string\n"
          "---@field west fun(self: VoxelLocation): VoxelLocation\n"
          "---@operator add(VoxelLocation): VoxelLocation\n",
          "--- Values of this type compare with `==` and `~=`.\n---@class VoxelLocation", "---@class VoxelRotation\n",
          "-- module event {\nevent = {}\n---@type EventResponse\nevent.ACCEPT = nil -- ACCEPT\n",
          "---@type integer\nvoxel.TICK_RATE = 100\n",
          "--- Makes a location.\n---@param x integer\n---@param y integer\n---@param z integer\n"
          "---@return VoxelLocation\nfunction voxel.VoxelLocation(x, y, z) end\n",
          "--- Steps east.\n---@param location VoxelLocation\n---@param steps integer\n"
          "---@return VoxelLocation\nfunction voxel.east(location, steps) end\n",
          "---@class voxel_module\n---@overload fun(builder: ConstructVariantBuilder, x: integer): "
          "ConstructVariantBuilder\nvoxel = {}\n",
          "math.vec3_f64 = {}\n", "function math.lerp(a, b) end\n", "function math.vec3_f64.Vec3() end\n",
          "\n-- Scope variables: none\n"}) {
        EXPECT_NE(lua.find(expected), std::string::npos) << expected;
    }
    // Index markers only order the pages, so no trace of them reaches the definitions.
    EXPECT_EQ(lua.find("index:"), std::string::npos);     // markers only order the pages
    // `math` is never assigned a new table, so loading the file keeps Lua's own `math` functions.
    // Sub-modules are added to it as fields.
    EXPECT_EQ(lua.find("math = {}"), std::string::npos);  // merges into Lua's own math
    for (const char* absent : {"[\"get$", "[\"set$", "[\"+\"]", "[\"==\"]", "anon$"})
        EXPECT_EQ(lua.find(absent), std::string::npos) << absent;  // accessors and operators live on the types
    // Modules are written in name order, and sub-modules within a module are too (`aabb` before
    // `vec3_f64`).
    EXPECT_LT(lua.find("-- module event {"), lua.find("-- module math {"));
    EXPECT_LT(lua.find("-- module math {"), lua.find("-- module voxel {"));
    EXPECT_LT(lua.find("math.aabb = {}"), lua.find("math.vec3_f64 = {}"));
}

// Mod authors get the limits and what each kind of work costs in figures they can plan with.
TEST(DocsDefinitions, RunLimitsAreStatedInFigures) {
    // Each line states a run limit or a cost as a number. On failure the head of the file up to
    // the operators section is printed for comparison.
    const std::string lua = write_definitions(sample_api());
    for (const char* expected :
         {"--   Event handlers: 5000000 instructions, 10 ms and 256 MiB per run.",
          "--   text functions (upper, lower, reverse, format, pack, utf8.len, ...): 1 unit per 4 bytes;",
          "(sub, rep, concatenation, plain find): 1 unit per 16 bytes;", "--   import: 2 units per byte of source; load: what compiling its text costs",
          "class 1 unit per 2 bytes of the class each time it is tried;", "table.sort 4 units per comparison",
          "--   next and pairs: 1 unit per 2 table slots looked at.", "1 MiB of new tables and texts per run",
          "a message of 10000 values costs 20000 units to send."}) {
        EXPECT_NE(lua.find(expected), std::string::npos) << expected << "\n" << lua.substr(0, lua.find("-- Operators"));
    }
}

// Adds names and texts that would break Lua source if copied verbatim: a keyword as a function and
// parameter name, quotes and newlines in names, a blank and a digit-first parameter, a doc line
// trying to become an annotation, and a constant and property text with line breaks.
TEST(DocsDefinitions, HostileNamesAndTextsStayValidLua) {
    ApiDocs api = sample_api();
    ModuleDoc odd{"odd", "", {}, {}, {}};
    odd.functions = {
        fn("end", "/// Keyword name.\r os.exit() \n///@param injected",
           {{"end", "integer"}, {"", "GUI context"}, {"9 lives", "float"}}),
        fn("we\"ird\nname", "/// x", {{"function", "text"}}),
        fn("get$bad field\nx", "/// y", {{"t", "Thing"}}, "integer"),
    };
    odd.constants = {{"NOT A NAME", "text", "line\nbreak"}};
    api.modules.push_back(odd);
    api.types = {
        TypeDoc{"Thing", "/// A thing.\n/// more", {{"size", "float", "Its\nsize", true}}, {{"*", "float", "Thing"}}}};
    const std::string lua = write_definitions(api);

    lua_State* L = luaL_newstate();
    // `luaL_loadbufferx` only compiles the chunk in text mode, so the `os.exit()` text in a doc is
    // never run. A status of `LUA_OK` shows the whole file is valid Lua.
    int status = luaL_loadbufferx(L, lua.data(), lua.size(), "=api.lua", "t");
    std::string error = status == LUA_OK ? "" : lua_tostring(L, -1);
    lua_close(L);
    EXPECT_EQ(status, LUA_OK) << error << "\n" << lua;

    // Unusable parameter names are made usable. A keyword gains a trailing `_`. An empty name
    // becomes `arg` plus its position, here 2. A name with a blank or a leading digit has those
    // characters replaced with `_`.
    EXPECT_NE(lua.find("---@param end_ integer\n---@param arg2 any\n---@param _9_lives number\n"), std::string::npos);
    // The carriage return becomes a space, and `///@param` becomes `--- @param`, so the doc text
    // cannot add an annotation of its own.
    EXPECT_NE(lua.find("--- Keyword name.  os.exit() \n--- @param injected\n"), std::string::npos);
    // A newline in a property doc becomes a space, and the `*` operator on `Thing` is declared as
    // `mul`.
    EXPECT_NE(lua.find("---@field size number Its size\n---@operator mul(number): Thing\n"), std::string::npos);
}

namespace {

// Each instance owns its own temporary folder, and `docs` starts out not existing.
struct DocsRun {
    kest::test::TempDir tmp{"kest_docs_"};
    fs::path docs = tmp.path / "docs";
    std::ostringstream out, err;
    // Both streams are emptied first, so each call's output can be compared alone even when a test
    // runs twice.
    int run(const ApiDocs& api = sample_api()) {
        out.str("");
        err.str("");
        return kest::run_startup(docs, api, out, err);
    }
    // The exact progress lines of a successful run, naming the folder and the `api.lua` path it
    // writes.
    std::string expected_lines() const {
        const std::string d = docs.string();
        return "Init...\nConsole.\nClearing `" + d + "`\nCreating definitions...\nAPI definition generated to " +
               (docs / "api.lua").string() + "\nDocumentation generated to `" + d + "`\n";
    }
};

// The sorted set a successful run over the sample API leaves: the marker, `api.lua`, the root
// page, and one page for each module and sub-module.
const std::vector<std::string> sample_files = {
    "DO_NOT_PUT_STUFF_HERE.txt", "api.lua",          "global.html",           "global/construct.html",
    "global/event.html",         "global/math.html", "global/math/aabb.html", "global/math/vec3_f64.html",
    "global/voxel.html"};

}  // namespace

TEST(DocsGenerate, WritesMarkerDefinitionsAndPages) {
    DocsRun r;
    ASSERT_EQ(r.run(), 0) << r.err.str();
    EXPECT_EQ(r.out.str(), r.expected_lines());
    EXPECT_EQ(r.err.str(), "");
    EXPECT_EQ(files_under(r.docs), sample_files);

    const std::string marker = read_file(r.docs / "DO_NOT_PUT_STUFF_HERE.txt");
    // The marker text is 73 bytes with no trailing newline.
    EXPECT_EQ(marker.size(), 73u);
    EXPECT_EQ(marker, "The contents of this folder are deleted and then generated on game start.");
    // The file on disk is exactly the string `write_definitions` returns for the same API.
    EXPECT_EQ(read_file(r.docs / "api.lua"), write_definitions(sample_api()));

    // With no items and no built-in markers, the root page ends right after its path and first
    // `<hr>`.
    const std::string root = read_file(r.docs / "global.html");
    EXPECT_NE(root.find("<h1>global</h1><p>global</p><hr></body></html>"), std::string::npos);
    const std::string voxel = read_file(r.docs / "global" / "voxel.html");
    EXPECT_NE(voxel.find("<p>global/voxel</p>"), std::string::npos);
    // Each heading is searched from where the previous one was found, so the loop checks order as
    // well as presence.
    std::size_t at = 0;
    for (const char* heading : {"fn VoxelLocation", "fn get$x", "fn ==", "fn +", "fn east", "fn west"}) {
        std::size_t next = voxel.find(heading, at);
        ASSERT_NE(next, std::string::npos) << heading;
        at = next;
    }
    // Functions without a usable marker leave no trace on the page.
    for (const char* absent : {"to_string", "ConstructIdentifier", "RecipeBuilder", "anon$"})
        EXPECT_EQ(voxel.find(absent), std::string::npos) << absent;
}

// After a first run, the folder carries the marker and may be regenerated. Stray files, old
// sub-folders and a link inside all go.
TEST(DocsGenerate, RegeneratesOverItsOwnFolder) {
    DocsRun r;
    ASSERT_EQ(r.run(), 0);
    write_text(r.docs / "stray.txt", "user file inside the generated folder");
    fs::create_directories(r.docs / "global" / "old");
    write_text(r.docs / "global" / "old" / "page.html", "old");
    fs::path outside = r.tmp.path / "outside";  // a link inside goes, never what it points at
    fs::create_directory(outside);
    write_text(outside / "keep.txt", "keep");
    fs::create_directory_symlink(outside, r.docs / "link");
    ASSERT_EQ(r.run(), 0) << r.err.str();
    EXPECT_EQ(r.out.str(), r.expected_lines());
    EXPECT_EQ(files_under(r.docs), sample_files);
    // `symlink_status` does not follow the link, so this confirms the link itself was removed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(r.docs / "link")));
    // The link's target lives outside the folder and keeps its content.
    EXPECT_EQ(read_file(outside / "keep.txt"), "keep");

    fs::remove_all(r.docs);
    // An existing empty folder is also accepted and filled.
    fs::create_directory(r.docs);  // an empty folder may go as well
    ASSERT_EQ(r.run(), 0) << r.err.str();
    EXPECT_EQ(files_under(r.docs), sample_files);
}

// Each block is an existing `docs` that startup did not make, and each run must fail and leave it
// as it was.
TEST(DocsGenerate, NeverWipesAFolderItDidNotMake) {
    {
        DocsRun r;
        fs::create_directories(r.docs / "notes");
        write_text(r.docs / "thesis.tex", "precious");
        write_text(r.docs / "notes" / "a.txt", "also precious");
        // Without the marker file, the folder is refused after the `Clearing` line. The error
        // names the marker, and the user's files stay exactly as written.
        EXPECT_NE(r.run(), 0);
        EXPECT_EQ(r.out.str(), "Init...\nConsole.\nClearing `" + r.docs.string() + "`\n");
        EXPECT_EQ(r.err.str().rfind("Should be able to create folder `" + r.docs.string() + "`.", 0), 0u)
            << r.err.str();
        EXPECT_NE(r.err.str().find("DO_NOT_PUT_STUFF_HERE.txt"), std::string::npos);
        EXPECT_EQ(files_under(r.docs), (std::vector<std::string>{"notes/a.txt", "thesis.tex"}));
        EXPECT_EQ(read_file(r.docs / "thesis.tex"), "precious");
    }
    {
        DocsRun r;  // a plain file named docs
        // A plain file with the folder's name is refused and keeps its content.
        write_text(r.docs, "not a folder");
        EXPECT_NE(r.run(), 0);
        EXPECT_EQ(read_file(r.docs), "not a folder");
    }
    {
        DocsRun r;  // a link to a folder that carries the marker: neither the link nor its target goes
        fs::path target = r.tmp.path / "elsewhere";
        fs::create_directory(target);
        write_text(target / "DO_NOT_PUT_STUFF_HERE.txt", "x");
        write_text(target / "keep.txt", "keep");
        // `docs` itself is a link to a folder that holds the marker, and startup refuses it: the
        // link stays a link, and the target keeps its files.
        fs::create_directory_symlink(target, r.docs);
        EXPECT_NE(r.run(), 0);
        EXPECT_TRUE(fs::is_symlink(r.docs));
        EXPECT_EQ(read_file(target / "keep.txt"), "keep");
    }
    {
        DocsRun r;  // a folder named like the marker is not the marker
        // A directory with the marker's name does not count as the marker, so the folder is
        // refused.
        fs::create_directories(r.docs / "DO_NOT_PUT_STUFF_HERE.txt");
        write_text(r.docs / "mine.txt", "mine");
        EXPECT_NE(r.run(), 0);
        EXPECT_EQ(read_file(r.docs / "mine.txt"), "mine");
    }
}

TEST(DocsGenerate, ReportsAFolderItCannotCreate) {
    DocsRun r;
    // The parent folder is missing as well, so creation fails.
    r.docs = r.tmp.path / "missing" / "docs";  // only one level is created
    EXPECT_NE(r.run(), 0);
    // The error starts with the folder path followed by a blank, and definitions are never
    // started.
    EXPECT_EQ(r.err.str().rfind("Should be able to create folder `" + r.docs.string() + "`. ", 0), 0u) << r.err.str();
    EXPECT_EQ(r.out.str().find("Creating definitions"), std::string::npos);
    // No part of the missing path is created.
    EXPECT_FALSE(fs::exists(r.tmp.path / "missing"));
}

// The module name is refused only when the pages are built, after `api.lua` has already been
// written. The run reports the extraction error and returns non-zero.
TEST(DocsGenerate, ExtractionErrorStopsAfterTheDefinitions) {
    DocsRun r;
    ApiDocs api;
    api.modules = {ModuleDoc{"../up", "", {}, {}, {}}};
    EXPECT_NE(r.run(api), 0);
    EXPECT_EQ(r.err.str().rfind("failed to generate documentation: ", 0), 0u) << r.err.str();
    EXPECT_TRUE(fs::exists(r.docs / "api.lua"));
    // No page is written outside the folder for the `../up` name.
    EXPECT_FALSE(fs::exists(r.tmp.path / "up.html"));
}
