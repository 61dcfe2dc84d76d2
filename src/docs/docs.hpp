#pragma once

// Script API documentation for mod authors: a plain description of the API (filled from the
// registration tables), the Lua definitions file for editors, and one HTML page per module.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kest::docs {

// A doc comment's last line is "/// # index:N"; N orders the module's page.
inline constexpr std::string_view index_marker = "# index:";

// The marker file that says a docs folder is ours to delete.
inline constexpr std::string_view marker_file_name = "DO_NOT_PUT_STUFF_HERE.txt";
inline constexpr std::string_view marker_file_text =
    "The contents of this folder are deleted and then generated on game start.";

// How a function takes its first argument (Ref and Changes make it a method of that type).
enum class Taken { Value, Ref, Changes };

struct ParamDoc {
    std::string name;  // may be empty (then shown by its type alone)
    std::string type;  // "integer", "float", "bool", "text", "unit", "VoxelLocation", "A | B", ...
};

// One registered function (one overload).
struct FunctionDoc {
    std::string name;  // script name: "east", "VoxelLocation", "get$x", "set$x", "==", "+"
    std::vector<ParamDoc> params;
    std::string return_type;
    std::string doc;  // "///" lines joined by '\n', normally ending "/// # index:N"; empty: none
    Taken taken = Taken::Value;
    bool needs_context = false;
};

struct ConstantDoc {
    std::string name;
    std::string type;
    std::string value;  // display text of the value ("100", "0.01", "Up")
};

struct PropertyDoc {
    std::string name;
    std::string type;
    std::string doc;
    bool writable = false;
};

struct OperatorDoc {
    std::string symbol;  // "+", "-", "*", "/", "==", "!="
    std::string operand_type;
    std::string result_type;
};

// Extra information on a custom type. Getters, setters, operators and methods registered as
// functions of a module are found from the functions themselves; these entries add to them.
struct TypeDoc {
    std::string name;
    std::string doc;
    std::vector<PropertyDoc> properties;
    std::vector<OperatorDoc> operators;
};

struct ModuleDoc {
    std::string name;                    // a plain identifier: it names a page and a folder
    std::string doc;                     // the module's doc text; carried, not shown on the pages
    std::vector<FunctionDoc> functions;  // in registration order
    std::vector<ConstantDoc> constants;
    std::vector<ModuleDoc> submodules;
};

struct ApiDocs {
    std::vector<FunctionDoc> globals;  // the global namespace: built-ins and standard library
    std::vector<ModuleDoc> modules;    // the static modules, in registration order
    std::vector<TypeDoc> types;
};

// The engine's own global functions (print, debug, import); their doc comments carry no index
// marker, so the global page lists none of them.
std::vector<FunctionDoc> standard_globals();

// The API as main documents it until the engine's registration tables are wired in.
ApiDocs builtin_api_docs();

// ---- Documentation tree -------------------------------------------------------------------

struct DocItem {
    std::string name;
    std::string doc;  // the doc comment of the first overload that has one
    std::uint64_t index = 0;
};

struct DocNode {
    std::string ns;    // "global", "global/voxel", "global/math/vec2_f64"
    std::string name;  // last part of ns
    std::string documentation;
    std::vector<DocItem> items;     // in page order
    std::vector<DocNode> children;  // ascending by name
};

// The number after the last index marker of `doc`, when the rest of the text is a decimal number
// (a leading '+' allowed).
std::optional<std::uint64_t> parse_index(std::string_view doc);

// Builds the page tree. Fails on module names that cannot name a page (empty, a path, a
// duplicate); functions without a usable doc comment are left out silently.
std::variant<DocNode, std::string> extract_docs(const ApiDocs& api);

// ---- HTML pages ---------------------------------------------------------------------------

struct Section {
    std::string name;
    std::string body;

    static std::vector<Section> extract_sections(std::string_view text);
    bool operator==(const Section&) const = default;
};

std::string format_comments(const std::vector<std::string>& lines);
std::string escape_html(std::string_view text);
std::string render_page(const DocNode& node);

// Writes the node's page under `docs_dir` and then its children's pages; the error text names
// the file and the system's reason.
std::optional<std::string> print_docs(const std::filesystem::path& docs_dir, const DocNode& node);

// ---- Definitions file ---------------------------------------------------------------------

// Maps a type text of the API to the editor's annotation type ("float" -> "number").
std::string lua_type(std::string_view type);
std::string write_definitions(const ApiDocs& api);

// ---- Start-up -----------------------------------------------------------------------------

// Clears `docs_dir` when it is absent, empty or holds the marker file; otherwise leaves it alone
// and returns why.
std::optional<std::string> clear_docs_folder(const std::filesystem::path& docs_dir);

// Clears and regenerates `docs_dir` (marker, api.lua, pages), printing the progress lines to
// `out`. Returns the failure text for standard error.
std::optional<std::string> generate_docs(const std::filesystem::path& docs_dir, const ApiDocs& api, std::ostream& out);

}  // namespace kest::docs

namespace kest {

// The program's start: the start-up lines, then the docs. Returns the exit status.
int run_startup(const std::filesystem::path& docs_dir, const docs::ApiDocs& api, std::ostream& out, std::ostream& err);

}  // namespace kest
