// The sandboxed standard library and the run limits of every script run.
//
// What scripts cannot reach: io, package, the debug library, dofile, loadfile, require, _G, warn,
// string.dump, binary chunks, os beyond clock/time/date/difftime, collectgarbage beyond "count",
// `__gc` finalizers (they would run with hooks off).
//
// What a run may spend (sandbox.hpp): the hook charges instructions; every library call whose C
// work grows with its input charges that work before doing it, or while doing it in slices (the
// compiler, string order), or right after it when only the result tells (`next`, bounded by the
// table's size), or refuses past a bound, so the deadline holds within a small factor; a stop is
// final for the whole top-level run.
#include "modules/sandbox.hpp"
#include "modules/compile_cost.hpp"
#include "modules/run_start.hpp"

#include "util/thread_cpu_clock.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "util/paths.hpp"

namespace kest::modules {

using I = Engine::Internal;
using Clock = std::chrono::steady_clock;

namespace sandbox {

namespace {

constexpr lua_Integer kMaxMove = 1 << 24;
constexpr std::size_t kMaxRep = std::size_t{16} << 20;
constexpr std::size_t kMaxScriptFile = std::size_t{8} << 20;
constexpr std::size_t kShortSortString = 256;

// Prices in instruction units (one unit is about one Lua instruction, a few nanoseconds).
constexpr double kBytePrice = 0.25;      // a simple loop over bytes (case mapping, decoding, output)
constexpr double kScanPrice = 1.0;       // several passes over each byte (number parsing)
constexpr double kCopyPrice = 1.0 / 16;  // memcpy/memcmp-like work
constexpr double kParsePrice = 2.0;      // compiling source text
constexpr double kElementPrice = 2.0;    // reading or writing one table slot from C
constexpr double kComparePrice = 4.0;    // one comparison of a sort
constexpr double kOrderPrice = 2.0;      // one call of the C library's string order (per part between NULs)
constexpr double kWalkPrice = 0.5;       // one table slot that `next` looks at
constexpr std::size_t kLoadSlice = 256;  // bytes the compiler gets between two checks of the limits

constexpr const char* kBudgetStop = "script stopped: instruction budget exhausted";
constexpr const char* kTimeStop = "script stopped: time limit exceeded";
constexpr const char* kMemoryStop = "not enough memory";
constexpr const char* kDepthStop = "stack overflow (calls nested deeper than 64)";
static_assert(kMaxCallDepth == 64, "the depth stop text names the limit");

char kEnvMetaKey, kImportCacheKey, kImportErrorsKey, kLoadingKey, kPoisonedKey;
// Import path text as the script wrote it -> its loaded module, so that a repeated import answers
// without resolving the path on the file system again.
char kImportByTextKey;

// The limits of the current top-level run of this thread; nested runs (a handler that causes
// another event, in whatever engine) share them.
struct RunState {
    int depth = 0;
    std::int64_t budget = 0;  // the top-level run's instruction budget
    std::int64_t left = 0;
    std::int64_t until_clock = 0;  // units charged by the hook before it next looks at the time
    Clock::duration time_limit{};
    Clock::duration used{};            // the run's time, counted up to the last reading
    ThreadCpuReading last_reading;     // of this thread's CPU clock (the first one estimated)
    std::int64_t left_at_reading = 0;  // `left` at that reading
    std::int64_t instructions_since_reading = 0;  // charged by the hook since that reading
    Clock::duration unpriced{};      // unpriced work trusted since that reading (after_unpriced_work)
    Clock::duration run_unpriced{};  // and since the run began
    ClockJumps jumps;
    // Once a reading showed more time than the run's work could take, every call of the game's API
    // is timed for the rest of the run: a function that was quick may have become slow.
    bool time_every_call = false;
    std::uint64_t serial = 0;  // counts the top-level runs of this thread
    Clock::time_point next_cpu_read;  // the run's time cannot be up before this instant
    std::uint64_t look_after = 0;     // after_unpriced_work has no need to look before this fast_ticks()
    const char* abort = nullptr;  // final once set, until the top-level run ends
    Engine* engine = nullptr;     // the engine whose code runs now
    // What unpriced work took beyond what was trusted (after_unpriced_work), since the last reading
    // and since the run began; kept apart from the fields every instruction charge reads.
    Clock::duration untrusted{};
    Clock::duration run_untrusted{};
};
thread_local RunState t_run;
// The units charged to the last run that ended on this thread, and the time the last top-level
// run counted against its limit (see RunStartHint).
thread_local std::int64_t t_last_run_units = 0;
thread_local Clock::duration t_last_run_time{};
thread_local Clock::duration t_last_run_unpriced{};
thread_local Clock::duration t_last_run_untrusted{};
// The instant the next outermost run starts from, when its caller has just read it.
thread_local Clock::time_point t_start_hint{};
thread_local bool t_has_start_hint = false;
// How old a reading of the thread's CPU clock a run may start from.
constexpr Clock::duration kCpuReadingAge = std::chrono::microseconds(250);

// The hook fires before the next instruction of L.
void arm(lua_State* L) { lua_sethook(L, hook, LUA_MASKCOUNT, 1); }

// ---- call depth ----------------------------------------------------------------------------------
// The call depth of a thread is the number of Lua frames above its entry: the function a run
// started with on the engine's main thread (runs nested in the same engine add to the depth of the
// run around them), the body of a coroutine. C frames (pcall, library and API functions) do not
// count. Seeing every call would need a call hook, which costs every API call several times its
// own price; the count hook sees the depth instead, and fires often enough that it cannot pass the
// limit unseen: a Lua frame is only entered by a counted instruction and runs a counted instruction
// before it enters another, so between two firings n instructions apart the depth grows by n at
// most. The hook fires again after (limit + 1 - depth) instructions.

// Frames on L's call stack (C functions included): lua_getstack(L, n) answers while n < count.
// Each probe walks the stack from its top, so the last count seen is tried first.
int frame_count(lua_State* L) {
    static thread_local lua_State* last_thread = nullptr;
    static thread_local int last_count = 0;
    lua_Debug d;
    int lo = 0;   // frames exist below this level: the count is at least lo
    int hi = -1;  // none at this level: the count is at most hi (-1: not known yet)
    if (L == last_thread) {
        if (last_count == 0 || lua_getstack(L, last_count - 1, &d)) lo = last_count;
        if (!lua_getstack(L, last_count, &d)) hi = last_count;
    }
    if (hi < 0) {
        hi = std::max(2 * lo, 8);
        while (lua_getstack(L, hi, &d)) {
            lo = hi + 1;
            hi *= 2;
        }
    }
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (lua_getstack(L, mid, &d)) lo = mid + 1;
        else hi = mid;
    }
    last_thread = L;
    last_count = lo;
    return lo;
}

// Lua frames among the top `levels` frames of L, looked at one by one; charged to the run.
int lua_frames(lua_State* L, int levels) {
    int n = 0;
    lua_Debug d;
    for (int level = 0; level < levels; ++level) {
        if (!lua_getstack(L, level, &d)) break;
        lua_getinfo(L, "f", &d);
        if (!lua_iscfunction(L, -1)) ++n;
        lua_pop(L, 1);
    }
    t_run.left -= static_cast<std::int64_t>(levels) * (levels / 8 + 4);
    return n;
}

// The frame index from which the frames of L count for its call depth.
int depth_base(lua_State* L) {
    Engine* e = I::of(L);
    return L == e->state() ? I::depth_base(*e) : 1;
}

// The number of instructions L may run before the hook must look at its depth again; raises the
// depth stop when the limit is passed.
int check_depth(lua_State* L) {
    const int levels = frame_count(L) - depth_base(L);
    int depth = std::max(levels, 0);  // at most: some of the frames may be C functions
    if (depth > kMaxCallDepth) {
        depth = lua_frames(L, levels);
        if (depth > kMaxCallDepth) {
            stop(*I::of(L), kDepthStop);
            raise_stop(L);
        }
    }
    return kMaxCallDepth + 1 - depth;
}

// A run's time is the CPU time its thread used since the run began: a thread that the system did
// not run for a while (a busy machine) has spent nothing meanwhile, however late the wall clock
// says it is. Reading the thread's CPU clock is a system call while the wall clock is cheap, and
// the time counted never grows faster than wall time, so the CPU clock is read once the wall clock
// says the time could be up (until then the run has time left for certain), and at least every
// ClockJumps::kUnitsPerReading instructions and, when the limits are checked, once
// ClockJumps::kMostPerInterval of wall time has passed since the reading before, so that a jump of
// that clock stands out from the work done since the reading before and is not counted as the
// run's time (util/thread_cpu_clock.hpp). A reading may fall between a library call's charge and
// its work; the next one allows for the units charged before it. Work that its charge does not
// bound (see after_unpriced_work) is followed by a look at the wall clock.
[[gnu::noinline]] bool read_run_time(Clock::time_point now) {
    const ThreadCpuReading reading = read_thread_cpu(now);
    const int jumps = t_run.jumps.jumps();
    t_run.used += t_run.jumps.count(reading.cpu - t_run.last_reading.cpu, now - t_run.last_reading.wall,
                                    t_run.left_at_reading - t_run.left, t_run.unpriced, t_run.untrusted);
    if (t_run.jumps.jumps() != jumps) {
        t_run.time_every_call = true;
        detail::t_calls_to_sample = 1;
    }
    t_run.last_reading = reading;
    t_run.left_at_reading = t_run.left;
    t_run.instructions_since_reading = 0;
    t_run.unpriced = {};
    t_run.untrusted = {};
    const Clock::duration left = t_run.time_limit - t_run.used;
    if (left <= Clock::duration::zero()) return true;
    t_run.next_cpu_read = now + left;
    return false;
}

bool out_of_time() {
    const Clock::time_point now = Clock::now();
    if (now < t_run.next_cpu_read && t_run.instructions_since_reading < ClockJumps::kUnitsPerReading &&
        now - t_run.last_reading.wall < ClockJumps::kMostPerInterval)
        return false;
    return read_run_time(now);
}

void check_limits() {
    if (t_run.abort) return;
    if (t_run.left <= 0) t_run.abort = kBudgetStop;
    else if (out_of_time()) t_run.abort = kTimeStop;
}

// Points the engine's `running` thread at `co` while a coroutine of it runs.
class Running {
public:
    Running(Engine& e, lua_State* co) : e_(e), saved_(I::running(e)) { I::running(e) = co; }
    ~Running() { I::running(e_) = saved_; }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

private:
    Engine& e_;
    lua_State* saved_;
};

}  // namespace

// ---- run limits ------------------------------------------------------------------------------------

RunScope::RunScope(Engine& engine, lua_State* main_thread)
    : engine_(engine), saved_running_(I::running(engine)), saved_engine_(t_run.engine), outermost_(t_run.depth == 0) {
    if (outermost_) {
        const EngineOptions& o = I::options(engine);
        t_run.budget = static_cast<std::int64_t>(std::min<std::uint64_t>(o.instruction_budget, INT64_MAX / 2));
        t_run.left = t_run.budget;
        // Runs follow each other by the thousand in a tick, each shorter than a reading of the CPU
        // clock: a recent reading tells the most the clock can read now, so the run is never
        // stopped before its time and at most kCpuReadingAge after.
        const Clock::time_point now = t_has_start_hint ? t_start_hint : Clock::now();
        t_has_start_hint = false;
        t_run.time_limit = o.time_limit;
        t_run.used = {};
        t_run.last_reading = {recent_thread_cpu(now, kCpuReadingAge).at_most(now), now};
        t_run.left_at_reading = t_run.left;
        t_run.instructions_since_reading = 0;
        t_run.jumps = {};
        t_run.unpriced = {};
        t_run.run_unpriced = {};
        t_run.untrusted = {};
        t_run.run_untrusted = {};
        t_run.time_every_call = false;
        ++t_run.serial;
        t_run.next_cpu_read = now + o.time_limit;
        t_run.look_after = 0;
        t_run.until_clock = kHookStep;
        t_run.abort = nullptr;
    }
    // The first run of this engine in the top-level run: its entry is called by the run's own C
    // function, right above the frames there are now.
    const bool first_in_engine = I::run_depth(engine) == 0;
    if (first_in_engine) I::depth_base(engine) = frame_count(main_thread) + 2;
    // A run that starts after its top-level run was stopped (an API function called while the stop
    // unwinds, say) runs no instruction either.
    if (t_run.abort) arm(main_thread);
    else if (first_in_engine) lua_sethook(main_thread, hook, LUA_MASKCOUNT, kMaxCallDepth + 1);
    ++t_run.depth;
    t_run.engine = &engine;
    I::running(engine) = main_thread;
    start_left_ = t_run.left;
}

RunScope::~RunScope() {
    t_last_run_units = std::max<std::int64_t>(start_left_ - t_run.left, 0);
    --t_run.depth;
    I::running(engine_) = saved_running_;
    t_run.engine = saved_engine_;
    if (outermost_) {
        t_last_run_time = t_run.used;
        t_last_run_unpriced = t_run.run_unpriced;
        t_last_run_untrusted = t_run.run_untrusted;
        t_run.time_every_call = false;
        t_run.abort = nullptr;
    } else if (t_run.abort && saved_engine_ && I::running(*saved_engine_)) {
        // The code that called the stopped run must not go on either.
        arm(I::running(*saved_engine_));
    }
}

bool in_run() { return t_run.depth > 0; }

}  // namespace sandbox

