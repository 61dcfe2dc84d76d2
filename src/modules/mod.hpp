#pragma once
// The script engine: one sandboxed lua_State with the script API registered, used on one thread.
//
//   auto engine = modules::create_execution_engine(modules::EngineOptions::for_handlers());
//   auto entry = voxel::compile_ast("./mods/foo/lamp.lua");          // modules/script.hpp
//   if (!entry) report(entry.error());                               // "Compilation error: ..."
//   if (entry.value().capabilities.on_tick) {
//       auto r = engine->call<EventResponse>(*entry.value().script, "on_tick", location, game_state);
//       if (!r) report(r.error());                                   // engine's error text
//       else if (r.value() == EventResponse::Cancel) ...
//   }
//
// A call runs the script's top-level statements in a fresh scope table (lookups fall back to the
// read-only globals), then the named function, which must take exactly as many parameters as
// arguments are given. Each top-level run (nested runs on the same thread share it) has an
// instruction budget and a time limit on the thread's CPU clock; running out of either, of the
// engine's memory cap or of call depth stops the run for good: no script code of it runs afterwards
// and no script can catch the error. The limits themselves live in sandbox.cpp.
//
// Adding a module: write a function returning a static `ModuleTable` (modules/binding.hpp) and
// list it in `standard_modules()` (mod.cpp) at its place in the registration order.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "modules/binding.hpp"
#include "modules/small_blocks.hpp"

namespace kest::modules {

// A value or the text of what went wrong.
template <class T>
class Outcome {
public:
    Outcome(T v) : v_(std::in_place_index<0>, std::move(v)) {}
    static Outcome failure(std::string e) { return Outcome(std::in_place_index<1>, std::move(e)); }
    explicit operator bool() const { return v_.index() == 0; }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    const std::string& error() const { return std::get<1>(v_); }

private:
    template <std::size_t I, class E>
    Outcome(std::in_place_index_t<I> i, E&& e) : v_(i, std::forward<E>(e)) {}
    std::variant<T, std::string> v_;
};
using Done = std::monostate;

// Non-owning callable reference; lets calls pass lambdas without allocating.
template <class Sig>
class FnRef;
template <class R, class... A>
class FnRef<R(A...)> {
public:
    template <class F>
    FnRef(F&& f) : obj_(const_cast<void*>(static_cast<const void*>(&f))),
                   call_([](void* o, A... a) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(a...); }) {}
    R operator()(A... a) const { return call_(obj_, a...); }

private:
    void* obj_;
    R (*call_)(void*, A...);
};

// The registered API: module tables plus the overload sets derived from them, built once.
class ApiRegistry {
public:
    struct OverloadSet {
        std::string name;
        std::vector<const FunctionRow*> rows;  // registration order
        // Per row, how a call may try it before the full resolution (registration order, exact
        // matches before widening integers to floats) without changing what the resolution picks:
        //   Checked: no other row has its arity, so its own widened check (FunctionRow::checked)
        //            decides alone;
        //   Exact:   no earlier row of its arity takes exactly what it takes exactly, so an exact
        //            match of it is the resolution's pick;
        //   No:      only the full resolution.
        enum class FirstTry : char { No, Exact, Checked };
        std::vector<FirstTry> first_try;
        static constexpr std::size_t kNoRow = static_cast<std::size_t>(-1);
        // The row the last resolution picked where its first try would have picked it too: calls in
        // a loop mostly repeat the argument kinds of the call before. Shared by every engine and
        // thread; any row with a first try is sound to try first, so a stale value only costs the
        // full resolution.
        mutable std::atomic<std::size_t> last{kNoRow};

        // Works out the first tries once every row is in.
        void finish();
    };

    explicit ApiRegistry(std::vector<const ModuleTable*> modules);

    const std::vector<const ModuleTable*>& modules() const { return modules_; }
    // Across all modules: what a plain global name or a method/property/operator calls.
    const OverloadSet* global_set(std::string_view name) const;
    const std::vector<std::unique_ptr<OverloadSet>>& global_sets() const { return global_; }
    const TypeRow* type_row(const TypeKey* key) const;

private:
    std::vector<const ModuleTable*> modules_;
    std::vector<std::unique_ptr<OverloadSet>> global_;
    std::unordered_map<std::string, const OverloadSet*> by_name_;
    std::unordered_map<const TypeKey*, const TypeRow*> types_;
};

// The modules of the script API in registration order.
const std::vector<const ModuleTable*>& standard_modules();
const std::shared_ptr<const ApiRegistry>& standard_api();

// Script time all server-side handler runs of one world tick may take together (the tick lasts
// 9.97 ms); the dispatcher's default.
inline constexpr std::chrono::microseconds kDefaultTickScriptBudget{8000};

// Charges work an API function does for the running script (work that grows with its arguments)
// to the script's run, in instruction units; outside a run it does nothing. When the run's budget or
// time is used up it throws, and the script fails with the run-limit error.
void charge_script_work(double units);

