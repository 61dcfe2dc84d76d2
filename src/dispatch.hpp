#pragma once
// Running voxel and entity script handlers when events reach them.
//
// Each thread that runs handlers keeps, per script kind, one execution context: its own engine,
// its own cache of compiled scripts (by script path) and the instant the cache was last emptied.
// When a dispatch finds the receiving prefab's watcher reporting a change later than that
// instant, the whole cache of that kind on that thread is emptied and scripts compile again as
// their events come. Nothing of Lua crosses threads; only the watcher's instant is shared.
//
// A thread that runs a game installs its script sink for as long as it runs the game, so that
// world operations reach the scripts:
//
//   ScopedEventSink scripts(thread_script_events());
//
// A dispatch takes no borrow of the game state or of the entity: the handler and the natives it
// calls borrow them as they need, and a conflicting borrow is a script error. Every failure is
// printed ("Error executing on_event script: <text>\n    at <path>\n") and counts as ACCEPT; only
// a returned CANCEL cancels. Nested events (a handler that breaks a neighbour, messages another
// voxel, ...) run inside the outer handler, at most `kMaxEventDepth` deep on a thread, whichever
// engines they run in: past it the innermost event fails, is printed and counts as ACCEPT, and the
// handlers further out carry on. Within one engine its own call-depth limit stops a chain sooner
// (each handler is a call, so at most 64 nested events); that one, like every run limit, stops the
// whole top-level run, so every handler of the chain fails with it.
//
// Run limits. A server-side handler run is stopped after `engine.time_limit` (about a tick) or
// `engine.instruction_budget` instructions, and all handler runs of one world tick share
// `tick_script_budget` of script time: once the tick's runs have used it, the runs that would
// follow in that tick are skipped (counted as ACCEPT; one line says how many). The budget decides
// only whether a run starts; a run that starts has its own limits, so a tick goes over its budget
// by one run at most. Script time is the CPU time of the thread while it runs handlers: the time
// the system gives to other programs meanwhile, however long, is charged to no one, and neither
// is a jump of that clock (util/thread_cpu_clock.hpp).
// When a tick ran out, the next one skips the runs that came first until it reaches where the
// last one stopped, so one runaway handler cannot starve the handlers after it.
//
// Client-side events (assets/client_event.hpp) run the same way on the client's main thread,
// through the same contexts and caches as the server-side events of their kind, with the client
// state in place of the game state; their failures are printed under
// "Error executing on_client_event script: ".
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "assets/client_event.hpp"
#include "assets/entity.hpp"
#include "assets/entity_event.hpp"
#include "assets/reloader.hpp"
#include "assets/voxel.hpp"
#include "assets/voxel_event.hpp"
#include "game_state.hpp"
#include "modules/mod.hpp"
#include "modules/script.hpp"
#include "util/thread_cpu_clock.hpp"

namespace kest {

inline constexpr int kMaxEventDepth = 256;

struct DispatchOptions {
    modules::EngineOptions engine = modules::EngineOptions::for_handlers();
    // Builds a context's engine; null: modules::create_execution_engine(engine).
    std::function<std::unique_ptr<modules::Engine>(const modules::EngineOptions&)> make_engine;
    // Where failure lines go, one whole line per call; null: standard output.
    std::function<void(std::string_view)> output;
    int max_depth = kMaxEventDepth;
    // Script time of all server-side handler runs of one world tick.
    std::chrono::microseconds tick_script_budget = modules::kDefaultTickScriptBudget;
};

// The script state of one kind on one thread. Not thread-safe; never shared between threads.
template <class Caps>
class ExecutionContext {
public:
    using Entry = CompiledEntry<Caps>;
    using Clock = Reloader::Clock;

    explicit ExecutionContext(std::unique_ptr<modules::Engine> engine)
        : engine_(std::move(engine)), last_flush_(Clock::now()) {}

    modules::Engine& engine() { return *engine_; }

    // The compiled script at the reloader's path: from the cache, or compiled and cached. Empties
    // the whole cache first when the reloader reports a change later than the last emptying.
    // Failure: "Voxel Script Compilation Error: '<compiler text>'" (entity: "Entity ..."); nothing
    // is cached then, so the next event compiles the file again.
    modules::Outcome<std::shared_ptr<const Entry>> get_script(const Reloader& reloader);

    std::size_t cached_scripts() const { return cache_.size(); }
    std::uint64_t compilations() const { return compilations_; }
    std::uint64_t flushes() const { return flushes_; }

private:
    std::unique_ptr<modules::Engine> engine_;
    std::unordered_map<std::string, std::shared_ptr<const Entry>> cache_;
    // The entry found last: a tick asks for the same script many times in a row (every item lying
    // about runs one), and comparing its path costs less than hashing it.
    const std::pair<const std::string, std::shared_ptr<const Entry>>* last_found_ = nullptr;
    Reloader::Instant last_flush_;
    std::uint64_t compilations_ = 0;
    std::uint64_t flushes_ = 0;
};

using VoxelExecutionContext = ExecutionContext<VoxelScriptCapabilities>;
using EntityExecutionContext = ExecutionContext<EntityScriptCapabilities>;

// Runs the handlers of one thread. Contexts are built on first use.
class ScriptEventSink final : public EventSink, public ClientEventSink {
public:
    explicit ScriptEventSink(DispatchOptions options = {});
    ~ScriptEventSink() override;
    ScriptEventSink(const ScriptEventSink&) = delete;
    ScriptEventSink& operator=(const ScriptEventSink&) = delete;