RunStartHint::RunStartHint(Clock::time_point now) {
    sandbox::t_start_hint = now;
    sandbox::t_has_start_hint = true;
    sandbox::t_last_run_units = 0;
    sandbox::t_last_run_time = {};
    sandbox::t_last_run_unpriced = {};
    sandbox::t_last_run_untrusted = {};
}
RunStartHint::~RunStartHint() { sandbox::t_has_start_hint = false; }
std::int64_t RunStartHint::units() const { return sandbox::t_last_run_units; }
Clock::duration RunStartHint::counted() const { return sandbox::t_last_run_time; }
Clock::duration RunStartHint::unpriced() const { return sandbox::t_last_run_unpriced; }
Clock::duration RunStartHint::untrusted() const { return sandbox::t_last_run_untrusted; }

namespace sandbox {

const char* stop_reason() { return t_run.abort; }

void stop(Engine& engine, const char* reason) {
    if (!t_run.abort) t_run.abort = reason;
    if (lua_State* running = I::running(engine)) arm(running);
}

void raise_stop(lua_State* L) {
    arm(L);
    luaL_error(L, "%s", t_run.abort ? t_run.abort : kBudgetStop);
    __builtin_unreachable();
}

std::uint64_t trusted_ticks(detail::LastCall& last, std::uint64_t took) {
    const std::uint64_t before = last.run == t_run.serial ? std::min(last.ticks, UINT64_MAX / 4) : 0;
    last = {std::max(took, before), t_run.serial};
    return std::min(took, 2 * before + detail::kQuickCallTicks);
}

void after_unpriced_work(lua_State* L, std::uint64_t ticks, std::uint64_t took, std::uint64_t trusted) {
    if (t_run.depth == 0 || t_run.abort) return;
    // Ticks are nanoseconds or shorter (see fast_ticks): the work is trusted no less than it took.
    auto as_time = [](std::uint64_t t) {
        return std::chrono::nanoseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(t, INT64_MAX / 2)));
    };
    const auto work = as_time(trusted);
    t_run.unpriced += work;
    t_run.run_unpriced += work;
    const auto beyond = as_time(took - std::min(took, trusted));
    t_run.untrusted += beyond;
    t_run.run_untrusted += beyond;
    if (ticks < t_run.look_after) return;
    const Clock::time_point now = Clock::now();
    if ((now >= t_run.next_cpu_read || now - t_run.last_reading.wall >= ClockJumps::kMostPerInterval) &&
        read_run_time(now)) {
        t_run.abort = kTimeStop;
        raise_stop(L);
    }
    // Readings only put both instants later, so until then no look is needed.
    const Clock::duration wait =
        std::min(t_run.next_cpu_read, t_run.last_reading.wall + ClockJumps::kMostPerInterval) - now;
    t_run.look_after = ticks + static_cast<std::uint64_t>(std::max<std::int64_t>(
                                   std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count(), 0));
}

