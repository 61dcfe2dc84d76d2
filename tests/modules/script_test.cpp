/*
 * Tests the Lua scripting layer: a scanner that lists a chunk's top-level function definitions,
 * compilation of voxel and entity scripts into capability flags, and an engine that runs handlers.
 * Each handler call runs the script's top level again in a fresh scope, then calls the named
 * handler, so nothing a call leaves behind reaches the next call. Imports resolve against the mods
 * root, are cached per engine and count against the instruction budget. They are refused when they
 * leave the mods folder, and a failed import is cached too. The ScriptTest fixture gives each test
 * its own temporary mods folder, and each call to engine() returns a new engine, so import caches
 * are never shared between engines.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

#include <lua.hpp>

#include "modules/fixture_module.hpp"
#include "modules/script.hpp"

namespace kest {
namespace {

namespace fs = std::filesystem;

// Each test gets a folder under the system temp directory whose name holds the run's random seed
// and the test name, so different tests never write into the same tree.
class ScriptTest : public ::testing::Test {
protected:
    fs::path root;
    void SetUp() override {
        // With seed 42 and the test CompilationErrors, for example, the folder is
        // kest_script_42_CompilationErrors.
        root = fs::temp_directory_path() /
               ("kest_script_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Removing first clears anything left by an earlier run that stopped before TearDown with
        // the same seed and name.
        fs::remove_all(root);
        fs::create_directories(root / "mods");
    }
    void TearDown() override { fs::remove_all(root); }

    // Writes text under the mods folder, creating any parent folders, and returns the full path
    // that compile_ast takes. It overwrites an existing file, which later tests use to change a
    // module on disk between imports.
    std::string write(const std::string& rel, const std::string& text) {
        fs::path p = root / "mods" / rel;
        fs::create_directories(p.parent_path());
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before the path is returned.
        std::ofstream(p) << text;
        return p.string();
    }
    // Every call builds a separate engine with its own import cache, with the mods root set and a
    // budget of 2,000,000 instructions.
    std::unique_ptr<modules::Engine> engine() {
        modules::EngineOptions o;
        o.mods_root = root / "mods";
        o.instruction_budget = 2'000'000;
        return modules::create_execution_engine(o);
    }
};

// Only a function statement or an assignment to a plain name at the chunk's top level counts.
// Locals, fields, methods, table constructors and definitions inside blocks do not.
TEST(HandlerScanner, FindsTopLevelFunctionsOnly) {
    struct Case {
        const char* source;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases = {
        {"function on_tick(a, b) end", {"on_tick"}},
        {"on_tick = function(a) end", {"on_tick"}},
        {"local function on_tick() end", {}},
        {"function M.on_tick() end function M:on_break() end", {}},
        {"local t = { on_tick = function() end }", {}},
        {"if x then function on_tick() end end", {}},
        {"for i = 1, 2 do on_place = function() end end", {}},
        {"-- function on_tick() end\n--[[ function on_break() end ]] function on_place() end", {"on_place"}},
        {"local s = 'function on_tick() end' local l = [==[ function on_break() end ]==]", {}},
        {"repeat local x = 1 until x function on_random(a) end", {"on_random"}},
        {"local a, on_tick = 1, function() end", {}},
        {"f(function() end) function on_action(v, e, g) end", {"on_action"}},
        {"local x = 1e-5 function on_message() end", {"on_message"}},
    };
    // The names are compared as a vector, so they must come out in source order.
    for (const auto& c : cases) EXPECT_EQ(scan_top_level_functions(c.source), c.names) << c.source;
}

// Tiny scripts whose line breaks, comments, strings and numerals hide definitions from a reader
// that does not read them as Lua does, or show it definitions that are not there.
struct LexicalCase {
    std::string source;
    std::vector<std::string> names;
};

// These cases are shared by two tests: one checks the scanner's output directly, and one checks it
// against what Lua really defines.
std::vector<LexicalCase> lexical_cases() {
    return {
        // Line breaks: CR, LF, CR LF and LF CR each end a short comment.
        {"-- a comment\rfunction on_tick() end\r", {"on_tick"}},
        {"-- a comment\r\nfunction on_tick() end", {"on_tick"}},
        {"-- a comment\n\rfunction on_tick() end", {"on_tick"}},
        {"--[ not a long comment\rfunction on_place() end", {"on_place"}},
        {"--[=[ not closed here ]] nor ]==] here\rfunction hidden() end ]=]\rfunction on_break() end", {"on_break"}},
        {"--[==\rfunction on_random() end", {"on_random"}},  // "[==" without "[" opens no long comment
        // Short strings: a backslash takes any form of line break into the string, `\z` skips spaces
        // and line breaks, and escaped quotes and backslashes do not end it.
        {"s = \"a\\z\n   function hidden() end\" function on_tick() end", {"on_tick"}},
        {"s = \"a\\z \r\n\t\r function hidden() end\" function on_tick() end", {"on_tick"}},
        {"s = \"a\\\r\nfunction hidden() end\" function on_place() end", {"on_place"}},
        {"s = 'a\\\n\rfunction hidden() end' function on_place() end", {"on_place"}},
        {"s = 'a\\\rfunction hidden() end' function on_place() end", {"on_place"}},
        {"s = 'it\\'s' function on_break() end t = \"\\\\\" function on_random() end", {"on_break", "on_random"}},
        {"s = \"\\x41\\u{48}\\65\\0'\" function on_tick() end", {"on_tick"}},
        // Long strings of a level end only at a bracket of that level.
        {"s = [==[ ]] ]=] \" function hidden() end ]==] function on_tick() end", {"on_tick"}},
        {"s = [[\r\n]] function on_tick() end", {"on_tick"}},
        // Numerals: exponents with signs, hexadecimal ones with binary exponents, leading dots.
        {"x = 1e+5 y = .5 z = 0x1p-4 w = 0xE+1 v = 3 .. '' function on_tick() end", {"on_tick"}},
        {"x = 2^-1 y = 7//2 z = 1 ~= 2 function on_place() end", {"on_place"}},
        // A name the top level declared local is set, not defined, by a later definition.
        {"local on_tick\nfunction on_tick() end\nfunction on_place() end", {"on_place"}},
        {"local n <const>, on_break = 1, nil on_break = function() end", {}},
        {"local function on_tick() end function on_tick() end", {}},
        {"function on_tick() end local on_tick", {"on_tick"}},
        {"do local on_tick end function on_tick() end", {"on_tick"}},
    };
}

// The vector comparison also checks order, so 's = 'it\'s' function on_break() end ...' must give
// on_break before on_random.
TEST(HandlerScanner, ReadsLineBreaksCommentsStringsAndNumeralsAsLuaDoes) {
    for (const auto& c : lexical_cases()) EXPECT_EQ(scan_top_level_functions(c.source), c.names) << c.source;
}

// What Lua itself defines when the top level of each case runs, as a handler call runs it, is what
// the scan finds.
TEST(HandlerScanner, FindsTheFunctionsLuaDefinesWhenTheTopLevelRuns) {
    // lua_close is the deleter, so the state is closed even when an ASSERT returns from the test
    // early.
    const std::unique_ptr<lua_State, decltype(&lua_close)> state(luaL_newstate(), &lua_close);
    lua_State* L = state.get();
    for (const auto& c : lexical_cases()) {
        // The stack is emptied for each case, so the new table is always at index 1 and env stays
        // valid while the case runs.
        lua_settop(L, 0);
        lua_newtable(L);
        const int env = lua_gettop(L);
        // With the prefix, every global the case assigns lands in the table passed as the chunk's
        // argument. After the run, that table holds exactly the names the top level defined.
        const std::string text = "local _ENV = ...; " + c.source;
        // Mode "t" accepts only source text. On failure, the message on the stack top is printed.
        ASSERT_EQ(luaL_loadbufferx(L, text.data(), text.size(), "=case", "t"), LUA_OK) << lua_tostring(L, -1);
        lua_pushvalue(L, env);
        // The env table is passed as the single argument that the prefixed chunk takes as _ENV.
        ASSERT_EQ(lua_pcall(L, 1, 0, 0), LUA_OK) << lua_tostring(L, -1);
        std::set<std::string> defined;
        lua_pushnil(L);
        // lua_next walks every key of env. Popping the value after each step leaves the key on the
        // stack for the next step.
        while (lua_next(L, env)) {
            // Only function values count. In 'local n <const>, on_break = 1, nil on_break =
            // function() end', on_break is a local, so the table stays empty.
            if (lua_type(L, -1) == LUA_TFUNCTION) defined.insert(lua_tostring(L, -2));
            lua_pop(L, 1);
        }
        const auto found = scan_top_level_functions(c.source);
        // The results are compared as sets because lua_next gives no particular order.
        EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), defined) << c.source;
    }
}

// Only exact handler names set a flag, so on_Tick and ontick set nothing. The same file gives the
// voxel kind and the entity kind each the flags of their own handler names.
TEST_F(ScriptTest, CapabilitiesFollowExactHandlerNamesOfTheKind) {
    auto path = write("v.lua",
                      "function on_tick(a, b) end\nfunction on_Tick() end\nfunction ontick() end\n"
                      "function on_break() end\nfunction on_observe() end\n");
    auto v = voxel::compile_ast(path);
    ASSERT_TRUE(v) << v.error();
    VoxelScriptCapabilities want;
    want.on_tick = true;  // the parameter count is not looked at here
    want.on_break = true;
    EXPECT_EQ(v.value().capabilities, want);
    auto e = entity::compile_ast(path);
    ASSERT_TRUE(e) << e.error();
    EntityScriptCapabilities ewant;
    ewant.on_tick = true;
    ewant.on_observe = true;  // on_break is not an entity handler
    EXPECT_EQ(e.value().capabilities, ewant);
}

TEST_F(ScriptTest, CompilationErrors) {
    auto missing = voxel::compile_ast((root / "mods" / "none.lua").string());
    ASSERT_FALSE(missing);
    // rfind with position 0 finds the text only at the start, so a result of 0 means the error
    // begins with that prefix.
    EXPECT_EQ(missing.error().rfind("Compilation error: cannot open", 0), 0u) << missing.error();
    auto path = write("bad.lua", "function on_tick(\n  x = = 1\nend\n");
    auto bad = voxel::compile_ast(path);
    ASSERT_FALSE(bad);
    // The stray "= =" is on the file's second line, so the message must begin with the path
    // followed by :2:.
    EXPECT_EQ(bad.error().rfind("Compilation error: " + path + ":2:", 0), 0u) << bad.error();
    // Compilation runs nothing: a script failing at run time compiles.
    auto runtime = voxel::compile_ast(write("rt.lua", "error('at run time')\nfunction on_tick(a) end"));
    EXPECT_TRUE(runtime);
}

// The top level runs again before every handler in a new scope, so count is nil and becomes 1 on
// each call, and leaked set by on_tick is gone when on_place runs.
TEST_F(ScriptTest, HandlerCallsRunTopLevelInAFreshScope) {
    auto s = voxel::compile_ast(write("h.lua",
                                      "count = (count or 0) + 1\n"
                                      "function on_tick(n)\n"
                                      "  leaked = true\n"
                                      "  if count == 1 and n == 7 then return event.CANCEL end\n"
                                      "  return event.ACCEPT\n"
                                      "end\n"
                                      "function on_place(a) if leaked then return event.CANCEL end return event.ACCEPT end\n"
                                      "function on_break(a) end\n"
                                      "function on_random(a) error('handler failed') end\n"));
    ASSERT_TRUE(s) << s.error();
    auto e = engine();
    const auto& script = *s.value().script;
    // All three calls cancel. If count survived between calls, the second call would see count ==
    // 2 and accept.
    for (int i = 0; i < 3; ++i) {
        auto r = e->call<EventResponse>(script, "on_tick", std::int64_t{7});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r.value(), EventResponse::Cancel);
    }
    auto placed = e->call<EventResponse>(script, "on_place", std::int64_t{1});
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_EQ(placed.value(), EventResponse::Accept);  // globals set by an earlier call are gone

    struct Bad {
        const char* fn;
        int nargs;
        const char* error;
    };
    for (const Bad& b : {Bad{"on_tick", 2, "Function not found: on_tick with 2 parameters"},
                         Bad{"on_missing", 1, "Function not found: on_missing with 1 parameter"},
                         Bad{"on_break", 1, "returned nil, expected EventResponse"},
                         Bad{"on_random", 1, "h.lua:9: handler failed"}}) {
        // The same argument value is used throughout; only the number of arguments changes between
        // one and two.
        auto r = b.nargs == 1 ? e->call<EventResponse>(script, b.fn, std::int64_t{1})
                              : e->call<EventResponse>(script, b.fn, std::int64_t{1}, std::int64_t{2});
        ASSERT_FALSE(r) << b.fn;
        EXPECT_NE(r.error().find(b.error), std::string::npos) << r.error();
    }
}

// A top level that only defines functions and constants makes the same scope at every call, and
// still no call may tell another's: what a handler adds to or changes in its scope, or leaves there
// when it fails, is gone for the next.
TEST_F(ScriptTest, AScopeOfOnlyDefinitionsIsFreshForEveryCall) {
    // The top level here only declares a constant and defines handlers, so its scope looks the
    // same at every call. What a handler changes there must still be gone for the next call.
    auto s = voxel::compile_ast(write("d.lua",
                                      "local SEVEN <const> = 7\n"
                                      "function on_tick(n)\n"
                                      "  if leaked or n ~= SEVEN then return event.CANCEL end\n"
                                      "  leaked = true\n"
                                      "  return event.ACCEPT\n"
                                      "end\n"
                                      "function on_place(a) on_tick = nil return event.ACCEPT end\n"
                                      "function on_break(a) leaked = true error('failed') end\n"
                                      "function on_random(a) if on_tick == nil or leaked then return event.CANCEL end "
                                      "return event.ACCEPT end\n"));
    ASSERT_TRUE(s) << s.error();
    const auto& script = *s.value().script;
    // Each sequence starts in a new engine with calls that leave the scope as it was.
    const std::vector<std::vector<const char*>> sequences = {
        {"on_tick", "on_tick", "on_random", "on_tick"},
        {"on_place", "on_random", "on_tick", "on_random"},
        {"on_break", "on_random", "on_tick"},
        {"on_missing", "on_random", "on_missing", "on_tick"},
    };
    for (const auto& sequence : sequences) {
        auto e = engine();
        // Two warm-up calls show that on_random accepts in the untouched scope, before any
        // sequence runs.
        for (int i = 0; i < 2; ++i) EXPECT_EQ(e->call<EventResponse>(script, "on_random", std::int64_t{7}).value(), EventResponse::Accept);
        for (const char* fn : sequence) {
            auto r = e->call<EventResponse>(script, fn, std::int64_t{7});
            // on_break sets leaked and then raises an error. The on_random after it must still
            // accept, so a failed call leaves nothing behind.
            if (std::string_view(fn) == "on_break") {
                ASSERT_FALSE(r);
                EXPECT_NE(r.error().find("failed"), std::string::npos) << r.error();
            } else if (std::string_view(fn) == "on_missing") {
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error(), "Function not found: on_missing with 1 parameter");
            } else {
                ASSERT_TRUE(r) << fn << ": " << r.error();
                // In the second sequence, on_place sets on_tick to nil. The on_random that follows
                // would cancel if that assignment had stayed.
                EXPECT_EQ(r.value(), EventResponse::Accept) << fn << " after " << sequence.front();
            }
        }
    }
}

// call_scoped lets the caller put variables into the scope before the top level runs, so both the
// top-level local and the handler see them.
TEST_F(ScriptTest, ScopeVariablesAreVisibleToTopLevelAndHandler) {
    auto s = voxel::compile_ast(write("s.lua",
                                      "local seen = game_state\n"
                                      "function on_tick(a) if seen == a and game_state == a then return event.CANCEL end "
                                      "return event.ACCEPT end"));
    ASSERT_TRUE(s);
    auto e = engine();
    // The callback gets the state and the stack index of the scope table and sets game_state to 5.
    // With seen == 5, game_state == 5 and argument 5, the handler cancels.
    auto r = e->call_scoped<EventResponse>(*s.value().script, "on_tick", [](lua_State* L, int env) {
        lua_pushinteger(L, 5);
        lua_setfield(L, env, "game_state");
    }, std::int64_t{5});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r.value(), EventResponse::Cancel);
    // Without the callback, game_state and seen are both nil and differ from 5, so the handler
    // accepts.
    r = e->call<EventResponse>(*s.value().script, "on_tick", std::int64_t{5});
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value(), EventResponse::Accept);  // not kept from the earlier call
}

TEST_F(ScriptTest, ErrorInTopLevelStatementsFailsTheCall) {
    auto s = voxel::compile_ast(write("t.lua", "local x = nil\nx.y = 1\nfunction on_tick(a) return event.CANCEL end"));
    ASSERT_TRUE(s);
    auto r = engine()->call<EventResponse>(*s.value().script, "on_tick", std::int64_t{1});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("t.lua:2:"), std::string::npos) << r.error();
}

// The loop never ends, so it runs until the fixture's 2,000,000-instruction budget stops it. That
// failure comes back as an ordinary error.
TEST_F(ScriptTest, InfiniteLoopInHandlerIsReportedLikeAnyError) {
    auto s = voxel::compile_ast(write("loop.lua", "function on_tick(a) while true do end end"));
    ASSERT_TRUE(s);
    auto e = engine();
    auto r = e->call<EventResponse>(*s.value().script, "on_tick", std::int64_t{1});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("instruction budget"), std::string::npos) << r.error();
    // The next run has a fresh budget.
    auto ok = voxel::compile_ast(write("ok.lua", "function on_tick(a) return event.ACCEPT end"));
    // The same engine runs a new call after its budget ran out, so the budget is reset for each
    // run.
    EXPECT_TRUE(e->call<EventResponse>(*ok.value().script, "on_tick", std::int64_t{1}));
}

// lib/util is found under the mods root, not next to a/b/x.lua.
TEST_F(ScriptTest, ImportsResolveAgainstTheModsRootAndAreCachedPerEngine) {
    write("lib/util.lua", "return { value = 1 }");
    auto s = voxel::compile_ast(write("a/b/x.lua",
                                      "local util = import('lib/util')\n"
                                      "function on_tick(a) if util.value == a then return event.CANCEL end "
                                      "return event.ACCEPT end"));
    ASSERT_TRUE(s) << s.error();
    const auto& script = *s.value().script;
    auto first = engine();
    auto r = first->call<EventResponse>(script, "on_tick", std::int64_t{1});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r.value(), EventResponse::Cancel);

    // The module file is overwritten after the first engine has already imported it.
    write("lib/util.lua", "return { value = 2 }");
    r = first->call<EventResponse>(script, "on_tick", std::int64_t{2});
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value(), EventResponse::Accept);  // still the cached module in this engine
    r = engine()->call<EventResponse>(script, "on_tick", std::int64_t{2});
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value(), EventResponse::Cancel);  // a new engine reads the file again

    // Compilation succeeds because it runs nothing. The missing import only fails at call time,
    // with "cannot open".
    auto missing = voxel::compile_ast(write("m.lua", "import('lib/none') function on_tick(a) end"));
    auto mr = engine()->call<EventResponse>(*missing.value().script, "on_tick", std::int64_t{1});
    ASSERT_FALSE(mr);
    EXPECT_NE(mr.error().find("cannot open"), std::string::npos) << mr.error();
}

// An imported file is read as Lua's own file loader reads it: a leading byte-order mark and a first
// line that begins with '#' are skipped, and errors name the lines of the file.
TEST_F(ScriptTest, ImportedFilesMayBeginWithAByteOrderMarkOrAShebang) {
    const std::string bom = write("lib/bom.lua", "\xEF\xBB\xBFreturn { value = 1 }");
    const std::string bang =
        write("lib/bang.lua", "\xEF\xBB\xBF#!/usr/bin/env lua\r\nlocal t = { value = 2 }\nfunction t.fail() error('here') end\nreturn t");
    auto e = engine();
    // eval returns the result as text, so 1 + 2 comes back as "3".
    auto sum = e->eval("import('lib/bom').value + import('lib/bang').value");
    ASSERT_TRUE(sum) << sum.error();
    EXPECT_EQ(sum.value(), "3");
    auto failed = e->eval("import('lib/bang').fail()");
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("bang.lua:3: here"), std::string::npos) << failed.error();
}

// A repeated import with the same spelling returns the cached table without the path being
// resolved again.
TEST_F(ScriptTest, RepeatedImportAnswersBeforeTheFileSystemIsAsked) {
    write("lib/util.lua", "return { value = 1 }");
    auto e = engine();
    ASSERT_TRUE(e->eval("import('lib/util')"));
    // The folder now leads out of the root: resolving the path again would refuse it.
    fs::create_directories(root / "outside");
    // After the move and the symlink, mods/lib leads out of the root, so a fresh resolution would
    // refuse it.
    fs::rename(root / "mods" / "lib", root / "outside" / "lib");
    fs::create_directory_symlink(root / "outside" / "lib", root / "mods" / "lib");
    // rawequal shows that both imports return the same table, which still holds value 1.
    auto again = e->eval("local a, b = import('lib/util'), import('lib/util') return rawequal(a, b) and a.value");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again.value(), "1");
    // Other spellings of the path, and every new engine, still go through the checks.
    auto fresh = engine();
    for (auto* other : {e.get(), fresh.get()}) {
        // In the first engine, 'lib/util.lua' is a different spelling from the cached one, so it
        // is resolved and refused. The fresh engine has no cache at all.
        auto r = other->eval(other == e.get() ? "import('lib/util.lua')" : "import('lib/util')");
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find("leaves the mods folder"), std::string::npos) << r.error();
    }
}

// A symlink inside mods that points to a folder outside it is refused even though the import path
// itself stays inside mods.
TEST_F(ScriptTest, ImportThroughASymlinkOutOfTheRootIsRefused) {
    fs::create_directories(root / "outside");
    std::ofstream(root / "outside" / "secret.lua") << "return 1";
    fs::create_directory_symlink(root / "outside", root / "mods" / "link");
    auto r = engine()->eval("import('link/secret')");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("leaves the mods folder"), std::string::npos) << r.error();
}

// Whatever extension is given, the .lua file is loaded, so 'lib/util.txt' reads util.lua and
// returns 'lua'.
TEST_F(ScriptTest, ImportSetsTheExtensionWhateverWasGiven) {
    write("lib/util.lua", "return { value = 'lua' }");
    write("lib/util.txt", "return { value = 'txt' }");
    auto e = engine();
    for (const char* path : {"lib/util", "lib/util.lua", "lib/util.txt"}) {
        auto r = e->eval(std::string("import('") + path + "').value");
        ASSERT_TRUE(r) << path << ": " << r.error();
        EXPECT_EQ(r.value(), "lua") << path;
    }
    // Paths with no file name in them, such as "lib/" or ".", are rejected as invalid.
    for (const char* path : {"lib/", "."}) {
        auto r = e->eval(std::string("import('") + path + "')");
        ASSERT_FALSE(r) << path;
        EXPECT_NE(r.error().find("invalid path"), std::string::npos) << r.error();
    }
}

// A syntax error and a run-time error are both kept. After the file is fixed, the same engine
// reports the identical error, and neither report speaks of a cycle.
TEST_F(ScriptTest, FailedModuleReportsItsOwnErrorAgain) {
    write("broken.lua", "local x = \n x = = 1");
    write("raises.lua", "error('module failed')");
    auto e = engine();
    for (const char* name : {"broken", "raises"}) {
        const std::string code = std::string("import('") + name + "')";
        auto first = e->eval(code);
        ASSERT_FALSE(first) << name;
        // Fixed on disk: the engine keeps the module's failure, as it keeps a loaded module.
        write(std::string(name) + ".lua", "return {}");
        auto again = e->eval(code);
        ASSERT_FALSE(again) << name;
        EXPECT_EQ(again.error(), first.error()) << name;
        EXPECT_EQ(first.error().find("cycle"), std::string::npos) << first.error();
    }
    // A run-time error in a module names the module's file and line, raises.lua:1.
    EXPECT_NE(e->eval("import('raises')").error().find("raises.lua:1: module failed"), std::string::npos);
}

// The table of 200,000 entries costs more than the 500,000-instruction budget to read and compile,
// so the import fails with a budget error.
TEST_F(ScriptTest, ImportIsChargedForReadingAndCompiling) {
    std::string big = "return {";
    for (int i = 0; i < 200000; ++i) big += "1,";
    write("big.lua", big + "}");
    modules::EngineOptions o;
    o.mods_root = root / "mods";
    o.instruction_budget = 500'000;
    auto e = modules::create_execution_engine(o);
    auto r = e->eval("import('big')");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("instruction budget"), std::string::npos) << r.error();
    // Not the module's fault: with budget to spare it loads.
    o.instruction_budget = 50'000'000;
    // set_run_limits raises the budget of the existing engine. The time limit is passed on as it
    // stands in the options.
    e->set_run_limits(o.instruction_budget, o.time_limit);
    // The length operator on the imported table gives 200000, which eval returns as text.
    auto ok = e->eval("#import('big')");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok.value(), "200000");
}

// c1 imports c2 and c2 imports c1, so the second import of c1 happens while c1 is still loading.
TEST_F(ScriptTest, ImportCycleIsAnError) {
    write("c1.lua", "return import('c2')");
    write("c2.lua", "return import('c1')");
    auto r = engine()->eval("import('c1')");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("cycle"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace kest

namespace kest {
namespace {

// A native that runs another handler on the engine that is running the script, as a voxel
// handler breaking a neighbour does.
struct Nested {
    // These are static so that the plain function nested_call, once it is bound as a native, can
    // reach the engine and the script. The test sets them before calling and clears the engine
    // pointer afterwards.
    static inline modules::Engine* engine = nullptr;
    static inline const modules::CompiledScript* script = nullptr;
};
// Runs the handler inner on the same engine. A failure is thrown as a ScriptError whose text is
// the inner error prefixed with "nested: ".
std::int64_t nested_call(std::int64_t n) {
    auto r = Nested::engine->call<std::int64_t>(*Nested::script, "inner", n);
    if (!r) throw modules::ScriptError("nested: " + r.error());
    return r.value();
}

// The engine is built from a registry holding the event module and the nest module, with no mods
// root and a budget of 3,000,000 instructions.
TEST(NestedCalls, HandlerCanRunAnotherHandlerOnTheSameEngine) {
    // The registry keeps a pointer to this table, and making the table static keeps it alive for
    // the whole test.
    static const modules::ModuleTable table = [] {
        modules::ModuleBuilder m("nest");
        m.fn<&nested_call>("nested_call", {"n"});
        return m.build();
    }();
    auto api = std::make_shared<const modules::ApiRegistry>(
        std::vector<const modules::ModuleTable*>{&modules::event_module(), &table});
    modules::EngineOptions o;
    o.instruction_budget = 3'000'000;
    auto engine = modules::create_engine(api, o);
    // The same with a top level that only defines functions.
    const std::string handlers =
        "function outer(n) return nested_call(n) end\n"
        "function in_coroutine(n) local co = coroutine.wrap(function() return nested_call(n) end) return co() end\n";
    // The first script sets depth to 0 at the top level; the second starts it inside inner with
    // depth or 0. Both append the same outer and in_coroutine handlers.
    const std::shared_ptr<const modules::CompiledScript> scripts[] = {
        modules::make_compiled_script("nested.lua",
                                      "depth = 0\n"
                                      "function inner(n) depth = depth + 1 if n == 0 then return depth end "
                                      "return nested_call(n - 1) + depth end\n" +
                                          handlers)
            .value(),
        modules::make_compiled_script("kept.lua",
                                      "function inner(n) depth = (depth or 0) + 1 if n == 0 then return depth end "
                                      "return nested_call(n - 1) + depth end\n" +
                                          handlers)
            .value()};
    Nested::engine = engine.get();
    for (const auto& script : scripts) {
        Nested::script = script.get();
        // Each nested call has its own scope: every level sees depth == 1.
        for (int i = 0; i < 2; ++i) {
            // outer(3) reaches inner(3), which adds 1 and goes down through inner(2), inner(1) and
            // inner(0), each seeing depth 1, so the result is 1+1+1+1 = 4.
            auto r = engine->call<std::int64_t>(*script, "outer", std::int64_t{3});
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r.value(), 4) << script->path;
            // The nested call is made from inside a coroutine. inner(2) gives 1+1+1 = 3.
            r = engine->call<std::int64_t>(*script, "in_coroutine", std::int64_t{2});
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r.value(), 3) << script->path;
        }
    }
    // The inner runs share the outer budget, and the outer handler cannot go on after it ran out.
    auto p = modules::make_compiled_script("spin.lua",
                                           "function outer(n) pcall(nested_call, 0) return 1 end\n"
                                           "function inner(n) while true do end end\n")
                 .value();
    Nested::script = p.get();
    // The inner loop uses up the shared budget. pcall in outer catches the nested error, but outer
    // still cannot return 1, and the call fails with a budget error.
    auto r = engine->call<std::int64_t>(*p, "outer", std::int64_t{0});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("instruction budget"), std::string::npos) << r.error();
    // Cleared so the static pointer does not outlive the engine it points to.
    Nested::engine = nullptr;
}

}  // namespace
}  // namespace kest
