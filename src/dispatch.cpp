/*
 * Dispatches voxel and entity events, server and client side, to script handlers through a sink
 * kept per thread. Each on_event entry point goes through thread_script_events to that sink. The
 * sink builds one execution context per script kind on first use and gets the compiled script from
 * that context's cache, which is flushed when the reloader reports a change. It then runs the
 * named handler through run_handler, which enforces the nesting depth and, for top-level server
 * runs inside a tick, the tick's script-time budget. Failures become a report line, and a
 * handler's Cancel answer becomes true.
 */
#include "dispatch.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "modules/client_handles.hpp"
#include "modules/event.hpp"
#include "modules/handles.hpp"
#include "modules/run_start.hpp"
#include "util/thread_cpu_clock.hpp"

namespace kest {

namespace {

// Combines the lambdas passed to std::visit into one overload set, one lambda per event
// alternative.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Nesting depth of dispatches on this thread: 1 inside a top-level handler, higher when a handler
// raises another event.
thread_local int t_depth = 0;

// Counts one running dispatch on this thread for as long as it lives.
struct DepthGuard {
    DepthGuard() { ++t_depth; }
    ~DepthGuard() { --t_depth; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
};

// Only the head of the message; get_script appends the compiler's error and a closing quote.
template <class Caps>
constexpr std::string_view kCompileFailure = std::is_same_v<Caps, VoxelScriptCapabilities>
                                                 ? "Voxel Script Compilation Error: '"
                                                 : "Entity Script Compilation Error: '";

template <class Caps>
modules::Outcome<CompiledEntry<Caps>> compile(const std::string& path) {
    if constexpr (std::is_same_v<Caps, VoxelScriptCapabilities>) return voxel::compile_ast(path);
    else return entity::compile_ast(path);
}

// Indexed by the event kind's variant index, so each array must list handlers in the order of the
// alternatives, and each prefix array pairs with its handler array entry for entry.
constexpr std::string_view kVoxelHandlers[] = {"on_break",  "on_place",   "on_random",  "on_tick",  "on_interact",
                                               "on_insert", "on_extract", "on_message", "on_action"};
constexpr std::string_view kVoxelPrefixes[] = {
    "Voxel Break Call error: ",          "Voxel Place Call error: ",           "Voxel Random Call error: ",
    "Voxel Tick Call error: ",           "Voxel Interact Call error: ",        "Voxel InsertPossible Call error: ",
    "Voxel ExtractPossible Call error: ", "Voxel Message Call error: ",         "Voxel Action Call error: "};
constexpr std::string_view kEntityHandlers[] = {"on_tick", "on_insert", "on_action"};
constexpr std::string_view kEntityPrefixes[] = {"Entity Tick Call error: ", "Entity InsertPossible Call error: ",
                                                "Entity Action Call error: "};

// Heads of the lines that report_line writes, for server and client failures respectively.
constexpr std::string_view kServerFailureHead = "Error executing on_event script: ";
constexpr std::string_view kClientFailureHead = "Error executing on_client_event script: ";

constexpr std::string_view kVoxelClientHandlers[] = {"on_render", "on_interacting"};
constexpr std::string_view kVoxelClientPrefixes[] = {"Voxel Render Call error: ", "Voxel Interacting Call error: "};
constexpr std::string_view kEntityClientHandlers[] = {"on_render", "on_observe"};
constexpr std::string_view kEntityClientPrefixes[] = {"Entity Render Call error: ", "Entity Observe Call error: "};

void write_stdout(std::string_view text) {
    // One write per line so that lines of two threads never interleave inside each other.
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Flushed at once so that each line appears even if the program stops right afterwards.
    std::fflush(stdout);
}

// The steps every dispatch shares: the nesting limit, the thread's context of the script's kind,
// the compiled script (kept alive for the whole call, even if a nested dispatch empties the
// cache), the check that the script handles the event, the call and its answer. `fail` reports
// a failure line and gives false; `call` runs the handler with the event's arguments.
// `tick` (server-side events only) gates the run when it is a top-level one inside a world tick:
// it is skipped when its turn has not come or the tick's budget is spent. A run that starts is
// bounded by its own limits only, so a tick goes over its budget by one run at most.
template <class Event, class GetContext, class Fail, class Call>
bool run_handler(const Reloader& reloader, const Event& event, int max_depth, ScriptEventSink::TickBudget* tick,
                 std::chrono::microseconds tick_budget, GetContext get_context, Fail fail, Call call) {
    // The guard counts before the check, so a dispatch refused for depth still counts while it
    // reports. With max_depth 3, a fourth nested dispatch raises t_depth to 4 and fails.
    DepthGuard depth;
    if (t_depth > max_depth)
        return fail(std::string(event.failure_prefix()) + "events nested deeper than " + std::to_string(max_depth));
    // A pointer, because the context is reachable only through get_context, which may throw while
    // it builds the engine.
    decltype(&get_context()) context = nullptr;
    try {
        context = &get_context();
    } catch (const std::exception& e) {  // an engine that cannot be built fails this event only
        return fail(std::string(event.failure_prefix()) + e.what());
    }
    auto entry = context->get_script(reloader);
    if (!entry) return fail(entry.error());
    const auto script = std::move(entry.value());
    // An unhandled event is not a failure: nothing is reported, and the answer is false, meaning
    // not cancelled.
    if (!event.handled_by(script->capabilities)) return false;
    using Clock = std::chrono::steady_clock;
    // Only the outermost run on the thread is timed and budgeted; nested runs fall within their
    // caller's measured time.
    const bool timed = tick && tick->running && t_depth == 1;
    Clock::time_point started{};
    std::optional<modules::RunStartHint> hint;  // the run's limits start from `started`
    if (timed) {
        // Each top-level run gets an index within the tick, counted even when the run is skipped,
        // so next tick's resume_at compares against the same order.
        const std::uint64_t index = tick->runs++;
        // Settling reads the thread CPU clock, so it is done only for a run that could be
        // admitted, and only when the unsettled time could reach the budget or enough units have
        // piled up.
        if (index >= tick->resume_at && (tick->spent + tick->unsettled >= tick_budget ||
                                         tick->unsettled_units >= ClockJumps::kUnitsPerReading))
            tick->settle();
        // Runs before resume_at were run in the last tick and are skipped, so the runs left out
        // last time get their turn. For example, with resume_at 40, runs 0..39 are skipped and run
        // 40 is the first considered.
        if (index < tick->resume_at || tick->spent >= tick_budget) {
            // Only the first over-budget run is remembered; it becomes the next tick's resume_at.
            if (index >= tick->resume_at && !tick->first_over) tick->first_over = index;
            ++tick->skipped;
            return false;
        }
        started = Clock::now();
        // The hint exists only for timed runs and collects that run's counts, which are read right
        // after the call.
        hint.emplace(started);
    }
    const auto result = call(context->engine(), *script->script, event.handler());
    if (timed) {
        // Wall time and the hint's counters accumulate as unsettled until settle charges them
        // against the CPU clock.
        tick->unsettled += Clock::now() - started;
        tick->unsettled_counted += hint->counted();
        tick->unsettled_units += hint->units();
        tick->unsettled_unpriced += hint->unpriced();
        tick->unsettled_untrusted += hint->untrusted();
    }
    hint.reset();
    if (!result) return fail(std::string(event.failure_prefix()) + result.error());
    // A failed call gives whatever `fail` returns, which is false in every caller here; any answer
    // other than Cancel also gives false.
    return result.value() == EventResponse::Cancel;
}

}  // namespace

// ---- events ------------------------------------------------------------------------------------

std::string_view VoxelEvent::handler() const { return kVoxelHandlers[kind.index()]; }
std::string_view VoxelEvent::failure_prefix() const { return kVoxelPrefixes[kind.index()]; }
// The flags are built in the same order as the handler names and then indexed by the kind; an
// event whose flag is false never runs.
bool VoxelEvent::handled_by(const VoxelScriptCapabilities& c) const {
    const bool flags[] = {c.on_break,  c.on_place,   c.on_random,  c.on_tick,  c.on_interact,
                          c.on_insert, c.on_extract, c.on_message, c.on_action};
    return flags[kind.index()];
}

std::string_view EntityEvent::handler() const { return kEntityHandlers[kind.index()]; }
std::string_view EntityEvent::failure_prefix() const { return kEntityPrefixes[kind.index()]; }
bool EntityEvent::handled_by(const EntityScriptCapabilities& c) const {
    const bool flags[] = {c.on_tick, c.on_insert, c.on_action};
    return flags[kind.index()];
}

std::string_view VoxelClientEvent::handler() const { return kVoxelClientHandlers[kind.index()]; }
std::string_view VoxelClientEvent::failure_prefix() const { return kVoxelClientPrefixes[kind.index()]; }
bool VoxelClientEvent::handled_by(const VoxelScriptCapabilities& c) const {
    const bool flags[] = {c.on_render, c.on_interacting};
    return flags[kind.index()];
}

std::string_view EntityClientEvent::handler() const { return kEntityClientHandlers[kind.index()]; }
std::string_view EntityClientEvent::failure_prefix() const { return kEntityClientPrefixes[kind.index()]; }
bool EntityClientEvent::handled_by(const EntityScriptCapabilities& c) const {
    const bool flags[] = {c.on_render, c.on_observe};
    return flags[kind.index()];
}

// ---- contexts ----------------------------------------------------------------------------------

template <class Caps>
modules::Outcome<std::shared_ptr<const typename ExecutionContext<Caps>::Entry>> ExecutionContext<Caps>::get_script(
    const Reloader& reloader) {
    using Out = modules::Outcome<std::shared_ptr<const Entry>>;
    // A last_change newer than the last flush empties the cache. last_flush_ becomes now, so only
    // a change reported after this point triggers the next flush.
    if (reloader.last_change() > last_flush_) {
        // Every script of this kind on this thread, not only the changed one: an edited file may
        // be imported by others. Running handlers keep their own handle to their entry.
        cache_.clear();
        last_found_ = nullptr;
        last_flush_ = Clock::now();
        ++flushes_;
    }
    const std::string& path = reloader.path();
    // A one-entry shortcut for repeated lookups of the same path, which saves a map search; it is
    // cleared together with the cache.
    if (last_found_ && last_found_->first == path) return last_found_->second;
    if (auto it = cache_.find(path); it != cache_.end()) {
        last_found_ = &*it;
        return it->second;
    }
    ++compilations_;
    auto compiled = compile<Caps>(path);  // runs no script code, so nothing re-enters the cache
    // A failure is not cached, so the next lookup of the same path compiles again.
    if (!compiled) return Out::failure(std::string(kCompileFailure<Caps>) + compiled.error() + "'");
    auto entry = std::make_shared<const Entry>(std::move(compiled.value()));
    cache_.emplace(path, entry);
    return entry;
}

// Explicit instantiations, because the template's members are defined in this file only.
template class ExecutionContext<VoxelScriptCapabilities>;
template class ExecutionContext<EntityScriptCapabilities>;

// ---- dispatch ----------------------------------------------------------------------------------

ScriptEventSink::ScriptEventSink(DispatchOptions options) : options_(std::move(options)) {}
ScriptEventSink::~ScriptEventSink() = default;

// A make_engine option replaces engine creation and receives the same engine options.
std::unique_ptr<modules::Engine> ScriptEventSink::make_engine() const {
    if (options_.make_engine) return options_.make_engine(options_.engine);
    return modules::create_execution_engine(options_.engine);
}

void ScriptEventSink::release_engines() {
    // Engines are kept while any dispatch runs on this thread, because the running handler uses
    // them; the call is then a no-op.
    if (event_depth() != 0) return;
    voxel_.reset();
    entity_.reset();
}

VoxelExecutionContext& ScriptEventSink::voxel_context() {
    // Built on first use. A throwing make_engine leaves voxel_ null, so the next event tries
    // again.
    if (!voxel_) voxel_ = std::make_unique<VoxelExecutionContext>(make_engine());
    return *voxel_;
}

EntityExecutionContext& ScriptEventSink::entity_context() {
    if (!entity_) entity_ = std::make_unique<EntityExecutionContext>(make_engine());
    return *entity_;
}

// Charges the CPU time since the last settle, filtered by jumps.count with the unsettled wall time
// and counts, but never less than unsettled_counted. All unsettled values then restart from zero,
// and the reading becomes the new base.
void ScriptEventSink::TickBudget::settle() {
    const ThreadCpuReading now = read_thread_cpu();
    spent += std::max(jumps.count(now.cpu - settled_at.cpu, unsettled, unsettled_units, unsettled_unpriced,
                                  unsettled_untrusted),
                      unsettled_counted);
    unsettled = {};
    unsettled_counted = {};
    unsettled_units = 0;
    unsettled_unpriced = {};
    unsettled_untrusted = {};
    settled_at = now;
}

// Resets the per-tick totals and takes a fresh CPU reading; resume_at is kept from the previous
// tick.
void ScriptEventSink::tick_started() {
    tick_.running = true;
    tick_.spent = {};
    tick_.unsettled = {};
    tick_.unsettled_counted = {};
    tick_.unsettled_units = 0;
    tick_.unsettled_unpriced = {};
    tick_.unsettled_untrusted = {};
    tick_.jumps = TickBudget::fresh_jumps();
    tick_.settled_at = read_thread_cpu();
    tick_.runs = 0;
    tick_.skipped = 0;
    tick_.first_over.reset();
}

void ScriptEventSink::tick_finished() {
    tick_.running = false;
    // The next tick goes on from the first run this one had no time for.
    tick_.resume_at = tick_.first_over.value_or(0);
    if (!tick_.first_over) return;
    char line[160];
    // The budget is printed in milliseconds; for example, 2500 microseconds prints as 2.5 ms.
    std::snprintf(line, sizeof line, "Script time of this tick (%.3g ms) spent: %llu handler runs skipped\n",
                  static_cast<double>(options_.tick_script_budget.count()) / 1000.0,
                  static_cast<unsigned long long>(tick_.skipped));
    if (options_.output) options_.output(line);
    else write_stdout(line);
}

// Tells the caller whether an event for this prefab would reach a handler. The answer is also true
// when the script fails to compile or no engine can be built, since the event itself then reports
// that failure.
bool ScriptEventSink::voxel_receives(const VoxelPrefab& prefab, const VoxelEvent& event) {
    VoxelExecutionContext* context = nullptr;
    try {
        context = &voxel_context();
    } catch (const std::exception&) {  // the event itself reports that no engine could be built
        return true;
    }
    auto entry = context->get_script(prefab.reloader);
    return !entry || event.handled_by(entry.value()->capabilities);
}

void ScriptEventSink::set_limits(std::uint64_t instruction_budget, std::chrono::milliseconds run_time,
                                 std::chrono::microseconds tick_script_budget) {
    options_.engine.instruction_budget = instruction_budget;
    options_.engine.time_limit = run_time;
    options_.tick_script_budget = tick_script_budget;
    // Live engines get the new run limits at once; engines built later take them from the stored
    // options.
    if (voxel_) voxel_->engine().set_run_limits(instruction_budget, run_time);
    if (entity_) entity_->engine().set_run_limits(instruction_budget, run_time);
}

void ScriptEventSink::report(std::string_view failure, const std::string& path) const {
    report_line(kServerFailureHead, failure, path);
}

void ScriptEventSink::report_line(std::string_view head, std::string_view failure, const std::string& path) const {
    std::string line(head);
    line += failure;
    line += "\n    at ";
    line += path;
    line += '\n';
    if (options_.output) options_.output(line);
    else write_stdout(line);
}

bool ScriptEventSink::voxel_event(const VoxelVariantHandle& voxel, const VoxelLocation& location,
                                  const VoxelEvent& event, const GameStateCell& game_state) {
    // A null variant, or one without a prefab, has no script, so the event is not cancelled.
    if (!voxel || !voxel->prefab) return false;
    // Copies: the handler may drop the world's last reference to the variant or its prefab.
    const VoxelVariantHandle variant = voxel;
    const std::shared_ptr<const VoxelPrefab> prefab = voxel->prefab;
    const auto gs = modules::game_state_handle(game_state);
    // The entity argument is optional because break and place events carry an optional causing
    // entity.
    auto entity_arg = [](const std::optional<EntityCell>& e) -> std::optional<modules::EntityHandle> {
        if (!e) return std::nullopt;
        return modules::entity_handle(*e);
    };
    return run_handler(
        prefab->reloader, event, options_.max_depth, &tick_, options_.tick_script_budget,
        [&]() -> VoxelExecutionContext& { return voxel_context(); },
        [&](std::string_view text) {
            report(text, prefab->script_path());
            return false;
        },
        [&](modules::Engine& engine, const modules::CompiledScript& code, std::string_view name) {
            // The handler's arguments depend on the event kind. Each alternative passes its own
            // fields between the variant and location, which come first, and the game state, which
            // comes last.
            return std::visit(
                Overloaded{
                    [&](const VoxelEvent::Break& e) {
                        return engine.call<EventResponse>(code, name, variant, location, e.origin, entity_arg(e.entity), gs);
                    },
                    [&](const VoxelEvent::Place& e) {
                        return engine.call<EventResponse>(code, name, variant, location, e.origin, entity_arg(e.entity), gs);
                    },
                    [&](const VoxelEvent::Random&) { return engine.call<EventResponse>(code, name, variant, location, gs); },
                    [&](const VoxelEvent::Tick&) { return engine.call<EventResponse>(code, name, variant, location, gs); },
                    [&](const VoxelEvent::Interact& e) {
                        return engine.call<EventResponse>(code, name, variant, location, modules::entity_handle(e.entity), gs);
                    },
                    [&](const VoxelEvent::InsertPossible& e) {
                        return engine.call<EventResponse>(code, name, variant, location, e.slot, ItemStack(e.stack), e.side, gs);
                    },
                    [&](const VoxelEvent::ExtractPossible& e) {
                        return engine.call<EventResponse>(code, name, variant, location, e.slot, ItemStack(e.stack), e.side, gs);
                    },
                    [&](const VoxelEvent::Message& e) {
                        return engine.call<EventResponse>(code, name, variant, location, e.message_type, e.message, gs);
                    },
                    [&](const VoxelEvent::Action& e) {
                        return engine.call<EventResponse>(code, name, variant, location, e.player, e.action, e.metadata, gs);
                    },
                },
                event.kind);
        });
}

bool ScriptEventSink::entity_event(const std::shared_ptr<const EntityPrefab>& prefab_in, const EntityCell& entity,
                                   const EntityEvent& event, const GameStateCell& game_state) {
    if (!prefab_in) return false;
    // Copied for the same reason as in voxel_event: the handler may drop the last reference to the
    // prefab.
    const std::shared_ptr<const EntityPrefab> prefab = prefab_in;
    const auto gs = modules::game_state_handle(game_state);
    const auto self = modules::entity_handle(entity);
    return run_handler(
        prefab->reloader, event, options_.max_depth, &tick_, options_.tick_script_budget,
        [&]() -> EntityExecutionContext& { return entity_context(); },
        [&](std::string_view text) {
            report(text, prefab->script_path());
            return false;
        },
        [&](modules::Engine& engine, const modules::CompiledScript& code, std::string_view name) {
            return std::visit(
                Overloaded{
                    [&](const EntityEvent::Tick&) { return engine.call<EventResponse>(code, name, self, gs); },
                    [&](const EntityEvent::InsertPossible& e) {
                        return engine.call<EventResponse>(code, name, self, e.slot, ItemStack(e.stack), gs);
                    },
                    [&](const EntityEvent::Action& e) {
                        return engine.call<EventResponse>(code, name, self, e.player, e.action, e.metadata, gs);
                    },
                },
                event.kind);
        });
}

bool ScriptEventSink::voxel_client_event(const VoxelVariantHandle& voxel, const VoxelLocation& location,
                                         const VoxelClientEvent& event, const ClientStateCell& client_state) {
    if (!voxel || !voxel->prefab) return false;
    const VoxelVariantHandle variant = voxel;
    const std::shared_ptr<const VoxelPrefab> prefab = voxel->prefab;
    const auto cs = modules::client_state_handle(client_state);
    // nullptr for the tick, so client events are never counted against the server tick's budget.
    return run_handler(
        prefab->reloader, event, options_.max_depth, nullptr, options_.tick_script_budget,
        [&]() -> VoxelExecutionContext& { return voxel_context(); },
        [&](std::string_view text) {
            // Client failures carry their own head, so server and client errors can be told apart
            // in the output.
            report_line(kClientFailureHead, text, prefab->script_path());
            return false;
        },
        [&](modules::Engine& engine, const modules::CompiledScript& code, std::string_view name) {
            return std::visit(
                Overloaded{
                    [&](const VoxelClientEvent::Render& e) {
                        // Revoked when the call returns, whatever the script kept of it.
                        const FrameLease lease(e.frame);
                        return engine.call<EventResponse>(code, name, variant, location, e.fake, lease.target(), cs);
                    },
                    [&](const VoxelClientEvent::Interacting& e) {
                        return engine.call<EventResponse>(code, name, variant, location, modules::entity_handle(e.entity),
                                                          e.gui, cs);
                    },
                },
                event.kind);
        });
}

bool ScriptEventSink::entity_client_event(const std::shared_ptr<const EntityPrefab>& prefab_in, const EntityCell& entity,
                                          const EntityClientEvent& event, const ClientStateCell& client_state) {
    if (!prefab_in) return false;
    const std::shared_ptr<const EntityPrefab> prefab = prefab_in;
    const auto cs = modules::client_state_handle(client_state);
    const auto self = modules::entity_handle(entity);
    return run_handler(
        prefab->reloader, event, options_.max_depth, nullptr, options_.tick_script_budget,
        [&]() -> EntityExecutionContext& { return entity_context(); },
        [&](std::string_view text) {
            report_line(kClientFailureHead, text, prefab->script_path());
            return false;
        },
        [&](modules::Engine& engine, const modules::CompiledScript& code, std::string_view name) {
            return std::visit(
                Overloaded{
                    [&](const EntityClientEvent::Render& e) {
                        const FrameLease lease(e.frame);
                        // Entity render handlers take the client state before the frame target,
                        // unlike voxel render handlers.
                        return engine.call<EventResponse>(code, name, self, cs, lease.target(), e.gui);
                    },
                    [&](const EntityClientEvent::Observe& e) { return engine.call<EventResponse>(code, name, self, cs, e.gui); },
                },
                event.kind);
        });
}

// One sink per thread, built on first use, so its engines and script caches are never shared
// between threads.
ScriptEventSink& thread_script_events() {
    thread_local ScriptEventSink sink;
    return sink;
}

int event_depth() { return t_depth; }

// The server and client entry points only forward to this thread's sink.
bool VoxelVariant::on_event(const VoxelVariantHandle& voxel, const VoxelLocation& location, const VoxelEvent& event,
                            const SharedCell<GameState>& game_state) {
    return thread_script_events().voxel_event(voxel, location, event, game_state);
}

bool EntityPrefab::on_event(const std::shared_ptr<const EntityPrefab>& prefab, const SharedCell<Entity>& entity,
                            const EntityEvent& event, const SharedCell<GameState>& game_state) {
    return thread_script_events().entity_event(prefab, entity, event, game_state);
}

bool VoxelVariant::on_client_event(const VoxelVariantHandle& voxel, const VoxelLocation& location,
                                   const VoxelClientEvent& event, const SharedCell<ClientState>& client_state) {
    return thread_script_events().voxel_client_event(voxel, location, event, client_state);
}

bool EntityPrefab::on_client_event(const std::shared_ptr<const EntityPrefab>& prefab, const SharedCell<Entity>& entity,
                                   const EntityClientEvent& event, const SharedCell<ClientState>& client_state) {
    return thread_script_events().entity_client_event(prefab, entity, event, client_state);
}

// ---- compile seams -----------------------------------------------------------------------------

VoxelScriptCompiler voxel_script_compiler() {
    // Compiles only to check the script; the result is discarded and not put in any context's
    // cache.
    return [](const std::string& path) -> std::optional<std::string> {
        auto compiled = voxel::compile_ast(path);
        if (!compiled) return compiled.error();
        return std::nullopt;
    };
}

ScriptValidator entity_script_validator() {
    return [](const std::string& path) -> std::optional<std::string> {
        auto compiled = entity::compile_ast(path);
        if (!compiled) return compiled.error();
        return std::nullopt;
    };
}

}  // namespace kest