void charge(lua_State* L, double cost) {
    if (t_run.depth == 0) return;
    t_run.left -= static_cast<std::int64_t>(std::min(cost, 1e15));
    check_limits();
    if (t_run.abort) raise_stop(L);
}

void charge_copy(lua_State* L, std::size_t values, std::size_t bytes) {
    charge(L, static_cast<double>(values) * kElementPrice + static_cast<double>(bytes) * kCopyPrice);
}

namespace {

// Charges a small cost of a call made over and over in loops (one comparison, one step of `next`),
// reading the clock only every so often; true when the run is stopped.
bool spend_often(double cost) {
    static thread_local unsigned calls = 0;
    if (!t_run.abort) {
        t_run.left -= static_cast<std::int64_t>(std::min(cost, 1e15));
        if (t_run.left <= 0 || cost > kHookStep || (++calls & 63) == 0) check_limits();
    }
    return t_run.abort != nullptr;
}

}  // namespace

void charge_often(lua_State* L, double cost) {
    if (t_run.depth > 0 && spend_often(cost)) raise_stop(L);
}

}  // namespace sandbox

namespace detail {
void after_timed_api_call(lua_State* L, std::atomic<int>& watched, LastCall& last, std::uint64_t started) {
    const std::uint64_t ticks = fast_ticks();
    const std::uint64_t took = ticks - started;
    if (took > kQuickCallTicks) watched.store(kWatchedCalls, std::memory_order_relaxed);
    else if (watched.load(std::memory_order_relaxed) > 0) watched.fetch_sub(1, std::memory_order_relaxed);
    if (sandbox::t_run.time_every_call) t_calls_to_sample = 1;
    sandbox::after_unpriced_work(L, ticks, took, sandbox::trusted_ticks(last, took));
}
}  // namespace detail

void charge_script_work(double units) {
    using namespace sandbox;
    if (t_run.depth == 0 || !spend_often(units)) return;
    if (t_run.engine) stop(*t_run.engine, t_run.abort);
    // The binding raises the run's stop in place of this text.
    throw ScriptError(t_run.abort);
}

namespace sandbox {

bool charge_string_order(const char* part) {
    if (t_run.depth == 0 || !spend_often(kOrderPrice + static_cast<double>(std::strlen(part)) * kCopyPrice)) return false;
    if (t_run.engine) stop(*t_run.engine, t_run.abort);
    return true;
}

bool charge_allocation(Engine& engine, std::size_t bytes) {
    if (t_run.depth == 0) return false;
    t_run.left -= static_cast<std::int64_t>(static_cast<double>(bytes) * kCopyPrice);
    check_limits();
    if (!t_run.abort) return false;
    stop(engine, t_run.abort);
    return true;
}

void hook(lua_State* L, lua_Debug*) {
    if (t_run.depth == 0) return;
    if (t_run.abort) raise_stop(L);
    // The count set at the last firing: the instructions run since.
    const int step = lua_gethookcount(L);
    t_run.left -= step;
    t_run.until_clock -= step;
    t_run.instructions_since_reading += step;
    if (t_run.left <= 0 || t_run.until_clock <= 0) {
        t_run.until_clock = kHookStep;
        check_limits();
        if (t_run.abort) raise_stop(L);
    }
    const int next = check_depth(L);
    if (next != step) lua_sethook(L, hook, LUA_MASKCOUNT, next);
}

}  // namespace sandbox

int sandbox_call_depth() { return sandbox::kMaxCallDepth; }
std::size_t sandbox_max_results() { return sandbox::kMaxResults; }
SandboxPrices sandbox_prices() {
    using namespace sandbox;
    return {kBytePrice,   kCopyPrice,   kParsePrice,    kPatternStepPrice, 1.0 / kPatternClassBytesPerStep,
            kComparePrice, kOrderPrice, kWalkPrice,     kElementPrice,     kChargedTextBytes,
            kChargedArrayElements};
}

