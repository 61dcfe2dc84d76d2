#include "modules/binding.hpp"

#include <cassert>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "modules/sandbox.hpp"
#include "util/utf8.hpp"

namespace kest::modules {

std::string describe(const TypeDesc& t) {
    std::string s;
    switch (t.kind) {
        case Kind::Unit: s = "unit"; break;
        case Kind::Integer: s = "integer"; break;
        case Kind::Float: s = "float"; break;
        case Kind::Bool: s = "bool"; break;
        case Kind::Text: s = "text"; break;
        case Kind::Any: s = "any"; break;
        case Kind::Callback: s = "callback"; break;
        case Kind::Custom: s = t.custom->name; break;
        case Kind::Array: s = (t.element ? describe(*t.element) : std::string("any")) + "[]"; break;
    }
    if (t.optional && t.kind != Kind::Unit && t.kind != Kind::Any) s += "?";
    return s;
}

bool accepts(const TypeDesc& t, lua_State* L, int idx, bool widen) {
    // The common cases, with one look at the argument less.
    if (!t.optional && t.kind == Kind::Custom) {
        UserHeader* h = nullptr;
        return detail::fit_arg(t, L, idx, h);
    }
    if (!t.optional && t.kind == Kind::Integer) return lua_isinteger(L, idx);
    int type = lua_type(L, idx);
    if (t.optional && type == LUA_TNIL) return true;
    switch (t.kind) {
        case Kind::Unit: return type == LUA_TNIL || type == LUA_TNONE;
        case Kind::Integer: return type == LUA_TNUMBER && lua_isinteger(L, idx);
        // A float parameter takes an integer only in the widening pass; an integer parameter never
        // takes a float.
        case Kind::Float: return type == LUA_TNUMBER && (widen || !lua_isinteger(L, idx));
        case Kind::Bool: return type == LUA_TBOOLEAN;
        case Kind::Text: return type == LUA_TSTRING;
        case Kind::Any: return type != LUA_TNONE;
        case Kind::Array: return type == LUA_TTABLE;
        case Kind::Callback: return type == LUA_TFUNCTION;
        case Kind::Custom: {
            UserHeader* h = detail::user_header(L, idx);
            return h && h->key == t.custom;
        }
    }
    return false;
}

bool detail::fit_arg(const TypeDesc& t, lua_State* L, int idx, UserHeader*& box) {
    if (t.kind != Kind::Custom || t.optional) return accepts(t, L, idx, true);
    box = user_header(L, idx);
    return box && box->key == t.custom;
}

const char* metamethod_for(std::string_view op, std::size_t param_count) {
    if (op == "==") return "__eq";
    if (op == "+") return "__add";
    if (op == "-") return param_count == 1 ? "__unm" : "__sub";
    if (op == "*") return "__mul";
    if (op == "/") return "__div";
    return nullptr;
}

TypeMembers members_of(const std::vector<const ModuleTable*>& modules, const TypeKey* type) {
    TypeMembers out;
    std::function<void(const ModuleTable&)> walk = [&](const ModuleTable& m) {
        for (const auto& f : m.functions) {
            if (f.receiver() != type) continue;
            std::string_view n = f.name;
            if (n.starts_with("get$")) out.getters.push_back(&f);
            else if (n.starts_with("set$")) out.setters.push_back(&f);
            else if (n == "==" || n == "!=" || n == "+" || n == "-" || n == "*" || n == "/") out.operators.push_back(&f);
            else out.methods.push_back(&f);
        }
        for (const auto& s : m.submodules) walk(s);
    };
    for (const auto* m : modules) walk(*m);
    return out;
}

namespace detail {

namespace {

// One copy out of an engine: the tables on the path from the top value (a table met again on it
// contains itself) and what the copy has taken so far, so that a value built to blow up (a table
// holding the same big table many times over) is refused instead of copied.
struct ValueCopy {
    lua_State* L;
    std::vector<const void*> path;
    std::size_t values = 0;
    std::size_t bytes = 0;
    std::string error;

    bool fail(std::string why) {
        error = std::move(why);
        return false;
    }

