#pragma once
// Stand-ins for the system windows that are not built yet: the main menu with its navigation,
// a window for each other menu with a way back, and the notice of a lost connection.
#include <string>

namespace kest {
class App;
namespace ui {
class Gui;
}
namespace platform {
class EventLoop;
}
}  // namespace kest

namespace kest::menus {

void placeholder_main_menu(App& app, ui::Gui& gui, platform::EventLoop& loop);
// A window named `id` titled `title`, whose Back button returns as every back action does.
void placeholder_window(App& app, ui::Gui& gui, const char* id, const char* title);
// Resume back to the world, or Exit to the title-screen menus.
void placeholder_pause_menu(App& app, ui::Gui& gui);
// The reason and an Exit button back to the title-screen menus.
void disconnected_notice(App& app, ui::Gui& gui, const std::string& reason);

}  // namespace kest::menus
