/*
 * Keeps paths that content names inside a root: one test resolves existing links and compares the
 * canonical text by prefix; the other rejects relative path text that is empty, absolute, holds a
 * NUL or backslash, or has a ".." part.
 */
#include "util/paths.hpp"

#include <system_error>

namespace kest {

bool resolves_within(const std::filesystem::path& root, const std::filesystem::path& path) {
    std::error_code ec;
    const auto croot = std::filesystem::weakly_canonical(root, ec);
    if (ec) return false;
    const auto cfull = std::filesystem::weakly_canonical(path, ec);
    if (ec) return false;
    const std::string r = croot.lexically_normal().string();
    const std::string f = cfull.lexically_normal().string();
    if (f.compare(0, r.size(), r) != 0) return false;
    // A shared prefix is not enough: with root "/a/mod", "/a/mods" must fail, so the next
    // character must be a separator.
    return f.size() == r.size() || r.back() == '/' || f[r.size()] == '/';
}

std::optional<std::string> relative_path_problem(std::string_view relative) {
    if (relative.empty()) return "the path is empty";
    if (relative.find('\0') != std::string_view::npos || relative.find('\\') != std::string_view::npos)
        return "the path holds a NUL or a backslash";
    if (relative.front() == '/') return "absolute paths are not allowed";
    for (const auto& part : std::filesystem::path(relative))
        if (part == "..") return "the path leaves the mods folder";
    return std::nullopt;
}

}  // namespace kest
