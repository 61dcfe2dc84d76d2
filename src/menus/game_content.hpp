#pragma once
// Where the loading screen gets the game's content from: the mods in ./mods, set up and converted
// by the staged asset loader on the application's GL context and audio player.
#include "menus/loading_screen.hpp"

namespace kest::menus {

// Discovers and sets up the mods, or gives the text of why they cannot be played.
FindContent::result_type find_game_content(App& app);

}  // namespace kest::menus
