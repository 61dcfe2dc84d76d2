#include "menus/main_menu.hpp"

#include <imgui.h>

#include <cstdio>

#include "app.hpp"
#include "menus/menu_support.hpp"
#include "ui/widgets.hpp"

namespace kest::menus {

namespace {

constexpr float content_width = 400.0f;
constexpr float badge_width = 88.0f, badge_height = 31.0f;

const TextureIdentifier logo("Logo_en:Kestrunia");

void badge_row(App& app) {
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    const float row = badge_width * static_cast<float>(link_badges.size()) + spacing * static_cast<float>(link_badges.size() - 1);
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (content_width - row) * 0.5f);
    static const std::array<TextureIdentifier, 4> textures = {
        TextureIdentifier(link_badges[0].texture), TextureIdentifier(link_badges[1].texture),
        TextureIdentifier(link_badges[2].texture), TextureIdentifier(link_badges[3].texture)};
    for (std::size_t i = 0; i < link_badges.size(); ++i) {
        if (i > 0) ImGui::SameLine();
        if (!ui::draw_icon(textures[i], ui::Sense::Click, app.client_assets.get(), badge_width, badge_height).clicked) continue;
        const std::string url = link_badges[i].url;
        if (auto error = app.window ? app.window->open_url(url) : std::optional<std::string>("no window")) {
            app.out() << "Failed to open '" << url << "' link, error: " << *error << "\n" << std::flush;
        }
    }
}

}  // namespace

const std::array<LinkBadge, 4> link_badges = {{
    {"BadgeCollection:Kestrunia", "https://badges.kestrunia.example/"},
    {"BadgeWebsite:Kestrunia", "https://kestrunia.example/"},
    {"BadgeStore:Kestrunia", "https://store.kestrunia.example/"},
    {"BadgeCommunity:Kestrunia", "https://chat.kestrunia.example/"},
}};

std::string loading_statistics_text(std::uint64_t asset_count, std::chrono::nanoseconds load_time) {
    char seconds[64];
    std::snprintf(seconds, sizeof seconds, "%.2f", std::chrono::duration<double>(load_time).count());
    return "Loaded " + std::to_string(asset_count) + " assets in " + seconds + " seconds.\nGame Version: v" + game_version;
}

void main_menu(App& app, ui::Gui& gui, platform::EventLoop& loop) {
    using Menu = SystemMenuState;
    ui::SystemWindow window("MainMenu");
    if (!window) return;
    ui::draw_icon(logo, std::nullopt, app.client_assets.get(), content_width, 80.0f);
    ImGui::Separator();
    if (auto clicked = ui::button_row(gui, {{"Worlds"}, {"Servers"}}, content_width)) {
        if (*clicked == 0) {
            app.menu.kind = Menu::WorldManage{};
        } else {
            app.menu.kind = Menu::Servers{};
            if (app.server_discover) app.server_discover->reset();
        }
    }
    if (settings_and_exit_rows(app, gui, content_width)) loop.exit(0);
    ImGui::Separator();
    badge_row(app);
    const auto& loaded = app.loading_statistics;
    ui::centred_text(loading_statistics_text(loaded.asset_count, loaded.load_time), content_width);
}

}  // namespace kest::menus
