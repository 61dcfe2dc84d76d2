#pragma once
// The worlds window: starts a new world or a saved one from the saves folder on a server thread of
// this program with the client beside it, and deletes saves.
#include <optional>
#include <string>

#include "menus/system_menu_state.hpp"
#include "menus/window_declarations.hpp"

namespace kest::menus {

inline constexpr const char* new_world_name = "New World";

void world_menu(App& app, WorldManageMenuState& state, ui::Gui& gui);

// Hosts a new world with a random seed and shows it: the client and server of a world already
// shown are dropped first (unsaved changes are lost). The world is named "New World", or
// "New World 2", "New World 3", ... when a save or an autosave of that name exists, so that its
// autosaves never replace another world's. Gives the text to show when the saves folder is in use
// by another copy of the game (nothing is started or dropped then) or no client could be made
// (the title menus are shown then).
std::optional<std::string> start_new_world(App& app);
// The same with the save "<saves>/<name>.Kest", which the server thread reads. Gives the reason
// when the save cannot be opened or the folder is in use; nothing is started or dropped then.
std::optional<std::string> load_world(App& app, const std::string& name);

}  // namespace kest::menus
