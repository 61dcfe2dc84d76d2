#pragma once
// Files named by mods. A mod gives every path relative to the mods folder and builders store it as
// "./mods/" followed by that text; before such a file is opened, the stored path must stay inside
// `./mods`: no absolute path, no "..", and no symbolic link that leads out of the folder.
#include <optional>
#include <string>
#include <string_view>

namespace kest {

inline constexpr std::string_view kModsFolder = "./mods";
inline constexpr std::string_view kModsPrefix = "./mods/";

// Nothing when the stored path may be opened; otherwise the refusal, naming the mod and the path:
//   "Mod '<mod>' names the path '<stored>', which is refused: <reason>"
std::optional<std::string> check_mod_path(std::string_view stored, std::string_view mod);

}  // namespace kest