namespace sandbox {

namespace {

// A memory error that reaches a protected call is final too.
void stop_on_memory_error(lua_State* L, int status) {
    if (status == LUA_ERRMEM && t_run.depth > 0) stop(*I::of(L), kMemoryStop);
}

// ---- scopes and output -------------------------------------------------------------------------

// What output costs (a system call, a slow terminal, whatever the engine's sink does) is not
// bound by its bytes: the run looks at its time right after it.
void write_out(lua_State* L, std::string_view text) {
    charge(L, static_cast<double>(text.size()) * kBytePrice);
    thread_local detail::LastCall last;
    const std::uint64_t started = fast_ticks();
    Engine* e = I::of(L);
    if (I::options(*e).output) {
        I::options(*e).output(text);
    } else {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }
    const std::uint64_t ticks = fast_ticks();
    after_unpriced_work(L, ticks, ticks - started, trusted_ticks(last, ticks - started));
}

int l_print(lua_State* L) {
    int n = lua_gettop(L);
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    for (int i = 1; i <= n; ++i) {
        if (i > 1) luaL_addchar(&b, '\t');
        luaL_tolstring(L, i, nullptr);
        luaL_addvalue(&b);
    }
    luaL_addchar(&b, '\n');
    luaL_pushresult(&b);
    std::size_t len;
    const char* s = lua_tolstring(L, -1, &len);
    write_out(L, {s, len});
    return 0;
}

// debug(value): the value prefixed with where it was called from.
int l_debug(lua_State* L) {
    luaL_checkany(L, 1);
    luaL_where(L, 1);
    luaL_tolstring(L, 1, nullptr);
    lua_pushliteral(L, "\n");
    lua_concat(L, 3);
    std::size_t len;
    const char* s = lua_tolstring(L, -1, &len);
    write_out(L, {s, len});
    return 0;
}

// ---- protected calls -----------------------------------------------------------------------------

int finish_pcall(lua_State* L, int status, lua_KContext extra) {
    if (status != LUA_OK && status != LUA_YIELD) {
        stop_on_memory_error(L, status);
        if (t_run.abort) raise_stop(L);
        lua_pushboolean(L, 0);
        lua_pushvalue(L, -2);
        return 2;
    }
    return lua_gettop(L) - static_cast<int>(extra);
}

int l_pcall(lua_State* L) {
    luaL_checkany(L, 1);
    lua_pushboolean(L, 1);
    lua_insert(L, 1);
    int status = lua_pcallk(L, lua_gettop(L) - 2, LUA_MULTRET, 0, 0, finish_pcall);
    return finish_pcall(L, status, 0);
}

// The script's message handler never runs for a stop (it would run with hooks off when the stop
// came from the hook).
int xpcall_handler(lua_State* L) {
    if (t_run.abort) return 1;
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, 1);
    return 1;
}

int l_xpcall(lua_State* L) {
    int n = lua_gettop(L);
    luaL_checktype(L, 2, LUA_TFUNCTION);
    lua_pushvalue(L, 2);
    lua_pushcclosure(L, xpcall_handler, 1);
    lua_replace(L, 2);
    lua_pushboolean(L, 1);
    lua_pushvalue(L, 1);
    lua_rotate(L, 3, 2);
    int status = lua_pcallk(L, n - 2, LUA_MULTRET, 2, 2, finish_pcall);
    return finish_pcall(L, status, 2);
}

// ---- coroutines ----------------------------------------------------------------------------------
// A coroutine that a stop killed may keep hooks off for good (the stop was raised inside its
// hook), so it is marked and never closed: closing would run its `__close` handlers unhooked.

void poison(lua_State* L, int co_index) {
    co_index = lua_absindex(L, co_index);
    lua_rawgetp(L, LUA_REGISTRYINDEX, &kPoisonedKey);
    lua_pushvalue(L, co_index);
    lua_pushboolean(L, 1);
    lua_rawset(L, -3);
    lua_pop(L, 1);
}

bool poisoned(lua_State* L, int co_index) {
    co_index = lua_absindex(L, co_index);
    lua_rawgetp(L, LUA_REGISTRYINDEX, &kPoisonedKey);
    lua_pushvalue(L, co_index);
    const bool p = lua_rawget(L, -2) != LUA_TNIL;
    lua_pop(L, 2);
    return p;
}

lua_State* check_coroutine(lua_State* L, int idx) {
    lua_State* co = lua_tothread(L, idx);
    luaL_argexpected(L, co, idx, "coroutine");
    return co;
}

// Resumes co with the top `narg` values of L. Gives the number of results moved to L, or -1 with
// the error message on top.
int resume_thread(lua_State* L, lua_State* co, int co_index, int narg) {
    // After a stop nothing is resumed: a C function (coroutine.wrap's, as a `__close` handler or a
    // metamethod) may call this while the stop unwinds, and a coroutine made before the stop would
    // run on its own hook count.
    if (t_run.abort) raise_stop(L);
    if (!lua_checkstack(co, narg)) {
        lua_pushliteral(L, "too many arguments to resume");
        return -1;
    }
    lua_xmove(L, co, narg);
    int nres = 0;
    int status;
    {
        Running running(*I::of(L), co);
        status = lua_resume(co, L, narg, &nres);
    }
    if (status == LUA_OK || status == LUA_YIELD) {
        if (t_run.abort) raise_stop(L);
        if (!lua_checkstack(L, nres + 1)) {
            lua_pop(co, nres);
            lua_pushliteral(L, "too many results to resume");
            return -1;
        }
        lua_xmove(co, L, nres);
        return nres;
    }
    stop_on_memory_error(L, status);
    if (t_run.abort) {
        poison(L, co_index);
        raise_stop(L);
    }
    lua_xmove(co, L, 1);
    return -1;
}

void push_coroutine(lua_State* L, int fn_index) {
    luaL_checktype(L, fn_index, LUA_TFUNCTION);
    lua_State* co = lua_newthread(L);
    lua_sethook(co, hook, LUA_MASKCOUNT, kMaxCallDepth + 1);  // its body is its depth 0
    lua_pushvalue(L, fn_index);
    lua_xmove(L, co, 1);
}

int l_co_create(lua_State* L) {
    push_coroutine(L, 1);
    return 1;
}

int l_co_resume(lua_State* L) {
    lua_State* co = check_coroutine(L, 1);
    int r = resume_thread(L, co, 1, lua_gettop(L) - 1);
    if (r < 0) {
        lua_pushboolean(L, 0);
        lua_insert(L, -2);
        return 2;
    }
    lua_pushboolean(L, 1);
    lua_insert(L, -(r + 1));
    return r + 1;
}

int l_co_wrapped(lua_State* L) {
    lua_State* co = lua_tothread(L, lua_upvalueindex(1));
    int r = resume_thread(L, co, lua_upvalueindex(1), lua_gettop(L));
    if (r >= 0) return r;
    int status = lua_status(co);
    if (status != LUA_OK && status != LUA_YIELD) {  // an error in the coroutine: close its variables
        {
            Running running(*I::of(L), co);
            status = lua_resetthread(co);
        }
        stop_on_memory_error(L, status);
        if (t_run.abort) raise_stop(L);
        lua_xmove(co, L, 1);
    }
    if (status != LUA_ERRMEM && lua_type(L, -1) == LUA_TSTRING) {
        luaL_where(L, 1);
        lua_insert(L, -2);
        lua_concat(L, 2);
    }
    return lua_error(L);
}

int l_co_wrap(lua_State* L) {
    push_coroutine(L, 1);
    lua_pushcclosure(L, l_co_wrapped, 1);
    return 1;
}

int l_co_close(lua_State* L) {
    lua_State* co = check_coroutine(L, 1);
    if (t_run.abort) raise_stop(L);
    if (poisoned(L, 1)) {
        lua_pushboolean(L, 0);
        lua_pushliteral(L, "coroutine was stopped by a run limit");
        return 2;
    }
    lua_settop(L, 1);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    {
        Running running(*I::of(L), co);
        lua_call(L, 1, LUA_MULTRET);
    }
    if (t_run.abort) raise_stop(L);
    return lua_gettop(L);
}

// ---- base functions ------------------------------------------------------------------------------

// Calls the wrapped function (upvalue 1) with the arguments as they are now.
int call_original(lua_State* L) {
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
    return lua_gettop(L);
}

// Compiling can cost far more than its bytes (every name is looked up through the locals of every
// enclosing function), and no hook fires inside the compiler. It is fed the source in small slices,
// and each slice is charged, with the limits checked, before the compiler gets it.
struct SourceSlices {
    const char* text;
    std::size_t left;
    double price;  // of a byte
};

const char* read_slice(lua_State* L, void* data, std::size_t* size) {
    auto& source = *static_cast<SourceSlices*>(data);
    *size = std::min(source.left, kLoadSlice);
    if (*size == 0) return nullptr;
    charge(L, static_cast<double>(*size) * source.price);
    const char* slice = source.text;
    source.text += *size;
    source.left -= *size;
    return slice;
}

// luaL_loadbufferx, compiled slice by slice.
int load_text(lua_State* L, const char* text, std::size_t size, const char* chunkname, double byte_price = kParsePrice) {
    SourceSlices source{text, size, byte_price};
    return lua_load(L, read_slice, &source, chunkname, "t");
}

// What a run has left for compiling, in units: of its instructions, and of its time at the price of
// a unit under the handler limits (10 ms for 5,000,000). The thread's CPU clock has run no longer
// than the wall clock since its last reading, so the least the run can have left needs no reading.
constexpr auto kUnitTime = std::chrono::nanoseconds(2);

double units_in(Clock::duration d) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) /
           static_cast<double>(kUnitTime.count());
}

double least_room_to_compile(Clock::time_point now) {
    return std::min(static_cast<double>(t_run.left),
                    units_in(t_run.time_limit - t_run.used - (now - t_run.last_reading.wall)));
}

// The same after a reading of the CPU clock (which may find the run's time up).
double room_to_compile(lua_State* L) {
    if (read_run_time(Clock::now())) {
        t_run.abort = kTimeStop;
        raise_stop(L);
    }
    return std::min(static_cast<double>(t_run.left), units_in(t_run.time_limit - t_run.used));
}

// Scanning a text for its cost takes about a quarter of what compiling it takes.
constexpr double kScanShare = 0.25;

