#include "modules/mod.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "modules/assets.hpp"
#include "modules/client.hpp"
#include "modules/construct.hpp"
#include "modules/entity.hpp"
#include "modules/event.hpp"
#include "modules/game.hpp"
#include "modules/item.hpp"
#include "modules/math_module.hpp"
#include "modules/metadata.hpp"
#include "modules/model.hpp"
#include "modules/physics_module.hpp"
#include "modules/recipe.hpp"
#include "modules/setting.hpp"
#include "modules/shader.hpp"
#include "modules/sound.hpp"
#include "modules/texture.hpp"
#include "modules/ui.hpp"
#include "modules/voxel.hpp"
#include "modules/sandbox.hpp"
#include "modules/world.hpp"

namespace kest::modules {

namespace {

// Registry keys.
char kChunkCacheKey, kDispatchersKey;

// Allocations from this size on are charged to the run (and check its deadline).
constexpr std::size_t kLargeAlloc = std::size_t{16} << 10;

std::atomic<std::uint64_t> g_next_script_id{1};

}  // namespace

using I = Engine::Internal;
using sandbox::push_fresh_env;

// ---- registry ----------------------------------------------------------------------------------

ApiRegistry::ApiRegistry(std::vector<const ModuleTable*> modules) : modules_(std::move(modules)) {
    std::function<void(const ModuleTable&)> walk = [&](const ModuleTable& m) {
        for (const auto& f : m.functions) {
            auto it = by_name_.find(f.name);
            OverloadSet* set;
            if (it == by_name_.end()) {
                global_.push_back(std::make_unique<OverloadSet>(f.name));
                set = global_.back().get();
                by_name_.emplace(f.name, set);
            } else {
                set = const_cast<OverloadSet*>(it->second);
            }
            set->rows.push_back(&f);
        }
        for (const auto& t : m.types) types_.emplace(t.key, &t);
        for (const auto& s : m.submodules) walk(s);
    };
    for (const auto* m : modules_) walk(*m);
    for (auto& set : global_) set->finish();
}

namespace {

// Whether some argument is taken by both without widening (conservative: true when unsure).
bool may_overlap(const TypeDesc& a, const TypeDesc& b) {
    if (a.kind == Kind::Any || b.kind == Kind::Any) return true;
    const bool a_nil = a.optional || a.kind == Kind::Unit, b_nil = b.optional || b.kind == Kind::Unit;
    if (a_nil && b_nil) return true;
    if (a.kind != b.kind) return false;
    return a.kind != Kind::Custom || a.custom == b.custom;
}

}  // namespace

void ApiRegistry::OverloadSet::finish() {
    first_try.assign(rows.size(), FirstTry::Exact);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& params = rows[i]->params;
        bool alone = true;
        for (std::size_t j = 0; j < rows.size(); ++j) {
            const auto& other = rows[j]->params;
            if (j == i || other.size() != params.size()) continue;
            alone = false;
            bool overlap = true;
            for (std::size_t k = 0; k < params.size() && overlap; ++k) overlap = may_overlap(*other[k].type, *params[k].type);
            if (j < i && overlap) first_try[i] = FirstTry::No;
        }
        if (alone && rows[i]->checked) first_try[i] = FirstTry::Checked;
    }
    last.store(rows.empty() ? kNoRow : 0, std::memory_order_relaxed);
}

const ApiRegistry::OverloadSet* ApiRegistry::global_set(std::string_view name) const {
    auto it = by_name_.find(std::string(name));
    return it == by_name_.end() ? nullptr : it->second;
}

const std::vector<const ModuleTable*>& standard_modules() {
    static const std::vector<const ModuleTable*> list = {
        &event_module(),   &voxel_module(),   &construct_module(), &world_module(),   &assets_module(),
        &metadata_module(), &ui_module(),     &entity_module(),    &model_module(),   &item_module(),
        &setting_module(),
        &shader_module(),  &texture_module(), &recipe_module(),    &sound_module(),   &physics_module(),
        &game_module(),    &client_module(),  &math_module()};
    return list;
}

const std::shared_ptr<const ApiRegistry>& standard_api() {
    static const std::shared_ptr<const ApiRegistry> api = std::make_shared<ApiRegistry>(standard_modules());
    return api;
}

