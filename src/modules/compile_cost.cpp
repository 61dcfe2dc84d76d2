#include "modules/compile_cost.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kest::modules {

namespace {

// Prices in instruction units of 2 ns (the handler limits' 10 ms for 5,000,000 units), measured by
// compiling texts of each kind with Lua 5.4 (tests/support/compile_shapes.hpp): the estimate comes
// to 0.8 to 1.3 times the compile of ordinary code, of comments and of strings, and to between
// half and 2.5 times it for every shape whose work grows faster than its text (more where names
// are looked up through many locals), so that no text costs more than twice what it is charged.
constexpr double kTokenPrice = 8.0;
constexpr double kWordPrice = 14.0;
constexpr double kFloatPrice = 20.0;
constexpr double kNumeralBytePrice = 3.0;  // of a float's numeral, beyond its code byte: the C library reads it
constexpr double kUsePrice = 50.0;
constexpr double kCodeBytePrice = 1.0;
constexpr double kStopPrice = 2.0;
constexpr double kStringBytePrice = 3.0;
constexpr double kCommentBytePrice = 1.2;
constexpr double kConstantPrice = 120.0;
constexpr double kIntegerConstantPrice = 40.0;
constexpr double kLookupPrice = 0.3;
constexpr double kJumpPrice = 1.7;
constexpr double kSettlePrice = 0.45;
constexpr double kFunctionPrice = 100.0;
constexpr double kFunctionLevelPrice = 4.0;
// Integers beyond this are constants of the function; smaller ones are loaded in the instruction.
constexpr std::size_t kInlineIntegerDigits = 5;

// Blocks and brackets nest no deeper than the compiler's limit (200) in a text that compiles; deeper
// ones are counted but not followed.
constexpr int kMaxNesting = 256;
constexpr std::size_t kMaxUpvalues = 255;
// Bits of the filter that tells new constants from repeated ones.
constexpr std::size_t kMaxConstantBits = std::size_t{1} << 16;
// Bytes of a string's start and end that tell it from others.
constexpr std::size_t kStringKeyBytes = 32;
constexpr std::size_t kShortString = 40;  // longer strings are not interned

bool is_name_start(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(unsigned char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

enum class Word { kName, kLocal, kFunction, kEnd, kIf, kElse, kDo, kWhile, kFor, kRepeat, kUntil, kGoto, kOther };

Word word(std::string_view w) {
    struct Entry {
        std::string_view text;
        Word word;
    };
    static constexpr Entry kWords[] = {
        {"local", Word::kLocal},   {"function", Word::kFunction}, {"end", Word::kEnd},     {"if", Word::kIf},
        {"elseif", Word::kElse},   {"else", Word::kElse},         {"do", Word::kDo},       {"while", Word::kWhile},
        {"for", Word::kFor},       {"repeat", Word::kRepeat},     {"until", Word::kUntil}, {"goto", Word::kGoto},
        {"in", Word::kOther},      {"and", Word::kOther},         {"or", Word::kOther},    {"not", Word::kOther},
        {"nil", Word::kOther},     {"true", Word::kOther},        {"false", Word::kOther}, {"then", Word::kOther},
        {"return", Word::kOther},  {"break", Word::kOther},
    };
    // Every keyword is 2 to 8 lower-case letters.
    if (w.size() < 2 || w.size() > 8 || w[0] < 'a' || w[0] > 'w') return Word::kName;
    for (const Entry& e : kWords)
        if (e.text[0] == w[0] && e.text == w) return e.word;
    return Word::kName;
}

std::uint64_t hash_bytes(std::string_view b, std::uint64_t h) {
    for (const char c : b) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    return h;
}

// The bytes in s[from, to) that the lexer stops at inside a comment or long string: line breaks
// ('\n' and '\r') and ']'. Counted 16 bytes at a time where the processor can.
std::size_t stops(std::string_view s, std::size_t from, std::size_t to) {
    std::size_t n = 0;
    const char* p = s.data() + from;
    const char* const end = s.data() + to;
#if defined(__SSE2__)
    const __m128i newline = _mm_set1_epi8('\n'), ret = _mm_set1_epi8('\r'), bracket = _mm_set1_epi8(']');
    while (end - p >= 16) {
        // Per byte lane, the matches of up to 255 blocks (a match subtracts -1), then summed.
        __m128i counts = _mm_setzero_si128();
        for (int block = 0; block < 255 && end - p >= 16; ++block, p += 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(x, newline));
            counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(x, ret));
            counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(x, bracket));
        }
        // A lane holds at most 255 (one byte matches one of the three at most).
        const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
        n += static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    }
#endif
    for (; p < end; ++p) n += *p == '\n' || *p == '\r' || *p == ']';
    return n;
}

