#pragma once
// Inside the script engine: the sandboxed standard library and the run limits. Only the engine
// (mod.cpp), the sandbox (sandbox.cpp) and the pattern matcher (pattern.cpp) include this.
//
// Run limits. A top-level run (with every run nested in it on this thread, in whatever engine) has
// one instruction budget and one time limit, counted on the thread's CPU clock less its jumps
// (util/thread_cpu_clock.hpp). The hook charges the instructions run since it last fired (it fires
// at least every kMaxCallDepth + 1 instructions, see the call depth in sandbox.cpp) and looks at
// the time about every `kHookStep` of them; library calls whose C work grows with their input
// charge that work as they do it, and work that no charge bounds (output, a call of the game's API
// that takes long, see watched_calls in binding.hpp) is followed by a look at the time
// (`after_unpriced_work`). Whatever stops a run
// (budget, deadline, memory cap, call depth) stops it for good: the stop is kept until the
// top-level run ends, every thread that could still run script code is armed so that the hook
// fires before its next instruction, and every C function that could catch an error re-raises it.
// So no script code of a stopped run executes again: no `__close` handler, no `xpcall` message
// handler, no coroutine closed or resumed while the stop unwinds, no run nested after it.
#include <lua.hpp>

#include <chrono>
#include <cstdint>

#include "modules/mod.hpp"

namespace kest::modules {

struct Engine::Internal {
    static Engine* of(lua_State* L) {
        void* ud = nullptr;
        lua_getallocf(L, &ud);
        return static_cast<Engine*>(ud);
    }
    // Null for a state no engine made.
    static Engine* of_checked(lua_State* L) {
        void* ud = nullptr;
        return lua_getallocf(L, &ud) == &Engine::alloc ? static_cast<Engine*>(ud) : nullptr;
    }
    static Engine::KeptSlot& kept_slot(Engine& e, const void* identity) {
        // Identities are object addresses: the low bits carry little.
        const auto h = reinterpret_cast<std::uintptr_t>(identity);
        return e.kept_slots_[((h >> 4) ^ (h >> 10)) % Engine::kKeptSlots];
    }
    static Engine::MetatableSlot& metatable_slot(Engine& e, const TypeKey* key) {
        const auto h = reinterpret_cast<std::uintptr_t>(key);
        return e.metatable_slots_[((h >> 3) ^ (h >> 9)) % Engine::kMetatableSlots];
    }
    static lua_State*& running(Engine& e) { return e.running_; }
    static int run_depth(const Engine& e) { return e.run_depth_; }
    static int& depth_base(Engine& e) { return e.depth_base_; }
    static const EngineOptions& options(Engine& e) { return e.options_; }
};

namespace sandbox {

inline constexpr int kHookStep = 1000;     // units charged between two reads of the clock
inline constexpr int kMaxCallDepth = 64;   // nested script calls
inline constexpr std::size_t kMaxResults = std::size_t{1} << 14;  // values one library call returns

// Begins a run of `engine` on this thread (the outermost one sets the limits from its options);
// `end_run` gives the stop text when the run that ends was stopped.
struct RunScope {
    RunScope(Engine& engine, lua_State* main_thread);
    ~RunScope();
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;

    bool outermost() const { return outermost_; }

private:
    Engine& engine_;
    lua_State* saved_running_;
    Engine* saved_engine_;
    bool outermost_;
    std::int64_t start_left_ = 0;  // the run's budget left when it began
};

bool in_run();
// The stop of the current run, or null.
const char* stop_reason();
// Records a stop (the first reason is kept) and arms the thread the engine is running.
void stop(Engine& engine, const char* reason);
// Raises the run's stop on L, arming L first.
[[noreturn]] void raise_stop(lua_State* L);
// After work whose cost its charge does not bound, which ended at `ticks` (fast_ticks()), took
// `took` ticks and of which `trusted` ticks are trusted to be work (see trusted_ticks): counts those
// toward what the interval's work could take and the rest as untrusted (ClockJumps), and reads the thread's CPU clock when the time could be
// up or kMostPerInterval has passed since the last reading (the wall clock is looked at only once
// the ticks say that could be so), so that a reading interval holds at most one such piece of work
// beyond that (util/thread_cpu_clock.hpp); raises the time stop when the time is up. Outside any
// run, or once stopped, it does nothing.
void after_unpriced_work(lua_State* L, std::uint64_t ticks, std::uint64_t took, std::uint64_t trusted);
// Of a piece of unpriced work that took `took` ticks of wall time, what is trusted to be work: a
// quick call's worth, and as much as twice the slowest timed call of the same function so far in the
// same top-level run (`last`, which this call then joins). A thread the system took the processor
// from in the middle of a call finds the call slow once, so that waiting is not taken for the
// call's work; a function that was slow once is trusted from then on in the run, even when quick
// calls come between its slow ones.
std::uint64_t trusted_ticks(detail::LastCall& last, std::uint64_t took);
// Charges `cost` instruction units to the run; raises the stop when the budget or the deadline
// is gone. Outside any run it does nothing.
void charge(lua_State* L, double cost);
// `charge` for small costs of calls made over and over: the clock is read only every so often.
void charge_often(lua_State* L, double cost);
// One call of the C library's string order for Lua's `<` (the part of a string up to its next NUL):
// true when the run is stopped, and the comparison should end at once (no Lua call).
bool charge_string_order(const char* part);
// Charges an API call's copy of script data (values, and bytes of text) to the run.
void charge_copy(lua_State* L, std::size_t values, std::size_t bytes);
// Texts and arrays up to these sizes cost an API call nothing beyond the call.
inline constexpr std::size_t kChargedTextBytes = 256;
// The price of a byte of text that an API call checks as UTF-8 and copies.
inline constexpr double kCheckedTextPrice = 1.0;
inline constexpr std::size_t kChargedArrayElements = 64;

// Pattern matching (pattern.cpp): the price of a step, and the bytes of a [...] class that one
// step pays for each time the class is tried (each byte takes several tests).
inline constexpr double kPatternStepPrice = 1.0;
inline constexpr std::int64_t kPatternClassBytesPerStep = 2;
// The large-allocation charge of the allocator: true when it stopped the run (no Lua call).
bool charge_allocation(Engine& engine, std::size_t bytes);

void hook(lua_State* L, lua_Debug* ar);

// A fresh scope table whose lookups fall back to the globals (set up by set_scope_fallback).
void push_fresh_env(lua_State* L);
void set_scope_fallback(lua_State* L, int globals);

// Installs the standard libraries with the sandbox's replacements; the API comes later.
void open_libraries(lua_State* L);

// Pattern functions that charge the run for every step of matching (pattern.cpp).
void open_metered_patterns(lua_State* L, int string_table);

}  // namespace sandbox
}  // namespace kest::modules