Outcome<std::shared_ptr<const CompiledScript>> make_compiled_script(std::string path, std::string source) {
    return std::make_shared<const CompiledScript>(CompiledScript{std::move(path), std::move(source), g_next_script_id++});
}

std::string file_script_text(std::string bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.erase(0, 3);
    // As the loader does: the line ends at the first line feed, whatever carriage returns it holds.
    if (bytes.starts_with('#')) bytes.erase(0, std::min(bytes.find('\n'), bytes.size()));
    return bytes;
}

const TypeRow* ApiRegistry::type_row(const TypeKey* key) const {
    auto it = types_.find(key);
    return it == types_.end() ? nullptr : it->second;
}

const TypeRow* detail::find_type_row(lua_State* L, const TypeKey* key) {
    return Engine::Internal::of(L)->api().type_row(key);
}

// ---- dispatch ------------------------------------------------------------------------------------

namespace {

bool row_matches(const FunctionRow& row, lua_State* L, bool widen) {
    for (std::size_t i = 0; i < row.params.size(); ++i)
        if (!accepts(*row.params[i].type, L, static_cast<int>(i) + 1, widen)) return false;
    return true;
}

[[noreturn]] void no_match(lua_State* L, const ApiRegistry::OverloadSet& set, int n) {
    std::string got;
    for (int i = 1; i <= n; ++i) {
        if (i > 1) got += ", ";
        got += detail::kind_name(L, i);
    }
    std::string cands;
    for (const auto* r : set.rows) {
        cands += "\n    ";
        cands += set.name + "(";
        for (std::size_t i = 0; i < r->params.size(); ++i) {
            if (i) cands += ", ";
            cands += r->params[i].name + ": " + describe(*r->params[i].type);
        }
        cands += ")";
    }
    detail::raise(L, "no overload of '%s' takes (%s); candidates:%s", set.name.c_str(), got.c_str(), cands.c_str());
}

int invoke_row(lua_State* L, const ApiRegistry::OverloadSet& set, const FunctionRow& row) {
    if (row.taken == Taken::Changes && detail::user_header(L, 1)->constant)
        detail::raise(L, "'%s' would change a constant %s", set.name.c_str(), detail::kind_name(L, 1));
    return row.invoke(L);
}

using FirstTry = ApiRegistry::OverloadSet::FirstTry;

// Exact matches first, in registration order, then the same with integers widened to floats.
int resolve(lua_State* L, const ApiRegistry::OverloadSet& set) {
    const int n = lua_gettop(L);
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t i = 0; i < set.rows.size(); ++i) {
            const FunctionRow* row = set.rows[i];
            if (static_cast<int>(row->params.size()) != n || !row_matches(*row, L, pass == 1)) continue;
            const FirstTry first = set.first_try[i];
            if ((first == FirstTry::Checked || (first == FirstTry::Exact && pass == 0)) &&
                set.last.load(std::memory_order_relaxed) != i)
                set.last.store(i, std::memory_order_relaxed);
            return invoke_row(L, set, *row);
        }
    }
    no_match(L, set, n);
}

// The row picked last is tried first (see OverloadSet::first_try), then the full resolution.
int dispatch_set(lua_State* L, const ApiRegistry::OverloadSet& set) {
    const std::size_t hint = set.last.load(std::memory_order_relaxed);
    if (hint != ApiRegistry::OverloadSet::kNoRow) {
        const FunctionRow& row = *set.rows[hint];
        switch (set.first_try[hint]) {
            case FirstTry::Checked: return row.checked(L);  // falls back to resolve_call itself
            case FirstTry::Exact:
                if (static_cast<int>(row.params.size()) == lua_gettop(L) && row_matches(row, L, false))
                    return invoke_row(L, set, row);
                break;
            case FirstTry::No: break;
        }
    }
    return resolve(L, set);
}

const ApiRegistry::OverloadSet& running_set(lua_State* L) {
    return *static_cast<const ApiRegistry::OverloadSet*>(lua_touserdata(L, lua_upvalueindex(1)));
}

int dispatcher(lua_State* L) { return dispatch_set(L, running_set(L)); }

// A set of one row needs no dispatcher of its own: the row's checked entry is the closure's
// function, and the closure's upvalue (the set) serves the resolution when the check fails.
lua_CFunction entry_of(const ApiRegistry::OverloadSet& set) {
    return set.rows.size() == 1 && set.first_try[0] == FirstTry::Checked ? set.rows[0]->checked : dispatcher;
}

