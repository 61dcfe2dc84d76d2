#pragma once
// The registration rows of a module as one line each, for tests that compare them with the
// API's tables.
#include <functional>
#include <string>
#include <vector>

#include "docs/docs.hpp"
#include "modules/mod.hpp"

namespace kest::test {

// One line per registration as the engine holds it: the module path, the script name, parameter
// names and types, the result, the doc comment's index marker ("#-": doc without marker, "(no doc)":
// none at all) and how the first argument is taken.
inline std::string spell(const std::string& path, const modules::FunctionRow& f) {
    std::string s = path + " " + f.name + "(";
    for (std::size_t i = 0; i < f.params.size(); ++i) {
        if (i) s += ", ";
        s += f.params[i].name + ": " + modules::describe(*f.params[i].type);
    }
    s += ") -> " + modules::describe(*f.returns);
    if (f.doc.empty()) s += " (no doc)";
    else if (auto index = docs::parse_index(f.doc)) s += " #" + std::to_string(*index);
    else s += " #-";
    if (f.taken == modules::Taken::Ref) s += " ref";
    if (f.taken == modules::Taken::Changes) s += " changes";
    if (f.needs_context) s += " context";
    return s;
}

inline std::vector<std::string> registered(const modules::ApiRegistry& api, const std::string& module) {
    std::vector<std::string> out;
    std::function<void(const modules::ModuleTable&, const std::string&)> walk =
        [&](const modules::ModuleTable& m, const std::string& path) {
            for (const auto& f : m.functions) out.push_back(spell(path, f));
            for (const auto& s : m.submodules) walk(s, path + "/" + s.name);
        };
    for (const auto* m : api.modules())
        if (m->name == module) walk(*m, m->name);
    return out;
}

}  // namespace kest::test
