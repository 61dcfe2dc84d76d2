#include "menus/placeholder_menus.hpp"

#include <imgui.h>

#include "app.hpp"
#include "ui/widgets.hpp"

namespace kest::menus {

namespace {

constexpr float main_menu_width = 400.0f;

void centred_heading(const ui::Gui& gui, const char* text) {
    ui::FontScope font(gui, ui::TextStyle::Heading);
    const float width = ImGui::CalcTextSize(text).x;
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (ImGui::GetContentRegionAvail().x - width) * 0.5f));
    ImGui::TextUnformatted(text);
}

}  // namespace

void placeholder_main_menu(App& app, ui::Gui& gui, platform::EventLoop& loop) {
    ui::SystemWindow window("MainMenu", main_menu_width);
    if (!window) return;
    centred_heading(gui, "Kestrunia");
    ImGui::Separator();
    const float column = (ImGui::GetContentRegionAvail().x - ImGui::GetStyle().ItemSpacing.x) * 0.5f;
    auto row = [&](const char* left, const char* right) {
        const bool l = ui::button(gui, left, column);
        ImGui::SameLine();
        const bool r = ui::button(gui, right, column);
        return std::pair{l, r};
    };
    if (auto [worlds, servers] = row("Worlds", "Servers"); worlds) {
        app.menu.kind = SystemMenuState::WorldManage{};
    } else if (servers) {
        app.menu.kind = SystemMenuState::Servers{};
        if (app.server_discover) app.server_discover->reset();
    }
    if (auto [controls, settings] = row("Controls", "Settings"); controls) {
        app.menu.kind = SystemMenuState::Settings{SystemMenuState::settings_tab_controls};
    } else if (settings) {
        app.menu.kind = SystemMenuState::Settings{SystemMenuState::settings_tab_general};
    }
    if (auto [mods, exit] = row("Mods", "Exit"); mods) {
        app.menu.kind = SystemMenuState::Mods{};
    } else if (exit) {
        loop.exit(0);
    }
}

void placeholder_window(App& app, ui::Gui& gui, const char* id, const char* title) {
    ui::SystemWindow window(id, 300.0f);
    if (!window) return;
    centred_heading(gui, title);
    ImGui::Separator();
    ImGui::TextUnformatted("Not available yet.");
    if (ui::button(gui, "Back", ImGui::GetContentRegionAvail().x)) app.menu.kind = SystemMenuState::Paused{};
}

void placeholder_pause_menu(App& app, ui::Gui& gui) {
    ui::SystemWindow window("Paused", 300.0f);
    if (!window) return;
    centred_heading(gui, "Paused");
    ImGui::Separator();
    const float width = ImGui::GetContentRegionAvail().x;
    if (ui::button(gui, "Resume", width)) app.menu.kind = SystemMenuState::Main{};
    if (ui::button(gui, "Exit", width)) app.screen = AppScreen::Menus;
}

void disconnected_notice(App& app, ui::Gui& gui, const std::string& reason) {
    ui::SystemWindow window("Disconnected", 300.0f);
    if (!window) return;
    centred_heading(gui, "Disconnected");
    ImGui::Separator();
    ImGui::TextUnformatted(reason.c_str());
    if (ui::button(gui, "Exit", ImGui::GetContentRegionAvail().x)) app.screen = AppScreen::Menus;
}

}  // namespace kest::menus
