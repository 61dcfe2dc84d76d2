/*
 * Builds two script modules for the binding engine tests and the API registry that joins them.
 * `tmod` registers three script types, several functions under one name whose registration order
 * decides which one is chosen, and integers of several widths. It also covers optionals, variants,
 * vectors, callbacks back into Lua, one static value shared across calls, counters behind shared
 * handles with read and write access, and two constants. A second module under the name `math`
 * carries only `clamp`. Each table and the registry are built once, on first use, through
 * function-local statics. `test_api` then returns the same registry, over the event, world, `tmod`
 * and `math` modules, on every call.
 */
#pragma once
// A small module exercising every binding feature, for the engine tests.
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "modules/call_frame.hpp"
#include "modules/event.hpp"
#include "modules/mod.hpp"
#include "modules/world.hpp"

namespace kest::testmod {

struct TVec {
    double x = 0, y = 0;
};
// Each Holder copies `holder_alive()`, so that pointer's use count rises and falls with the number
// of living Holders, including those owned by scripts.
struct Holder {
    std::string text;
    std::shared_ptr<int> alive;
};
using Counter = modules::Handle<int>;

}  // namespace kest::testmod

KEST_SCRIPT_TYPE(kest::testmod::TVec, "TVec")
KEST_SCRIPT_TYPE(kest::testmod::Holder, "Holder")
KEST_SCRIPT_TYPE(kest::testmod::Counter, "Counter")

