#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "modules/fixture_module.hpp"
#include "support/compile_shapes.hpp"
#include "support/jumping_cpu_clock.hpp"
#include "util/thread_cpu_clock.hpp"

namespace kest::modules {
namespace {

struct Escape {
    const char* code;
    const char* error;  // the run must fail with this in its text; null: must give "()" (nothing)
};

EngineOptions tight() {
    EngineOptions o;
    o.memory_limit = std::size_t{32} << 20;
    o.instruction_budget = 5'000'000;
    o.time_limit = std::chrono::seconds(60);  // the budget decides; the clock has its own test
    return o;
}

TEST(Sandbox, ForbiddenGlobalsAreAbsent) {
    auto e = create_execution_engine(tight());
    for (const char* name : {"io", "package", "dofile", "loadfile", "require", "_G", "warn", "string.dump",
                             "os.execute", "os.exit", "os.getenv", "os.remove", "os.rename", "os.tmpname",
                             "os.setlocale", "debug.getinfo", "debug.sethook", "debug.getregistry"}) {
        auto r = e->eval(std::string(name));
        // `debug` is the print-with-position function: indexing it fails, which is just as good.
        if (r) EXPECT_EQ(r.value(), "()") << name;
        else EXPECT_NE(r.error().find("attempt to index"), std::string::npos) << name << ": " << r.error();
    }
    auto r = e->eval("os.time() > 0 and type(os.clock()) == 'number' and type(os.date()) == 'string'");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r.value(), "true");
}

TEST(Sandbox, EscapesAreRefused) {
    const std::vector<Escape> cases = {
        {"collectgarbage('collect')", "only \"count\""},
        {"assert(load('\\27Lua'))", "binary chunk"},
        {"load(function() return nil end)", "only text chunks"},
        {"rawset(string, 'upper', nil)", "table expected"},
        {"string.upper = nil", "read-only"},
        {"event.ACCEPT = 1", "read-only"},
        {"math.pi = 3", "read-only"},
        {"getmetatable('').__index.upper = nil", "attempt to index"},
        {"setmetatable(_ENV, nil)", "protected metatable"},
        {"setmetatable({}, {__gc = function() end})", "__gc"},
        {"import('../outside')", "leaves the mods folder"},
        {"import('lib/../../outside')", "leaves the mods folder"},
        {"import('/etc/passwd')", "absolute"},
        {"string.rep('x', 1e9)", "too large"},
        {"('x'):rep(1 << 40)", "too large"},
        {"string.rep('a', 20000):find('.-.-.-.-b')", "instruction budget"},
        {"string.rep('a', 20000):gsub('a*a*a*b', '')", "instruction budget"},
        {"select('#', table.unpack({}, 1, 1e6))", "too many results"},
        {"string.byte(string.rep('a', 1e6), 1, -1)", "string slice too long"},
        {"utf8.codepoint(string.rep('a', 1e6), 1, -1)", "string slice too long"},
        {"table.move({}, 1, 1e15, 2)", "range too large"},
        {"local function f(n) return 1 + f(n + 1) end return f(1)", "stack overflow"},
        {"while true do end", "instruction budget"},
        {"pcall(function() while true do end end) return 'escaped'", "instruction budget"},
        {"while true do pcall(function() while true do end end) end", "instruction budget"},
        {"return xpcall(function() while true do end end, function() return 'handled' end)", "instruction budget"},
        {"local co = coroutine.create(function() while true do end end) coroutine.resume(co) return 'escaped'",
         "instruction budget"},
        {"local f = coroutine.wrap(function() while true do end end) pcall(f) return 'escaped'", "instruction budget"},
        {"local t = {} for i = 1, 1e9 do t[i] = i end", "not enough memory"},
        {"pcall(function() local t = {} for i = 1, 1e9 do t[i] = tostring(i) end end) return 'escaped'",
         "not enough memory"},
        {"local co = coroutine.wrap(function() local t = {} for i = 1, 1e9 do t[i] = i end end) "
         "pcall(co) return 'escaped'",
         "not enough memory"},
        {"local s = 'x' for i = 1, 40 do s = s .. s end", "not enough memory"},
        {"string.rep('', 1e15) .. string.rep('', 1 << 40, '') .. error('finished')", "finished"},
        {"local s = string.rep('x', 2 << 20) for i = 1, 100 do local t = s .. i end", "instruction budget"},
        // Few instructions, much work in C: charged by size, so the budget still runs out.
        {"local s = string.rep('x', 4 << 20) for i = 1, 40 do local u = s:upper() end", "instruction budget"},
        // A bracket class is tried item by item at every position.
        {"local c = '[' .. string.rep('a', 1 << 16) .. ']' string.rep('x', 1000):find(c)", "instruction budget"},
        // Lua orders strings part by part between NUL bytes, one C call per part.
        {"local a = string.rep('\\0', 1 << 20) local b = a .. '1' for i = 1, 10 do local _ = a < b end",
         "instruction budget"},
        {"local s = string.rep('\\0', 255) local t = {} for i = 1, 2000 do t[i] = s .. string.char(i % 200) end "
         "table.sort(t)",
         "instruction budget"},
        // next walks every empty slot up to the next entry.
        {"local n = 1 << 13 local t = {} for i = 1, n do t[i] = true end for i = 1, n do t[i] = nil end "
         "setmetatable(t, {__index = next}) table.move(t, 1, n, 1, {})",
         "instruction budget"},
        {"local t = {} for i = 1, 1 << 16 do t[i + 0.5] = true end for i = 1, (1 << 16) - 1 do t[i + 0.5] = nil end "
         "for i = 1, 1000 do next(t) end",
         "instruction budget"},
        // ...but a loop through a table pays for each slot once, however it is written.
        {"local t = {} for i = 1, 1 << 16 do t[i + 0.5] = i end local n = 0 for k in pairs(t) do n = n + 1 end "
         "local k = next(t) while k do n = n + 1 k = next(t, k) end error('counted ' .. n)",
         "counted 131072"},
    };
    auto e = create_execution_engine(tight());
    for (const auto& c : cases) {
        auto r = e->eval(c.code);
        ASSERT_FALSE(r) << c.code << " gave " << r.value();
        EXPECT_NE(r.error().find(c.error), std::string::npos) << c.code << " failed with: " << r.error();
        // The engine stays usable after every refusal.
        auto ok = e->eval("1 + 1");
        ASSERT_TRUE(ok) << "after " << c.code << ": " << ok.error();
    }
}

// Stopped runs. Code that runs after a stop is seen through a flag in a module table (which lives
// as long as the engine): setting it is plain Lua, which no library guard would stop.
class StoppedRun : public ::testing::Test {
protected:
    void SetUp() override {
        root = std::filesystem::temp_directory_path() /
               ("kest_stops_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(root);
        std::ofstream(root / "flag.lua") << "return {}";
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    std::unique_ptr<Engine> engine(EngineOptions o) {
        o.mods_root = root;
        return create_execution_engine(o);
    }
    // True when code ran after the stop; clears the flag.
    static bool ran_after_stop(Engine& e) {
        auto r = e.eval("local f = import('flag') local ran = f.ran f.ran = nil return ran");
        EXPECT_TRUE(r) << r.error();
        return r && r.value() != "()";
    }

    // Sets the flag, then never returns.
    static constexpr const char* kSpin = "function() flag.ran = true while true do end end";
    std::filesystem::path root;
};

// Runs that could go on after their stop, or do minutes of C work between two budget checks. Each
// must end with its limit's error soon after the deadline, run no script code after the stop, and
// leave the engine usable. The margin is generous: sanitizers make everything several times slower.
TEST_F(StoppedRun, EndsSoonAfterTheDeadlineAndRunsNothingMore) {
    struct Case {
        const char* name;
        std::string code;
        const char* error;  // null: either error will do
    };
    const std::string spin = kSpin;
    auto closer = [&](const std::string& body) {
        return "local x <close> = setmetatable({}, {__close = " + spin + "}) " + body;
    };
    const std::vector<Case> cases = {
        {"close handler of a wrapped coroutine", "coroutine.wrap(function() " + closer("while true do end") + " end)()",
         "time limit"},
        {"close handler of a coroutine closed while the stop unwinds",
         "local co = coroutine.create(function() " + closer("coroutine.yield()") + " end) coroutine.resume(co) "
         "local guard <close> = setmetatable({}, {__close = function() coroutine.close(co) end}) while true do end",
         "time limit"},
        {"close handler inside pcall", "pcall(function() " + closer("while true do end") + " end)", "time limit"},
        {"message handler after the depth limit", "local function f() return f() + 1 end xpcall(f, " + spin + ")",
         "stack overflow"},
        {"depth limit caught by pcall", "local function f() return f() + 1 end pcall(f) flag.ran = true",
         "stack overflow"},
        {"lazy pattern over 64 KiB", "string.rep('a', 65536):find('.-b')", "time limit"},
        {"balanced match", "string.rep('(', 200000):find('%b()')", "time limit"},
        {"back-reference", "string.rep('a', 100000):find('(a*)%1b')", "time limit"},
        {"plain find of a near miss", "string.rep('a', 1 << 22):find(string.rep('a', 1 << 16) .. 'b', 1, true)",
         "time limit"},
        {"gsub over a long subject", "local s = string.rep('a', 1 << 20) while true do s:gsub('a-b', '') end",
         "time limit"},
        {"sorting long equal strings",
         "local s = string.rep('x', 1 << 20) local t = {} for i = 1, 4000 do t[i] = s end table.sort(t)", "time limit"},
        // rawequal is no valid order: the sort may fail on its own before the deadline.
        {"sorting with a native comparator", "local t = {} for i = 1, 3e6 do t[i] = i % 7 end table.sort(t, rawequal)",
         nullptr},
        {"tonumber over whitespace", "local s = string.rep(' ', 4 << 20) while true do tonumber(s) end", "time limit"},
        {"utf8.offset over continuation bytes",
         "local s = 'a' .. string.rep('\\x80', 4 << 20) while true do utf8.offset(s, 0, #s) end", "time limit"},
        {"utf8.codes step over continuation bytes",
         "local s = 'a' .. string.rep('\\x80', 4 << 20) local f = utf8.codes(s) while true do pcall(f, s, 0) end",
         "time limit"},
        {"concatenating below the large-allocation size",
         "local s = string.rep('x', 15000) while true do local t = s .. 'y' end", "time limit"},
        // A C function as a close handler, resuming coroutines made before the stop.
        {"close handlers that are wrapped coroutines",
         "local a, b, c = coroutine.wrap(" + spin + "), coroutine.wrap(" + spin + "), coroutine.wrap(" + spin + ") "
         "local x <close> = setmetatable({}, {__close = a}) local y <close> = setmetatable({}, {__close = b}) "
         "local z <close> = setmetatable({}, {__close = c}) while true do end",
         "time limit"},
        {"next as an index over an emptied array",
         "local n = 1 << 17 local t = {} for i = 1, n do t[i] = true end for i = 1, n do t[i] = nil end "
         "setmetatable(t, {__index = next}) while true do table.move(t, 1, n, 1, {}) end",
         "time limit"},
        // Each constant folds away, so the compiler allocates nothing while it looks them up.
        {"compiling names through many enclosing locals",
         "local locals = {} for i = 1, 100 do locals[i] = 'a' .. i end "
         "local head = 'local function f() local ' .. table.concat(locals, ',') .. ' ' "
         "local src = 'local k <const> = 1 ' .. string.rep(head, 150) .. 'local y = ' .. string.rep('k+', 400000) .. 'k' "
         ".. string.rep(' end', 150) while true do load(src) end",
         "time limit"},
    };
    EngineOptions o = tight();
    o.memory_limit = std::size_t{64} << 20;
    o.instruction_budget = UINT64_MAX / 4;
    o.time_limit = std::chrono::milliseconds(100);
    auto e = engine(o);
    for (const auto& c : cases) {
        // On the clock the deadline is read from: a busy machine stretches the wall time, not this.
        const auto start = thread_cpu_time();
        auto r = e->eval("local flag = import('flag') " + c.code);
        const auto took = thread_cpu_time() - start;
        ASSERT_FALSE(r) << c.name << " gave " << r.value();
        if (c.error) {
            EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
        }
        EXPECT_LT(took, std::chrono::seconds(3)) << c.name;
        EXPECT_FALSE(ran_after_stop(*e)) << c.name;
    }
}

TEST_F(StoppedRun, MemoryStopRunsNoCloseHandler) {
    EngineOptions o = tight();
    o.memory_limit = std::size_t{8} << 20;
    o.instruction_budget = UINT64_MAX / 4;
    auto e = engine(o);
    auto r = e->eval("local flag = import('flag') pcall(function() " +
                     ("local x <close> = setmetatable({}, {__close = " + std::string(kSpin) + "}) ") +
                     "local t = {} for i = 1, 1e9 do t[i] = string.rep('x', 1 << 20) end end) flag.ran = true");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("not enough memory"), std::string::npos) << r.error();
    EXPECT_FALSE(ran_after_stop(*e));
    EXPECT_TRUE(e->eval("#string.rep('x', 1 << 20)"));
}

// A coroutine killed by a stop is never closed later: its close handlers would run unhooked.
TEST_F(StoppedRun, CoroutineKilledByAStopStaysUnclosedInLaterRuns) {
    auto e = engine(tight());
    auto first = e->eval("local flag = import('flag') flag.co = coroutine.create(function() " +
                         ("local x <close> = setmetatable({}, {__close = " + std::string(kSpin) + "}) ") +
                         "while true do end end) coroutine.resume(flag.co)");
    ASSERT_FALSE(first);
    EXPECT_NE(first.error().find("instruction budget"), std::string::npos) << first.error();
    auto later = e->eval("local ok, err = coroutine.close(import('flag').co) return tostring(ok) .. ': ' .. err");
    ASSERT_TRUE(later) << later.error();
    EXPECT_EQ(later.value(), "false: coroutine was stopped by a run limit");
    EXPECT_FALSE(ran_after_stop(*e));
    // Coroutines that failed on their own are closed as usual.
    auto normal = e->eval(
        "local flag = import('flag') local co = coroutine.create(function() "
        "local x <close> = setmetatable({}, {__close = function() flag.ran = true end}) error('own') end) "
        "coroutine.resume(co) return tostring(coroutine.close(co))");
    ASSERT_TRUE(normal) << normal.error();
    EXPECT_EQ(normal.value(), "false");
    EXPECT_TRUE(ran_after_stop(*e));
}

TEST(Sandbox, GarbageNearTheMemoryCapIsCollectedNotFatal) {
    EngineOptions o = tight();  // 32 MiB
    o.instruction_budget = UINT64_MAX / 4;
    o.time_limit = std::chrono::seconds(60);
    auto e = create_execution_engine(o);
    auto r = e->eval("local keep = string.rep('k', 12 << 20) local n = 0 "
                     "for i = 1, 40 do local s = string.rep('y', 4 << 20) n = n + #s end return n");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r.value(), std::to_string(40LL * (4 << 20)));
}

// Time is what the run's thread really ran: a thread that waits (the system runs something else,
// or a C function sleeps) is charged nothing for it, and a script that keeps the thread busy is
// stopped once it has used its time, never sooner. Each wait is as long as the whole limit, so a
// clock that counted waiting stops every run that waits; the runs that must finish use a few
// milliseconds of their 200, so that a virtual machine's CPU clock, which can jump 12 ms between
// two readings, does not stop them even if it jumps at every reading of such a run.
TEST(Sandbox, RunTimeIsTheThreadsCpuTime) {
    using std::chrono::milliseconds;
    constexpr milliseconds kLimit{200}, kWait{kLimit};
    EngineOptions o = tight();
    o.instruction_budget = UINT64_MAX;
    o.time_limit = kLimit;
    // print stands for a C function that waits without using the processor.
    o.output = [&](std::string_view) { std::this_thread::sleep_for(kWait); };
    auto e = create_execution_engine(o);
    auto r = e->eval("local n = 0 for i = 1, 3 do print() for k = 1, 3000 do n = n + 1 end end return n");
    ASSERT_TRUE(r) << r.error();
    // A loop that never ends uses up the run's time, and not less.
    const auto cpu = thread_cpu_time();
    r = e->eval("print() while true do end");
    const auto used = thread_cpu_time() - cpu;
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("time limit"), std::string::npos) << r.error();
    EXPECT_GE(used, kLimit);
}