// Whether the numeral s is read as a float (the C library's conversion, slower than an integer's).
bool float_numeral(std::string_view s) {
    const bool hex = s.size() > 1 && s[0] == '0' && (s[1] | 0x20) == 'x';
    if (s.find_first_of(hex ? ".pP" : ".eE") != std::string_view::npos) return true;
    return !hex && s.size() > 18;  // too large for an integer
}

// The level of the long bracket opening at `p` ("[", some "=", "["), or -1.
long long_bracket_level(std::string_view s, std::size_t p) {
    std::size_t q = p + 1;
    while (q < s.size() && s[q] == '=') ++q;
    return q < s.size() && s[q] == '[' ? static_cast<long>(q - p - 1) : -1;
}

// One past the long bracket of `level` that closes at or after `from`, looking at no more than
// `window` bytes; npos when it is not found there.
std::size_t long_bracket_end(std::string_view s, std::size_t from, long level, std::size_t window) {
    const std::size_t stop = std::min(s.size(), from + window);
    std::size_t p = from;
    while (p < stop) {
        const void* hit = std::memchr(s.data() + p, ']', stop - p);
        if (!hit) return std::string_view::npos;
        p = static_cast<std::size_t>(static_cast<const char*>(hit) - s.data());
        std::size_t q = p + 1;
        while (q < s.size() && s[q] == '=') ++q;
        if (q < s.size() && s[q] == ']' && static_cast<long>(q - p - 1) == level) return q + 1;
        p = q;
    }
    return std::string_view::npos;
}

// The end of the line that starts at `from` (its '\n' or '\r', or the text's end), looking at no
// more than `window` bytes.
std::size_t line_end(std::string_view s, std::size_t from, std::size_t window) {
    const std::size_t stop = std::min(s.size(), from + window);
    const char* base = s.data();
    const void* n = std::memchr(base + from, '\n', stop - from);
    const std::size_t n_at = n ? static_cast<std::size_t>(static_cast<const char*>(n) - base) : stop;
    const void* r = std::memchr(base + from, '\r', n_at - from);
    return r ? static_cast<std::size_t>(static_cast<const char*>(r) - base) : n_at;
}

// One past the quoted string that opens at `p`: its closing quote, or the line break or text end
// where the compiler stops with an error; or where `window` bytes were looked at.
std::size_t quoted_end(std::string_view s, std::size_t p, std::size_t window) {
    const char quote = s[p];
    const std::size_t stop = std::min(s.size(), p + 1 + window);
    std::size_t q = p + 1;
    while (q < stop && s[q] != quote && s[q] != '\n' && s[q] != '\r') {
        if (s[q] != '\\') {
            ++q;
            continue;
        }
        if (q + 1 >= s.size()) return s.size();
        q += 2;
        const char escaped = s[q - 1];
        if (escaped == 'z') {
            while (q < s.size() && is_space(static_cast<unsigned char>(s[q]))) ++q;
        } else if ((escaped == '\n' || escaped == '\r') && q < s.size() && (s[q] == '\n' || s[q] == '\r') && s[q] != escaped) {
            ++q;  // "\r\n" and "\n\r" are one line break
        }
    }
    return std::min(q + 1, s.size());
}

