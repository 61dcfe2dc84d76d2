#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "modules/fixture_module.hpp"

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
        {"string.rep('a', 20000):find('.-.-.-.-b')", "pattern too complex"},
        {"string.rep('a', 20000):gsub('a*a*a*b', '')", "pattern too complex"},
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

TEST(Sandbox, WallClockDeadlineStopsALoopWithBudgetLeft) {
    EngineOptions o = tight();
    o.instruction_budget = UINT64_MAX;
    o.time_limit = std::chrono::milliseconds(50);
    auto e = create_execution_engine(o);
    auto r = e->eval("while true do end");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("time limit"), std::string::npos) << r.error();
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

TEST(Sandbox, DeepButBoundedRecursionWorks) {
    auto e = create_execution_engine(tight());
    auto r = e->eval("local function f(n) if n == 0 then return 0 end return 1 + f(n - 1) end return f(50)");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r.value(), "50");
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