    bool take(int idx, ScriptValue& out) {
        idx = lua_absindex(L, idx);
        if (++values > kMaxCopiedValues)
            return fail("holds more than " + std::to_string(kMaxCopiedValues) + " values");
        switch (lua_type(L, idx)) {
            case LUA_TNONE:
            case LUA_TNIL: out = {}; return true;
            case LUA_TBOOLEAN: out = {static_cast<bool>(lua_toboolean(L, idx))}; return true;
            case LUA_TNUMBER:
                if (lua_isinteger(L, idx)) out = {static_cast<std::int64_t>(lua_tointeger(L, idx))};
                else out = {static_cast<double>(lua_tonumber(L, idx))};
                return true;
            case LUA_TSTRING: {
                std::size_t n;
                const char* s = lua_tolstring(L, idx, &n);
                bytes += n;
                if (bytes > kMaxCopiedBytes)
                    return fail("holds more than " + std::to_string(kMaxCopiedBytes >> 20) + " MiB of text");
                out = {std::string(s, n)};
                return true;
            }
            case LUA_TTABLE: {
                const void* self = lua_topointer(L, idx);
                for (const void* p : path)
                    if (p == self) return fail("contains itself");
                if (path.size() >= static_cast<std::size_t>(kMaxCopiedDepth))
                    return fail("is nested deeper than " + std::to_string(kMaxCopiedDepth) + " tables");
                path.push_back(self);
                luaL_checkstack(L, 3, "value nested too deeply");
                ScriptValue::Table t;
                lua_pushnil(L);
                while (lua_next(L, idx)) {
                    ScriptValue k, v;
                    if (!take(-2, k) || !take(-1, v)) {
                        lua_pop(L, 2);
                        return false;
                    }
                    t.emplace_back(std::move(k), std::move(v));
                    lua_pop(L, 1);
                }
                path.pop_back();
                out = {std::move(t)};
                return true;
            }
            case LUA_TUSERDATA: {
                UserHeader* h = user_header(L, idx);
                const TypeRow* row = h ? find_type_row(L, h->key) : nullptr;
                if (!row || !row->clone) return fail(std::string("contains a ") + kind_name(L, idx) + ", which cannot be copied");
                const void* value = reinterpret_cast<const char*>(h) + offsetof(UserBox<std::max_align_t>, value);
                out = {ScriptValue::Custom{row, row->clone(value)}};
                return true;
            }
            case LUA_TTHREAD: return fail("contains a coroutine, which cannot be copied");
            default:
                return fail(std::string("contains a ") + lua_typename(L, lua_type(L, idx)) + ", which cannot be copied");
        }
    }
};

}  // namespace

std::optional<ScriptValue> copy_script_value(lua_State* L, int idx, std::string& error) {
    ValueCopy copy{L, {}, 0, 0, {}};
    ScriptValue out;
    const bool copied = copy.take(idx, out);
    // The copy is bounded (kMaxCopied*), but a run pays for it like for any other work.
    sandbox::charge_copy(L, copy.values, copy.bytes);
    if (!copied) {
        error = std::move(copy.error);
        return std::nullopt;
    }
    return out;
}

ScriptValue to_script_value(lua_State* L, int idx) {
    std::string error;
    auto v = copy_script_value(L, idx, error);
    if (!v) raise(L, "the value cannot be passed on: it %s", error.c_str());
    return std::move(*v);
}

namespace {

// Pushes the value and counts what it made, for the charge.
void push_counted(lua_State* L, const ScriptValue& value, std::size_t& values, std::size_t& bytes) {
    luaL_checkstack(L, 3, "value nested too deeply");
    ++values;
    std::visit(
        [&](const auto& x) {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<X, std::monostate>) lua_pushnil(L);
            else if constexpr (std::is_same_v<X, bool>) lua_pushboolean(L, x);
            else if constexpr (std::is_same_v<X, std::int64_t>) lua_pushinteger(L, x);
            else if constexpr (std::is_same_v<X, double>) lua_pushnumber(L, x);
            else if constexpr (std::is_same_v<X, std::string>) {
                bytes += x.size();
                lua_pushlstring(L, x.data(), x.size());
            } else if constexpr (std::is_same_v<X, ScriptValue::Table>) {
                lua_createtable(L, 0, static_cast<int>(std::min<std::size_t>(x.size(), 1u << 20)));
                for (const auto& [k, v] : x) {
                    push_counted(L, k, values, bytes);
                    push_counted(L, v, values, bytes);
                    lua_rawset(L, -3);
                }
            } else {
                x.type->push_copy(L, x.value.get());
            }
        },
        value.v);
}

}  // namespace

void charge_array(lua_State* L, std::size_t elements) {
    if (elements > sandbox::kChargedArrayElements) sandbox::charge_copy(L, elements, 0);
}

void push_script_value(lua_State* L, const ScriptValue& value) {
    std::size_t values = 0, bytes = 0;
    push_counted(L, value, values, bytes);
    if (values > 1 || bytes > sandbox::kChargedTextBytes) sandbox::charge_copy(L, values, bytes);
}

// Whether a property's getter runs without a call frame of its own (mod.cpp).
bool direct_property_read(lua_State* L);

void raise(lua_State* L, const char* fmt, ...) {
    // Once a run is stopped, whatever fails afterwards fails with the stop.
    if (sandbox::stop_reason()) sandbox::raise_stop(L);
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (direct_property_read(L)) lua_pushliteral(L, "");
    else luaL_where(L, 1);
    lua_pushstring(L, buf);
    lua_concat(L, 2);
    lua_error(L);
    __builtin_unreachable();
}

namespace {
char kKeptValuesKey;

// The engine's table of kept values (identity -> Lua object), weak in its values: an object no
// script holds any more is collected as before and made anew on the next push.
void push_kept_values(lua_State* L) {
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kKeptValuesKey) == LUA_TTABLE) return;
    lua_pop(L, 1);
    lua_newtable(L);
    lua_newtable(L);
    lua_pushliteral(L, "v");
    lua_setfield(L, -2, "__mode");
    lua_setmetatable(L, -2);
    lua_pushvalue(L, -1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kKeptValuesKey);
}
}  // namespace

