#pragma once
// What several system windows ask of the application: the pause key, and the world the client
// shows (its name, and writing it to the saves folder).
#include <optional>
#include <string>

#include "menus/window_declarations.hpp"

namespace kest::menus {

// Whether the "PauseMenu:Kestrunia" binding went down this frame. A missing setting is a broken
// installation: the program ends after the frame, and this answers true so the window closes.
bool pause_key_went_down(App& app);

// The back action of the worlds and save windows: on the pause key the menu becomes Paused (the
// pause menu in game, the main menu on the title screen). True when the window must draw nothing.
bool back_on_pause_key(App& app);

// The rows that the main menu and the pause menu share: "Controls" | "Settings" opens the settings
// window on its controls or general tab; "Mods" | "Exit" opens the mods window. True when Exit was
// clicked, which each menu answers its own way.
bool settings_and_exit_rows(App& app, ui::Gui& gui, float width);

// Text wrapped at `width` points after a separator; nothing when there is none.
void note(const std::optional<std::string>& text, float width);

// The line a window shows in its buttons' place while a world starts or a join is made, in their
// font, so the window keeps its size on the frame that stays on screen meanwhile. True from the
// second frame that draws it, when the first is on screen: the slow work may start then.
bool busy_line(const ui::Gui& gui, const std::string& text, float width, bool& shown);

// The question a Delete button asks before a save is removed, with "Yes, delete" and "No": true
// or false on the frame one is clicked, nothing before.
std::optional<bool> ask_delete(const ui::Gui& gui, const std::string& name, float width);

// The name of the client's world ("New World", a save's name, empty for a joined server); empty
// when no world is shown.
std::string client_world_name(const App& app);

// Takes the saves folder for this copy of the game (once: it stays taken until the game ends), so
// that two copies started in one folder never write over each other's worlds. The text to show
// the player when another copy has it or it cannot be made.
std::optional<std::string> claim_saves_folder(App& app);

// Writes the client's copy of the world to "<saves>/<name>.Kest" and, once written, names the
// world after it, in the client and, for a world this program hosts, in its server, whose
// autosaves then follow the new name. Gives the error text, naming the world, when nothing was
// written; the previous file then stays.
std::optional<std::string> save_client_world(App& app, const std::string& name);

}  // namespace kest::menus