// `a == b` on values with no comparison between their types is false, as anywhere else in Lua.
int eq_dispatcher(lua_State* L) {
    const auto& set = *static_cast<const ApiRegistry::OverloadSet*>(lua_touserdata(L, lua_upvalueindex(1)));
    for (int pass = 0; pass < 2; ++pass)
        for (const FunctionRow* row : set.rows)
            if (row->params.size() == 2 && row_matches(*row, L, pass == 1)) return row->invoke(L);
    lua_pushboolean(L, 0);
    return 1;
}

int module_call(lua_State* L) {
    lua_remove(L, 1);  // the module itself
    return dispatcher(L);
}

// One dispatcher closure per name and engine, shared by globals, module tables and metatables.
void push_dispatcher(lua_State* L, const ApiRegistry::OverloadSet* set) {
    lua_rawgetp(L, LUA_REGISTRYINDEX, &kDispatchersKey);
    if (lua_rawgetp(L, -1, set) == LUA_TFUNCTION) {
        lua_remove(L, -2);
        return;
    }
    lua_pop(L, 1);
    lua_pushlightuserdata(L, const_cast<ApiRegistry::OverloadSet*>(set));
    lua_pushcclosure(L, entry_of(*set), 1);
    lua_pushvalue(L, -1);
    lua_rawsetp(L, -3, set);
    lua_remove(L, -2);
}

bool is_identifier(std::string_view s) {
    if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    return true;
}

// A name the type does not have is the script's mistake, not a silent nil.
[[noreturn]] void no_member(lua_State* L, const char* type_name, int key) {
    detail::raise(L, "%s has no property or method '%s'", type_name, luaL_tolstring(L, key, nullptr));
}

thread_local lua_State* t_direct_read = nullptr;

// Marks the getter run straight from type_index on L for as long as it lives.
class DirectRead {
public:
    explicit DirectRead(lua_State* L) : saved_(t_direct_read) { t_direct_read = L; }
    ~DirectRead() { t_direct_read = saved_; }
    DirectRead(const DirectRead&) = delete;
    DirectRead& operator=(const DirectRead&) = delete;

private:
    lua_State* saved_;
};

// __index of a custom type with properties: one look-up in its members table (upvalue 1), where a
// method is its dispatcher and a property is its getter's row (see direct_getter) or `true`, its
// getter then found in upvalue 2. A name that is both is the property.
int type_index(lua_State* L) {
    lua_pushvalue(L, 2);
    switch (lua_rawget(L, lua_upvalueindex(1))) {
        case LUA_TFUNCTION: return 1;
        case LUA_TLIGHTUSERDATA: {
            // Only the VM calls this, with a value of the type at 1: the row takes it as it is.
            const auto* row = static_cast<const FunctionRow*>(lua_touserdata(L, -1));
            lua_settop(L, 1);
            const DirectRead direct(L);
            return row->invoke(L);
        }
        case LUA_TBOOLEAN:
            lua_pushvalue(L, 2);
            lua_rawget(L, lua_upvalueindex(2));
            lua_pushvalue(L, 1);
            lua_call(L, 1, 1);
            return 1;
        default: no_member(L, detail::kind_name(L, 1), 2);
    }
}

// __index of the methods table of a type without properties (the type's own __index, so that a
// method is found by the VM's table look-up with no call): only misses get here, with the methods
// table and the key; upvalue 1 is the type's name.
int methods_miss(lua_State* L) {
    no_member(L, lua_tostring(L, lua_upvalueindex(1)), 2);
}

int type_newindex(lua_State* L) {
    lua_pushvalue(L, 2);
    if (lua_rawget(L, lua_upvalueindex(1)) == LUA_TNIL)
        detail::raise(L, "%s has no settable property '%s'", detail::kind_name(L, 1), luaL_tolstring(L, 2, nullptr));
    lua_pushvalue(L, 1);
    lua_pushvalue(L, 3);
    lua_call(L, 2, 0);
    return 0;
}

int type_gc(lua_State* L) {
    auto destroy = reinterpret_cast<void (*)(void*)>(lua_touserdata(L, lua_upvalueindex(1)));
    void* p = lua_touserdata(L, 1);
    if (p && lua_rawlen(L, 1) >= sizeof(UserHeader)) destroy(p);
    return 0;
}