// Limits every engine applies whatever its options (for the generated docs).
int sandbox_call_depth();
std::size_t sandbox_max_results();
// What library work costs a run, in instruction units (about one Lua instruction each).
struct SandboxPrices {
    double text_byte;        // a byte that a text function looks at (upper, format, ...)
    double copied_byte;      // a byte copied or compared (sub, rep, messages, ...)
    double compiled_byte;    // a byte of source compiled (load, import)
    double pattern_step;     // a step of pattern matching
    double class_byte;       // a byte of a [...] class, each time the class is tried
    double sort_compare;     // a comparison of table.sort
    double string_order;     // a part between NUL bytes when two texts are ordered
    double slot_walked;      // a table slot that next looks at
    double copied_value;     // a value an API call copies
    std::size_t free_text;   // texts up to this many bytes cost an API call nothing more
    std::size_t free_array;  // arrays up to this many elements cost an API call nothing more
};
SandboxPrices sandbox_prices();

struct EngineOptions {
    std::filesystem::path mods_root = "./mods";  // import() resolves here and never leaves it
    std::size_t memory_limit = std::size_t{256} << 20;
    std::uint64_t instruction_budget = 200'000'000;  // per top-level run
    std::chrono::milliseconds time_limit{2000};      // per top-level run, of its thread's CPU time
    // Where print and debug write; null means standard output.
    std::function<void(std::string_view)> output;