namespace kest::testmod {

inline TVec make_vec(double x, double y) { return {x, y}; }
inline double get_x(const TVec& v) { return v.x; }
inline void set_x(TVec& v, double x) { v.x = x; }
inline double length(const TVec& v) { return std::sqrt(v.x * v.x + v.y * v.y); }
inline TVec add(TVec a, TVec b) { return {a.x + b.x, a.y + b.y}; }
// `scale` and `scale_left` are both registered as `*`, differing only in which argument is the
// number, so `v * 2` and `2 * v` reach different natives.
inline TVec scale(TVec a, double k) { return {a.x * k, a.y * k}; }
inline TVec scale_left(double k, TVec a) { return {a.x * k, a.y * k}; }
inline bool vec_eq(const TVec& a, TVec b) { return a.x == b.x && a.y == b.y; }
// `%g` drops trailing zeros, so (1.5, 2) reads "TVec(1.5, 2)". `snprintf` truncates rather than
// overruns the 64-byte buffer.
inline std::string vec_str(const TVec& v) {
    char b[64];
    std::snprintf(b, sizeof b, "TVec(%g, %g)", v.x, v.y);
    return b;
}

// These five are registered as `pick`. Four take one argument and differ in its type (integer,
// float, text, TVec); `pick_two` differs in count.
inline std::string pick_int(std::int64_t) { return "int"; }
inline std::string pick_float(double) { return "float"; }
inline std::string pick_text(std::string_view) { return "text"; }
inline std::string pick_two(std::int64_t, std::int64_t) { return "int,int"; }
inline std::string pick_vec(const TVec&) { return "vec"; }
inline double half(double x) { return x / 2; }
// Overloads whose order decides: nil fits both `opt` rows and the first wins; `order` lists the
// float row before the integer one; `arity` differs only in its count.
inline std::string opt_vec(std::optional<TVec>) { return "vec?"; }
inline std::string opt_int(std::optional<std::int64_t>) { return "int?"; }
inline std::string order_float(double) { return "float"; }
inline std::string order_int(std::int64_t) { return "int"; }
inline std::string arity_one(std::int64_t) { return "one"; }
inline std::string arity_two(std::int64_t, double) { return "two"; }
// The same integer passes through 64-bit, 32-bit and unsigned 16-bit parameters, to exercise the
// conversion checks for each width.
inline std::int64_t whole(std::int64_t x) { return x; }
inline std::int64_t narrow(std::int32_t x) { return x; }
inline std::int64_t small_unsigned(std::uint16_t x) { return x; }
inline void fail() { throw modules::ScriptError("boom from native"); }
// The middle element is empty, giving a hole between 1 and 3.
inline std::vector<std::optional<std::int64_t>> slots() { return {1, std::nullopt, 3}; }
inline std::int64_t sum(std::vector<std::int64_t> v) {
    std::int64_t s = 0;
    for (auto x : v) s += x;
    return s;
}
// The largest unsigned 64-bit value lies outside the signed integer range. `is_u64max` checks that
// it comes back through a call unchanged.
inline std::uint64_t u64max() { return std::numeric_limits<std::uint64_t>::max(); }
inline bool is_u64max(std::uint64_t v) { return v == std::numeric_limits<std::uint64_t>::max(); }
// Calls the callback with `v` as its one argument and one expected result. On failure it returns
// the error text prefixed.
inline std::string apply(modules::CallContext& ctx, modules::Callback cb, std::int64_t v) {
    auto err = ctx.call(cb, 1, [v](lua_State* L) {
        lua_pushinteger(L, v);
        return 1;
    });
    if (err) return "callback failed: " + *err;
    // `luaL_tolstring` pushes its string on top of the callback's result, so popping 2 removes
    // both.
    std::string out = luaL_tolstring(ctx.L, -1, nullptr);
    lua_pop(ctx.L, 2);
    return out;
}
// One value shared by every caller and every state for the life of the process. `stash` overwrites
// it, and `unstash` returns it by value, leaving it in place.
inline modules::ScriptValue& stash_slot() {
    static modules::ScriptValue v;
    return v;
}
inline void stash(modules::ScriptValue v) { stash_slot() = std::move(v); }
inline modules::ScriptValue unstash() { return stash_slot(); }
// For example, 0 gives nothing, 1 gives 7, and any other value, negatives included, gives TVec(1,
// 2).
inline std::variant<std::monostate, std::int64_t, TVec> maybe(std::int64_t k) {
    if (k == 0) return std::monostate{};
    if (k == 1) return std::int64_t{7};
    return TVec{1, 2};
}
inline std::string kind_of(std::variant<std::int64_t, std::string> v) {
    return v.index() == 0 ? "integer" : "text";
}
// Registered under the name `tmod`, the same as its module's name.
inline std::int64_t tmod_call(std::int64_t x) { return x * 10; }
// `clamp(5, 0, 3)` gives `fmin(5, 3)` = 3. When min exceeds max the result is always max. A NaN x
// gives min, because `fmax` returns its non-NaN argument.
inline double clamp(double x, double a, double b) { return std::fmin(std::fmax(x, a), b); }

inline std::shared_ptr<int>& holder_alive() {
    static std::shared_ptr<int> alive = std::make_shared<int>(0);
    return alive;
}
inline Holder make_holder(std::string_view s) { return {std::string(s), holder_alive()}; }
inline std::string holder_text(const Holder& h) { return h.text; }

// Shared handle natives: `with_write` keeps change access while the callback runs.
inline Counter make_counter() { return Counter::make("Counter", SharedCell<int>::make(0)); }
inline std::int64_t counter_read(const Counter& c) { return *c.read(); }
inline void counter_bump(const Counter& c) { ++*c.write(); }
// The write guard `w` lives until return. The callback therefore runs, with no arguments and no
// results, while write access is held; its error text or "ok" is returned.
inline std::string with_write(modules::CallContext& ctx, const Counter& c, modules::Callback cb) {
    auto w = c.write();
    ++*w;
    auto err = ctx.call(cb, 0, [](lua_State*) { return 0; });
    return err ? *err : "ok";
}
// The Lua error is raised while the write guard `w` is held.
inline void write_then_raise(modules::CallContext& ctx, const Counter& c) {
    auto w = c.write();
    luaL_error(ctx.L, "raised while holding the counter");
}

// Registration order within a name is the order the overload rules see, so swapping the `opt` or
// `order` lines changes which native a call reaches.
inline const modules::ModuleTable& tmod() {
    static const modules::ModuleTable t = [] {
        modules::ModuleBuilder m("tmod", "/// Test module");
        m.type<TVec>().type<Holder>().type<Counter>();
        m.fn<&make_vec>("TVec", {"x", "y"}, "/// Makes a vector\n/// # index:1");
        m.fn<&get_x>("get$x", {"v"});
        m.fn<&set_x>("set$x", {"v", "val"});
        m.fn<&length>("length", {"v"});
        m.fn<&add>("+", {"a", "b"});
        m.fn<&scale>("*", {"a", "k"});
        m.fn<&scale_left>("*", {"k", "a"});
        m.fn<&vec_eq>("==", {"a", "b"});
        m.fn<&vec_str>("to_string", {"v"});
        m.fn<&pick_int>("pick", {"a"});
        m.fn<&pick_float>("pick", {"a"});
        m.fn<&pick_text>("pick", {"a"});
        m.fn<&pick_two>("pick", {"a", "b"});
        m.fn<&pick_vec>("pick", {"v"});
        m.fn<&half>("half", {"x"});
        m.fn<&opt_vec>("opt", {"a"});
        m.fn<&opt_int>("opt", {"a"});
        m.fn<&order_float>("order", {"a"});
        m.fn<&order_int>("order", {"a"});
        m.fn<&arity_one>("arity", {"n"});
        m.fn<&arity_two>("arity", {"n", "k"});
        m.fn<&whole>("whole", {"x"});
        m.fn<&narrow>("narrow", {"x"});
        m.fn<&small_unsigned>("small_unsigned", {"x"});
        m.fn<&fail>("fail", {});
        m.fn<&slots>("slots", {});
        m.fn<&sum>("sum", {"values"});
        m.fn<&u64max>("u64max", {});
        m.fn<&is_u64max>("is_u64max", {"v"});
        m.fn<&apply>("apply", {"callback", "value"});
        m.fn<&tmod_call>("tmod", {"x"});
        m.fn<&stash>("stash", {"value"});
        m.fn<&maybe>("maybe", {"k"});
        m.fn<&kind_of>("kind_of", {"v"});
        m.fn<&unstash>("unstash", {});
        m.fn<&make_holder>("Holder", {"text"});
        m.fn<&holder_text>("text", {"holder"});
        m.fn<&make_counter>("Counter", {});
        m.fn<&counter_read>("read", {"counter"});
        m.fn<&counter_bump>("bump", {"counter"});
        m.fn<&with_write>("with_write", {"counter", "callback"});
        m.fn<&write_then_raise>("write_then_raise", {"counter"});
        m.constant("ORIGIN", TVec{0, 0});
        m.constant("ANSWER", std::int64_t{42});
        return m.build();
    }();
    return t;
}

inline const modules::ModuleTable& tmath() {
    static const modules::ModuleTable t = [] {
        modules::ModuleBuilder m("math");
        m.fn<&clamp>("clamp", {"x", "min", "max"});
        return m.build();
    }();
    return t;
}

// Module order in the vector is the order the registry is given: event, world, `tmod`, then
// `math`.
inline std::shared_ptr<const modules::ApiRegistry> test_api() {
    static auto api = std::make_shared<const modules::ApiRegistry>(
        std::vector<const modules::ModuleTable*>{&modules::event_module(), &modules::world_module(), &tmod(), &tmath()});
    return api;
}

}  // namespace kest::testmod
