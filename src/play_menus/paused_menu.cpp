/*
 * Draws the pause hub and the disconnected notice. The pause key closes the hub before anything is
 * drawn. Otherwise each button writes the next menu state into app.menu.kind: the second button of
 * the second row leads to world management for a host and to the server list for a client. A
 * notice carried by the Paused state is shown under the closing text.
 */
#include "play_menus/paused_menu.hpp"

#include <imgui.h>

#include "app.hpp"
#include "menus/menu_support.hpp"
#include "ui/widgets.hpp"

namespace kest::play_menus {

namespace {

constexpr float content_width = 360.0f;
const TextureIdentifier pause_icon("PauseIcon:Kestrunia");
const TextureIdentifier network_icon("NetworkIcon:Kestrunia");

}  // namespace

void paused_menu(App& app, ui::Gui& gui) {
    using Menu = SystemMenuState;
    // Closing by key sets the same state as the Resume button.
    if (menus::pause_key_went_down(app)) {
        app.out() << "Closed pause menu\n" << std::flush;
        app.menu.kind = Menu::Main{};
        app.input.swap();  // the key's edge is used up: nothing later in the frame reopens the menu
        return;
    }
    const std::string world_name = menus::client_world_name(app);
    const auto* paused = std::get_if<Menu::Paused>(&app.menu.kind);
    // The notice is copied out now because the buttons below replace the variant that `paused`
    // points into.
    const std::optional<std::string> notice = paused ? paused->notice : std::nullopt;
    ui::SystemWindow window("Paused");
    if (!window) return;
    ui::WindowHeader{"Paused", app.client_assets.get(), pause_icon, std::nullopt}.ui(gui, content_width);

    if (auto clicked = ui::button_row(gui, {{"Resume"}, {"Multiplayer"}}, content_width)) {
        if (*clicked == 0) app.menu.kind = Menu::Main{};
        else app.menu.kind = Menu::Multiplayer{};
    }
    const bool hosting = app.host != nullptr;
    // "###second" gives both labels the same ImGui ID, so the button keeps its identity whichever
    // label the host state picks.
    if (auto clicked = ui::button_row(gui, {{"Save"}, {hosting ? "Worlds###second" : "Servers###second"}}, content_width)) {
        if (*clicked == 0) {
            app.menu.kind = Menu::SaveGame{world_name, std::nullopt};
        } else if (hosting) {
            app.menu.kind = Menu::WorldManage{WorldManageMenuState{world_name, std::nullopt}};
        } else {
            app.menu.kind = Menu::Servers{};
            // Server discovery, when present, starts afresh each time the server list is opened
            // from here.
            if (app.server_discover) app.server_discover->reset();
        }
    }
    // Exit leaves the menu as it is: the title screen turns it into the main menu.
    if (menus::settings_and_exit_rows(app, gui, content_width)) app.screen = AppScreen::Menus;
    ImGui::Dummy(ImVec2(0.0f, 1.0f));
    ImGui::Separator();
    ImGui::Dummy(ImVec2(0.0f, 1.0f));
    ui::centred_text("Progress awaits your return...", content_width);
    menus::note(notice, content_width);
}

// Leaves app.menu.kind untouched; Exit only sets the screen back to the title menus. The reason
// wraps at the content width.
void disconnected_menu(App& app, ui::Gui& gui, const std::string& reason) {
    ui::SystemWindow window("Disconnected");
    if (!window) return;
    ui::WindowHeader{"Disconnected", app.client_assets.get(), network_icon, std::nullopt}.ui(gui, content_width);
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + content_width);
    ui::text(reason);
    ImGui::PopTextWrapPos();
    ImGui::Separator();
    if (ui::button_row(gui, {{"Exit"}}, content_width)) app.screen = AppScreen::Menus;
}

}  // namespace kest::play_menus
