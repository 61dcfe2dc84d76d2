/*
 * Checks a stored mod path in three steps, cheapest first: the "./mods/" prefix, then the text
 * after it as a relative path, then whether it resolves through links inside ./mods. The first
 * step that fails names the refusal.
 */
#include "content/mod_paths.hpp"

#include <filesystem>

#include "util/paths.hpp"

namespace kest {

std::optional<std::string> check_mod_path(std::string_view stored, std::string_view mod) {
    auto refuse = [&](std::string_view reason) {
        return "Mod '" + std::string(mod) + "' names the path '" + std::string(stored) + "', which is refused: " +
               std::string(reason);
    };
    if (!stored.starts_with(kModsPrefix)) return refuse("it does not lie in the mods folder");
    if (auto problem = relative_path_problem(stored.substr(kModsPrefix.size()))) return refuse(*problem);
    if (!resolves_within(std::filesystem::path(kModsFolder), std::filesystem::path(stored)))
        return refuse("it leads out of the mods folder through a link");
    return std::nullopt;
}

}  // namespace kest
