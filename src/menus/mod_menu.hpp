#pragma once
// The mods window: the loaded mods in a list on the left, the details of the selected one on the
// right. The selection (a mod's identifier) lives in the menu state, so it starts empty each time.
#include <optional>
#include <string>
#include <vector>

#include "menus/window_declarations.hpp"

namespace kest {
struct ModInfo;
}

namespace kest::menus {

// The details column, one label per line: the name (a heading), "Version: " and the version, the
// identifier (both grey), the description, "Depends on:" with "  - " and each dependency (the
// heading alone when there is none), then "Authors:" with "  - " and each author.
std::vector<std::string> mod_detail_lines(const ModInfo& mod);

void mod_menu(App& app, std::optional<std::string>& selected, ui::Gui& gui);

}  // namespace kest::menus