// A shared virtual machine's CPU clock jumps at times: a reading 20 ms or more ahead of what the
// thread ran. Here `print` stands for such a moment on every other call, made larger than the
// limit: the thread waits 25 ms while its clock jumps 50 ms; the calls between are quick. A run of a few thousand
// instructions that sees a jump is not stopped. A run that loops is still stopped, by its time once
// it really ran about that long, also after a jump, or by its instructions. The limit is above what
// this machine's own clock jumps, so that a jump of its own changes no outcome.
TEST(Sandbox, AJumpOfTheThreadsCpuClockIsNotTheRunsTime) {
    using std::chrono::milliseconds;
    constexpr milliseconds kLimit{40};
    test::JumpingCpuClock clock;
    int calls = 0, stalls = 0, most_stalls = 1;
    EngineOptions o = tight();
    o.time_limit = kLimit;
    o.output = [&](std::string_view) {
        // A fault that ignores every jump must not make the loops below endless.
        if (++calls % 2 == 0 || stalls == most_stalls) return;
        ++stalls;
        test::JumpingCpuClock::jump(milliseconds(50));
        std::this_thread::sleep_for(milliseconds(25));
    };
    auto e = create_execution_engine(o);
    auto r = e->eval("local n = 0 for i = 1, 3000 do n = n + 1 end print() for i = 1, 3000 do n = n + 1 end return n");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r.value(), "6000");
    EXPECT_EQ(stalls, 1);

    struct Loop {
        const char* code;
        std::uint64_t instructions;
        milliseconds time_limit;
        const char* stop;
    } loops[] = {
        {"while true do end", UINT64_MAX, kLimit, "script stopped: time limit exceeded"},
        {"print() print() while true do end", UINT64_MAX, kLimit, "script stopped: time limit exceeded"},
        {"print() print() while true do end", 2'000'000, milliseconds(60'000), "script stopped: instruction budget exhausted"},
    };
    for (const Loop& loop : loops) {
        e->set_run_limits(loop.instructions, loop.time_limit);
        stalls = 0;
        const auto cpu = system_thread_cpu_time();
        r = e->eval(loop.code);
        const auto used = system_thread_cpu_time() - cpu;
        ASSERT_FALSE(r) << loop.code;
        EXPECT_EQ(r.error(), loop.stop) << loop.code;
        // Of a jump in the middle of a call a run leaves out up to ClockJumps::kMostForgivenInCalls
        // (30 ms; the 50 ms jump counts no more than the wall time the call took, 25 ms or longer on
        // a busy machine), and counts what its work since the reading before likely took.
        if (loop.time_limit == kLimit) EXPECT_GE(used, kLimit - milliseconds(24)) << loop.code;
    }

    // What a run leaves out is bounded in all, not only in number: of the time calls took beyond
    // what was trusted of them (a jump in the middle of one), no more than 30 ms. So a run whose
    // output stalls again and again is stopped by its second or third stall, having run far less
    // than its limit.
    e->set_run_limits(UINT64_MAX, kLimit);
    stalls = 0;
    most_stalls = ClockJumps::kMostJumps;
    r = e->eval("while true do print() end");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "script stopped: time limit exceeded");
    EXPECT_GE(stalls, 2);
    EXPECT_LE(stalls, 3);
}