// The row of a property's getter set that the set's resolution picks for a value of `type`
// alone, when it can be run without a call of the set's dispatcher (a property is read often,
// and a call costs more than most getters): the type's own one-parameter row, with no row before
// it that could take a value of the type. Null otherwise.
const FunctionRow* direct_getter(const ApiRegistry::OverloadSet& set, const TypeKey* type) {
    const TypeDesc self{Kind::Custom, type};
    for (const FunctionRow* row : set.rows) {
        if (row->params.size() != 1) continue;
        if (row->receiver() == type) return row->taken == Taken::Changes ? nullptr : row;
        if (may_overlap(*row->params[0].type, self)) return nullptr;
    }
    return nullptr;
}

void register_type(lua_State* L, const ApiRegistry& api, const TypeRow& type) {
    lua_newtable(L);  // metatable
    const int mt = lua_gettop(L);
    lua_pushstring(L, type.key->name);
    lua_setfield(L, mt, "__name");
    lua_pushstring(L, type.key->name);
    lua_setfield(L, mt, "__metatable");
    if (type.destroy) {
        lua_pushlightuserdata(L, reinterpret_cast<void*>(type.destroy));
        lua_pushcclosure(L, type_gc, 1);
        lua_setfield(L, mt, "__gc");
    }
    lua_newtable(L);  // getters
    lua_newtable(L);  // methods and, as `true`, properties
    lua_newtable(L);  // setters
    const int getters = mt + 1, methods = mt + 2, setters = mt + 3;
    bool has_getters = false;
    std::vector<std::pair<std::string, const FunctionRow*>> direct;
    for (const auto& set : api.global_sets()) {
        bool mine = false;
        std::size_t arity = 0;
        for (const auto* r : set->rows)
            if (r->receiver() == type.key) {
                mine = true;
                arity = r->params.size();
            }
        if (!mine) continue;
        std::string_view name = set->name;
        if (name.starts_with("get$")) {
            push_dispatcher(L, set.get());
            lua_setfield(L, getters, std::string(name.substr(4)).c_str());
            has_getters = true;
            if (const FunctionRow* row = direct_getter(*set, type.key)) direct.emplace_back(name.substr(4), row);
        } else if (name.starts_with("set$")) {
            push_dispatcher(L, set.get());
            lua_setfield(L, setters, std::string(name.substr(4)).c_str());
        } else if (name == "==") {
            lua_pushlightuserdata(L, set.get());
            lua_pushcclosure(L, eq_dispatcher, 1);
            lua_setfield(L, mt, "__eq");
        } else if (const char* mm = metamethod_for(name, arity)) {
            push_dispatcher(L, set.get());
            lua_setfield(L, mt, mm);
        } else if (is_identifier(name)) {
            push_dispatcher(L, set.get());
            lua_setfield(L, methods, set->name.c_str());
            if (name == "to_string") {
                push_dispatcher(L, set.get());
                lua_setfield(L, mt, "__tostring");
            }
        }
    }
    if (has_getters) {
        // Properties win over methods of the same name.
        lua_pushnil(L);
        while (lua_next(L, getters)) {
            lua_pop(L, 1);
            lua_pushvalue(L, -1);
            lua_pushboolean(L, 1);
            lua_rawset(L, methods);
        }
        for (const auto& [name, row] : direct) {
            lua_pushlightuserdata(L, const_cast<FunctionRow*>(row));
            lua_setfield(L, methods, name.c_str());
        }
        lua_pushvalue(L, methods);
        lua_pushvalue(L, getters);
        lua_pushcclosure(L, type_index, 2);
    } else {
        lua_newtable(L);
        lua_pushstring(L, type.key->name);
        lua_pushcclosure(L, methods_miss, 1);
        lua_setfield(L, -2, "__index");
        lua_setmetatable(L, methods);
        lua_pushvalue(L, methods);
    }
    lua_setfield(L, mt, "__index");
    lua_pushvalue(L, setters);
    lua_pushcclosure(L, type_newindex, 1);
    lua_setfield(L, mt, "__newindex");
    lua_settop(L, mt);
    lua_rawsetp(L, LUA_REGISTRYINDEX, type.key);
}

