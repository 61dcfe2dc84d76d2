#pragma once
// Typed Lua binding layer: registration tables and the templates that turn ordinary C++ functions
// into Lua callables.
//
// Usage, one module:
//
//   KEST_SCRIPT_TYPE(kest::VoxelLocation, "VoxelLocation")       // at namespace scope, once per type
//
//   const modules::ModuleTable& voxel_module() {
//       static const modules::ModuleTable table = [] {
//           modules::ModuleBuilder m("voxel", "/// Voxel");
//           m.type<VoxelLocation>();                                   // userdata with its metatable
//           m.fn<&make_location>("VoxelLocation", {"x", "y", "z"}, "/// Makes a location\n/// # index:1");
//           m.fn<&get_x>("get$x", {"location"}, "...");                // property `loc.x`
//           m.fn<&set_x>("set$x", {"location", "val"}, "...");          // `loc.x = 1`; T& first = changes
//           m.fn<&add>("+", {"a", "b"}, "...");                         // __add
//           m.constant("LIGHT_TRANSPARENT", LightValue{0});
//           return m.build();
//       }();
//       return table;
//   }
//
// The table is the single source for the engine (modules/mod.hpp registers it) and for the docs.
// Parameter kinds, the return kind and how the first argument is taken are read from the C++
// signature: `T&` first parameter = changes in place, `const T&` = ref, else value. A first
// parameter `CallContext&` marks a function that needs the calling context (it is not a script
// parameter). Native functions report failures by throwing `ScriptError` (or any std::exception);
// the thunk turns it into a Lua error after the C++ frames are gone.
#include <lua.hpp>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <initializer_list>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "util/thread_cpu_clock.hpp"

namespace kest::modules {

class Engine;

// A failure of a native function, shown to the script as a Lua error with this text.
struct ScriptError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Identity of a script-visible C++ type; its address keys the metatable in each engine.
struct TypeKey {
    const char* name;
};

template <class T>
struct ScriptTypeName;  // specialise with KEST_SCRIPT_TYPE

template <class T>
concept ScriptCustomType = requires { ScriptTypeName<std::remove_cvref_t<T>>::value; };

template <class T>
inline const TypeKey type_key{ScriptTypeName<T>::value};

#define KEST_SCRIPT_TYPE(T, NAME)                      \
    template <>                                        \
    struct kest::modules::ScriptTypeName<T> {          \
        static constexpr const char* value = NAME;     \
    };

enum class Kind { Unit, Integer, Float, Bool, Text, Any, Array, Callback, Custom };
enum class Taken { Value, Ref, Changes };

struct TypeDesc {
    Kind kind = Kind::Unit;
    const TypeKey* custom = nullptr;    // Kind::Custom
    const TypeDesc* element = nullptr;  // Kind::Array
    bool optional = false;              // also accepts / may return nil (unit)
};

// Neutral spelling: integer, float, bool, text, unit, any, callback, VoxelLocation, T[], T?.
std::string describe(const TypeDesc& t);

struct ParamRow {
    std::string name;
    const TypeDesc* type;
};

using Invoker = int (*)(lua_State*);

struct FunctionRow {
    std::string name;  // identifier, operator symbol or get$x / set$x
    std::vector<ParamRow> params;
    const TypeDesc* returns;
    std::string doc;  // "/// ..." lines joined by '\n', usually ending in "/// # index:N"; may be empty
    Taken taken = Taken::Value;
    bool needs_context = false;
    Invoker invoke = nullptr;  // runs the function on arguments the dispatcher checked
    // `invoke` behind its own check that the arguments are what this row takes (integers widened
    // to floats) and that a row changing its first argument does not get a constant; anything else
    // goes to the full overload resolution of the running dispatcher closure. The dispatcher runs
    // it where no other row of the set has the same arity, so the check decides alone.
    Invoker checked = nullptr;