namespace {
// Points the engine's slot for `identity` at the object on top of the stack.
void remember(Engine& engine, lua_State* L, const void* identity, const TypeKey* key) {
    auto& slot = Engine::Internal::kept_slot(engine, identity);
    lua_pushvalue(L, -1);
    if (slot.ref == LUA_NOREF) slot.ref = luaL_ref(L, LUA_REGISTRYINDEX);
    else lua_rawseti(L, LUA_REGISTRYINDEX, slot.ref);
    slot.identity = identity;
    slot.key = key;
}
}  // namespace

bool push_kept_value(lua_State* L, const void* identity, const TypeKey* key) {
    Engine* engine = Engine::Internal::of_checked(L);
    if (engine) {
        // The slot's reference keeps its object, and the object keeps what `identity` names alive,
        // so a matching slot is that identity's live object.
        const auto& slot = Engine::Internal::kept_slot(*engine, identity);
        if (slot.identity == identity && slot.key == key) {
            lua_rawgeti(L, LUA_REGISTRYINDEX, slot.ref);
            return true;
        }
    }
    push_kept_values(L);
    if (lua_rawgetp(L, -1, identity) == LUA_TUSERDATA) {
        // Collected objects leave the table before their finalizer frees what `identity` names, so
        // a hit is a live object of that identity; the type check covers two types at one address.
        // Every full userdata carries a header (see user_header).
        if (static_cast<const UserHeader*>(lua_touserdata(L, -1))->key == key) {
            lua_copy(L, -1, -2);
            lua_settop(L, -2);
            if (engine) remember(*engine, L, identity, key);
            return true;
        }
    }
    lua_settop(L, -3);
    return false;
}

void keep_value(lua_State* L, const void* identity) {
    push_kept_values(L);
    lua_pushvalue(L, -2);
    lua_rawsetp(L, -2, identity);
    lua_pop(L, 1);
    if (Engine* engine = Engine::Internal::of_checked(L))
        remember(*engine, L, identity, static_cast<const UserHeader*>(lua_touserdata(L, -1))->key);
}