// ---- read-only module proxies ------------------------------------------------------------------
// A module is a zero-size userdata whose hidden metatable indexes the backing table: rawset and
// table functions cannot reach the backing table, so no script changes what another one sees.

int proxy_newindex(lua_State* L) {
    detail::raise(L, "module '%s' is read-only", lua_tostring(L, lua_upvalueindex(1)));
}

int proxy_next(lua_State* L) {
    lua_settop(L, 2);
    if (lua_next(L, lua_upvalueindex(1))) return 2;
    lua_pushnil(L);
    return 1;
}

int proxy_pairs(lua_State* L) {
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_pushcclosure(L, proxy_next, 1);
    lua_pushnil(L);
    lua_pushnil(L);
    return 3;
}

int proxy_tostring(lua_State* L) {
    lua_pushfstring(L, "module: %s", lua_tostring(L, lua_upvalueindex(1)));
    return 1;
}

// Replaces the backing table at the top of the stack with its proxy.
void make_proxy(lua_State* L, const char* name, const ApiRegistry::OverloadSet* callable) {
    const int backing = lua_gettop(L);
    // With a header of no type, so that type checks can take any full userdata for a header.
    *static_cast<UserHeader*>(lua_newuserdatauv(L, sizeof(UserHeader), 0)) = UserHeader{nullptr, false};
    lua_newtable(L);
    const int mt = lua_gettop(L);
    lua_pushvalue(L, backing);
    lua_setfield(L, mt, "__index");
    lua_pushstring(L, name);
    lua_pushcclosure(L, proxy_newindex, 1);
    lua_setfield(L, mt, "__newindex");
    lua_pushvalue(L, backing);
    lua_pushcclosure(L, proxy_pairs, 1);
    lua_setfield(L, mt, "__pairs");
    lua_pushstring(L, name);
    lua_pushcclosure(L, proxy_tostring, 1);
    lua_setfield(L, mt, "__tostring");
    lua_pushliteral(L, "module");
    lua_setfield(L, mt, "__metatable");
    if (callable) {
        lua_pushlightuserdata(L, const_cast<ApiRegistry::OverloadSet*>(callable));
        lua_pushcclosure(L, module_call, 1);
        lua_setfield(L, mt, "__call");
    }
    lua_setmetatable(L, -2);
    lua_replace(L, backing);
}

// Fills the backing table at `t` with the module's rows (overloads of the module only), its
// sub-modules and its constants, in registration order.
void fill_module(lua_State* L, int t, const ModuleTable& m, std::vector<std::unique_ptr<ApiRegistry::OverloadSet>>& sets) {
    std::vector<ApiRegistry::OverloadSet*> local;
    for (const auto& f : m.functions) {
        ApiRegistry::OverloadSet* s = nullptr;
        for (auto* x : local)
            if (x->name == f.name) s = x;
        if (!s) {
            sets.push_back(std::make_unique<ApiRegistry::OverloadSet>(f.name));
            s = sets.back().get();
            local.push_back(s);
        }
        s->rows.push_back(&f);
    }
    for (auto* s : local) {
        s->finish();
        lua_pushlightuserdata(L, s);
        lua_pushcclosure(L, entry_of(*s), 1);
        lua_setfield(L, t, s->name.c_str());
    }
    for (const auto& sub : m.submodules) {
        lua_newtable(L);
        fill_module(L, lua_gettop(L), sub, sets);
        const ApiRegistry::OverloadSet* callable = nullptr;
        for (auto& s : sets)
            if (s->name == sub.name && !s->rows.empty() && s->rows.front() >= &sub.functions.front() &&
                s->rows.front() <= &sub.functions.back())
                callable = s.get();
        make_proxy(L, sub.name.c_str(), callable);
        lua_setfield(L, t, sub.name.c_str());
    }
    for (const auto& c : m.constants) {
        c.push(L);
        lua_setfield(L, t, c.name.c_str());
    }
}

}  // namespace

int detail::resolve_call(lua_State* L) { return resolve(L, running_set(L)); }

namespace detail {
bool direct_property_read(lua_State* L);
}

