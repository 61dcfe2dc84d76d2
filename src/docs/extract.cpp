/*
 * Turns an ApiDocs description into a tree of DocNode pages: a root node for the globals with one
 * child per registered module, nested by submodule. Each node's items are the function groups
 * whose doc carries an index marker, sorted by that index. Module names are checked as page names
 * and for duplicates among siblings, and the first failure ends the walk with an error message
 * instead of a tree. standard_globals supplies the engine's own functions both here and when the
 * docs are built from the registry.
 */
#include <algorithm>
#include <charconv>
#include <set>
#include <unordered_map>

#include "docs/docs.hpp"

namespace kest::docs {

// Each entry gives the name, parameters as name and type pairs, return type, doc text in the `///`
// form that format_comments later strips, how arguments are taken, and the context flag.
std::vector<FunctionDoc> standard_globals() {
    return {
        {"print",
         {{"...", "any"}},
         "unit",
         "/// Writes the values as text and a line end to standard output.",
         Taken::Value,
         false},
        {"debug",
         {{"value", "any"}},
         "unit",
         "/// Writes the value as text to standard output, prefixed with the script's name and line.",
         Taken::Value,
         false},
        {"import",
         {{"path", "text"}},
         "any",
         "/// Loads a module script from `./mods`: the path is relative to `./mods` and `.lua` is always\n"
         "/// put on it. Paths that leave `./mods` are refused. A module is loaded once per engine.",
         Taken::Value,
         false},
    };
}

// Only the globals are filled, so extract_docs on this value yields a root page with no children.
ApiDocs builtin_api_docs() {
    ApiDocs api;
    api.globals = standard_globals();
    return api;
}

// Reads the decimal number after the last occurrence of index_marker up to the end of the doc,
// allowing one leading '+'. Anything else after the marker, even a trailing space or newline,
// gives no index: "+12" after the marker yields 12, while "12 " yields nothing.
std::optional<std::uint64_t> parse_index(std::string_view doc) {
    std::size_t at = doc.rfind(index_marker);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view digits = doc.substr(at + index_marker.size());
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The digits were already checked, so from_chars fails here only on overflow: twenty digits
    // give no index rather than a wrapped value.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;  // out of range
    return value;
}

namespace {

// Names become page file names and path parts, so only ASCII letters, digits and '_' are allowed,
// which keeps slashes and dots out of the paths.
bool is_page_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// The first overload with a non-empty doc stands for its name's group. A group is dropped if no
// overload is documented, if its name starts with "anon$", or if its doc has no parseable index.
std::vector<DocItem> extract_items(const std::vector<FunctionDoc>& functions) {
    // Overloads grouped by name, groups in the order of their first registration.
    std::vector<std::pair<std::string, const FunctionDoc*>> groups;
    std::unordered_map<std::string, std::size_t> group_of;
    for (const auto& fn : functions) {
        // The group's position is stored only on a name's first sighting, so later overloads find
        // the same group.
        auto [it, fresh] = group_of.try_emplace(fn.name, groups.size());
        if (fresh) groups.emplace_back(fn.name, nullptr);
        auto& documented = groups[it->second].second;
        if (!documented && !fn.doc.empty()) documented = &fn;
    }
    std::vector<DocItem> items;
    for (const auto& [name, fn] : groups) {
        if (!fn || name.starts_with("anon$")) continue;
        auto index = parse_index(fn->doc);
        if (!index) continue;
        items.push_back({name, fn->doc, *index});
    }
    // A stable sort keeps registration order among items that share an index.
    std::stable_sort(items.begin(), items.end(), [](const DocItem& a, const DocItem& b) { return a.index < b.index; });
    return items;
}

// Declared ahead because extract_children and extract_module call each other.
std::variant<DocNode, std::string> extract_module(const ModuleDoc& module, const std::string& parent_ns);

// Returns an error for a sibling name that cannot name a page or repeats, or the first error from
// a child's subtree. On success the children end up sorted by name, whatever order they were
// registered in.
std::optional<std::string> extract_children(DocNode& node, const std::vector<ModuleDoc>& modules) {
    std::set<std::string> seen;
    for (const auto& module : modules) {
        if (!is_page_name(module.name))
            return "module name \"" + module.name + "\" in " + node.ns + " cannot name a page";
        if (!seen.insert(module.name).second) return "module \"" + module.name + "\" is registered twice in " + node.ns;
        auto child = extract_module(module, node.ns);
        if (auto* error = std::get_if<std::string>(&child)) return *error;
        node.children.push_back(std::move(std::get<DocNode>(child)));
    }
    std::sort(node.children.begin(), node.children.end(),
              [](const DocNode& a, const DocNode& b) { return a.name < b.name; });
    return std::nullopt;
}

std::variant<DocNode, std::string> extract_module(const ModuleDoc& module, const std::string& parent_ns) {
    DocNode node;
    // Namespaces grow as paths: a top-level module "math" gets "global/math", and print_docs picks
    // the page's folder from it.
    node.ns = parent_ns + "/" + module.name;
    node.name = module.name;
    node.documentation = module.doc;
    node.items = extract_items(module.functions);
    if (auto error = extract_children(node, module.submodules)) return *error;
    return node;
}

}  // namespace

std::variant<DocNode, std::string> extract_docs(const ApiDocs& api) {
    DocNode root;
    // The root namespace has no slash, so print_docs writes its page directly into the docs
    // folder.
    root.ns = "global";
    root.name = "global";
    root.items = extract_items(api.globals);
    if (auto error = extract_children(root, api.modules)) return *error;
    return root;
}

}  // namespace kest::docs