    // The type whose method/property/operator this row is, or null.
    const TypeKey* receiver() const {
        return !params.empty() && params[0].type->kind == Kind::Custom && !params[0].type->optional
                   ? params[0].type->custom
                   : nullptr;
    }
};

// One script-visible type. Getters, setters, operators and methods are the function rows whose
// first parameter is this type (see receiver()); they are found by walking the module rows.
struct TypeRow {
    const TypeKey* key;
    void (*destroy)(void*) = nullptr;  // null when trivially destructible
    // Copying a value out of one engine and into another (see ScriptValue).
    std::shared_ptr<const void> (*clone)(const void* value) = nullptr;
    void (*push_copy)(lua_State* L, const void* value) = nullptr;
};

struct ConstantRow {
    std::string name;
    const TypeDesc* type;
    std::function<void(lua_State*)> push;
};

struct ModuleTable {
    std::string name;
    std::string doc;  // may be empty
    std::vector<FunctionRow> functions;
    std::vector<TypeRow> types;
    std::vector<ConstantRow> constants;
    std::vector<ModuleTable> submodules;
};

// ---- values that are not plain C++ types -------------------------------------------------------

// A script value of any kind, valid for the duration of the native call.
struct AnyValue {
    lua_State* L;
    int index;
};

// A script function given as argument, valid for the duration of the native call.
struct Callback {
    int index;
};

// Handed to natives that declare `CallContext&` first: lets them call script callbacks.
struct CallContext {
    lua_State* L;
    Engine& engine() const;
    // Calls the callback with the values pushed by `push_args` (returns how many it pushed) and
    // leaves `nresults` results on the stack. An error inside the callback is returned as its text and
    // does not propagate, except the run-limit and memory errors, which always reach the top.
    std::optional<std::string> call(Callback cb, int nresults, const std::function<int(lua_State*)>& push_args);
};

// ---- userdata ----------------------------------------------------------------------------------

struct UserHeader {
    const TypeKey* key;
    bool constant;
};

template <class T>
struct UserBox {
    UserHeader header;
    T value;
};

namespace detail {
// Charges the running script for an API call's copy of an array it passed (raises on a stop).
void charge_array(lua_State* L, std::size_t elements);
[[noreturn]] void raise(lua_State* L, const char* fmt, ...);
void set_type_metatable(lua_State* L, const TypeKey* key);
UserHeader* user_header(lua_State* L, int idx);  // null unless one of our userdata
const char* kind_name(lua_State* L, int idx);     // script-facing type name of a value
[[noreturn]] void arg_error(lua_State* L, int idx, const char* expected);
std::string_view checked_text(lua_State* L, int idx);
// No charge bounds what an API function does. Its calls are timed (in fast_ticks()), and the
// running script's time is looked at after them, while the function is watched: for its first
// kWatchedCalls calls, and again for kWatchedCalls calls after any timed call of it that took more
// than kQuickCallTicks (1 us at most); one in kSampledCalls of all API calls on a thread is timed
// besides. So a function whose calls keep taking longer is looked after at every call, and a loop
// of its calls is stopped about one call after its time is up, while a quick one costs a counter:
// its time goes to the next reading of the clock, where the run's instructions between two calls
// allow for most of it (util/thread_cpu_clock.hpp).
// The calls sampled are spaced unevenly (32 to 95 calls apart), so that a loop whose calls repeat
// in a cycle has each of them sampled in turn. Once a run's clock showed more time than its work
// could take, every call is timed for the rest of the run (modules/sandbox.cpp).
inline constexpr int kWatchedCalls = 8;
inline constexpr unsigned kSampledCalls = 64;
inline constexpr std::uint64_t kQuickCallTicks = 1000;
template <auto Fn>
inline std::atomic<int> watched_calls{kWatchedCalls};
// What a function's slowest timed call on this thread took in the top-level run `run`, in
// fast_ticks() (see trusted_ticks in modules/sandbox.hpp).
struct LastCall {
    std::uint64_t ticks = 0;
    std::uint64_t run = 0;
};
template <auto Fn>
inline thread_local LastCall t_last_call;
inline thread_local unsigned t_calls_to_sample = kSampledCalls;
inline bool sample_call() {
    if (--t_calls_to_sample != 0) return false;
    t_calls_to_sample = kSampledCalls / 2 + static_cast<unsigned>(fast_ticks() >> 4) % kSampledCalls;
    return true;
}
// Counts the timed call in `watched` and `last` and looks at the run's time (raises the run's time
// stop).
void after_timed_api_call(lua_State* L, std::atomic<int>& watched, LastCall& last, std::uint64_t started);
}  // namespace detail

// Pushes a new userdata holding a copy/move of v.
template <class T>
void push_custom(lua_State* L, T&& v, bool constant = false) {
    using U = std::remove_cvref_t<T>;
    static_assert(alignof(U) <= alignof(lua_Integer) || alignof(U) <= 8, "userdata alignment");
    void* mem = lua_newuserdatauv(L, sizeof(UserBox<U>), 0);
    auto* box = static_cast<UserBox<U>*>(mem);
    box->header = {&type_key<U>, constant};
    // The metatable (with __gc) is attached only after construction succeeded.
    new (&box->value) U(std::forward<T>(v));
    detail::set_type_metatable(L, &type_key<U>);
}

// Types whose values are shared handles on immutable objects (no script function changes one in
// place): a push gives the engine's one Lua object for the object pointed to, for as long as the
// engine keeps that Lua object, instead of making a new one each time. Specialise with
// `static constexpr bool value = true` and `static const void* identity(const T&)` (null: no object).
template <class T>
struct OnePerValue {
    static constexpr bool value = false;
};

namespace detail {
// Pushes the Lua object kept for `identity` and gives true, or pushes nothing and gives false.
bool push_kept_value(lua_State* L, const void* identity, const TypeKey* key);
// Keeps the value on top of the stack (left there) for `identity`; the engine may drop it when
// nothing else refers to it.
void keep_value(lua_State* L, const void* identity);
}  // namespace detail

template <class T>
void push_one_per_value(lua_State* L, const T& v) {
    const void* identity = OnePerValue<T>::identity(v);
    if (identity && detail::push_kept_value(L, identity, &type_key<T>)) return;
    push_custom(L, v);
    if (identity) detail::keep_value(L, identity);
}

template <class T>
T* to_custom(lua_State* L, int idx) {
    UserHeader* h = detail::user_header(L, idx);
    if (!h || h->key != &type_key<T>) return nullptr;
    return &reinterpret_cast<UserBox<T>*>(h)->value;
}

// ---- conversions ---------------------------------------------------------------------------------

template <class T, class = void>
struct Conv;

template <class T>
const TypeDesc& type_desc() {
    return Conv<std::remove_cvref_t<T>>::desc();
}

template <>
struct Conv<void> {
    static const TypeDesc& desc() {
        static const TypeDesc d{Kind::Unit};
        return d;
    }
};

template <>
struct Conv<bool> {
    static const TypeDesc& desc() {
        static const TypeDesc d{Kind::Bool};
        return d;
    }
    static bool get(lua_State* L, int i) { return lua_toboolean(L, i); }
    static void push(lua_State* L, bool v) { lua_pushboolean(L, v); }
};

template <class T>
struct Conv<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static const TypeDesc& desc() {
        static const TypeDesc d{Kind::Integer};
        return d;
    }
    static T get(lua_State* L, int i) {
        lua_Integer v = lua_tointeger(L, i);
        if constexpr (std::is_same_v<T, std::uint64_t>) {
            return static_cast<std::uint64_t>(v);  // same 64 bits
        } else if constexpr (std::is_unsigned_v<T>) {
            if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max())
                detail::raise(L, "argument #%d out of range (%lld)", i, static_cast<long long>(v));
            return static_cast<T>(v);
        } else if constexpr (sizeof(T) < sizeof(lua_Integer)) {
            if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
                detail::raise(L, "argument #%d out of range (%lld)", i, static_cast<long long>(v));
            return static_cast<T>(v);
        } else {
            return static_cast<T>(v);
        }
    }
    static void push(lua_State* L, T v) { lua_pushinteger(L, static_cast<lua_Integer>(v)); }
};