// load(chunk [, chunkname [, mode [, env]]]): text only, compiled in slices, with a fresh scope
// unless an environment is given.
int l_load(lua_State* L) {
    lua_settop(L, 4);
    if (lua_type(L, 1) != LUA_TSTRING) detail::raise(L, "load: only text chunks can be loaded");
    std::size_t size = 0;
    const char* text = lua_tolstring(L, 1, &size);
    const char* chunkname = luaL_optstring(L, 2, text);
    charge(L, 1);
    // A text whose compiling would cost more than the run has left cannot be compiled in it: it is
    // refused before the compiler sees any of it (a stop halfway would have cost the run its time).
    // Its cost is judged by a scan of its tokens (modules/compile_cost.hpp) that stops once the
    // run could not afford it; every byte costs at least a unit, so a text longer than that is not
    // scanned. A binary chunk is refused by the compiler at its first byte.
    double cost = static_cast<double>(size) * kParsePrice;
    if (in_run() && !(size > 0 && text[0] == LUA_SIGNATURE[0])) {
        double left = least_room_to_compile(Clock::now());
        double scanned = 0;
        if (static_cast<double>(size) > left) left = room_to_compile(L);
        if (static_cast<double>(size) <= left) {
            const CompileWork work = scan_compile_work({text, size}, left);
            scanned = work.units();
            // A chunk named by its own text keeps a copy of it as its source's name.
            cost = work.units_of(size) + (chunkname == text ? static_cast<double>(size) * kBytePrice : 0);
        } else {
            cost = static_cast<double>(size);
        }
        if (cost > left) left = room_to_compile(L);
        if (cost > left) {
            charge(L, scanned * kScanShare);
            const double limit = std::min(static_cast<double>(t_run.budget), units_in(t_run.time_limit));
            lua_pushnil(L);
            lua_pushfstring(L,
                            "load: compiling %I bytes takes %I instructions, more than the %I left of the run's limit of "
                            "%I instructions",
                            static_cast<lua_Integer>(size), static_cast<lua_Integer>(cost),
                            static_cast<lua_Integer>(std::max(left, 0.0)), static_cast<lua_Integer>(limit));
            return 2;
        }
    }
    if (lua_isnil(L, 4)) {
        push_fresh_env(L);
        lua_replace(L, 4);
    }
    const int status = load_text(L, text, size, chunkname, size > 0 ? cost / static_cast<double>(size) : 0);
    // A limit hit while compiling comes back as the compiler's error.
    stop_on_memory_error(L, status);
    if (t_run.abort) raise_stop(L);
    if (status != LUA_OK) {
        lua_pushnil(L);
        lua_insert(L, -2);
        return 2;
    }
    lua_pushvalue(L, 4);
    if (!lua_setupvalue(L, -2, 1)) lua_pop(L, 1);  // the chunk's _ENV
    return 1;
}

int l_setmetatable(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    int t = lua_type(L, 2);
    luaL_argexpected(L, t == LUA_TNIL || t == LUA_TTABLE, 2, "nil or table");
    // Finalizers run with hooks off, out of reach of the run limits.
    if (t == LUA_TTABLE && lua_getfield(L, 2, "__gc") != LUA_TNIL) detail::raise(L, "__gc metamethods are not allowed");
    lua_settop(L, 2);
    if (luaL_getmetafield(L, 1, "__metatable") != LUA_TNIL) detail::raise(L, "cannot change a protected metatable");
    lua_settop(L, 2);
    lua_setmetatable(L, 1);
    return 1;
}

int l_collectgarbage(lua_State* L) {
    const char* opt = luaL_optstring(L, 1, "count");
    if (std::string_view(opt) != "count") detail::raise(L, "collectgarbage: only \"count\" is allowed");
    int kb = lua_gc(L, LUA_GCCOUNT);
    int b = lua_gc(L, LUA_GCCOUNTB);
    lua_pushnumber(L, static_cast<lua_Number>(kb) + static_cast<lua_Number>(b) / 1024.0);
    return 1;
}

// ---- priced library functions ----------------------------------------------------------------------

// How a wrapped function is priced from its arguments before it runs.
enum Rule : int {
    kStringBytes,   // every string argument, byte by byte
    kSlice,         // the slice [i, j] of the string in argument 1 (sub)
    kUnpackFormat,  // string.unpack: the format, plus the data when strings are read from it
    kTableSlots,    // the slots of the table in argument 1 (insert/remove shift them)
    kArguments,     // one slot per argument (pack, char)
};

double string_bytes(lua_State* L) {
    double n = 0;
    for (int i = 1, top = lua_gettop(L); i <= top; ++i)
        if (lua_type(L, i) == LUA_TSTRING) n += static_cast<double>(lua_rawlen(L, i));
    return n;
}

// 1-based start and end of the slice [i, j] of a length-`len` sequence, as the string library
// reads negative positions.
lua_Integer slice_count(lua_Integer i, lua_Integer j, lua_Integer len) {
    auto rel = [len](lua_Integer p) { return p >= 0 ? p : (p < -len ? 0 : len + p + 1); };
    i = std::max<lua_Integer>(rel(i), 1);
    j = std::min(rel(j), len);
    return i > j ? 0 : j - i + 1;
}

int l_priced(lua_State* L) {
    double cost = 1;
    switch (static_cast<Rule>(lua_tointeger(L, lua_upvalueindex(2)))) {
        case kStringBytes: cost += string_bytes(L) * kBytePrice; break;
        case kSlice:
            if (lua_type(L, 1) == LUA_TSTRING)
                cost += static_cast<double>(slice_count(luaL_optinteger(L, 2, 1), luaL_optinteger(L, 3, -1),
                                                        static_cast<lua_Integer>(lua_rawlen(L, 1)))) *
                        kCopyPrice;
            break;
        case kUnpackFormat:
            if (lua_type(L, 1) == LUA_TSTRING) {
                std::size_t n = 0;
                const char* fmt = lua_tolstring(L, 1, &n);
                cost += static_cast<double>(n) * kElementPrice;
                if (std::string_view(fmt, n).find_first_of("sz") != std::string_view::npos && lua_type(L, 2) == LUA_TSTRING)
                    cost += static_cast<double>(lua_rawlen(L, 2)) * kBytePrice;
            }
            break;
        case kTableSlots:
            if (lua_type(L, 1) == LUA_TTABLE) cost += static_cast<double>(lua_rawlen(L, 1)) * kElementPrice;
            break;
        case kArguments: cost += lua_gettop(L) * kElementPrice; break;
    }
    charge(L, cost);
    const int n = call_original(L);
    // Many results cost nothing here but every copy of them later (varargs): they are bounded.
    if (static_cast<std::size_t>(n) > kMaxResults) detail::raise(L, "too many results (more than %d)", int(kMaxResults));
    return n;
}

// string.byte and utf8.codepoint: one result per byte of the slice.
int l_slice_results(lua_State* L) {
    std::size_t len = 0;
    luaL_checklstring(L, 1, &len);
    const lua_Integer i = luaL_optinteger(L, 2, 1);
    const lua_Integer j = luaL_optinteger(L, 3, i);
    const lua_Integer n = slice_count(i, j, static_cast<lua_Integer>(len));
    if (static_cast<std::size_t>(n) > kMaxResults) detail::raise(L, "string slice too long (more than %d)", int(kMaxResults));
    charge(L, 1 + static_cast<double>(n) * kBytePrice);
    return call_original(L);
}

int l_unpack(lua_State* L) {
    const lua_Integer i = luaL_optinteger(L, 2, 1);
    const lua_Integer j = lua_isnoneornil(L, 3) ? luaL_len(L, 1) : luaL_checkinteger(L, 3);
    if (i <= j && (static_cast<lua_Unsigned>(j) - static_cast<lua_Unsigned>(i) >= kMaxResults))
        detail::raise(L, "too many results to unpack (more than %d)", int(kMaxResults));
    charge(L, 1 + (i <= j ? static_cast<double>(j - i + 1) * kElementPrice : 0));
    return call_original(L);
}

int l_rep(lua_State* L) {
    std::size_t len = 0, seplen = 0;
    luaL_checklstring(L, 1, &len);
    lua_Integer n = luaL_checkinteger(L, 2);
    luaL_optlstring(L, 3, "", &seplen);
    if (n > 0 && len + seplen == 0) {  // Lua would loop n times copying nothing
        lua_pushliteral(L, "");
        return 1;
    }
    if (n > 0) {
        double total = static_cast<double>(n) * static_cast<double>(len) + static_cast<double>(n - 1) * static_cast<double>(seplen);
        if (total > static_cast<double>(kMaxRep)) detail::raise(L, "string.rep: result too large");
        charge(L, 1 + total * kCopyPrice + static_cast<double>(n));
    }
    return call_original(L);
}