// `load` is charged what compiling its text costs, judged from its tokens (a comment costs little):
// a text whose compiling would take more than the run has left, of its instructions or of its
// time, is refused before any of it is compiled, with the limit named, and the run goes on. One
// that fits compiles as before. Only the 2 MB cases read the clock: the others are judged by
// instructions alone, so no clock jump moves them.
TEST(Sandbox, LoadRefusesATextThatCannotCompileWithinWhatIsLeftOfTheRun) {
    auto with_limits = [](std::uint64_t budget, std::chrono::milliseconds time) {
        EngineOptions o = tight();
        o.memory_limit = std::size_t{128} << 20;
        o.instruction_budget = budget;
        o.time_limit = time;
        return o;
    };
    const std::string game_limit = " left of the run's limit of 5000000 instructions";
    auto code = [](std::size_t bytes) {
        std::string text;
        while (text.size() + 6 <= bytes) text += "x = 1 ";
        text.resize(bytes, ' ');
        return text;
    };
    auto lines_of = [](std::string_view line, std::size_t bytes) {
        std::string text;
        while (text.size() + line.size() <= bytes) text += line;
        return text;
    };
    const struct {
        const char* name;
        EngineOptions options;
        std::string text;
        const char* before;  // run before the load
        std::string head, tail;  // what the run answers starts and ends so
    } cases[] = {
        {"10 MB under the game's limits", EngineOptions::for_handlers(), code(10 << 20), "",
         "load: compiling 10485760 bytes takes ", game_limit},
        // Takes 10 to 30 ms to compile: more than a handler's time.
        {"1 MB under the game's limits", EngineOptions::for_handlers(), code(1 << 20), "",
         "load: compiling 1048576 bytes takes ", game_limit},
        {"1 MB by the time limit alone", with_limits(UINT64_MAX / 4, std::chrono::milliseconds(10)), code(1 << 20), "",
         "load: compiling 1048576 bytes takes ", " left of the run's limit of 5000000 instructions"},
        {"128 KB", tight(), code(128 << 10), "", "compiled", ""},
        // Compiling these takes 150 ms to over a second, most of it where a loop or an `if` closes.
        {"a loop of 20,000 breaks", EngineOptions::for_handlers(), test::breaks_text(20000), "",
         "load: compiling 120014 bytes takes ", game_limit},
        {"8 loops of 20,000 breaks", EngineOptions::for_handlers(), test::repeated(test::breaks_text(20000) + " ", 8), "",
         "load: compiling 960120 bytes takes ", game_limit},
        {"an elseif chain", EngineOptions::for_handlers(), "if a then " + test::repeated("elseif a then ", 18000) + "end", "",
         "load: compiling 252013 bytes takes ", game_limit},
        {"a chain of comparisons", EngineOptions::for_handlers(), "x = a == b" + test::repeated(" and a == b", 20000), "",
         "load: compiling 220010 bytes takes ", game_limit},
        // Judged well within a handler's instructions (its time is longer here: a sanitized build on a
        // busy machine compiles several times slower).
        {"the base game's scripts as one module", with_limits(5'000'000, std::chrono::milliseconds(1000)),
         test::base_game_module(134 << 10), "", "compiled", ""},
        {"128 KB after most of the budget", tight(), code(128 << 10), "for i = 1, 4.5e6 do end",
         "load: compiling 131072 bytes takes ", game_limit},
        // Compiles in about 2 ms: the compiler only skips it.
        {"a 2.6 MB comment", tight(), "--[==[" + std::string(2'600'000, 'x') + "]==] return 1", "", "compiled", ""},
        {"2.6 MB of line comments", tight(), lines_of("-- a comment on a line of its own\n", 2'600'000), "",
         "compiled", ""},
        {"a 1 MB string", tight(), "return [[" + std::string(1 << 20, 'x') + "]]", "", "compiled", ""},
        // Compiling 2 MB takes 20 to 60 ms (more under the sanitizers on a busy machine): a fresh run
        // of 1 s has the time, one that spent 80 ms of its 100 ms has not.
        {"2 MB in a fresh run", with_limits(UINT64_MAX / 4, std::chrono::milliseconds(1000)), code(2 << 20), "",
         "compiled", ""},
        {"2 MB after 80 ms of the run's 100 ms", with_limits(UINT64_MAX / 4, std::chrono::milliseconds(100)),
         code(2 << 20), "local t = os.clock() while os.clock() - t < 0.08 do end",
         "load: compiling 2097152 bytes takes ", " left of the run's limit of 50000000 instructions"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = create_execution_engine(c.options);
        e->protect([&](lua_State* L) {
            lua_pushlstring(L, c.text.data(), c.text.size());
            lua_setglobal(L, "text");
        });
        auto r = e->eval(std::string(c.before) + " local f, err = load(text) return f and 'compiled' or err");
        EXPECT_TRUE(r && r.value().starts_with(c.head) && r.value().ends_with(c.tail)) << (r ? r.value() : r.error());
    }
}

TEST(Sandbox, ScriptChangesToSharedTablesStayInTheirScope) {
    auto e = create_execution_engine(tight());
    ASSERT_TRUE(e->eval("string = nil; print = nil; x = 1"));
    auto r = e->eval("type(string.upper) .. type(print) .. tostring(x)");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r.value(), "functionfunctionnil");
}