template <class T>
struct Conv<T, std::enable_if_t<std::is_floating_point_v<T>>> {
    static const TypeDesc& desc() {
        static const TypeDesc d{Kind::Float};
        return d;
    }
    static T get(lua_State* L, int i) { return static_cast<T>(lua_tonumber(L, i)); }
    static void push(lua_State* L, T v) { lua_pushnumber(L, static_cast<lua_Number>(v)); }
};

template <>
struct Conv<std::string> {
    static const TypeDesc& desc() {
        static const TypeDesc d{Kind::Text};
        return d;
    }
    static std::string get(lua_State* L, int i) { return std::string(detail::checked_text(L, i)); }
    static void push(lua_State* L, const std::string& v) { lua_pushlstring(L, v.data(), v.size()); }
};

template <>
struct Conv<std::string_view> {
    static const TypeDesc& desc() { return Conv<std::string>::desc(); }
    static std::string_view get(lua_State* L, int i) { return detail::checked_text(L, i); }
    static void push(lua_State* L, std::string_view v) { lua_pushlstring(L, v.data(), v.size()); }
};

template <>
struct Conv<AnyValue> {
    static const TypeDesc& desc() {
        static const TypeDesc d{Kind::Any};
        return d;
    }
    static AnyValue get(lua_State* L, int i) { return {L, i}; }
};