// A getter's error names no script position, as when the getter ran as a call of its own: true
// while a getter runs straight from type_index and L's running function is type_index itself.
bool detail::direct_property_read(lua_State* L) {
    if (t_direct_read != L) return false;
    lua_Debug ar;
    if (!lua_getstack(L, 0, &ar) || !lua_getinfo(L, "f", &ar)) return false;
    const bool direct = lua_tocfunction(L, -1) == &type_index;
    lua_pop(L, 1);
    return direct;
}

// ---- engine set-up ---------------------------------------------------------------------------

namespace {

struct InitData {
    Engine* engine;
    const ApiRegistry* api;
    std::vector<std::unique_ptr<ApiRegistry::OverloadSet>>* sets;
};

void open_sandbox(lua_State* L, const ApiRegistry& api, std::vector<std::unique_ptr<ApiRegistry::OverloadSet>>& sets) {
    lua_newtable(L);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kDispatchersKey);
    lua_newtable(L);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kChunkCacheKey);

    sandbox::open_libraries(L);
    lua_pushglobaltable(L);
    const int G = lua_gettop(L);

    // Custom types.
    for (const auto* m : api.modules()) {
        std::function<void(const ModuleTable&)> types = [&](const ModuleTable& mod) {
            for (const auto& t : mod.types) register_type(L, api, t);
            for (const auto& s : mod.submodules) types(s);
        };
        types(*m);
    }

    // Every function under its plain name.
    for (const auto& set : api.global_sets()) {
        if (!is_identifier(set->name)) continue;
        push_dispatcher(L, set.get());
        lua_setfield(L, G, set->name.c_str());
    }

    // Module tables; `math` merges into Lua's own. A module named like one of its functions is
    // callable.
    for (const auto* m : api.modules()) {
        if (m->name == "math") lua_getfield(L, G, "math");
        else lua_newtable(L);
        fill_module(L, lua_gettop(L), *m, sets);
        // The module table hides the global function of its name (construct's `voxel`, voxel's
        // `model`), so calling the table calls that function.
        make_proxy(L, m->name.c_str(), api.global_set(m->name));
        lua_setfield(L, G, m->name.c_str());
    }

    // Standard library tables become read-only too.
    for (const char* name : {"string", "table", "math", "utf8", "coroutine", "os"}) {
        lua_getfield(L, G, name);
        if (lua_type(L, -1) == LUA_TTABLE) {
            make_proxy(L, name, nullptr);
            lua_setfield(L, G, name);
        } else {
            lua_pop(L, 1);
        }
    }

    // Scope tables look names up in the globals, which no script can reach directly.
    sandbox::set_scope_fallback(L, G);
    lua_settop(L, G - 1);
}

int init_engine(lua_State* L) {
    auto* d = static_cast<InitData*>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    open_sandbox(L, *d->api, *d->sets);
    return 0;
}

std::string error_text(lua_State* L, int idx) {
    if (lua_type(L, idx) == LUA_TSTRING) return lua_tostring(L, idx);
    if (lua_type(L, idx) == LUA_TNUMBER) {
        lua_pushvalue(L, idx);
        std::string s = lua_tostring(L, -1);
        lua_pop(L, 1);
        return s;
    }
    return std::string("(error object is a ") + luaL_typename(L, idx) + " value)";
}


}  // namespace

// ---- engine ---------------------------------------------------------------------------------------

void* Engine::alloc(void* ud, void* ptr, std::size_t osize, std::size_t nsize) {
    auto* e = static_cast<Engine*>(ud);
    const std::size_t old = ptr ? osize : 0;
    if (nsize == 0) {
        if (ptr && SmallBlocks::holds(old)) e->blocks_.give(ptr, old);
        else std::free(ptr);
        e->used_ -= old;
        return nullptr;
    }
    if (nsize > old && e->used_ + (nsize - old) > e->options_.memory_limit) {
        // Lua answers a refusal with a full collection and asks again: only a second refusal in a
        // row means the script really holds too much, which then stops the run.
        if (e->refused_) {
            e->out_of_memory_ = true;
            if (sandbox::in_run()) sandbox::stop(*e, "not enough memory");
        }
        e->refused_ = true;
        return nullptr;
    }
    // One instruction can copy a long string (concatenation) and many such instructions fit
    // between two hook checks, so sizeable allocations are charged and check the deadline too.
    if (nsize >= old + kLargeAlloc && sandbox::charge_allocation(*e, nsize - old))
        return nullptr;  // a memory error; the top level reports the limit
    void* p = e->resize(ptr, old, nsize);
    if (!p) return nullptr;
    if (nsize > old) e->refused_ = false;  // a collection's own shrinking does not count
    e->used_ = e->used_ - old + nsize;
    return p;
}

