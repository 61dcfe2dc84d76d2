#pragma once
// Containment checks for paths that come from content (mods name files by relative paths).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kest {

// Whether `path`, with every symbolic link of its existing part resolved, lies inside `root`
// (also resolved). A path whose existing part cannot be resolved counts as outside.
bool resolves_within(const std::filesystem::path& root, const std::filesystem::path& path);

// Why a path that a mod gives relative to the mods folder cannot be used: empty, absolute,
// holding a NUL or a backslash, or with a ".." component. Nothing when it is acceptable as text;
// links are checked separately with resolves_within.
std::optional<std::string> relative_path_problem(std::string_view relative);

}  // namespace kest
