#include "modules/script.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <system_error>

namespace kest {

namespace {

// Length of a long bracket opener "[", "=" * n, "[" at s[i], or 0.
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

std::size_t skip_long(std::string_view s, std::size_t i, std::size_t level) {
    std::string close = "]" + std::string(level, '=') + "]";
    auto end = s.find(close, i);
    return end == std::string_view::npos ? s.size() : end + close.size();
}

bool name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::vector<std::string_view> tokenize(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        std::size_t level = 0;
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
            i += 2;
            if (std::size_t n = long_bracket(s, i, level)) {
                i = skip_long(s, i + n, level);
            } else {
                while (i < s.size() && s[i] != '\n') ++i;
            }
        } else if (c == '"' || c == '\'') {
            ++i;
            while (i < s.size() && s[i] != c && s[i] != '\n') i += s[i] == '\\' ? 2 : 1;
            ++i;
            out.push_back("<str>");
        } else if (std::size_t n = long_bracket(s, i, level)) {
            i = skip_long(s, i + n, level);
            out.push_back("<str>");
        } else if (name_start(c)) {
            std::size_t b = i;
            while (i < s.size() && name_char(s[i])) ++i;
            out.push_back(s.substr(b, i - b));
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            while (i < s.size() && (name_char(s[i]) || s[i] == '.' ||
                                    ((s[i] == '+' || s[i] == '-') && std::strchr("eEpP", s[i - 1]))))
                ++i;
            out.push_back("<num>");
        } else {
            static constexpr std::string_view two[] = {"==", "~=", "<=", ">=", "//", "::", "<<", ">>", ".."};
            std::size_t len = 1;
            for (auto t : two)
                if (s.substr(i, 2) == t) len = 2;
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
    auto t = tokenize(source);
    std::vector<std::string> names;
    int block = 0, bracket = 0;
    auto at = [&](std::size_t i) -> std::string_view { return i < t.size() ? t[i] : std::string_view{}; };
    for (std::size_t i = 0; i < t.size(); ++i) {
        std::string_view tok = t[i];
        std::string_view prev = i ? t[i - 1] : std::string_view{};
        if (block == 0 && bracket == 0) {
            if (tok == "function" && prev != "local" && name_start(at(i + 1).empty() ? ' ' : at(i + 1)[0]) &&
                at(i + 2) == "(")
                names.emplace_back(at(i + 1));
            if (name_start(tok[0]) && at(i + 1) == "=" && at(i + 2) == "function" && prev != "." && prev != ":" &&
                prev != "local" && prev != ",")
                names.emplace_back(tok);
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
