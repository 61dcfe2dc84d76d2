#pragma once
// Lua texts of the shapes whose compiling costs far more than their size suggests, beside ordinary
// code, with what compiling each took with Lua 5.4 alone (Release, the least of 6 compiles, in
// instruction units of 2 ns): the compile-cost scan must judge each at least half that, and the
// benchmarks load each in a handler run.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/source_dir.hpp"

namespace kest::test {

struct CompileShape {
    std::string name;
    std::string text;
    double compile_units;   // measured once, when the shape was written
    bool ordinary = false;  // code as mods write it, which the scan must not judge much dearer
};

inline std::string repeated(std::string_view piece, std::size_t times) {
    std::string text;
    text.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

// `piece(i)` repeated until the text holds `bytes`.
template <class Piece>
std::string grown(std::size_t bytes, Piece piece) {
    std::string text;
    for (std::size_t i = 0; text.size() < bytes; ++i) text += piece(i);
    return text;
}

// The base game's scripts, each in a function of its own, as one module of about `bytes`.
inline std::string base_game_module(std::size_t bytes) {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(std::string(kest_source_dir()) + "/mods"))
        if (e.path().extension() == ".lua") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::string text;
    for (std::size_t i = 0; text.size() < bytes && !files.empty(); ++i) {
        std::ifstream in(files[i % files.size()]);
        std::stringstream body;
        body << in.rdbuf();
        text += "local function script" + std::to_string(i) + "(...)\n" + body.str() + "\nend\n";
    }
    return text;
}

inline std::string breaks_text(std::size_t breaks) { return "while a do " + repeated("break ", breaks) + "end"; }

inline std::vector<CompileShape> compile_shapes() {
    auto n = [](std::size_t i) { return std::to_string(i); };
    std::string nested_locals = "local k <const> = 1 ";
    {
        std::string head = "local function f() local ";
        for (int i = 1; i <= 100; ++i) head += (i > 1 ? ",a" : "a") + n(i);
        nested_locals += repeated(head + " ", 150) + "local y = " + repeated("k+", 40000) + "k" + repeated(" end", 150);
    }
    std::string upvalues = "local function outer() ";
    for (int i = 0; i < 200; ++i) upvalues += "local u" + n(i) + " = " + n(i) + " ";
    upvalues += "return function() return " + grown(100 << 10, [&](std::size_t i) { return "u" + n(i % 200) + " + "; }) +
                "0 end end";
    return {
        {"one loop of 29,312 breaks", breaks_text(29312), 1.71e8},
        {"one loop of 20,000 breaks", breaks_text(20000), 8.03e7},
        {"8 loops of 20,000 breaks", repeated(breaks_text(20000) + " ", 8), 6.64e8},
        {"breaks in ifs, one loop", "while a do " + repeated("if b then break end ", 10000) + "end", 2.11e7},
        {"an elseif chain, 262 KB", "if a then " + grown(262144, [](std::size_t) { return "elseif a then "; }) + "end", 2.90e8},
        {"an elseif chain with calls", "if f(1) then " + grown(131072, [&](std::size_t i) { return "elseif f(" + n(i) + ") then g() "; }) + "end", 2.66e7},
        {"a == b and a == b ..., 262 KB", "x = a == b" + grown(262144, [](std::size_t) { return " and a == b"; }), 4.69e8},
        {"a < b or c ~= d ..., 131 KB", "x = a < b" + grown(131072, [](std::size_t) { return " or c ~= d"; }), 1.43e8},
        {"20,000 gotos to one label", "do " + repeated("goto l ", 20000) + "end ::l::", 7.83e7},
        {"4,000 labels", grown(65536, [&](std::size_t i) { return "::l" + n(i) + ":: x = 1 "; }), 3.70e6},
        {"blocks nested 190 deep", grown(262144, [](std::size_t) { return repeated("do ", 190) + "x = 1 " + repeated("end ", 190); }), 1.77e6},
        {"brackets nested 190 deep", grown(262144, [](std::size_t) { return "x = " + repeated("(", 190) + "1" + repeated(")", 190) + " "; }), 2.62e6},
        {"functions nested 190 deep", grown(131072, [](std::size_t) { return repeated("function f() ", 190) + repeated("end ", 190); }), 4.15e6},
        {"names through 15,000 enclosing locals", nested_locals, 7.05e8},
        {"200 upvalues in a long sum", upvalues, 2.17e6},
        {"a table of 30,000 new strings", "t = {" + grown(262144, [&](std::size_t i) { return "'s" + n(i) + "', "; }) + "}", 3.85e6, true},
        {"a table of 30,000 new floats", "t = {" + grown(262144, [&](std::size_t i) { return n(i) + ".5, "; }) + "}", 4.24e6},
        {"a table of 30,000 new integers", "t = {" + grown(262144, [&](std::size_t i) { return n(i * 1000003) + ", "; }) + "}", 1.81e6},
        {"long float numerals", "t = {" + grown(262144, [&](std::size_t i) { return "1." + repeated("0", 60) + n(i) + "e-300, "; }) + "}", 1.51e6},
        {"one numeral of 100,000 digits", "x = 1." + repeated("1", 100000), 2.83e5},
        {"long hex numerals", "t = {" + grown(262144, [&](std::size_t i) { return "0x" + repeated("f", 60) + n(i) + "p-4, "; }) + "}", 1.19e6},
        {"the base game's scripts, 134 KB", base_game_module(134 << 10), 1.32e6, true},
        {"ordinary statements", grown(262144, [&](std::size_t i) { return "do local v = a.b + c[" + n(i) + "] * 2 t.v = v end\n"; }), 3.64e6, true},
        {"many small functions", grown(131072, [](std::size_t) { return "function f() end "; }), 1.59e6, true},
    };
}

}  // namespace kest::test