template <>
struct Conv<CallContext> {  // not a script parameter; only named so signatures can be walked
    static const TypeDesc& desc() {
        static const TypeDesc d{Kind::Unit};
        return d;
    }
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <>
struct Conv<Callback> {
    static const TypeDesc& desc() {
        static const TypeDesc d{Kind::Callback};
        return d;
    }
    static Callback get(lua_State*, int i) { return {i}; }
};

template <ScriptCustomType T>
struct Conv<T> {
    static const TypeDesc& desc() {
        static const TypeDesc d{Kind::Custom, &type_key<T>};
        return d;
    }
    // The dispatcher checked the type before the call: no second check per argument.
    static T& ref(lua_State* L, int i) { return static_cast<UserBox<T>*>(lua_touserdata(L, i))->value; }
    static T get(lua_State* L, int i) { return ref(L, i); }
    static void push(lua_State* L, const T& v) {
        if constexpr (OnePerValue<T>::value) push_one_per_value(L, v);
        else push_custom(L, v);
    }
    static void push(lua_State* L, T&& v) {
        if constexpr (OnePerValue<T>::value) push_one_per_value(L, v);
        else push_custom(L, std::move(v));
    }
};

template <class T>
struct Conv<std::optional<T>> {
    static const TypeDesc& desc() {
        static const TypeDesc d = [] {
            TypeDesc t = Conv<T>::desc();
            t.optional = true;
            return t;
        }();
        return d;
    }
    static std::optional<T> get(lua_State* L, int i) {
        if (lua_isnoneornil(L, i)) return std::nullopt;
        return Conv<T>::get(L, i);
    }
    static void push(lua_State* L, const std::optional<T>& v) {
        if (v) Conv<T>::push(L, *v);
        else lua_pushnil(L);
    }
};

// One of several kinds ("VoxelVariant or unit" and the like): pushed as whichever it holds;
// taken as the first alternative that accepts the argument.
template <class... Ts>
struct Conv<std::variant<Ts...>> {
    static const TypeDesc& desc() {
        static const TypeDesc d{Kind::Any};
        return d;
    }
    static void push(lua_State* L, const std::variant<Ts...>& v) {
        std::visit([L](const auto& x) { push_one(L, x); }, v);
    }
    static std::variant<Ts...> get(lua_State* L, int i);

private:
    static void push_one(lua_State* L, const std::monostate&) { lua_pushnil(L); }
    template <class X>
    static void push_one(lua_State* L, const X& x) {
        Conv<X>::push(L, x);
    }
};

// Arrays: read 1..rawlen, nil/false elements are empty slots; returned empty slots are `false`
// because nil would leave holes.
template <class T>
struct Conv<std::vector<T>> {
    static const TypeDesc& desc() {
        static const TypeDesc d{Kind::Array, nullptr, &Conv<T>::desc()};
        return d;
    }
    static std::vector<T> get(lua_State* L, int i) {
        i = lua_absindex(L, i);
        std::vector<T> out;
        lua_Unsigned n = lua_rawlen(L, i);
        detail::charge_array(L, static_cast<std::size_t>(n));
        for (lua_Unsigned k = 1; k <= n; ++k) {
            lua_rawgeti(L, i, static_cast<lua_Integer>(k));
            int top = lua_gettop(L);
            bool empty = !lua_toboolean(L, top);
            if constexpr (IsOptional<T>::value) {
                if (empty) out.emplace_back(std::nullopt);
                else {
                    check_element<typename T::value_type>(L, top, k);
                    out.emplace_back(Conv<typename T::value_type>::get(L, top));
                }
            } else {
                if (empty) detail::raise(L, "array element %d is empty", static_cast<int>(k));
                check_element<T>(L, top, k);
                out.push_back(Conv<T>::get(L, top));
            }
            lua_pop(L, 1);
        }
        return out;
    }
    static void push(lua_State* L, const std::vector<T>& v) {
        lua_createtable(L, static_cast<int>(std::min<std::size_t>(v.size(), 1u << 24)), 0);
        lua_Integer k = 1;
        for (const auto& e : v) {
            if constexpr (IsOptional<T>::value) {
                if (!e) lua_pushboolean(L, 0);
                else Conv<typename T::value_type>::push(L, *e);
            } else {
                Conv<T>::push(L, e);
            }
            lua_rawseti(L, -2, k++);
        }
    }

private:
    template <class E>
    static void check_element(lua_State* L, int idx, lua_Unsigned k);
};

bool accepts(const TypeDesc& t, lua_State* L, int idx, bool widen);

template <class... Ts>
std::variant<Ts...> Conv<std::variant<Ts...>>::get(lua_State* L, int i) {
    std::optional<std::variant<Ts...>> out;
    auto try_one = [&]<class X>(X*) {
        if (out) return;
        if constexpr (std::is_same_v<X, std::monostate>) {
            if (lua_isnoneornil(L, i)) out.emplace(std::monostate{});
        } else if (accepts(Conv<X>::desc(), L, i, true)) {
            out.emplace(Conv<X>::get(L, i));
        }
    };
    (try_one(static_cast<Ts*>(nullptr)), ...);
    if (!out) detail::arg_error(L, i, "one of the accepted kinds");
    return std::move(*out);
}

// A script value held in C++: how values travel between engines (a voxel handler's message to an
// entity runs in another lua_State). Plain values and tables of them are copied deeply, custom
// values by value; functions, coroutines and tables that contain themselves cannot travel, and a
// copy is bounded in depth, count and text size (below).
struct ScriptValue {
    struct Custom {
        const TypeRow* type;
        std::shared_ptr<const void> value;
    };
    using Table = std::vector<std::pair<ScriptValue, ScriptValue>>;
    std::variant<std::monostate, bool, std::int64_t, double, std::string, Table, Custom> v;
};

// Bounds of one copy: tables nested at most this deep, this many values in all (keys and values
// of every table, the tables themselves included) and this many bytes of text in all.
inline constexpr int kMaxCopiedDepth = 32;
inline constexpr std::size_t kMaxCopiedValues = 65536;
inline constexpr std::size_t kMaxCopiedBytes = std::size_t{16} << 20;

namespace detail {
const TypeRow* find_type_row(lua_State* L, const TypeKey* key);  // in the calling engine's API
// The copy of the value at idx, or nothing with why in `error` ("contains a function, which
// cannot be copied", "contains itself", ...). Raises only Lua's own errors (out of memory).
std::optional<ScriptValue> copy_script_value(lua_State* L, int idx, std::string& error);
ScriptValue to_script_value(lua_State* L, int idx);  // raises a Lua error naming why

void push_script_value(lua_State* L, const ScriptValue& value);
}  // namespace detail

template <>
struct Conv<ScriptValue> {
    static const TypeDesc& desc() {
        static const TypeDesc d{Kind::Any};
        return d;
    }
    static ScriptValue get(lua_State* L, int i) { return detail::to_script_value(L, i); }
    static void push(lua_State* L, const ScriptValue& v) { detail::push_script_value(L, v); }
};

template <class T>
template <class E>
void Conv<std::vector<T>>::check_element(lua_State* L, int idx, lua_Unsigned k) {
    if (!accepts(Conv<E>::desc(), L, idx, true))
        detail::raise(L, "array element %d is %s, expected %s", static_cast<int>(k), detail::kind_name(L, idx),
                      describe(Conv<E>::desc()).c_str());
}

// ---- thunks --------------------------------------------------------------------------------------

namespace detail {

template <class F>
struct FnTraits;
template <class R, class... A>
struct FnTraits<R (*)(A...)> {
    using Ret = R;
    using Args = std::tuple<A...>;
};

// Where the check before a call found each custom argument's box (null: look each one up).
using Boxes = UserHeader* const*;

template <class A>
decltype(auto) get_arg(lua_State* L, int idx, Boxes boxes) {
    using U = std::remove_cvref_t<A>;
    if constexpr (ScriptCustomType<U>) {
        U& v = boxes ? reinterpret_cast<UserBox<U>*>(boxes[idx - 1])->value : Conv<U>::ref(L, idx);
        if constexpr (std::is_lvalue_reference_v<A>) return (v);
        else return U(v);
    } else {
        return Conv<U>::get(L, idx);
    }
}

template <auto Fn, bool Ctx, class R, class... A, std::size_t... I>
int invoke_body(lua_State* L, Boxes boxes, std::index_sequence<I...>) {
    constexpr int first = 1;
    if constexpr (Ctx) {
        CallContext ctx{L};
        if constexpr (std::is_void_v<R>) {
            Fn(ctx, get_arg<A>(L, first + static_cast<int>(I), boxes)...);
            return 0;
        } else {
            Conv<std::remove_cvref_t<R>>::push(L, Fn(ctx, get_arg<A>(L, first + static_cast<int>(I), boxes)...));
            return 1;
        }
    } else {
        if constexpr (std::is_void_v<R>) {
            Fn(get_arg<A>(L, first + static_cast<int>(I), boxes)...);
            return 0;
        } else {
            Conv<std::remove_cvref_t<R>>::push(L, Fn(get_arg<A>(L, first + static_cast<int>(I), boxes)...));
            return 1;
        }
    }
}

// Exceptions end inside here; the Lua error is raised once the C++ frames are unwound. A watched
// function's call is timed (see watched_calls). Kept out of line so that both entries below share
// one copy of the body.
template <auto Fn, bool Ctx, class R, class... A>
[[gnu::noinline]] int run(lua_State* L, Boxes boxes) {
    char message[512];
    int results = -1;
    std::atomic<int>& watched = watched_calls<Fn>;
    const bool timed = watched.load(std::memory_order_relaxed) > 0 || sample_call();
    const std::uint64_t started = timed ? fast_ticks() : 0;
    try {
        results = invoke_body<Fn, Ctx, R, A...>(L, boxes, std::index_sequence_for<A...>{});
    } catch (const std::exception& e) {
        std::snprintf(message, sizeof message, "%s", e.what());
    }
    if (timed) after_timed_api_call(L, watched, t_last_call<Fn>, started);  // a failing call's work counts too
    if (results < 0) raise(L, "%s", message);
    return results;
}

// The entry for a row the dispatcher picked.
template <auto Fn, bool Ctx, class R, class... A>
int thunk(lua_State* L) {
    return run<Fn, Ctx, R, A...>(L, nullptr);
}

// The full overload resolution of the running dispatcher closure (mod.cpp).
int resolve_call(lua_State* L);

// Argument `idx` against `t` as the widening pass takes it; the header of a custom value goes to `box`.
bool fit_arg(const TypeDesc& t, lua_State* L, int idx, UserHeader*& box);

template <class... A, std::size_t... I>
bool args_fit(lua_State* L, UserHeader** boxes, std::index_sequence<I...>) {
    return lua_gettop(L) == static_cast<int>(sizeof...(A)) &&
           (fit_arg(type_desc<A>(), L, static_cast<int>(I) + 1, boxes[I]) && ...);
}

template <class... A>
constexpr bool changes_first() {
    if constexpr (sizeof...(A) == 0) {
        return false;
    } else {
        using First = std::tuple_element_t<0, std::tuple<A...>>;
        return std::is_lvalue_reference_v<First> && !std::is_const_v<std::remove_reference_t<First>> &&
               ScriptCustomType<std::remove_cvref_t<First>>;
    }
}

// The entry that checks its own arguments (FunctionRow::checked).
template <auto Fn, bool Ctx, class R, class... A>
int checked_thunk(lua_State* L) {
    UserHeader* boxes[sizeof...(A) + 1];
    if (!args_fit<A...>(L, boxes, std::index_sequence_for<A...>{})) return resolve_call(L);
    if constexpr (changes_first<A...>()) {
        if (boxes[0]->constant) return resolve_call(L);
    }
    return run<Fn, Ctx, R, A...>(L, boxes);
}

struct Invokers {
    Invoker invoke, checked;
};

template <auto Fn, class R, class First, class... Rest>
constexpr Invokers make_invokers(std::tuple<First, Rest...>*) {
    if constexpr (std::is_same_v<std::remove_cvref_t<First>, CallContext>)
        return {&thunk<Fn, true, R, Rest...>, &checked_thunk<Fn, true, R, Rest...>};
    else return {&thunk<Fn, false, R, First, Rest...>, &checked_thunk<Fn, false, R, First, Rest...>};
}
template <auto Fn, class R>
constexpr Invokers make_invokers(std::tuple<>*) {
    return {&thunk<Fn, false, R>, &checked_thunk<Fn, false, R>};
}

template <class T>
void destroy_value(void* p) {
    static_cast<T*>(p)->~T();
}

}  // namespace detail

// Builds one module table.
class ModuleBuilder {
public:
    explicit ModuleBuilder(std::string name, std::string doc = {}) {
        table_.name = std::move(name);
        table_.doc = std::move(doc);
    }