    // True only when the handler returned CANCEL.
    bool voxel_event(const VoxelVariantHandle& voxel, const VoxelLocation& location, const VoxelEvent& event,
                     const GameStateCell& game_state) override;
    bool entity_event(const std::shared_ptr<const EntityPrefab>& prefab, const EntityCell& entity,
                      const EntityEvent& event, const GameStateCell& game_state) override;

    // Client-side events; the same contexts as the server-side ones of their kind.
    bool voxel_client_event(const VoxelVariantHandle& voxel, const VoxelLocation& location,
                            const VoxelClientEvent& event, const ClientStateCell& client_state) override;
    bool entity_client_event(const std::shared_ptr<const EntityPrefab>& prefab, const EntityCell& entity,
                             const EntityClientEvent& event, const ClientStateCell& client_state) override;

    VoxelExecutionContext& voxel_context();
    EntityExecutionContext& entity_context();
    // Closes both engines with everything their scripts still hold (handles on textures and
    // models, say), unless a handler is running on this thread; the next event builds them anew.
    // The client calls it when it goes, so nothing of its GPU outlives its window.
    void release_engines();

    void tick_started() override;
    void tick_finished() override;
    // False when the prefab's script compiles and lacks the event's handler (compiling it now if
    // needed); true otherwise, so a script that fails to compile still reports it per event.
    bool voxel_receives(const VoxelPrefab& prefab, const VoxelEvent& event) override;

    // Changes the handler limits from the next run on (a game setting changed).
    void set_limits(std::uint64_t instruction_budget, std::chrono::milliseconds run_time,
                    std::chrono::microseconds tick_script_budget);
    const DispatchOptions& options() const { return options_; }

    // What a tick spends; the gate in front of each top-level server-side handler run. Its runs'
    // script time is counted from readings of the thread's CPU clock, taken when the wall time of
    // the runs since the last reading could reach the budget and when they have done
    // ClockJumps::kUnitsPerReading units of work since: between two readings the runs used at most
    // their wall time and at most what the thread used, and a jump of the clock (one a tick: a jump
    // counted only defers runs to the next tick, while more left out could let a tick go over its
    // budget by more than one run) counts only what their work likely took (their units, and their
    // calls' and output's time as the runs trusted it), but never less than the runs themselves
    // counted against their own limits. A run looks at its time far more often than the tick, so what a run counts
    // leaves out a jump while keeping its work (calls whose work no charge bounds included): a run
    // stopped for time has counted its whole limit, and no run starts after it. What the runs' calls
    // took beyond what they trusted, though, the tick leaves out of no jump: a run may have left it
    // out as calls that were quick and then slow, and runs that used the tick's budget so start no
    // other after them.
    struct TickBudget {
        static constexpr int kJumps = 1;
        bool running = false;
        std::chrono::steady_clock::duration spent{};      // up to the reading `settled_at`
        std::chrono::steady_clock::duration unsettled{};  // wall time of the runs since that reading
        std::chrono::steady_clock::duration unsettled_counted{};  // what those runs counted themselves
        std::int64_t unsettled_units = 0;                 // their work, in instruction units
        std::chrono::steady_clock::duration unsettled_unpriced{};  // and their trusted unpriced work
        std::chrono::steady_clock::duration unsettled_untrusted{};  // and what it took beyond that
        ThreadCpuReading settled_at;
        ClockJumps jumps = fresh_jumps();
        std::uint64_t runs = 0;       // top-level handler runs asked for this tick, in order
        std::uint64_t resume_at = 0;  // runs before this one wait their turn this tick
        std::uint64_t skipped = 0;
        std::optional<std::uint64_t> first_over;  // the first run refused for lack of budget

        // Reads the thread's CPU clock and charges the runs since the last reading to `spent`.
        void settle();
        static ClockJumps fresh_jumps() { return ClockJumps(kJumps, ClockJumps::kMostForgiven, {}); }
    };

private:
    void report(std::string_view failure, const std::string& path) const;
    void report_line(std::string_view head, std::string_view failure, const std::string& path) const;
    std::unique_ptr<modules::Engine> make_engine() const;

    DispatchOptions options_;
    std::unique_ptr<VoxelExecutionContext> voxel_;
    std::unique_ptr<EntityExecutionContext> entity_;
    TickBudget tick_;
};

// The calling thread's script sink with the default options, built on first use and kept until
// the thread ends. `VoxelVariant::on_event` and `EntityPrefab::on_event` run through it, and so
// do `on_client_event` of both.
ScriptEventSink& thread_script_events();

// Nested dispatches running on this thread right now (0 outside any handler).
int event_depth();

// Production compile seams for content loading: compile the script file with the real compiler
// and give its error text ("Compilation error: ...") on failure.
VoxelScriptCompiler voxel_script_compiler();
ScriptValidator entity_script_validator();

}  // namespace kest