    // Suggested limits per use: event handlers run many times per tick and must not stall it
    // (about one tick each); mod set-up may build a lot once; a chat command is typed by a remote
    // player.
    static EngineOptions for_handlers() { return with(std::size_t{256} << 20, 5'000'000, 10); }
    static EngineOptions for_setup() { return with(std::size_t{256} << 20, 2'000'000'000, 5000); }
    static EngineOptions for_command() { return with(std::size_t{16} << 20, 20'000'000, 500); }

private:
    static EngineOptions with(std::size_t memory, std::uint64_t budget, int ms) {
        EngineOptions o;
        o.memory_limit = memory;
        o.instruction_budget = budget;
        o.time_limit = std::chrono::milliseconds(ms);
        return o;
    }
};

// A script file checked to compile; runs in any engine on the thread (each engine compiles the kept
// source once and caches the function).
struct CompiledScript {
    std::string path;    // source name in messages
    std::string source;
    std::uint64_t id;    // unique per process, keys the per-engine cache
};

Outcome<std::shared_ptr<const CompiledScript>> make_compiled_script(std::string path, std::string source);

// What Lua's own file loader compiles of a script file's bytes: a leading UTF-8 byte-order mark is
// dropped, and so is a first line that begins with '#' (a shebang), up to its line feed, which
// stays so that line numbers hold. Every script read from a file is compiled from this text, and
// the handlers it defines are found in it.
std::string file_script_text(std::string bytes);

class Engine {
public:
    Engine(std::shared_ptr<const ApiRegistry> api, EngineOptions options);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    lua_State* state() const { return L_; }
    const ApiRegistry& api() const { return *api_; }
    const EngineOptions& options() const { return options_; }
    std::size_t memory_used() const { return used_; }
    // Changes the limits of later top-level runs (a game setting changed).
    void set_run_limits(std::uint64_t instruction_budget, std::chrono::milliseconds time_limit);

    // Syntax check only: nothing runs. Error text is Lua's ("path:line: message").
    std::optional<std::string> check_syntax(std::string_view source, std::string_view chunkname);

    // Calls `function` of the script with the arguments (converted as by the binding), after
    // running the top-level statements in a fresh scope.
    template <class R, class... A>
    Outcome<std::conditional_t<std::is_void_v<R>, Done, R>> call(const CompiledScript& script, std::string_view function,
                                                                  A&&... args);

    // As call(), with `scope(L, env_index)` adding variables to the fresh scope before the
    // top-level statements run (the chat command's `game_state`, for instance).
    template <class R, class... A>
    Outcome<std::conditional_t<std::is_void_v<R>, Done, R>> call_scoped(const CompiledScript& script,
                                                                         std::string_view function,
                                                                         FnRef<void(lua_State*, int)> scope, A&&... args);

    // Runs text as a chunk in a fresh scope and returns the display text of its first value
    // ("()" for none). Tries it as an expression first, as a chat command would.
    Outcome<std::string> eval(std::string_view text, std::string_view chunkname = "=eval",
                              const FnRef<void(lua_State*, int)>* scope = nullptr);

    using PushArgs = FnRef<int(lua_State*)>;           // pushes the arguments, returns their count
    using TakeResult = FnRef<std::optional<std::string>(lua_State*, int)>;  // reads the result at idx
    using FillScope = FnRef<void(lua_State*, int)>;    // env table index

    std::optional<std::string> call_raw(const CompiledScript& script, std::string_view function, int nargs,
                                        PushArgs push, TakeResult take, const FillScope* scope = nullptr);

    // Runs f(L) in protected mode under the run limits; returns the error text on failure.
    template <class F>
    std::optional<std::string> protect(F&& f);

    // Internal state reached from C callbacks.
    struct Internal;

private:
    template <class R, class... A>
    Outcome<std::conditional_t<std::is_void_v<R>, Done, R>> call_in(const CompiledScript& script,
                                                                     std::string_view function, const FillScope* scope,
                                                                     A&&... args);
    static void* alloc(void* ud, void* ptr, std::size_t osize, std::size_t nsize);
    // The block of `ptr` (of `old` bytes, null for none) resized to `size` > 0 bytes: small ones in
    // the engine's own blocks, larger ones from the system.
    void* resize(void* ptr, std::size_t old, std::size_t size);
    std::optional<std::string> protect_raw(void (*fn)(lua_State*, void*), void* data);

    lua_State* L_ = nullptr;
    std::shared_ptr<const ApiRegistry> api_;
    EngineOptions options_;
    SmallBlocks blocks_;  // the state's small blocks; outlives it (closed in the destructor body)
    std::size_t used_ = 0;
    bool out_of_memory_ = false;
    bool refused_ = false;
    std::size_t cached_chunks_ = 0;
    int run_depth_ = 0;  // nested protected runs in this engine
    int depth_base_ = 0;  // frame index of L_ from which frames count for the call depth (sandbox.cpp)
    lua_State* running_ = nullptr;  // the thread executing script code of this engine right now
    std::vector<std::unique_ptr<ApiRegistry::OverloadSet>> module_sets_;  // module-table overloads
    // The last kept values pushed (see OnePerValue), each by its identity's hash, reachable with
    // one registry read instead of two table look-ups. A slot's reference holds its object.
    struct KeptSlot {
        const void* identity = nullptr;
        const TypeKey* key = nullptr;
        int ref = -2;  // LUA_NOREF
    };
    static constexpr std::size_t kKeptSlots = 64;
    std::array<KeptSlot, kKeptSlots> kept_slots_{};
    // Registry references of custom types' metatables, each by its type key's hash: a value made
    // gets its metatable with an index instead of a hashed look-up.
    struct MetatableSlot {
        const TypeKey* key = nullptr;
        int ref = -2;  // LUA_NOREF
    };
    static constexpr std::size_t kMetatableSlots = 64;
    std::array<MetatableSlot, kMetatableSlots> metatable_slots_{};
    friend struct Internal;
};

// A fresh engine with the whole script API, owned by the caller, used on this thread only.
std::unique_ptr<Engine> create_execution_engine(EngineOptions options = {});
std::unique_ptr<Engine> create_engine(std::shared_ptr<const ApiRegistry> api, EngineOptions options = {});

// ---- templates -------------------------------------------------------------------------------------

template <class F>
std::optional<std::string> Engine::protect(F&& f) {
    using FT = std::remove_reference_t<F>;
    return protect_raw([](lua_State* L, void* d) { (*static_cast<FT*>(d))(L); }, &f);
}

template <class R, class... A>
Outcome<std::conditional_t<std::is_void_v<R>, Done, R>> Engine::call(const CompiledScript& script,
                                                                      std::string_view function, A&&... args) {
    return call_in<R>(script, function, nullptr, std::forward<A>(args)...);
}

template <class R, class... A>
Outcome<std::conditional_t<std::is_void_v<R>, Done, R>> Engine::call_scoped(const CompiledScript& script,
                                                                             std::string_view function,
                                                                             FnRef<void(lua_State*, int)> scope,
                                                                             A&&... args) {
    return call_in<R>(script, function, &scope, std::forward<A>(args)...);
}

template <class R, class... A>
Outcome<std::conditional_t<std::is_void_v<R>, Done, R>> Engine::call_in(const CompiledScript& script,
                                                                         std::string_view function,
                                                                         const FillScope* scope, A&&... args) {
    using V = std::conditional_t<std::is_void_v<R>, Done, R>;
    std::optional<V> result;
    auto push = [&]([[maybe_unused]] lua_State* L) -> int {
        (Conv<std::remove_cvref_t<A>>::push(L, std::forward<A>(args)), ...);
        return static_cast<int>(sizeof...(A));
    };
    auto take = [&](lua_State* L, int idx) -> std::optional<std::string> {
        if constexpr (std::is_void_v<R>) {
            result.emplace();
        } else {
            if (!accepts(type_desc<R>(), L, idx, true))
                return std::string("function '") + std::string(function) + "' returned " + detail::kind_name(L, idx) +
                       ", expected " + describe(type_desc<R>());
            result.emplace(Conv<R>::get(L, idx));
        }
        return std::nullopt;
    };
    if (auto err = call_raw(script, function, static_cast<int>(sizeof...(A)), push, take, scope))
        return Outcome<V>::failure(std::move(*err));
    return std::move(*result);
}

}  // namespace kest::modules
