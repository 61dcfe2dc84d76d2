#pragma once
// The title menu shown once loading is complete: the logo, the buttons that open the other
// title-screen windows or quit, a row of link badges and the loading statistics with the version,
// and under them the App's notice, if any. It shrinks its logo to fit small windows.
#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "menus/window_declarations.hpp"

namespace kest::menus {

inline constexpr const char* game_version = "0.7.0";

struct LinkBadge {
    const char* texture;  // 88 x 31 points
    const char* url;
    const char* name;  // what the badge leads to, in its tooltip
};
// Left to right: a badge site, the game's site, its store page and its community chat.
extern const std::array<LinkBadge, 4> link_badges;

// "Loaded <count> assets in <seconds, two decimals> seconds." and "Game Version: v<version>".
std::string loading_statistics_text(std::uint64_t asset_count, std::chrono::nanoseconds load_time);

void main_menu(App& app, ui::Gui& gui, platform::EventLoop& loop);

}  // namespace kest::menus
