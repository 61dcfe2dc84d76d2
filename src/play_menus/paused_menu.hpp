#pragma once
// The in-game hub while a world is shown: resume, open the other in-game windows, or leave the
// world. The screen driver, not this window, pauses a single-player host while it is open.
#include <string>

#include "menus/window_declarations.hpp"

namespace kest::play_menus {

void paused_menu(App& app, ui::Gui& gui);

// What a lost connection leaves on screen: the reason, and the way back to the title menus.
void disconnected_menu(App& app, ui::Gui& gui, const std::string& reason);

}  // namespace kest::play_menus
