#pragma once
// What several system windows ask of the application: the pause key, and the world the client
// shows (its name, and writing it to the saves folder).
#include <optional>
#include <string>

namespace kest {
class App;
}

namespace kest::menus {

// Whether the "PauseMenu:Kestrunia" binding went down this frame. A missing setting is a broken
// installation: the program ends after the frame, and this answers true so the window closes.
bool pause_key_went_down(App& app);

// The name of the client's world ("New World", a save's name, empty for a joined server); empty
// when no world is shown.
std::string client_world_name(const App& app);

// Writes the client's copy of the world to "<saves>/<name>.Kest" and, once written, names the
// world after it. Gives the error text when nothing was written; the previous file then stays.
std::optional<std::string> save_client_world(App& app, const std::string& name);

}  // namespace kest::menus