void set_type_metatable(lua_State* L, const TypeKey* key) {
    Engine* engine = Engine::Internal::of_checked(L);
    auto* slot = engine ? &Engine::Internal::metatable_slot(*engine, key) : nullptr;
    if (slot && slot->key == key) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, slot->ref);
        lua_setmetatable(L, -2);
        return;
    }
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, key) != LUA_TTABLE) {
        lua_pop(L, 1);
        raise(L, "type %s is not registered in this engine", key->name);
    }
    if (slot) {
        // Metatables are never replaced, so the reference stays right for the engine's life.
        lua_pushvalue(L, -1);
        if (slot->ref == LUA_NOREF) slot->ref = luaL_ref(L, LUA_REGISTRYINDEX);
        else lua_rawseti(L, LUA_REGISTRYINDEX, slot->ref);
        slot->key = key;
    }
    lua_setmetatable(L, -2);
}

// Every full userdata a script can reach starts with a header: values made by push_custom carry
// their type, the others (module proxies) a null type. Light userdata never reach scripts but are
// refused all the same.
UserHeader* user_header(lua_State* L, int idx) {
    if (lua_type(L, idx) != LUA_TUSERDATA) return nullptr;
    auto* h = static_cast<UserHeader*>(lua_touserdata(L, idx));
    assert(lua_rawlen(L, idx) >= sizeof(UserHeader));
    return h->key ? h : nullptr;
}

const char* kind_name(lua_State* L, int idx) {
    switch (lua_type(L, idx)) {
        case LUA_TNUMBER: return lua_isinteger(L, idx) ? "integer" : "float";
        case LUA_TSTRING: return "text";
        case LUA_TBOOLEAN: return "bool";
        case LUA_TNIL:
        case LUA_TNONE: return "nil";
        case LUA_TTABLE: return "table";
        case LUA_TFUNCTION: return "function";
        case LUA_TUSERDATA: {
            UserHeader* h = user_header(L, idx);
            return h ? h->key->name : "userdata";
        }
        default: return lua_typename(L, lua_type(L, idx));
    }
}

void arg_error(lua_State* L, int idx, const char* expected) {
    raise(L, "bad argument #%d (%s expected, got %s)", idx, expected, kind_name(L, idx));
}

// Text handed to natives must be UTF-8: invalid text stored in a record would make it unreadable.
std::string_view checked_text(lua_State* L, int idx) {
    std::size_t n = 0;
    const char* s = lua_tolstring(L, idx, &n);
    std::string_view v(s, n);
    // Checking (and then copying) a text is work in C++ that grows with it: about 2 ns a byte with
    // the copy's fresh pages, far more than a plain copy.
    if (n > sandbox::kChargedTextBytes) sandbox::charge(L, static_cast<double>(n) * sandbox::kCheckedTextPrice);
    if (!is_valid_utf8(v)) raise(L, "bad argument #%d (text is not valid UTF-8)", idx);
    return v;
}

}  // namespace detail
ModuleBuilder& ModuleBuilder::add_function(std::string_view name, std::span<const std::string_view> param_names,
                                          std::string_view doc, const TypeDesc* returns,
                                          std::span<const TypeDesc* const> types, Taken taken, bool needs_context,
                                          detail::Invokers invokers) {
    FunctionRow row;
    row.name = std::string(name);
    row.doc = std::string(doc);
    row.returns = returns;
    row.taken = taken;
    row.needs_context = needs_context;
    row.invoke = invokers.invoke;
    row.checked = invokers.checked;
    if (needs_context) types = types.subspan(1);  // the context is not a script parameter
    if (types.size() != param_names.size())
        throw std::logic_error("parameter names do not match the signature of " + row.name);
    for (std::size_t i = 0; i < types.size(); ++i) row.params.push_back({std::string(param_names[i]), types[i]});
    table_.functions.push_back(std::move(row));
    return *this;
}

}  // namespace kest::modules
