#pragma once
// The in-game multiplayer panel: the host opens its world to the local network, sees who plays,
// kicks players and closes the world to others again; a player on someone else's host sees who
// plays.
#include "menus/window_declarations.hpp"

namespace kest::play_menus {

// The address a LAN lobby listens on.
inline constexpr const char* lan_lobby_address = "0.0.0.0:42202";
inline constexpr const char* kick_reason = "Kicked by host.";

void multiplayer_menu(App& app, ui::Gui& gui);

}  // namespace kest::play_menus
