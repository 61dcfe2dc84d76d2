#include "modules/script.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>

namespace kest {

namespace {

// Lua's character classes (as its lexer has them, without Unicode names): bytes from 0x80 on are
// none of these.
bool is_newline(char c) { return c == '\n' || c == '\r'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || is_newline(c); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool name_char(char c) { return name_start(c) || is_digit(c); }
bool is_name(std::string_view tok) { return !tok.empty() && name_start(tok[0]); }

// Past the line break at s[i]: "\n", "\r", "\n\r" or "\r\n" are one break each.
std::size_t skip_line_break(std::string_view s, std::size_t i) {
    const char first = s[i++];
    if (i < s.size() && is_newline(s[i]) && s[i] != first) ++i;
    return i;
}

// The level of the long bracket "[", "=" * level, "[" opening at s[i], and its length; 0 when
// none opens there.
std::size_t long_bracket(std::string_view s, std::size_t i, std::size_t& level) {
    if (i >= s.size() || s[i] != '[') return 0;
    std::size_t j = i + 1;
    while (j < s.size() && s[j] == '=') ++j;
    if (j < s.size() && s[j] == '[') {
        level = j - i - 1;
        return j - i + 1;
    }
    return 0;
}

// Past the long bracket of `level` that closes the long string or comment whose text starts at s[i].
std::size_t skip_long(std::string_view s, std::size_t i, std::size_t level) {
    std::string close = "]" + std::string(level, '=') + "]";
    auto end = s.find(close, i);
    return end == std::string_view::npos ? s.size() : end + close.size();
}

// Past the short string whose quote is at s[i]. Inside it a backslash takes the line break after it
// (of any form) into the string, and `\z` skips every space and line break that follows.
std::size_t skip_short_string(std::string_view s, std::size_t i) {
    const char quote = s[i++];
    while (i < s.size() && s[i] != quote) {
        if (is_newline(s[i])) return i;  // unfinished: the script does not compile
        if (s[i++] != '\\' || i == s.size()) continue;
        if (is_newline(s[i])) {
            i = skip_line_break(s, i);
        } else if (s[i] == 'z') {
            ++i;
            while (i < s.size() && is_space(s[i])) ++i;
        } else {
            ++i;  // the escape's letter; its digits or braces that follow are plain characters
        }
    }
    return i < s.size() ? i + 1 : i;
}

// Past the numeral whose first digit is at s[i]: hexadecimal after "0x" or "0X", with a binary
// exponent mark ("p") there and a decimal one ("e") otherwise, each with an optional sign.
std::size_t skip_numeral(std::string_view s, std::size_t i) {
    const bool hex = s[i] == '0' && i + 1 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X');
    const char exponent = hex ? 'p' : 'e';
    i += hex ? 2 : 1;
    while (i < s.size()) {
        if ((s[i] | 0x20) == exponent) {
            ++i;
            if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        } else if (is_hex_digit(s[i]) || s[i] == '.') {
            ++i;
        } else {
            break;
        }
    }
    return i;
}

// The tokens of `s` as Lua's lexer reads them, with every string "<str>" and every numeral "<num>".
std::vector<std::string_view> tokenize(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return k < s.size() ? s[k] : '\0'; };
    while (i < s.size()) {
        const char c = s[i];
        std::size_t level = 0;
        if (is_space(c)) {
            ++i;
        } else if (c == '-' && at(i + 1) == '-') {
            i += 2;
            if (std::size_t n = long_bracket(s, i, level)) {
                i = skip_long(s, i + n, level);
            } else {
                while (i < s.size() && !is_newline(s[i])) ++i;
            }
        } else if (c == '"' || c == '\'') {
            i = skip_short_string(s, i);
            out.push_back("<str>");
        } else if (std::size_t n = long_bracket(s, i, level)) {
            i = skip_long(s, i + n, level);
            out.push_back("<str>");
        } else if (name_start(c)) {
            const std::size_t b = i;
            while (i < s.size() && name_char(s[i])) ++i;
            out.push_back(s.substr(b, i - b));
        } else if (is_digit(c) || (c == '.' && is_digit(at(i + 1)))) {
            i = skip_numeral(s, c == '.' ? i + 1 : i);
            out.push_back("<num>");
        } else {
            static constexpr std::string_view longer[] = {"...", "==", "~=", "<=", ">=", "//", "::", "<<", ">>", ".."};
            std::size_t len = 1;
            for (auto t : longer)
                if (s.substr(i, t.size()) == t) {
                    len = t.size();
                    break;
                }
            out.push_back(s.substr(i, len));
            i += len;
        }
    }
    return out;
}

// How a token changes the depth of blocks: +1 opens one (`while` and `for` open theirs with `do`),
// -1 closes one, 0 neither.
int block_step(std::string_view tok) {
    if (tok == "function" || tok == "do" || tok == "if" || tok == "repeat") return 1;
    if (tok == "end" || tok == "until") return -1;
    return 0;
}

}  // namespace

std::vector<std::string> scan_top_level_functions(std::string_view source) {
    const auto t = tokenize(source);
    std::vector<std::string> names;
    // Names the top level declared local so far: a definition by such a name sets the local.
    std::vector<std::string_view> locals;
    auto global = [&](std::string_view name) { return std::find(locals.begin(), locals.end(), name) == locals.end(); };
    int block = 0, bracket = 0;
    auto at = [&](std::size_t i) -> std::string_view { return i < t.size() ? t[i] : std::string_view{}; };
    for (std::size_t i = 0; i < t.size(); ++i) {
        const std::string_view tok = t[i];
        const std::string_view prev = i ? t[i - 1] : std::string_view{};
        if (block == 0 && bracket == 0) {
            if (tok == "function" && prev != "local" && is_name(at(i + 1)) && at(i + 2) == "(" && global(at(i + 1)))
                names.emplace_back(at(i + 1));
            if (is_name(tok) && at(i + 1) == "=" && at(i + 2) == "function" && prev != "." && prev != ":" &&
                prev != "local" && prev != "," && global(tok))
                names.emplace_back(tok);
            if (tok == "local") {
                // `local function NAME` or `local NAME [<attrib>], NAME [<attrib>] ...`
                std::size_t k = at(i + 1) == "function" ? i + 2 : i + 1;
                while (is_name(at(k))) {
                    locals.push_back(at(k));
                    if (at(k + 1) == "<" && at(k + 3) == ">") k += 3;
                    if (at(k + 1) != ",") break;
                    k += 2;
                }
            }
        }
        if (const int step = block_step(tok)) block = std::max(block + step, 0);
        else if (tok == "(" || tok == "{" || tok == "[") ++bracket;
        else if (tok == ")" || tok == "}" || tok == "]") bracket = bracket > 0 ? bracket - 1 : 0;
    }
    return names;
}

modules::Outcome<std::shared_ptr<const modules::CompiledScript>> compile_script_file(const std::string& path) {
    using Out = modules::Outcome<std::shared_ptr<const modules::CompiledScript>>;
    constexpr std::uintmax_t kMaxSize = std::uintmax_t{8} << 20;
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (ec) return Out::failure("Compilation error: cannot open " + path + ": " + ec.message());
    if (size > kMaxSize) return Out::failure("Compilation error: " + path + " is larger than 8 MiB");
    std::string source(static_cast<std::size_t>(size), '\0');
    std::ifstream in(path, std::ios::binary);
    in.read(source.data(), static_cast<std::streamsize>(size));
    if (!in || static_cast<std::uintmax_t>(in.gcount()) != size)
        return Out::failure("Compilation error: cannot read " + path);
    source = modules::file_script_text(std::move(source));
    auto engine = modules::create_execution_engine();
    // Compiled exactly as it will run, so line numbers and messages match.
    if (auto err = engine->check_syntax("local _ENV = ...; " + source, "@" + path))
        return Out::failure("Compilation error: " + *err);
    return modules::make_compiled_script(path, std::move(source));
}

namespace {
template <class Caps>
modules::Outcome<CompiledEntry<Caps>> compile_entry(const std::string& path) {
    auto compiled = compile_script_file(path);
    if (!compiled) return modules::Outcome<CompiledEntry<Caps>>::failure(compiled.error());
    Caps caps = capabilities_of<Caps>(compiled.value()->source);
    return CompiledEntry<Caps>{std::move(compiled.value()), caps};
}
}  // namespace

namespace voxel {
modules::Outcome<CompiledEntry<VoxelScriptCapabilities>> compile_ast(const std::string& path) {
    return compile_entry<VoxelScriptCapabilities>(path);
}
}  // namespace voxel
namespace entity {
modules::Outcome<CompiledEntry<EntityScriptCapabilities>> compile_ast(const std::string& path) {
    return compile_entry<EntityScriptCapabilities>(path);
}
}  // namespace entity

}  // namespace kest