void* Engine::resize(void* ptr, std::size_t old, std::size_t size) {
    const bool was_small = ptr && SmallBlocks::holds(old), small = SmallBlocks::holds(size);
    if (!ptr) return small ? blocks_.take(size) : std::malloc(size);
    if (!was_small && !small) return std::realloc(ptr, size);
    if (was_small && small && SmallBlocks::same_class(old, size)) return ptr;
    void* moved = small ? blocks_.take(size) : std::malloc(size);
    if (!moved) return nullptr;
    std::memcpy(moved, ptr, std::min(old, size));
    if (was_small) blocks_.give(ptr, old);
    else std::free(ptr);
    return moved;
}

Engine::Engine(std::shared_ptr<const ApiRegistry> api, EngineOptions options)
    : api_(std::move(api)), options_(std::move(options)) {
    L_ = lua_newstate(&Engine::alloc, this);
    if (!L_) throw std::bad_alloc();
    // Handlers make short-lived objects on every call (a fresh scope, its closures, vectors) while
    // the engine's own tables live long: a generational collector mostly looks at the young ones,
    // where the incremental one walks the whole heap every few ticks, each walk a burst of cache
    // misses inside one tick.
    lua_gc(L_, LUA_GCGEN, 0, 0);
    lua_sethook(L_, sandbox::hook, LUA_MASKCOUNT, sandbox::kMaxCallDepth + 1);
    InitData d{this, api_.get(), &module_sets_};
    lua_pushcfunction(L_, init_engine);
    lua_pushlightuserdata(L_, &d);
    if (lua_pcall(L_, 1, 0, 0) != LUA_OK) {
        std::string err = error_text(L_, -1);
        lua_close(L_);
        throw std::runtime_error("script engine set-up failed: " + err);
    }
}

Engine::~Engine() {
    lua_close(L_);
}

std::optional<std::string> Engine::protect_raw(void (*fn)(lua_State*, void*), void* data) {
    struct Call {
        void (*fn)(lua_State*, void*);
        void* data;
    } call{fn, data};
    std::optional<std::string> err;
    {
    sandbox::RunScope run(*this, L_);
    ++run_depth_;
    lua_pushcfunction(L_, [](lua_State* L) -> int {
        auto* c = static_cast<Call*>(lua_touserdata(L, 1));
        lua_settop(L, 0);
        char message[512];
        try {
            c->fn(L, c->data);
            return 0;
        } catch (const std::exception& e) {
            std::snprintf(message, sizeof message, "%s", e.what());
        }
        if (sandbox::stop_reason()) sandbox::raise_stop(L);
        return luaL_error(L, "%s", message);
    });
    lua_pushlightuserdata(L_, &call);
    int rc = lua_pcall(L_, 1, 0, 0);
    if (rc != LUA_OK) {
        // A limit hit inside an allocation surfaces as a memory error: name the limit instead.
        const char* stop = sandbox::stop_reason();
        err = stop ? std::string(stop) : error_text(L_, -1);
        lua_pop(L_, 1);
    }
    --run_depth_;
    }
    if (run_depth_ == 0 && (out_of_memory_ || refused_)) {
        // Give the memory of the failed run back before the next one starts.
        lua_gc(L_, LUA_GCCOLLECT);
        out_of_memory_ = false;
        refused_ = false;
    }
    return err;
}

std::optional<std::string> Engine::check_syntax(std::string_view source, std::string_view chunkname) {
    std::string name(chunkname);
    std::optional<std::string> syntax;
    auto err = protect([&](lua_State* L) {
        if (luaL_loadbufferx(L, source.data(), source.size(), name.c_str(), "t") != LUA_OK)
            syntax = error_text(L, -1);
        lua_settop(L, 0);
    });
    return syntax ? syntax : err;
}