// One past the numeral that starts at `p`.
std::size_t numeral_end(std::string_view s, std::size_t p) {
    std::size_t q = p + 1;
    while (q < s.size()) {
        const auto d = static_cast<unsigned char>(s[q]);
        const char before = static_cast<char>(s[q - 1] | 0x20);
        if ((d == '+' || d == '-') && (before == 'e' || before == 'p')) ++q;
        else if (is_name_char(d) || d == '.') ++q;
        else break;
    }
    return q;
}

class Scanner {
public:
    Scanner(std::string_view text, double most) : s_(text), most_(most) {
        const std::size_t bits = std::clamp(std::bit_ceil(text.size() | 1), std::size_t{64}, kMaxConstantBits);
        constant_mask_ = bits - 1;
        constant_zeros_ = bits;
        std::fill_n(constant_bits_.begin(), bits / 64, std::uint64_t{0});
        chains_[0] = 0;
    }

    CompileWork run() {
        // The work is weighed every few steps: one step adds little to it.
        for (unsigned n = 0; p_ < s_.size(); ++n) {
            if ((n % 64 == 0 || cut_) && w_.units() > most_) break;
            step();
        }
        w_.scanned = std::min(p_, s_.size());
        return w_;
    }

private:
    // What the names next declare: locals after `local` and `for`, parameters between a function's
    // parentheses; a name after '.' or ':' is a field and looks nothing up.
    enum class Expect { kUse, kLocals, kAttribute, kParameters, kField, kLabel, kLabelEnd };

    struct Block {
        std::size_t active_at_entry;
        std::size_t upvalues_at_entry;
        std::size_t labels, gotos;  // of a function's own block
        std::size_t breaks;         // of a loop's block, not settled yet
        std::size_t escapes;        // of an `if` block: the branches that jump past the rest
        bool function, loop;
    };

    void step() {
        const auto c = static_cast<unsigned char>(s_[p_]);
        if (is_space(c)) {
            ++w_.code_bytes;
            if (c == '\n' || c == '\r') ++w_.stops;
            ++p_;
        } else if (c == '-' && p_ + 1 < s_.size() && s_[p_ + 1] == '-') {
            comment();
        } else if (c == '[' && long_bracket_level(s_, p_) >= 0) {
            long_string();
        } else if (c == '"' || c == '\'') {
            const std::size_t limit = window(kStringBytePrice);
            const std::size_t end = quoted_end(s_, p_, limit);
            cut_ = end - p_ > limit;
            w_.constants += constant(s_.substr(p_, end - p_));
            w_.string_bytes += end - p_;
            p_ = end;
            ++w_.tokens;
            ++w_.words;
            expect_ = Expect::kUse;
        } else if (is_digit(c) || (c == '.' && p_ + 1 < s_.size() && is_digit(static_cast<unsigned char>(s_[p_ + 1])))) {
            // Integers cost a constant little more than a repeated one; floats are compared and
            // hashed as such.
            const std::size_t end = numeral_end(s_, p_);
            const std::string_view numeral = s_.substr(p_, end - p_);
            if (float_numeral(numeral)) {
                w_.constants += constant(numeral);
                ++w_.floats;
                w_.numeral_bytes += numeral.size();
            } else if (numeral.size() > kInlineIntegerDigits) {
                w_.integer_constants += constant(numeral);
            }
            ++w_.words;
            w_.code_bytes += end - p_;
            p_ = end;
            ++w_.tokens;
            expect_ = Expect::kUse;
        } else if (is_name_start(c)) {
            name();
        } else {
            punctuation(c);
        }
    }

    // The bytes a comment or string may run on before its work alone passes `most`.
    std::size_t window(double price) const {
        const double room = std::max(most_ - w_.units(), 0.0) / price + 1;
        return room >= static_cast<double>(s_.size()) ? s_.size() : static_cast<std::size_t>(room);
    }

    void comment() {
        const std::size_t body = p_ + 2;
        const long level = body < s_.size() && s_[body] == '[' ? long_bracket_level(s_, body) : -1;
        const std::size_t from = level >= 0 ? body + static_cast<std::size_t>(level) + 2 : body;
        const std::size_t limit = window(kCommentBytePrice);
        std::size_t end = level >= 0 ? long_bracket_end(s_, from, level, limit) : line_end(s_, from, limit);
        // An unfinished long comment is skipped to the text's end, where compiling fails.
        if (end == std::string_view::npos) end = std::min(s_.size(), from + limit);
        cut_ = end - from >= limit;
        if (level >= 0) w_.stops += stops(s_, from, end);
        w_.comment_bytes += end - p_;
        p_ = end;
    }

