#include "menus/menu_support.hpp"

#include <system_error>

#include "app.hpp"
#include "assets/mod.hpp"

namespace kest::menus {

namespace {
const SettingIdentifier pause_setting("PauseMenu:Kestrunia");
}

bool pause_key_went_down(App& app) {
    auto setting = app.assets ? app.assets->get_setting(pause_setting) : nullptr;
    if (!setting) {
        app.fail("The setting 'PauseMenu:Kestrunia' is missing: the base mod is broken.");
        return true;
    }
    return app.input.get_binding_down(*setting);
}

std::string client_world_name(const App& app) {
    if (!app.client) return {};
    auto state = app.client->game_state().try_borrow();
    if (!state) return {};
    return state.value()->world.name;
}

std::optional<std::string> save_client_world(App& app, const std::string& name) {
    if (!app.client) return "no world is shown";
    const GameStateCell& cell = app.client->game_state();
    {
        auto state = cell.try_borrow();
        if (!state) return std::string("the world is in use");
        std::error_code ignored;  // a folder that cannot be made fails the write below with its reason
        std::filesystem::create_directories(app.services.saves_dir, ignored);
        if (auto error = state.value()->world.save_file(name, app.services.saves_dir)) return error;
    }
    auto state = cell.try_borrow_mut();
    if (state) state.value()->world.name = name;
    return std::nullopt;
}

}  // namespace kest::menus
