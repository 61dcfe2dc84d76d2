#pragma once
// The settings window: every setting the mods define, on five tabs by category and in sections,
// each with the editor its behaviour asks for. Edits take effect at once; "Save All & Close" keeps
// them in the preferences file and "Cancel & Close" (or the pause key) reads the file back.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "menus/system_menu_state.hpp"
#include "menus/window_declarations.hpp"

namespace kest {
struct Assets;
class Setting;
}  // namespace kest

namespace kest::menus {

struct SettingsTab {
    const char* label;  // also the category text a setting must have to be shown on it
    std::uint8_t number;
};
// In screen order; the numbers are those the menu state keeps (the controls tab is 2).
inline constexpr std::array<SettingsTab, 5> settings_tabs{{
    {"General", 0},
    {"Controls", 2},
    {"Graphics", 1},
    {"Sounds", 3},
    {"Debug", 4},
}};

// The settings shown on the tab with this number, in window order: by section text, then
// priority (as an unsigned number), then display name, all compared byte for byte. An unknown
// tab number shows nothing.
std::vector<std::shared_ptr<const Setting>> settings_of_tab(const Assets& assets, std::uint8_t tab);

// The display names of the other binding settings bound to the same input as `setting`, in
// name order; empty when it is no binding or nothing else shares it.
std::vector<std::string> binding_clashes(const Assets& assets, const Setting& setting);

void settings_menu(App& app, SystemMenuState::Settings& state, ui::Gui& gui);

}  // namespace kest::menus