TEST(Sandbox, NoScriptHandlerRunsForALimitError) {
    std::string out;
    EngineOptions o = tight();
    o.output = [&](std::string_view s) { out += s; };
    auto e = create_execution_engine(o);
    auto r = e->eval("xpcall(function() while true do end end, function(m) print('handler ran') return m end)");
    ASSERT_FALSE(r);
    EXPECT_EQ(out, "");
    // An ordinary error still reaches the script's handler.
    ASSERT_TRUE(e->eval("xpcall(function() error('x') end, function(m) print('handled') return m end)"));
    EXPECT_EQ(out, "handled\n");
}

// 64 nested calls run and 65 stop, wherever the instruction count stands when the recursion starts
// (a warm-up loop of k instructions shifts it), in a fresh engine and in one that ran before.
// Only Lua frames count: pcall and coroutine bodies add none, and neither does a tail call (it
// reuses its caller's frame), so the calls below are not tail calls.
TEST(Sandbox, CallDepthLimitHoldsWhereverTheCountStands) {
    struct Case {
        const char* name;
        const char* code;  // `n` nested calls below the chunk, after the warm-up
    };
    const std::vector<Case> cases = {
        {"recursion", "local function f(n) if n <= 1 then return n end return 1 + f(n - 1) end local r = f(N) return r"},
        // Each level runs a single instruction before it enters the next one.
        {"index chain", "local t = setmetatable({}, {__index = function(t, k) if k <= 1 then return k end "
                        "return t[k - 1] + 1 end}) return t[N]"},
        {"through pcall", "local function f(n) if n <= 1 then return n end local _, v = pcall(f, n - 1) "
                          "return 1 + v end return select(2, assert(pcall(f, N)))"},
        {"coroutine body", "local function f(n) if n <= 1 then return n end return 1 + f(n - 1) end "
                           "return coroutine.wrap(function() local r = f(N) return r end)()"},
    };
    auto used = create_execution_engine(tight());
    for (const auto& c : cases) {
        for (int n : {63, 64, 65, 100}) {
            std::string code = c.code;
            code.replace(code.find('N'), 1, std::to_string(n));
            for (int k = 0; k < 70; ++k) {
                const std::string run = "for i = 1, " + std::to_string(k) + " do end " + code;
                const bool fresh = k % 16 == 0;
                auto owned = fresh ? create_execution_engine(tight()) : nullptr;
                Engine& e = fresh ? *owned : *used;
                auto r = e.eval(run);
                if (n <= 64) {
                    ASSERT_TRUE(r) << c.name << " depth " << n << " after " << k << ": " << r.error();
                    EXPECT_EQ(r.value(), std::to_string(n)) << c.name;
                } else {
                    ASSERT_FALSE(r) << c.name << " depth " << n << " after " << k << " gave " << r.value();
                    EXPECT_NE(r.error().find("stack overflow"), std::string::npos) << c.name << ": " << r.error();
                }
            }
        }
    }
    // The first of two deep calls fails as the second would, and a handler's own frame is its entry.
    EXPECT_FALSE(used->eval("local function f(n) if n <= 1 then return n end return 1 + f(n - 1) end "
                            "return f(100) + f(100)"));
    EXPECT_TRUE(used->eval("local function f(n) if n <= 1 then return n end return 1 + f(n - 1) end "
                           "return f(64) + f(64)"));
    auto script = make_compiled_script("depth.lua", "local function f(n) if n <= 1 then return n end "
                                                    "return 1 + f(n - 1) end\nfunction run(n) local r = f(n) return r end");
    ASSERT_TRUE(script) << script.error();
    auto ok = used->call<std::int64_t>(*script.value(), "run", std::int64_t{64});
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok.value(), 64);
    auto deep = used->call<std::int64_t>(*script.value(), "run", std::int64_t{65});
    ASSERT_FALSE(deep);
    EXPECT_NE(deep.error().find("stack overflow"), std::string::npos) << deep.error();
}

TEST(Sandbox, PrintAndDebugGoToTheOutput) {
    std::string out;
    EngineOptions o = tight();
    o.output = [&](std::string_view s) { out += s; };
    auto e = create_execution_engine(o);
    ASSERT_TRUE(e->eval("print('a', 1, nil) debug('here')", "=probe"));
    EXPECT_EQ(out, "a\t1\tnil\nprobe:1: here\n");
}

}  // namespace
}  // namespace kest::modules