int l_move(lua_State* L) {
    lua_Integer f = luaL_checkinteger(L, 2), e = luaL_checkinteger(L, 3);
    if (e >= f && (e - f > kMaxMove || e - f < 0)) detail::raise(L, "table.move: range too large");
    charge(L, 1 + (e >= f ? static_cast<double>(e - f) * kElementPrice : 0));
    return call_original(L);
}

int l_concat(lua_State* L) {
    const lua_Integer i = luaL_optinteger(L, 3, 1);
    const lua_Integer j = lua_isnoneornil(L, 4) ? luaL_len(L, 1) : luaL_checkinteger(L, 4);
    charge(L, 1 + (i <= j ? static_cast<double>(j) - static_cast<double>(i) + 1 : 0) * kElementPrice);
    return call_original(L);
}

// table.sort: the comparisons happen in C, where no hook fires. Each is priced; comparing two
// long strings costs their common length, so a comparator (default or given) that sees long
// strings is metered comparison by comparison. Short strings in the default order go unwrapped:
// their comparisons are charged part by part through strcoll (end of this file).
int metered_compare(lua_State* L) {
    double cost = kComparePrice;
    if (lua_type(L, 1) == LUA_TSTRING && lua_type(L, 2) == LUA_TSTRING)
        cost += static_cast<double>(std::min(lua_rawlen(L, 1), lua_rawlen(L, 2))) * kCopyPrice;
    charge(L, cost);
    if (lua_isnil(L, lua_upvalueindex(1))) {
        lua_pushboolean(L, lua_compare(L, 1, 2, LUA_OPLT));
        return 1;
    }
    lua_settop(L, 2);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, 2, 1);
    return 1;
}

int l_sort(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    const bool plain = !lua_getmetatable(L, 1);
    if (!plain) lua_pop(L, 1);
    const lua_Integer n = plain ? static_cast<lua_Integer>(lua_rawlen(L, 1)) : luaL_len(L, 1);
    bool fast = plain && lua_isnoneornil(L, 2);
    if (n > 1) {
        charge(L, static_cast<double>(n) * (1 + std::log2(static_cast<double>(n))) * kComparePrice);
        for (lua_Integer k = 1; fast && k <= n; ++k) {
            const int t = lua_rawgeti(L, 1, k);
            fast = t == LUA_TNUMBER || (t == LUA_TSTRING && lua_rawlen(L, -1) <= kShortSortString);
            lua_pop(L, 1);
        }
        if (!fast) {
            lua_settop(L, 2);
            lua_pushcclosure(L, metered_compare, 1);
        }
    }
    return call_original(L);
}

// ---- next ------------------------------------------------------------------------------------
// `next` looks at slots until it finds a used one, and a table keeps its slots when its entries are
// removed, so one call can walk the whole table. Each call is charged the slots it walks: through
// the array part the length is known from the two keys; entering the hash part costs its whole size,
// which pays for a pass through it as long as each call is given the key the previous call of the
// same function returned (what `pairs` loops do); any other call on a hash key pays the size again.

// The head of Lua 5.4's Table, as far as the sizes of its two parts. Checked against tables of
// known sizes before it is trusted (`check_table_layout`); without it each call is priced flat.
struct TableHead {
    void* next;
    unsigned char tt, marked, flags, lsizenode;
    unsigned int alimit;
    void* array;
    void* node;
    void* lastfree;  // null: the hash part is the shared empty one
};

std::atomic<int> g_table_layout{0};  // 0: not checked yet, 1: as above, -1: something else

struct TableSlots {
    lua_Integer array = 0, hash = 0;
};

TableSlots slots_of(const TableHead& t) {
    unsigned int a = t.alimit;
    if ((t.flags & 0x80) && (a & (a - 1)) != 0) {  // the limit is a hint; the size is the next power of 2
        a |= a >> 1;
        a |= a >> 2;
        a |= a >> 4;
        a |= a >> 8;
        a |= a >> 16;
        ++a;
    }
    return {static_cast<lua_Integer>(a), t.lastfree ? lua_Integer{1} << t.lsizenode : 0};
}

void check_table_layout(lua_State* L) {
    if (g_table_layout.load(std::memory_order_relaxed) != 0) return;
    lua_createtable(L, 5, 3);
    const auto* t = static_cast<const TableHead*>(lua_topointer(L, -1));
    const TableSlots sized = slots_of(*t);
    const bool ok = t->tt == LUA_TTABLE && t->array && sized.array == 5 && sized.hash == 4;
    lua_pop(L, 1);
    lua_createtable(L, 0, 0);
    const TableSlots empty = slots_of(*static_cast<const TableHead*>(lua_topointer(L, -1)));
    lua_pop(L, 1);
    g_table_layout.store(ok && empty.array == 0 && empty.hash == 0 ? 1 : -1, std::memory_order_relaxed);
}

std::optional<TableSlots> table_slots(lua_State* L, int idx) {
    if (g_table_layout.load(std::memory_order_relaxed) != 1) return std::nullopt;
    return slots_of(*static_cast<const TableHead*>(lua_topointer(L, idx)));
}

// The array position of the key at idx (nil is position 0), or -1 for a key in the hash part.
lua_Integer array_position(lua_State* L, int idx, lua_Integer array) {
    if (lua_isnil(L, idx)) return 0;
    if (!lua_isinteger(L, idx)) return -1;
    const lua_Integer k = lua_tointeger(L, idx);
    return k >= 1 && k <= array ? k : -1;
}

// next(t [, k]); upvalue 1 is the table and upvalue 2 the key this function last returned.
int l_next(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_settop(L, 2);
    const std::optional<TableSlots> slots = table_slots(L, 1);
    const lua_Integer from = slots ? array_position(L, 2, slots->array) : 0;
    lua_pushvalue(L, lua_upvalueindex(2));
    const bool follows = lua_touserdata(L, lua_upvalueindex(1)) == lua_topointer(L, 1) && lua_rawequal(L, 2, -1);
    lua_pop(L, 1);
    lua_pushvalue(L, 2);
    const bool more = lua_next(L, 1) != 0;
    double walked = 1;
    if (slots) {
        const lua_Integer to = more ? array_position(L, -2, slots->array) : -1;
        if (from >= 0 && to > 0) walked = static_cast<double>(to - from);
        else if (from >= 0) walked = static_cast<double>(slots->array - from + slots->hash);  // into the hash part
        else walked = follows ? 1.0 : static_cast<double>(slots->hash);
    }
    charge_often(L, 1 + walked * kWalkPrice);
    lua_pushlightuserdata(L, const_cast<void*>(lua_topointer(L, 1)));
    lua_replace(L, lua_upvalueindex(1));
    if (!more) {
        lua_pushnil(L);
        lua_replace(L, lua_upvalueindex(2));
        lua_pushnil(L);
        return 1;
    }
    lua_pushvalue(L, -2);
    lua_replace(L, lua_upvalueindex(2));
    return 2;
}

void push_next(lua_State* L) {
    lua_pushnil(L);
    lua_pushnil(L);
    lua_pushcclosure(L, l_next, 2);
}

// pairs(t): a `next` of its own for each loop, so loops side by side each keep their pass.
int l_pairs(lua_State* L) {
    luaL_checkany(L, 1);
    if (luaL_getmetafield(L, 1, "__pairs") != LUA_TNIL) {
        lua_pop(L, 1);
        return call_original(L);
    }
    lua_settop(L, 1);
    push_next(L);
    lua_insert(L, 1);
    lua_pushnil(L);
    return 3;
}