    template <class T>
    ModuleBuilder& type() {
        TypeRow row{&type_key<T>};
        if constexpr (!std::is_trivially_destructible_v<T>) {
            row.destroy = +[](void* box) { reinterpret_cast<UserBox<T>*>(box)->value.~T(); };
        }
        row.clone = +[](const void* v) -> std::shared_ptr<const void> {
            return std::make_shared<const T>(*static_cast<const T*>(v));
        };
        row.push_copy = +[](lua_State* L, const void* v) { push_custom(L, *static_cast<const T*>(v)); };
        table_.types.push_back(row);
        return *this;
    }

    // Only what the signature decides is worked out here, once per bound function; the row is
    // built by add_function, which every function shares.
    template <auto Fn>
    ModuleBuilder& fn(std::string_view name, std::initializer_list<std::string_view> param_names,
                      std::string_view doc = {}) {
        return add_signature<Fn>(name, std::span<const std::string_view>(param_names.begin(), param_names.size()),
                                 doc, static_cast<typename detail::FnTraits<decltype(Fn)>::Args*>(nullptr));
    }
    template <auto Fn>
    ModuleBuilder& fn(std::string_view name, const std::vector<std::string>& param_names, std::string_view doc = {}) {
        const std::vector<std::string_view> names(param_names.begin(), param_names.end());
        return add_signature<Fn>(name, names, doc, static_cast<typename detail::FnTraits<decltype(Fn)>::Args*>(nullptr));
    }

