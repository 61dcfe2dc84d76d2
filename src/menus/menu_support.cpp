/*
 * Helpers shared by the system windows: the pause key (read through the base mod's setting), the
 * settings, mods and exit button rows, wrapped notes and busy lines, the delete question, and
 * saving the client's world. Saving first claims the saves folder lock. It then writes the file
 * under a shared borrow of the game state, and only after that takes a mutable borrow to rename
 * the world. As a result the name changes only after a successful write.
 */
#include "menus/menu_support.hpp"

#include <imgui.h>

#include <system_error>
#include <utility>

#include "app.hpp"
#include "assets/mod.hpp"
#include "ui/widgets.hpp"

namespace kest::menus {

namespace {
const SettingIdentifier pause_setting("PauseMenu:Kestrunia");
}

bool pause_key_went_down(App& app) {
    auto setting = app.assets ? app.assets->get_setting(pause_setting) : nullptr;
    if (!setting) {
        app.fail("The setting 'PauseMenu:Kestrunia' is missing: the base mod is broken.");
        // A missing setting calls app.fail, and the function still answers true so the caller
        // behaves as if the key went down.
        return true;
    }
    return app.input.get_binding_down(*setting);
}

bool back_on_pause_key(App& app) {
    if (!pause_key_went_down(app)) return false;
    app.menu.kind = SystemMenuState::Paused{};
    return true;
}

bool settings_and_exit_rows(App& app, ui::Gui& gui, float width) {
    using Menu = SystemMenuState;
    if (auto clicked = ui::button_row(gui, {{"Controls"}, {"Settings"}}, width)) {
        app.menu.kind = Menu::Settings{*clicked == 0 ? Menu::settings_tab_controls : Menu::settings_tab_general};
    }
    const auto clicked = ui::button_row(gui, {{"Mods"}, {"Exit"}}, width);
    // An empty result compares unequal to both 0u and 1u, so a frame with no click changes nothing
    // and returns false.
    if (clicked == 0u) app.menu.kind = Menu::Mods{};
    return clicked == 1u;
}

void note(const std::optional<std::string>& text, float width) {
    if (!text) return;
    ImGui::Separator();
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
    ui::text(*text);
    ui::record_last_item(*text);
    ImGui::PopTextWrapPos();
}

bool busy_line(const ui::Gui& gui, const std::string& text, float width, bool& shown) {
    ui::FontScope font(gui, ui::TextStyle::Button);
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
    ui::text(text);
    ui::record_last_item(text);
    ImGui::PopTextWrapPos();
    // std::exchange returns the old flag and sets it to true. The first frame therefore gives
    // false, and every later frame gives true while the caller keeps the flag.
    return std::exchange(shown, true);
}

std::optional<bool> ask_delete(const ui::Gui& gui, const std::string& name, float width) {
    // The question goes through note, so it appears after a separator and wraps at width.
    note("Delete the save '" + name + "'? It cannot be brought back.", width);
    const auto answer = ui::button_row(gui, {{"Yes, delete"}, {"No"}}, width);
    if (!answer) return std::nullopt;
    return *answer == 0u;
}

std::string client_world_name(const App& app) {
    if (!app.client) return {};
    auto state = app.client->game_state().try_borrow();
    // try_borrow can fail while the state is borrowed elsewhere. The name then comes back empty,
    // the same as when there is no client.
    if (!state) return {};
    return state.value()->world.name;
}

std::optional<std::string> claim_saves_folder(App& app) {
    // Once taken, the lock stays in app.saves_lock, so later calls return at once without touching
    // the folder.
    if (app.saves_lock) return std::nullopt;
    auto lock = FolderLock::acquire(app.services.saves_dir);
    if (auto* error = std::get_if<std::string>(&lock))
        return *error + ": close it first, or start this copy from another folder, to play or save worlds here.";
    app.saves_lock.emplace(std::get<FolderLock>(std::move(lock)));
    return std::nullopt;
}

std::optional<std::string> save_client_world(App& app, const std::string& name) {
    const std::string failed = "Failed to save world '" + name + "': ";
    if (!app.client) return failed + "no world is shown";
    if (auto busy = claim_saves_folder(app)) return failed + *busy;
    const GameStateCell& cell = app.client->game_state();
    {
        auto state = cell.try_borrow();
        if (!state) return failed + "the world is in use";
        std::error_code ignored;  // a folder that cannot be made fails the write below with its reason
        // Errors here are ignored on purpose, because a folder that cannot be made makes save_file
        // fail with its own reason.
        std::filesystem::create_directories(app.services.saves_dir, ignored);
        if (auto error = state.value()->world.save_file(name, app.services.saves_dir)) return error;
    }
    auto state = cell.try_borrow_mut();
    // If the mutable borrow cannot be taken, the save still reports success and the client's world
    // keeps its old name.
    if (state) state.value()->world.name = name;
    // The world this program hosts goes on under the name it was saved as: its autosaves follow.
    if (app.host && app.client_plays_host) app.host->rename_world(name);
    return std::nullopt;
}

}  // namespace kest::menus
