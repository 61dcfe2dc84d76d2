#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "modules/compile_cost.hpp"
#include "support/compile_shapes.hpp"

namespace kest::modules {
namespace {

// Comments cost a fraction of code: where the scan ends one decides what the rest costs, so it must
// end each where the compiler does (a code text taken for a comment would pass as cheap).
TEST(CompileCost, CommentsAndStringsEndWhereTheCompilerEndsThem) {
    const struct {
        std::string text;
        std::size_t comment_bytes, string_bytes;
    } cases[] = {
        {"--[==[ ]] ]=] ]==] x = 1", 18, 0},
        {"--[ x\ny = 1", 5, 0},      // not a long bracket: a line comment
        {"--[=x\ny = 1", 5, 0},
        {"--[[ unfinished", 15, 0},  // skipped to the end, where compiling fails
        {"-- a\r y = 1", 4, 0},
        {"x = '--[[' y = 1", 0, 6},
        {"x = \"a\\\"--\" --c", 3, 7},
        {"x = 'a\\z\n  --' --c", 3, 10},
        {"x = 'a\\\n--' --c", 3, 7},
        {"x = [==[ ]] ]==] --c", 3, 12},
        {"x = [=[ --[[ ]] ]=] y = 1", 0, 15},
        {"x = 'open\n--c", 3, 6},  // a line break ends the string with an error
    };
    for (const auto& c : cases) {
        const CompileWork w = scan_compile_work(c.text, 1e18);
        EXPECT_EQ(w.comment_bytes, c.comment_bytes) << c.text;
        EXPECT_EQ(w.string_bytes, c.string_bytes) << c.text;
        EXPECT_EQ(w.scanned, c.text.size()) << c.text;
    }
    // Inside a long comment the lexer stops at each line break and ']' (many blocks of them, and an
    // odd tail, counted in bulk).
    std::string comment = "--[==[";
    for (int i = 0; i < 5001; ++i) comment += i % 2 ? "ab\n]" : "\r]]x";
    comment += "]==]";
    EXPECT_EQ(scan_compile_work(comment, 1e18).stops, 2500u * 2 + 2501u * 3 + 2);
}

// Some compiler work grows faster than the text: and/or chains walk their list of jumps at each
// operator, labels and gotos are matched against each other. Doubling such a text costs three times
// and more; doubling ordinary code, about twice. And a name is looked up through the locals of
// every enclosing function.
TEST(CompileCost, WorkThatGrowsFasterThanTheTextIsCounted) {
    auto repeat = [](std::string_view s, int n) {
        std::string r;
        for (int i = 0; i < n; ++i) r += s;
        return r;
    };
    auto nested_locals = [&](int n) {
        std::string head = "local function f() local ";
        for (int i = 1; i <= 100; ++i) head += (i > 1 ? ",a" : "a") + std::to_string(i);
        return "local k <const> = 1 " + repeat(head + " ", 150) + "local y = " + repeat("k+", n) + "k" + repeat(" end", 150);
    };
    const struct {
        const char* name;
        std::function<std::string(int)> text;
        bool faster;
    } cases[] = {
        {"an and chain", [&](int n) { return "x = a" + repeat(" and a", n); }, true},
        {"an or chain in a call", [&](int n) { return "f(a" + repeat(" or a", n) + ")"; }, true},
        {"a chain around anonymous functions", [&](int n) { return "x = a" + repeat(" and function() end", n); },
         true},
        {"labels", [&](int n) {
             std::string r;
             for (int i = 0; i < n; ++i) r += "::l" + std::to_string(i) + ":: x = 1 ";
             return r;
         },
         true},
        {"gotos", [&](int n) { return "do " + repeat("goto l ", n) + "end ::l::"; }, true},
        {"breaks of one loop", [&](int n) { return "while a do " + repeat("break ", n) + "end"; }, true},
        {"an elseif chain", [&](int n) { return "if a then " + repeat("elseif a then ", n) + "end"; }, true},
        {"a chain of comparisons", [&](int n) { return "x = a == b" + repeat(" and a == b", n); }, true},
        {"statements", [&](int n) { return repeat("x = a and b or c\n", n); }, false},
        {"loops of one break each", [&](int n) { return repeat("while a do if b == c then break end end\n", n); }, false},
        {"ifs of one elseif each", [&](int n) { return repeat("if a then x = 1 elseif b then x = 2 else x = 3 end\n", n); }, false},
        {"functions", [&](int n) { return repeat("function f(a, b) local c = a if c then return b end end\n", n); },
         false},
    };
    for (const auto& c : cases) {
        const double once = scan_compile_work(c.text(2000), 1e18).units();
        const double twice = scan_compile_work(c.text(4000), 1e18).units();
        if (c.faster) EXPECT_GT(twice, 3 * once) << c.name;
        else EXPECT_LT(twice, 2.2 * once) << c.name;
    }
    const std::string nested = nested_locals(4000);
    const std::string plain = repeat("x = 1 ", static_cast<int>(nested.size() / 6));
    EXPECT_GT(scan_compile_work(nested, 1e18).units(), 50 * scan_compile_work(plain, 1e18).units());
}

// For every shape of text, however its work grows, the scan judges at least half of what compiling
// it took with Lua 5.4 alone (measured once, kept with the shapes), so that `load` refuses a text its
// run cannot afford rather than compile it for many times the run's time; and code as mods write it
// is not judged much dearer than it costs, so that what loaded before still does: the base game's
// scripts as one module of 134 KB fit a handler's 5,000,000 instructions with room left.
TEST(CompileCost, EveryShapeOfTextIsJudgedAtLeastHalfWhatCompilingItCosts) {
    for (const test::CompileShape& shape : test::compile_shapes()) {
        const double judged = scan_compile_work(shape.text, 1e18).units();
        EXPECT_GE(judged, 0.5 * shape.compile_units) << shape.name;
        if (shape.ordinary) EXPECT_LE(judged, 1.5 * shape.compile_units) << shape.name;
    }
    EXPECT_LT(scan_compile_work(test::base_game_module(134 << 10), 1e18).units(), 2.5e6);
}

// A scan stops once the work passes what the caller can afford, and judges the whole text by the
// part it looked at.
TEST(CompileCost, AScanStopsOnceTheWorkPassesWhatIsAfforded) {
    std::string code;
    while (code.size() < (std::size_t{8} << 20)) code += "x = y + 1\n";
    const CompileWork whole = scan_compile_work(code, 1e18);
    const CompileWork part = scan_compile_work(code, 1e6);
    EXPECT_EQ(whole.scanned, code.size());
    EXPECT_LT(part.scanned, code.size() / 16);
    EXPECT_GT(part.units(), 1e6);
    EXPECT_NEAR(part.units_of(code.size()), whole.units(), whole.units() * 0.05);

    for (const std::string& one : {"--[[" + std::string(std::size_t{8} << 20, 'x') + "]]",
                                   "x = [[" + std::string(std::size_t{8} << 20, 'x') + "]]",
                                   "x = '" + std::string(std::size_t{8} << 20, 'x') + "'"}) {
        const CompileWork cut = scan_compile_work(one, 1e6);
        EXPECT_LT(cut.scanned, one.size() / 4) << one.substr(0, 6);
        EXPECT_GT(cut.units_of(one.size()), 1e6) << one.substr(0, 6);
    }
}

}  // namespace
}  // namespace kest::modules