int l_tonumber(lua_State* L) {
    if (lua_type(L, 1) == LUA_TSTRING) charge(L, 1 + static_cast<double>(lua_rawlen(L, 1)) * kScanPrice);
    return call_original(L);
}

// ---- utf8 --------------------------------------------------------------------------------------

bool continuation(const char* p) { return (static_cast<unsigned char>(*p) & 0xC0) == 0x80; }

// Counts walked bytes and charges them in slices, so that one call never runs long unpriced.
struct Walk {
    lua_State* L;
    std::size_t steps = 0;
    void step() {
        if (++steps == 4096) {
            charge(L, static_cast<double>(steps) * kBytePrice);
            steps = 0;
        }
    }
};

// utf8.offset(s, n [, i]), walking continuation bytes one by one as the library does.
int l_utf8_offset(lua_State* L) {
    std::size_t len = 0;
    const char* s = luaL_checklstring(L, 1, &len);
    lua_Integer n = luaL_checkinteger(L, 2);
    const auto slen = static_cast<lua_Integer>(len);
    lua_Integer posi = luaL_optinteger(L, 3, n >= 0 ? 1 : slen + 1);
    if (posi < 0) posi = -posi > slen ? 0 : slen + posi + 1;
    luaL_argcheck(L, 1 <= posi && --posi <= slen, 3, "position out of bounds");
    Walk walk{L};
    charge(L, 1);
    if (n == 0) {
        while (posi > 0 && continuation(s + posi)) {
            --posi;
            walk.step();
        }
    } else {
        if (continuation(s + posi)) detail::raise(L, "initial position is a continuation byte");
        if (n < 0) {
            while (n < 0 && posi > 0) {
                do {
                    --posi;
                    walk.step();
                } while (posi > 0 && continuation(s + posi));
                ++n;
            }
        } else {
            --n;
            while (n > 0 && posi < slen) {
                do {
                    ++posi;
                    walk.step();
                } while (continuation(s + posi));  // stops at the terminating NUL
                --n;
            }
        }
    }
    if (n == 0) lua_pushinteger(L, posi + 1);
    else lua_pushnil(L);
    return 1;
}

// The step function of utf8.codes skips continuation bytes from where it is told to start; that
// run is priced before the library walks it.
int l_codes_step(lua_State* L) {
    std::size_t len = 0;
    const char* s = lua_tolstring(L, 1, &len);
    const lua_Integer from = lua_tointeger(L, 2);
    if (s && from >= 0 && static_cast<std::size_t>(from) < len) {
        Walk walk{L};
        for (const char* p = s + from + 1; p < s + len && continuation(p); ++p) walk.step();
    }
    return call_original(L);
}

int l_utf8_codes(lua_State* L) {
    charge(L, 1);
    const int n = call_original(L);
    if (n >= 1 && lua_type(L, 1) == LUA_TFUNCTION) {
        lua_pushvalue(L, 1);
        lua_pushcclosure(L, l_codes_step, 1);
        lua_replace(L, 1);
    }
    return n;
}

// ---- import --------------------------------------------------------------------------------------

// Resolves an import path under the mods root, with the extension set to ".lua" (replacing any
// given one); refuses anything that would leave the root.
std::optional<std::filesystem::path> resolve_import(const std::filesystem::path& root, std::string_view path,
                                                    std::string& error) {
    if (path.empty() || path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) {
        error = "import: invalid path '" + std::string(path) + "'";
        return std::nullopt;
    }
    std::filesystem::path rel{std::string(path)};
    if (rel.is_absolute() || path.front() == '/') {
        error = "import: absolute paths are not allowed: '" + std::string(path) + "'";
        return std::nullopt;
    }
    for (const auto& part : rel)
        if (part == "..") {
            error = "import: path leaves the mods folder: '" + std::string(path) + "'";
            return std::nullopt;
        }
    if (!rel.has_filename() || rel.filename() == ".") {
        error = "import: invalid path '" + std::string(path) + "'";
        return std::nullopt;
    }
    rel.replace_extension(".lua");
    std::filesystem::path full = root / rel.lexically_normal();
    // A symbolic link inside the mods folder must not lead out of it either.
    if (!resolves_within(root, full)) {
        error = "import: path leaves the mods folder: '" + std::string(path) + "'";
        return std::nullopt;
    }
    return full;
}

// Reads the module file, charging the run for reading it first.
std::optional<std::string> read_module(lua_State* L, const std::filesystem::path& p, std::string& out) {
    std::error_code ec;
    auto size = std::filesystem::file_size(p, ec);
    if (ec) return "cannot open " + p.string() + ": " + ec.message();
    if (size > kMaxScriptFile) return "script file too large: " + p.string();
    charge(L, 1 + static_cast<double>(size) * kCopyPrice);  // compiling is charged slice by slice
    std::ifstream in(p, std::ios::binary);
    if (!in) return "cannot open " + p.string();
    out.assign(static_cast<std::size_t>(size), '\0');
    in.read(out.data(), static_cast<std::streamsize>(size));
    if (static_cast<std::size_t>(in.gcount()) != size) return "cannot read " + p.string();
    out = file_script_text(std::move(out));
    return std::nullopt;
}

// Leaves the import cache, the failure cache and the loading marker on the stack (in that order).
void push_import_tables(lua_State* L) {
    lua_rawgetp(L, LUA_REGISTRYINDEX, &kImportCacheKey);
    lua_rawgetp(L, LUA_REGISTRYINDEX, &kImportErrorsKey);
    lua_rawgetp(L, LUA_REGISTRYINDEX, &kLoadingKey);
}

// Records the module's own failure (at the top of the stack) and raises it; a later import of the
// same path raises it again without reading the file.
[[noreturn]] void fail_module(lua_State* L, int cache, int errors, const std::string& key) {
    lua_pushnil(L);
    lua_setfield(L, cache, key.c_str());
    lua_pushvalue(L, -1);
    lua_setfield(L, errors, key.c_str());
    lua_error(L);
    __builtin_unreachable();
}

int l_import(lua_State* L) {
    std::size_t len;
    const char* p = luaL_checklstring(L, 1, &len);
    lua_settop(L, 1);
    lua_rawgetp(L, LUA_REGISTRYINDEX, &kImportByTextKey);
    const int by_text = 2;
    lua_pushvalue(L, 1);
    if (lua_rawget(L, by_text) != LUA_TNIL) {
        charge(L, 1);
        return 1;
    }
    lua_pop(L, 1);
    Engine* e = I::of(L);
    std::string error;
    std::string key;
    if (auto full = resolve_import(I::options(*e).mods_root, {p, len}, error)) key = full->string();
    if (!error.empty()) detail::raise(L, "%s", error.c_str());
    charge(L, 1);

    push_import_tables(L);
    const int cache = lua_gettop(L) - 2, errors = cache + 1, loading = cache + 2;
    if (lua_getfield(L, cache, key.c_str()) != LUA_TNIL) {
        if (lua_rawequal(L, -1, loading)) detail::raise(L, "import: cycle through '%s'", p);
        return 1;
    }
    lua_pop(L, 1);
    if (lua_getfield(L, errors, key.c_str()) != LUA_TNIL) lua_error(L);
    lua_pop(L, 1);

    std::string source;
    if (auto err = read_module(L, key, source)) detail::raise(L, "%s", err->c_str());
    const std::string chunkname = "@" + key;
    if (const int status = load_text(L, source.data(), source.size(), chunkname.c_str()); status != LUA_OK) {
        stop_on_memory_error(L, status);
        if (t_run.abort) raise_stop(L);
        fail_module(L, cache, errors, key);
    }
    std::string().swap(source);
    push_fresh_env(L);
    lua_pushvalue(L, -1);
    lua_setupvalue(L, -3, 1);  // the chunk's _ENV
    const int env = lua_gettop(L);
    lua_pushvalue(L, loading);
    lua_setfield(L, cache, key.c_str());
    lua_pushvalue(L, env - 1);
    const int status = lua_pcall(L, 0, 1, 0);
    if (status != LUA_OK) {
        stop_on_memory_error(L, status);
        if (t_run.abort) {  // not the module's fault: the next run tries it again
            lua_pushnil(L);
            lua_setfield(L, cache, key.c_str());
            raise_stop(L);
        }
        fail_module(L, cache, errors, key);
    }
    if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        lua_pushvalue(L, env);
    }
    lua_pushvalue(L, -1);
    lua_setfield(L, cache, key.c_str());
    lua_pushvalue(L, 1);
    lua_pushvalue(L, -2);
    lua_rawset(L, by_text);
    return 1;
}

