/*
 * Builds the ApiDocs model from the module registration tables. Modules, functions and constants
 * are copied into doc records in registration order, and each script type found in any module or
 * submodule is described once with its properties and operators. ConstantTexts starts one engine
 * over the same tables, so a constant's shown value is the text of the value it pushes, and that
 * engine serves the whole module walk.
 */
#include "docs/registry_docs.hpp"

#include <memory>
#include <set>
#include <string>

#include "modules/mod.hpp"

namespace kest::docs {

namespace {

using modules::ModuleTable;

Taken doc_taken(modules::Taken t) {
    switch (t) {
        case modules::Taken::Value: return Taken::Value;
        case modules::Taken::Ref: return Taken::Ref;
        case modules::Taken::Changes: return Taken::Changes;
    }
    // Reached only for a value outside the three enumerators.
    return Taken::Value;
}

FunctionDoc function_doc(const modules::FunctionRow& row) {
    FunctionDoc f;
    f.name = row.name;
    for (const auto& p : row.params) f.params.push_back({p.name, modules::describe(*p.type)});
    f.return_type = modules::describe(*row.returns);
    f.doc = row.doc;
    f.taken = doc_taken(row.taken);
    f.needs_context = row.needs_context;
    return f;
}

// Display texts of the constants, read from the values an engine actually pushes.
class ConstantTexts {
public:
    explicit ConstantTexts(const std::vector<const ModuleTable*>& modules) {
        try {
            engine_ = modules::create_engine(std::make_shared<modules::ApiRegistry>(modules));
        } catch (const std::exception&) {
            engine_.reset();  // texts fall back to the constants' names
        }
    }

    // Pushes the constant inside protect, and a userdata without __tostring keeps the name. When
    // the metafield is found it is pushed, so it is popped to make luaL_tolstring convert the
    // value itself.
    std::string text(const modules::ConstantRow& c) {
        std::string out = c.name;
        if (!engine_) return out;
        engine_->protect([&](lua_State* L) {
            c.push(L);
            const bool custom = lua_type(L, -1) == LUA_TUSERDATA;
            if (custom && luaL_getmetafield(L, -1, "__tostring") == LUA_TNIL) return;  // no text form
            if (custom) lua_pop(L, 1);
            std::size_t len = 0;
            const char* s = luaL_tolstring(L, -1, &len);
            out.assign(s, len);
        });
        return out;
    }

private:
    std::unique_ptr<modules::Engine> engine_;
};

ModuleDoc module_doc(const ModuleTable& m, ConstantTexts& texts) {
    ModuleDoc d;
    d.name = m.name;
    d.doc = m.doc;
    for (const auto& f : m.functions) d.functions.push_back(function_doc(f));
    for (const auto& c : m.constants) d.constants.push_back({c.name, modules::describe(*c.type), texts.text(c)});
    for (const auto& s : m.submodules) d.submodules.push_back(module_doc(s, texts));
    return d;
}

// `seen` holds key addresses, so a type registered in several tables is listed once, at its first
// place in depth-first order.
void collect_types(const ModuleTable& m, std::vector<const modules::TypeKey*>& out, std::set<const modules::TypeKey*>& seen) {
    for (const auto& t : m.types)
        if (seen.insert(t.key).second) out.push_back(t.key);
    for (const auto& s : m.submodules) collect_types(s, out, seen);
}

// Dropping the first four characters of a getter's or setter's name gives the property name, and a
// property is writable when a setter cuts to the same name. Properties get an empty doc. Only
// operators with exactly two parameters are listed, with the second parameter's type as the
// operand.
TypeDoc type_doc(const std::vector<const ModuleTable*>& modules, const modules::TypeKey* key) {
    TypeDoc t;
    t.name = key->name;
    const modules::TypeMembers members = modules::members_of(modules, key);
    std::set<std::string> writable;
    for (const auto* s : members.setters) writable.insert(s->name.substr(4));
    std::set<std::string> listed;
    // A setter without a getter is a write-only property: the function rows describe it, as they
    // carry the doc comments.
    for (const auto* g : members.getters) {
        std::string name = g->name.substr(4);
        // Repeated getters for one name keep only the first one's return type.
        if (!listed.insert(name).second) continue;
        t.properties.push_back({name, modules::describe(*g->returns), "", writable.contains(name)});
    }
    for (const auto* op : members.operators)
        if (op->params.size() == 2)
            t.operators.push_back({op->name, modules::describe(*op->params[1].type), modules::describe(*op->returns)});
    return t;
}

}  // namespace

// Globals come from standard_globals, as in builtin_api_docs. All modules are walked for types
// before any TypeDoc is built, and each type is looked up across the whole module list.
ApiDocs api_docs_from(const std::vector<const ModuleTable*>& modules) {
    ApiDocs api;
    api.globals = standard_globals();
    ConstantTexts texts(modules);
    for (const auto* m : modules) api.modules.push_back(module_doc(*m, texts));
    std::vector<const modules::TypeKey*> keys;
    std::set<const modules::TypeKey*> seen;
    for (const auto* m : modules) collect_types(*m, keys, seen);
    for (const auto* key : keys) api.types.push_back(type_doc(modules, key));
    return api;
}

}  // namespace kest::docs
