/*
 * Draws the title menu inside a SystemWindow: the logo, navigation buttons that set app.menu.kind,
 * the shared settings and exit rows, link badges, the loading statistics and the app's notice. The
 * logo's size comes from an overflow value kept in ImGui's state storage. Each frame measures how
 * tall the menu would be with the full logo and stores the amount by which that exceeds the
 * display. The next frame then shrinks the logo by that amount.
 */
#include "menus/main_menu.hpp"

#include <imgui.h>

#include <algorithm>
#include <cstdio>

#include "app.hpp"
#include "menus/menu_support.hpp"
#include "ui/widgets.hpp"

namespace kest::menus {

namespace {

constexpr float content_width = 400.0f;
constexpr float badge_width = 88.0f, badge_height = 31.0f;
constexpr float logo_height = 80.0f, smallest_logo_height = 16.0f;
// Kept free above and below the menu, points.
constexpr float screen_margin = 8.0f;

const TextureIdentifier logo("Logo_en:Kestrunia");

void badge_row(App& app) {
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    // This is four badge widths plus three spacings. With 8-point spacing that gives 352 + 24 =
    // 376, so the cursor moves right by (400 - 376) / 2 = 12 to centre the row.
    const float row = badge_width * static_cast<float>(link_badges.size()) + spacing * static_cast<float>(link_badges.size() - 1);
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (content_width - row) * 0.5f);
    // The identifiers are built once, on the first call, from the four entries of link_badges.
    static const std::array<TextureIdentifier, 4> textures = {
        TextureIdentifier(link_badges[0].texture), TextureIdentifier(link_badges[1].texture),
        TextureIdentifier(link_badges[2].texture), TextureIdentifier(link_badges[3].texture)};
    for (std::size_t i = 0; i < link_badges.size(); ++i) {
        if (i > 0) ImGui::SameLine();
        const bool clicked =
            ui::draw_icon(textures[i], ui::Sense::Click, app.client_assets.get(), badge_width, badge_height).clicked;
        const std::string url = link_badges[i].url;
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s\nOpens %s in your browser", link_badges[i].name, url.c_str());
        if (!clicked) continue;
        // Without a window the open fails with the text "no window". Either way the outcome goes
        // to app.notice, which is shown under the statistics, and a failure is also written to the
        // log output.
        if (auto error = app.window ? app.window->open_url(url) : std::optional<std::string>("no window")) {
            app.out() << "Failed to open '" << url << "' link, error: " << *error << "\n" << std::flush;
            app.notice = "Could not open " + url + " in a browser: " + *error;
        } else {
            app.notice = "Opened " + url + " in your browser.";
        }
    }
}

}  // namespace

const std::array<LinkBadge, 4> link_badges = {{
    {"BadgeCollection:Kestrunia", "https://badges.kestrunia.example/", "Badge collection"},
    {"BadgeWebsite:Kestrunia", "https://kestrunia.example/", "Kestrunia's website"},
    {"BadgeStore:Kestrunia", "https://store.kestrunia.example/", "Kestrunia in the store"},
    {"BadgeCommunity:Kestrunia", "https://chat.kestrunia.example/", "Community chat"},
}};

std::string loading_statistics_text(std::uint64_t asset_count, std::chrono::nanoseconds load_time) {
    char seconds[64];
    // The time is printed in seconds with two decimals: a load time of 1.234 s prints as "1.23".
    std::snprintf(seconds, sizeof seconds, "%.2f", std::chrono::duration<double>(load_time).count());
    return "Loaded " + std::to_string(asset_count) + " assets in " + seconds + " seconds.\nGame Version: v" + game_version;
}

void main_menu(App& app, ui::Gui& gui, platform::EventLoop& loop) {
    using Menu = SystemMenuState;
    ui::SystemWindow window("MainMenu");
    if (!window) return;
    // At large UI scales a small window is fewer points high than the menu: the logo gives up the
    // difference (as measured in the previous frame), keeping its proportions, and goes when too
    // little of it would be left.
    ImGuiStorage& storage = *ImGui::GetStateStorage();
    const ImGuiID overflow_key = ImGui::GetID("##overflow");
    const ImGuiStyle& style = ImGui::GetStyle();
    // The overflow comes from the previous frame. With an overflow of 30 the logo is 50 points
    // high and 400 * 50 / 80 = 250 wide, centred with 75 points on each side. An overflow above 64
    // leaves less than 16 points, which hides the logo.
    const float logo_shown = logo_height - storage.GetFloat(overflow_key, 0.0f);
    const bool show_logo = logo_shown >= smallest_logo_height;
    if (show_logo) {
        const float logo_width = content_width * logo_shown / logo_height;
        ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (content_width - logo_width) * 0.5f);
        ui::draw_icon(logo, std::nullopt, app.client_assets.get(), logo_width, logo_shown);
    }
    ImGui::Separator();
    if (auto clicked = ui::button_row(gui, {{"Worlds"}, {"Servers"}}, content_width)) {
        if (*clicked == 0) {
            app.menu.kind = Menu::WorldManage{};
        } else {
            app.menu.kind = Menu::Servers{};
            if (app.server_discover) app.server_discover->reset();
        }
    }
    // Exit from the title menu ends the event loop with status 0.
    if (settings_and_exit_rows(app, gui, content_width)) loop.exit(0);
    ImGui::Separator();
    badge_row(app);
    const auto& loaded = app.loading_statistics;
    ui::centred_text(loading_statistics_text(loaded.asset_count, loaded.load_time), content_width);
    note(app.notice, content_width);

    // The content's bottom edge, minus the trailing item spacing, plus the window's bottom
    // padding.
    const float used = ImGui::GetCursorPosY() - style.ItemSpacing.y + style.WindowPadding.y;
    // Without the logo its spacing went too.
    const float natural = used + logo_height - (show_logo ? logo_shown : -style.ItemSpacing.y);
    const float available = ImGui::GetIO().DisplaySize.y - 2.0f * screen_margin;
    // The stored value is never negative. With a display 500 high, 484 points are available, so a
    // natural height of 530 stores 46 and the next frame draws a 34-point logo.
    storage.SetFloat(overflow_key, std::max(0.0f, natural - available));
}

}  // namespace kest::menus