    template <class T>
    ModuleBuilder& constant(std::string name, T value) {
        using U = std::remove_cvref_t<T>;
        ConstantRow row{std::move(name), &type_desc<U>(), {}};
        row.push = [value](lua_State* L) {
            if constexpr (ScriptCustomType<U>) push_custom(L, U(value), /*constant=*/true);
            else Conv<U>::push(L, value);
        };
        table_.constants.push_back(std::move(row));
        return *this;
    }

    ModuleBuilder& submodule(ModuleTable sub) {
        table_.submodules.push_back(std::move(sub));
        return *this;
    }

    ModuleTable build() { return std::move(table_); }

private:
    template <auto Fn, class... A>
    ModuleBuilder& add_signature(std::string_view name, std::span<const std::string_view> param_names,
                                 std::string_view doc, std::tuple<A...>* args) {
        using R = typename detail::FnTraits<decltype(Fn)>::Ret;
        const TypeDesc* const types[] = {&type_desc<A>()..., nullptr};
        bool needs_context = false;
        Taken taken = Taken::Value;
        if constexpr (sizeof...(A) > 0) {
            using First = std::tuple_element_t<0, std::tuple<A...>>;
            if constexpr (std::is_same_v<std::remove_cvref_t<First>, CallContext>) {
                needs_context = true;
            } else if constexpr (std::is_lvalue_reference_v<First> && ScriptCustomType<std::remove_cvref_t<First>>) {
                static_assert(std::is_const_v<std::remove_reference_t<First>> || !OnePerValue<std::remove_cvref_t<First>>::value,
                              "a value shared by every holder in an engine cannot be changed in place");
                taken = std::is_const_v<std::remove_reference_t<First>> ? Taken::Ref : Taken::Changes;
            }
        }
        return add_function(name, param_names, doc, &type_desc<R>(), std::span(types, sizeof...(A)), taken,
                            needs_context, detail::make_invokers<Fn, R>(args));
    }

    // `types` are those of every C++ parameter, a leading CallContext included.
    ModuleBuilder& add_function(std::string_view name, std::span<const std::string_view> param_names,
                                std::string_view doc, const TypeDesc* returns, std::span<const TypeDesc* const> types,
                                Taken taken, bool needs_context, detail::Invokers invokers);

    ModuleTable table_;
};

// What a type offers scripts, gathered from the rows whose first parameter is the type.
struct TypeMembers {
    std::vector<const FunctionRow*> getters, setters, operators, methods;  // registration order
};
TypeMembers members_of(const std::vector<const ModuleTable*>& modules, const TypeKey* type);

// Lua metamethod for an operator row name, or null ("!=" has none: Lua derives ~= from __eq).
const char* metamethod_for(std::string_view op, std::size_t param_count);

}  // namespace kest::modules
