#pragma once
// The save window: writes the client's copy of the world being played to the saves folder under a
// typed or picked name, and deletes saves. Shown in game only.
#include "menus/system_menu_state.hpp"
#include "menus/window_declarations.hpp"

namespace kest::menus {

void save_menu(App& app, ui::Gui& gui, SystemMenuState::SaveGame& state);

}  // namespace kest::menus