    void long_string() {
        const long level = long_bracket_level(s_, p_);
        const std::size_t from = p_ + static_cast<std::size_t>(level) + 2;
        const std::size_t limit = window(kStringBytePrice);
        std::size_t end = long_bracket_end(s_, from, level, limit);
        if (end == std::string_view::npos) end = std::min(s_.size(), from + limit);
        cut_ = end - from >= limit;
        w_.stops += stops(s_, from, end);
        w_.constants += constant(s_.substr(p_, end - p_));
        w_.string_bytes += end - p_;
        p_ = end;
        ++w_.tokens;
        ++w_.words;
        expect_ = Expect::kUse;
    }

    // A value that becomes one of a function's constants, or a name the compiler interns: the
    // first of its kind costs far more than a repeat. A filter of bits counts the new ones (each
    // newly set bit stands for the values that the bits still clear make likely), and once it is
    // full, every value counts as new. Gives how many new values the one stands for.
    double constant(std::string_view v) {
        std::uint64_t h = 0xcbf29ce484222325ull ^ v.size();
        if (v.size() <= 2 * kStringKeyBytes) {
            h = hash_bytes(v, h);
        } else {
            h = hash_bytes(v.substr(0, kStringKeyBytes), h);
            h = hash_bytes(v.substr(v.size() - kStringKeyBytes), h);
        }
        h ^= h >> 29;
        const std::size_t bit = h & constant_mask_;
        std::uint64_t& word = constant_bits_[bit / 64];
        const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
        if (constant_zeros_ == 0) return 1;
        if (word & mask) return 0;
        const double stands_for = static_cast<double>(constant_mask_ + 1) / static_cast<double>(constant_zeros_);
        word |= mask;
        --constant_zeros_;
        return stands_for;
    }

    void name() {
        std::size_t end = p_ + 1;
        while (end < s_.size() && is_name_char(static_cast<unsigned char>(s_[end]))) ++end;
        const std::string_view text = s_.substr(p_, end - p_);
        w_.code_bytes += end - p_;
        // A name longer than the compiler's short strings is made and hashed as a long string.
        if (text.size() > kShortString) w_.string_bytes += text.size();
        p_ = end;
        ++w_.tokens;
        ++w_.words;
        const Word kind = word(text);
        if (kind == Word::kName) {
            w_.constants += constant(text);
            if (expect_ == Expect::kLocals || expect_ == Expect::kParameters) {
                ++active_;
            } else if (expect_ == Expect::kAttribute) {
                // `const` or `close`
            } else if (expect_ == Expect::kLabel) {
                // Matched against the function's labels, and resolving the pending gotos.
                w_.lookups += labels() + gotos();
                ++labels();
                expect_ = Expect::kLabelEnd;
            } else if (expect_ == Expect::kField) {
                expect_ = Expect::kUse;
            } else {
                // A global is looked up through every scope, then _ENV is.
                ++w_.uses;
                w_.lookups += 2 * (active_ + upvalues_);
            }
            return;
        }
        const Expect expected = expect_;
        expect_ = Expect::kUse;
        switch (kind) {
            case Word::kLocal: expect_ = Expect::kLocals; break;
            case Word::kFunction:
                // `local function f`: f is in scope from its own body on and looks nothing up.
                if (expected == Expect::kLocals) {
                    ++active_;
                    expect_ = Expect::kField;
                }
                // Closing a function walks the functions it is nested in.
                ++w_.functions;
                w_.function_levels += static_cast<std::size_t>(functions_);
                open(true);
                function_head_ = true;
                break;
            case Word::kFor:
                open(false, true);
                active_ += 3;  // the loop's hidden state
                loop_head_ = true;
                expect_ = Expect::kLocals;
                break;
            case Word::kWhile:
                open(false, true);
                loop_head_ = true;
                break;
            case Word::kDo:
                if (!loop_head_) open(false);
                loop_head_ = false;
                break;
            case Word::kIf: open(false); break;
            case Word::kRepeat: open(false, true); break;
            case Word::kElse:
                // The locals of the branch before go out of scope. The branch ends with a jump past
                // the rest, added to the end of the list of those before it.
                if (depth_ > 0 && depth_ <= kMaxNesting) {
                    Block& b = blocks_[static_cast<std::size_t>(depth_ - 1)];
                    active_ = b.active_at_entry;
                    w_.jumps += ++b.escapes;
                }
                break;
            case Word::kEnd:
            case Word::kUntil:
                // The end of a function goes on with the expression it may stand in.
                if (close()) return;
                break;
            case Word::kGoto:
                // Matched against the labels; pending, it is settled where its label is, and the
                // gotos pending after it are moved down as each is.
                w_.lookups += labels();
                w_.settles += gotos()++;
                break;
            case Word::kName:
            case Word::kOther: break;
        }
        // A break is a goto settled where its loop's block closes, as the gotos above.
        if (text == "break") {
            if (Block* loop = innermost_loop()) w_.settles += loop->breaks++;
        }
        if (text == "and" || text == "or") w_.jumps += ++chain();
        else if (kind != Word::kOther || text == "then" || text == "return" || text == "break" || text == "in") chain() = 0;
    }

