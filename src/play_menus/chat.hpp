#pragma once
// The chat overlay: the recent chat lines and the prompt in a small window at the bottom left,
// drawn once per in-game frame after the world. It only reads the client state; typing, sending
// and cancelling are the client's per-frame update. Lines from the network are drawn as text,
// never as a format string.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "client_state.hpp"

namespace kest {
struct Assets;
namespace ui {
class Gui;
}
}  // namespace kest

namespace kest::play_menus {

inline constexpr double kChatLineLife = 8.0;    // seconds until a line is hidden
inline constexpr double kChatFadeStart = 7.25;  // seconds until it starts to fade

// Whether a line of this age (seconds) is listed: always while typing, else younger than 8 s.
bool chat_line_visible(double age, bool typing);
// The text's alpha: 240 for a fresh line (and any line while typing), fading to 0 from 7.25 s to
// 8 s, truncated to an integer.
std::uint8_t chat_line_alpha(double age, bool typing);
// The cursor shows in the first half of every second of playback time (negative times too).
bool chat_cursor_shown(double playback_time);
// "Global > " and the typed text with the blinking cursor (a full line, of kMaxChatInputBytes,
// ends in " [ Full: 512 bytes ]" instead), or, while not typing, the hint naming
// the key bound to "OpenChat:Kestrunia" ("Unbound" without a binding).
std::string chat_prompt(const std::optional<std::string>& input, double playback_time, const Assets* assets);
// How a player is named to this player (who a chat line is from, who is online): the name of their
// look once it has arrived, their id until then. Players whose looks carry the same name get the
// end of their id after it ("root #4821"), as many digits as tell them apart, at least four.
std::string player_display_name(const ClientState& client, const std::string& player);

// Draws the overlay (nothing when no line is visible and the player is not typing). Inside the
// frame's GUI pass; borrows the client state for reading for the whole call.
void chat_menu(const ClientStateCell& client, ui::Gui& gui,
               std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace kest::play_menus
