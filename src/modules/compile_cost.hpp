#pragma once
// What compiling a Lua text costs, judged by a quick scan of its tokens without compiling it, so
// that `load` can refuse up front a text that its run could not afford (a compile stopped halfway
// would have cost the run all its time for nothing).
//
// The compiler's work grows with the tokens of code, with the locals each name is looked up
// through (every enclosing function's, the pathological case), with the labels and gotos each
// label or goto is matched against, and with the list of jumps that each operator of an and/or
// chain and each branch of an `elseif` chain is added to the end of. Gotos and breaks wait in one
// list until their label or their loop's end, where each one settled moves those after it down, so
// many of them cost with their square. The bytes of strings are copied and hashed, those of float
// numerals read by the C library, and those of comments only skipped. The scan follows Lua 5.4's lexer for what decides these classes (comments,
// long brackets, quoted strings) and the block keywords for the locals in scope.
#include <cstddef>
#include <string_view>

namespace kest::modules {

struct CompileWork {
    std::size_t scanned = 0;        // bytes of the text looked at (all of it unless the scan stopped)
    std::size_t tokens = 0;         // names, numbers, strings, operators
    std::size_t words = 0;          // names, keywords and strings among the tokens
    std::size_t floats = 0;         // numbers read as floats
    std::size_t uses = 0;           // names looked up as variables
    std::size_t code_bytes = 0;     // bytes outside comments and strings (whitespace included)
    std::size_t stops = 0;          // line breaks, and ']' in comments and long strings
    std::size_t string_bytes = 0;   // bytes inside quoted and long strings
    std::size_t comment_bytes = 0;  // bytes inside comments
    std::size_t numeral_bytes = 0;  // bytes of float numerals
    double constants = 0;           // names, floats and strings not seen before (estimated)
    double integer_constants = 0;   // integers too large to load inline, not seen before (estimated)
    std::size_t lookups = 0;        // locals, upvalues and labels that names, labels and gotos are compared with
    std::size_t jumps = 0;          // jumps of and/or and elseif chains walked when the next one is added
    std::size_t settles = 0;        // pending gotos and breaks moved as those before them are settled
    std::size_t functions = 0;      // function bodies
    std::size_t function_levels = 0;  // the functions each of those is nested in

    // In instruction units (about one Lua instruction each, 2 ns under the handler limits).
    double units() const;
    // The units of a text of `size` bytes whose first `scanned` bytes are these.
    double units_of(std::size_t size) const;
};

// Scans `text`, stopping once its work passes `most` units: then `scanned` tells how much of the
// text the work counted so far is for, and units_of(text.size()) judges the whole by that part.
CompileWork scan_compile_work(std::string_view text, double most);

}  // namespace kest::modules
