#pragma once
// The servers window: join a host by typing its address, or pick one that announced itself on the
// local network. The LAN listener runs while the window is shown; Cancel is the only way back (the
// pause key does nothing here).
#include <optional>
#include <string>

#include "menus/system_menu_state.hpp"
#include "menus/window_declarations.hpp"

namespace kest::menus {

// A join starts at the frame after the one that shows "Connecting to <address>...", as making
// the client holds the window still for a while.
void server_menu(App& app, ui::Gui& gui, SystemMenuState::Servers& state);

// Connects to the host at "a.b.c.d:port" and enters the game with a new client (a world this
// program hosts keeps running); the connection is opened once the client is made, so it can answer
// the host at once. When not even the connection can be started (an address that is no IPv4
// address with a port, say), prints "Failed to connect to server, error: " and the reason, changes
// nothing and gives the text to show the player. Whether the host answers shows later: a host
// that cannot be reached ends the connection with a reason.
std::optional<std::string> try_create_client(App& app, const std::string& address);

}  // namespace kest::menus