    void punctuation(unsigned char c) {
        const char next = p_ + 1 < s_.size() ? s_[p_ + 1] : '\0';
        std::size_t len = 1;
        if (c == '.' && next == '.') len = p_ + 2 < s_.size() && s_[p_ + 2] == '.' ? 3 : 2;
        else if ((c == ':' || c == '/' || c == '<' || c == '>') && next == static_cast<char>(c)) len = 2;
        else if ((c == '=' || c == '<' || c == '>' || c == '~') && next == '=') len = 2;
        w_.code_bytes += len;
        p_ += len;
        ++w_.tokens;
        const Expect expected = expect_;
        expect_ = Expect::kUse;
        if (len == 2 && c == ':') {
            expect_ = expected == Expect::kLabelEnd ? Expect::kUse : Expect::kLabel;
        } else if (len == 1 && (c == '.' || c == ':')) {
            expect_ = Expect::kField;
            if (c == ':' && function_head_) ++active_;  // a method's `self`
        } else if (c == '(' && function_head_) {
            function_head_ = false;
            expect_ = Expect::kParameters;
        } else if (c == ',' && (expected == Expect::kLocals || expected == Expect::kParameters)) {
            expect_ = expected;
        } else if (c == '<' && expected == Expect::kLocals) {
            expect_ = Expect::kAttribute;
        } else if (c == '>' && expected == Expect::kAttribute) {
            expect_ = Expect::kLocals;
        } else if (expected == Expect::kParameters && c != ')') {
            expect_ = expected;
        }
        // An and/or chain is one expression's; brackets hold expressions of their own.
        if (c == '(' || c == '[' || c == '{') {
            ++nesting_;
            chain() = 0;
        } else if (c == ')' || c == ']' || c == '}') {
            if (nesting_ > 0) --nesting_;
        } else if ((c == '=' && len == 1) || c == ',' || c == ';' || (len == 2 && c == ':')) {
            chain() = 0;  // not at `==`, which is inside the chain's expression
        }
    }

    void open(bool function, bool loop = false) {
        if (function) ++functions_;
        if (depth_ < kMaxNesting) {
            Block& b = blocks_[static_cast<std::size_t>(depth_)];
            b = {active_, upvalues_, 0, 0, 0, 0, function, loop};
            if (function) {
                // Each enclosing function's upvalues are searched too, at most 255 of them.
                upvalues_ += std::min(active_, kMaxUpvalues);
                function_ = depth_;
                ++nesting_;
                chain() = 0;
            }
        }
        ++depth_;
    }

