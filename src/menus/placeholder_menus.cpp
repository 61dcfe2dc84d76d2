/*
 * Draws a bare system window for a menu with no content yet: a header, a notice and a Back button
 * to the pause menu.
 */
#include "menus/placeholder_menus.hpp"

#include <imgui.h>

#include "app.hpp"
#include "menus/menu_support.hpp"
#include "ui/widgets.hpp"

namespace kest::menus {

void placeholder_window(App& app, ui::Gui& gui, const char* id, const char* title) {
    constexpr float width = 300.0f;
    // Checked before the window opens, so the pause key leaves without drawing it.
    if (back_on_pause_key(app)) return;
    ui::SystemWindow window(id);
    if (!window) return;
    ui::WindowHeader{title, app.client_assets.get(), std::nullopt, std::nullopt}.ui(gui, width);
    ui::centred_text("Not available yet.", width);
    if (ui::button(gui, "Back", width)) app.menu.kind = SystemMenuState::Paused{};
}

}  // namespace kest::menus
