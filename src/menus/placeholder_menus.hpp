#pragma once
// A stand-in for the system windows that are not built yet: a window for the menu with a way back.
#include "menus/window_declarations.hpp"

namespace kest::menus {

// A window named `id` titled `title`, whose Back button returns as every back action does.
void placeholder_window(App& app, ui::Gui& gui, const char* id, const char* title);

}  // namespace kest::menus