    // True when the block closed is a function's.
    bool close() {
        if (depth_ == 0) return false;
        --depth_;
        if (depth_ >= kMaxNesting) return false;
        const Block& b = blocks_[static_cast<std::size_t>(depth_)];
        active_ = b.active_at_entry;
        upvalues_ = b.upvalues_at_entry;
        if (!b.function) return false;
        if (functions_ > 0) --functions_;
        if (nesting_ > 0) --nesting_;
        function_ = -1;
        for (int i = depth_ - 1; i >= 0; --i)
            if (blocks_[static_cast<std::size_t>(i)].function) {
                function_ = i;
                break;
            }
        return true;
    }

    // The loop a `break` here leaves, in the innermost function; null outside any (or too deep).
    Block* innermost_loop() {
        for (int i = std::min(depth_, kMaxNesting) - 1; i >= 0 && i >= function_; --i) {
            Block& b = blocks_[static_cast<std::size_t>(i)];
            if (b.function) return nullptr;
            if (b.loop) return &b;
        }
        return nullptr;
    }
    std::size_t& labels() { return function_ < 0 ? chunk_labels_ : blocks_[static_cast<std::size_t>(function_)].labels; }
    std::size_t& gotos() { return function_ < 0 ? chunk_gotos_ : blocks_[static_cast<std::size_t>(function_)].gotos; }
    std::size_t& chain() { return chains_[static_cast<std::size_t>(std::min(nesting_, kMaxNesting - 1))]; }

    std::string_view s_;
    double most_;
    CompileWork w_;
    std::size_t p_ = 0;
    bool cut_ = false;  // the last comment or string ran on past the work afforded
    Expect expect_ = Expect::kUse;
    bool function_head_ = false;  // after `function`, before its '('
    bool loop_head_ = false;      // after `for` or `while`, before the `do` of the loop's block

    // The blocks open (those past kMaxNesting counted only), with the locals each brought into
    // scope and, for a function, its labels and gotos. Entries are set as blocks open: a small text
    // clears none of them.
    std::array<Block, kMaxNesting> blocks_;
    int depth_ = 0;
    int function_ = -1;  // the innermost function's block, -1 for the chunk's own
    int functions_ = 0;  // functions open, those too deep to follow included
    std::size_t active_ = 0;    // locals in scope, of every enclosing function
    std::size_t upvalues_ = 0;  // upvalues of the enclosing functions, at most
    std::size_t chunk_labels_ = 0, chunk_gotos_ = 0;

    // And/or operators so far in the expression of each bracket or function level: the compiler
    // walks the whole list of jumps of the expression at each.
    std::array<std::size_t, kMaxNesting> chains_;  // set as levels open
    int nesting_ = 0;

    std::array<std::uint64_t, kMaxConstantBits / 64> constant_bits_;
    std::size_t constant_mask_ = 0;
    std::size_t constant_zeros_ = 0;
};

}  // namespace

double CompileWork::units() const {
    return static_cast<double>(tokens) * kTokenPrice + static_cast<double>(words) * kWordPrice +
           static_cast<double>(floats) * kFloatPrice + static_cast<double>(uses) * kUsePrice +
           static_cast<double>(stops) * kStopPrice + static_cast<double>(code_bytes) * kCodeBytePrice +
           static_cast<double>(string_bytes) * kStringBytePrice + static_cast<double>(comment_bytes) * kCommentBytePrice +
           constants * kConstantPrice + integer_constants * kIntegerConstantPrice +
           static_cast<double>(numeral_bytes) * kNumeralBytePrice + static_cast<double>(lookups) * kLookupPrice +
           static_cast<double>(jumps) * kJumpPrice + static_cast<double>(settles) * kSettlePrice +
           static_cast<double>(functions) * kFunctionPrice + static_cast<double>(function_levels) * kFunctionLevelPrice;
}

CompileWork scan_compile_work(std::string_view text, double most) { return Scanner(text, most).run(); }

double CompileWork::units_of(std::size_t size) const {
    if (scanned >= size || scanned == 0) return units();
    return units() * (static_cast<double>(size) / static_cast<double>(scanned));
}

}  // namespace kest::modules