std::optional<std::string> Engine::call_raw(const CompiledScript& script, std::string_view function, int nargs,
                                            PushArgs push, TakeResult take, const FillScope* scope) {
    std::optional<std::string> failure;
    auto err = protect([&](lua_State* L) {
        // The compiled chunk of this script in this engine. The script runs as
        // `local _ENV = ...; <source>` so that each call gets its own scope, even nested ones.
        lua_rawgetp(L, LUA_REGISTRYINDEX, &kChunkCacheKey);
        const int cache = lua_gettop(L);
        if (lua_rawgeti(L, cache, static_cast<lua_Integer>(script.id)) != LUA_TFUNCTION) {
            lua_pop(L, 1);
            std::string text = "local _ENV = ...; ";
            text += script.source;
            std::string chunkname = "@" + script.path;
            if (luaL_loadbufferx(L, text.data(), text.size(), chunkname.c_str(), "t") != LUA_OK) lua_error(L);
            if (++cached_chunks_ > 4096) {  // bounded: scripts come and go as files change
                cached_chunks_ = 1;
                lua_newtable(L);
                lua_replace(L, cache);
                lua_pushvalue(L, cache);
                lua_rawsetp(L, LUA_REGISTRYINDEX, &kChunkCacheKey);
            }
            lua_pushvalue(L, -1);
            lua_rawseti(L, cache, static_cast<lua_Integer>(script.id));
        }
        const int chunk = lua_gettop(L);
        push_fresh_env(L);
        const int env = lua_gettop(L);
        if (scope) (*scope)(L, env);
        lua_pushvalue(L, chunk);
        lua_pushvalue(L, env);
        lua_call(L, 1, 0);  // top-level statements, in this call's scope

        lua_pushlstring(L, function.data(), function.size());
        lua_rawget(L, env);
        bool found = false;
        if (lua_type(L, -1) == LUA_TFUNCTION) {
            lua_Debug ar;
            lua_pushvalue(L, -1);
            lua_getinfo(L, ">u", &ar);
            found = ar.nparams == nargs || (ar.isvararg && ar.nparams <= nargs);
        }
        if (!found) {
            failure = "Function not found: " + std::string(function) + " with " + std::to_string(nargs) +
                      (nargs == 1 ? " parameter" : " parameters");
            return;
        }
        luaL_checkstack(L, nargs + 2, "too many arguments");
        int n = push(L);
        lua_call(L, n, 1);
        failure = take(L, lua_gettop(L));
    });
    return err ? err : failure;
}

Outcome<std::string> Engine::eval(std::string_view text, std::string_view chunkname,
                                  const FnRef<void(lua_State*, int)>* scope) {
    std::string out;
    std::string name(chunkname);
    auto err = protect([&](lua_State* L) {
        std::string expr = "return " + std::string(text);
        if (luaL_loadbufferx(L, expr.data(), expr.size(), name.c_str(), "t") != LUA_OK) {
            lua_pop(L, 1);
            if (luaL_loadbufferx(L, text.data(), text.size(), name.c_str(), "t") != LUA_OK) lua_error(L);
        }
        push_fresh_env(L);
        if (scope) (*scope)(L, lua_gettop(L));
        lua_setupvalue(L, -2, 1);
        lua_call(L, 0, 1);
        if (lua_isnil(L, -1)) out = "()";
        else {
            std::size_t len;
            const char* s = luaL_tolstring(L, -1, &len);
            out.assign(s, len);
        }
    });
    if (err) return Outcome<std::string>::failure(std::move(*err));
    return out;
}

Engine& CallContext::engine() const { return *I::of(L); }

std::optional<std::string> CallContext::call(Callback cb, int nresults, const std::function<int(lua_State*)>& push_args) {
    lua_pushvalue(L, cb.index);
    int n = push_args(L);
    if (lua_pcall(L, n, nresults, 0) == LUA_OK) return std::nullopt;
    if (sandbox::stop_reason()) sandbox::raise_stop(L);
    std::string e = error_text(L, -1);
    lua_pop(L, 1);
    return e;
}

void Engine::set_run_limits(std::uint64_t instruction_budget, std::chrono::milliseconds time_limit) {
    options_.instruction_budget = instruction_budget;
    options_.time_limit = time_limit;
}

std::unique_ptr<Engine> create_engine(std::shared_ptr<const ApiRegistry> api, EngineOptions options) {
    return std::make_unique<Engine>(std::move(api), std::move(options));
}

std::unique_ptr<Engine> create_execution_engine(EngineOptions options) {
    return create_engine(standard_api(), std::move(options));
}

}  // namespace kest::modules