// ---- installation ------------------------------------------------------------------------------

// Wraps field `name` of the table at `t` with `fn`, the original as upvalue 1 (and `extra` as 2).
void wrap_field(lua_State* L, int t, const char* name, lua_CFunction fn, int extra = -1) {
    lua_getfield(L, t, name);
    int n = 1;
    if (extra >= 0) {
        lua_pushinteger(L, extra);
        n = 2;
    }
    lua_pushcclosure(L, fn, n);
    lua_setfield(L, t, name);
}

void new_registry_table(lua_State* L, void* key, const char* mode = nullptr) {
    lua_newtable(L);
    if (mode) {
        lua_newtable(L);
        lua_pushstring(L, mode);
        lua_setfield(L, -2, "__mode");
        lua_setmetatable(L, -2);
    }
    lua_rawsetp(L, LUA_REGISTRYINDEX, key);
}

}  // namespace

void push_fresh_env(lua_State* L) {
    // Room for the handlers a script defines, so that defining them does not grow the table.
    lua_createtable(L, 0, 8);
    lua_rawgetp(L, LUA_REGISTRYINDEX, &kEnvMetaKey);
    lua_setmetatable(L, -2);
}

void set_scope_fallback(lua_State* L, int globals) {
    lua_newtable(L);
    lua_pushvalue(L, globals);
    lua_setfield(L, -2, "__index");
    lua_pushboolean(L, 0);
    lua_setfield(L, -2, "__metatable");
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kEnvMetaKey);
}

void open_libraries(lua_State* L) {
    const int top = lua_gettop(L);
    new_registry_table(L, &kImportCacheKey);
    new_registry_table(L, &kImportErrorsKey);
    new_registry_table(L, &kLoadingKey);
    new_registry_table(L, &kImportByTextKey);
    new_registry_table(L, &kPoisonedKey, "k");

    static const luaL_Reg libs[] = {{LUA_GNAME, luaopen_base},     {LUA_COLIBNAME, luaopen_coroutine},
                                    {LUA_TABLIBNAME, luaopen_table}, {LUA_OSLIBNAME, luaopen_os},
                                    {LUA_STRLIBNAME, luaopen_string}, {LUA_MATHLIBNAME, luaopen_math},
                                    {LUA_UTF8LIBNAME, luaopen_utf8}};
    for (const auto& lib : libs) {
        luaL_requiref(L, lib.name, lib.func, 1);
        lua_pop(L, 1);
    }
    lua_pushglobaltable(L);
    const int G = lua_gettop(L);
    // Loaded-module bookkeeping of luaL_requiref: nothing may reach it.
    lua_pushnil(L);
    lua_setfield(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);

    for (const char* name : {"dofile", "loadfile", "require", "warn", "_G"}) {
        lua_pushnil(L);
        lua_setfield(L, G, name);
    }
    const std::pair<const char*, lua_CFunction> replaced[] = {
        {"print", l_print},     {"debug", l_debug},
        {"pcall", l_pcall},     {"xpcall", l_xpcall},
        {"setmetatable", l_setmetatable}, {"collectgarbage", l_collectgarbage},
        {"import", l_import},
    };
    for (const auto& [name, fn] : replaced) {
        lua_pushcfunction(L, fn);
        lua_setfield(L, G, name);
    }
    lua_pushcfunction(L, l_load);
    lua_setfield(L, G, "load");
    wrap_field(L, G, "tonumber", l_tonumber);
    check_table_layout(L);
    push_next(L);
    lua_setfield(L, G, "next");
    wrap_field(L, G, "pairs", l_pairs);

    // os: time only.
    lua_getfield(L, G, "os");
    const int os = lua_gettop(L);
    lua_newtable(L);
    for (const char* name : {"clock", "time", "date", "difftime"}) {
        lua_getfield(L, os, name);
        lua_setfield(L, -2, name);
    }
    lua_setfield(L, G, "os");
    lua_settop(L, G);

    lua_getfield(L, G, "string");
    const int str = lua_gettop(L);
    lua_pushnil(L);
    lua_setfield(L, str, "dump");
    wrap_field(L, str, "rep", l_rep);
    wrap_field(L, str, "byte", l_slice_results);
    for (const char* name : {"upper", "lower", "reverse", "format", "pack", "packsize"})
        wrap_field(L, str, name, l_priced, kStringBytes);
    wrap_field(L, str, "sub", l_priced, kSlice);
    wrap_field(L, str, "unpack", l_priced, kUnpackFormat);
    wrap_field(L, str, "char", l_priced, kArguments);
    open_metered_patterns(L, str);
    // Hide the string metatable (its __index is the real string table).
    lua_pushliteral(L, "");
    lua_getmetatable(L, -1);
    lua_pushliteral(L, "string");
    lua_setfield(L, -2, "__metatable");
    lua_settop(L, G);

    lua_getfield(L, G, "table");
    const int tab = lua_gettop(L);
    wrap_field(L, tab, "move", l_move);
    wrap_field(L, tab, "unpack", l_unpack);
    wrap_field(L, tab, "concat", l_concat);
    wrap_field(L, tab, "sort", l_sort);
    for (const char* name : {"insert", "remove"}) wrap_field(L, tab, name, l_priced, kTableSlots);
    wrap_field(L, tab, "pack", l_priced, kArguments);
    lua_settop(L, G);

    lua_getfield(L, G, "utf8");
    const int utf = lua_gettop(L);
    wrap_field(L, utf, "len", l_priced, kStringBytes);
    wrap_field(L, utf, "char", l_priced, kArguments);
    wrap_field(L, utf, "codepoint", l_slice_results);
    wrap_field(L, utf, "codes", l_utf8_codes);
    lua_pushcfunction(L, l_utf8_offset);
    lua_setfield(L, utf, "offset");
    lua_settop(L, G);

    lua_getfield(L, G, "coroutine");
    const int co = lua_gettop(L);
    lua_pushcfunction(L, l_co_create);
    lua_setfield(L, co, "create");
    lua_pushcfunction(L, l_co_resume);
    lua_setfield(L, co, "resume");
    lua_pushcfunction(L, l_co_wrap);
    lua_setfield(L, co, "wrap");
    wrap_field(L, co, "close", l_co_close);
    lua_settop(L, top);
}

}  // namespace sandbox
}  // namespace kest::modules

// Lua orders two strings (`<`, `<=`, and table.sort's default order) with strcoll, once per part
// between NUL bytes, all inside one instruction where no hook fires: two strings of NULs cost one
// call per byte. The game's strcoll charges every call to the script run of its thread; once that
// run is stopped it ends the comparison at once, as no script code will see the answer.
extern "C" int strcoll(const char* a, const char* b) noexcept {
    using Order = int (*)(const char*, const char*) noexcept;
    static const Order library = reinterpret_cast<Order>(dlsym(RTLD_NEXT, "strcoll"));
    if (kest::modules::sandbox::charge_string_order(a)) return -1;
    return library ? library(a, b) : std::strcmp(a, b);
}
