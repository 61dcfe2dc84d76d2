// The screen driver: one frame of the application's state machine and the menu dispatch.
#include <imgui.h>

#include <thread>

#include "app.hpp"
#include "assets/mod.hpp"
#include "menus/main_menu.hpp"
#include "menus/mod_menu.hpp"
#include "menus/save_menu.hpp"
#include "menus/server_menu.hpp"
#include "menus/settings_menu.hpp"
#include "menus/world_menu.hpp"
#include "play_menus/multiplayer_menu.hpp"
#include "play_menus/paused_menu.hpp"
#include "ui/widgets.hpp"
#include "util/overloaded.hpp"

namespace kest {

namespace {

using Menu = SystemMenuState;

const SoundIdentifier menu_music("Electrical-Voxels:Kestrunia");
const SettingIdentifier ui_scale_setting("UIScale:Kestrunia");
const SettingIdentifier performance_debug_setting("PerformanceDebug:Kestrunia");

const SettingIdentifier autosave_setting("AutosaveInterval:Kestrunia");

bool autosaves_on(const Assets& assets) {
    auto setting = assets.get_setting(autosave_setting);
    auto interval = setting ? setting->get_integer() : std::nullopt;
    return interval && *interval > 0;
}

void play_menu_music(App& app) {
    if (app.audio) app.audio->play(menu_music, "Music:Kestrunia");
}

void react_to_screen_change(App& app) {
    if (app.server_discover) app.server_discover->reset();
    const auto from = app.previous_screen;
    const auto to = app.screen;
    if (from == AppScreen::Loading && to == AppScreen::Menus) {
        play_menu_music(app);
    } else if (from == AppScreen::Menus && to == AppScreen::InGame) {
        if (app.audio) app.audio->kill();
    } else if (from == AppScreen::InGame && to == AppScreen::Menus) {
        if (app.audio) app.audio->kill();
        play_menu_music(app);
        if (app.client) {
            // A hosted world's server writes its final autosave as it stops (when autosaves are on);
            // a joined world's changes live on its host, so there is nothing of ours to keep or lose.
            const char* line = "Unloaded game state.\n";
            if (app.host)
                line = app.assets && autosaves_on(*app.assets)
                           ? "Unloaded game state, changes kept in the world's final autosave.\n"
                           : "Unloaded game state, discarded unsaved changes.\n";
            app.out() << line << std::flush;
            app.client.reset();
        }
        if (auto host = std::move(app.host)) {
            app.out() << "Server shutting down...\n" << std::flush;
            // The thread writes the world's autosave as it ends: a player who leaves must hear
            // when that failed, since the world is lost with it.
            if (auto failed = host->stop()) app.notice = "Your world could not be saved when you left it. " + *failed;
        }
    }
    app.previous_screen = app.screen;
}

void join_lobby(App& app, std::uint64_t lobby) {
    std::ostream& out = app.out();
    if (app.host) {
        out << "Failed to join lobby, already hosting!\n" << std::flush;
        return;
    }
    out << "Joining Steam lobby...\n" << std::flush;
    auto& service = *app.steam->client();
    for (int attempt = 1; attempt <= 5; ++attempt) {
        if (service.authentication_status() == platform::Availability::Current) {
            out << "Multiplayer available!\n" << std::flush;
            break;
        }
        out << "Attempt " << attempt << ", Multiplayer not available! Trying again...\n" << std::flush;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        app.steam->run_callbacks();
    }
    if (service.authentication_status() != platform::Availability::Current) {
        out << "Failed to join lobby, multiplayer unavailable.\n" << std::flush;
        return;
    }
    out << "Starting client.\n" << std::flush;
    auto client = app.services.join_lobby ? app.services.join_lobby(app, lobby) : nullptr;
    if (!client) {
        out << "Failed to join lobby, no connection to it.\n" << std::flush;
        return;
    }
    app.client = std::move(client);
    app.client_plays_host = false;
    out << "Changing to world.\n" << std::flush;
    app.screen = AppScreen::InGame;
}

// Sets the GUI's scale for this pass; false (and the program ends) when the setting is missing.
bool apply_ui_scale(App& app, ui::Gui& gui) {
    auto scale = app::get_ui_scale(*app.assets);
    if (!scale) {
        app.fail("The setting 'UIScale:Kestrunia' is missing: the base mod is broken.");
        return false;
    }
    gui.set_pixels_per_point(*scale);
    return true;
}

// The windows both screens show alike.
bool dispatch_shared(App& app, ui::Gui& gui, const Menu& copy) {
    auto& w = app.services.windows;
    return std::visit(
        Overloaded{
            [&](const Menu::Settings&) {
                with_menu_payload<Menu::Settings>(app.menu, [&](Menu::Settings& s) { w.settings(app, s, gui); });
                return true;
            },
            [&](const Menu::WorldManage&) {
                with_menu_payload<Menu::WorldManage>(app.menu, [&](Menu::WorldManage& s) { w.worlds(app, s.state, gui); });
                return true;
            },
            [&](const Menu::Mods&) {
                with_menu_payload<Menu::Mods>(app.menu, [&](Menu::Mods& s) { w.mods(app, s.selected, gui); });
                return true;
            },
            [&](const Menu::Servers&) {
                with_menu_payload<Menu::Servers>(app.menu, [&](Menu::Servers& s) { w.servers(app, gui, s); });
                return true;
            },
            [](const auto&) { return false; },
        },
        copy.kind);
}

// The frame timing, when the player asked for it; false (and the program ends) when the setting is
// missing.
bool frame_timing_if_asked(App& app) {
    auto debug = app.assets->get_setting(performance_debug_setting);
    if (!debug) {
        app.fail("The setting 'PerformanceDebug:Kestrunia' is missing: the base mod is broken.");
        return false;
    }
    if (debug->is_current_toggled_on()) ui::frame_timing_label(app.delta);
    return true;
}

void menus_pass(App& app, ui::Gui& gui, platform::EventLoop& loop) {
    if (!app.assets) return app.fail("The title-screen menus were reached without loaded content.");
    if (!apply_ui_scale(app, gui)) return;
    if (!frame_timing_if_asked(app)) return;
    const Menu copy = app.menu;
    if (dispatch_shared(app, gui, copy)) return;
    if (copy.is<Menu::Main>()) app.services.windows.main_menu(app, gui, loop);
    else app.menu.kind = Menu::Main{};  // the in-game-only windows have no place here
}

void in_game_dispatch(App& app, ui::Gui& gui) {
    const Menu copy = app.menu;
    if (!copy.is<Menu::Disconnected>()) app.disconnect_reported = false;
    if (dispatch_shared(app, gui, copy)) return;
    auto& w = app.services.windows;
    std::visit(Overloaded{
                   [&](const Menu::Paused&) {
                       if (app.host && !app.host->is_multiplayer()) app.host->pause();
                       w.paused(app, gui);
                       if (app.menu.is<Menu::Main>() && app.host) app.host->unpause();
                   },
                   [&](const Menu::SaveGame&) {
                       with_menu_payload<Menu::SaveGame>(app.menu, [&](Menu::SaveGame& s) { w.save(app, gui, s); });
                   },
                   [&](const Menu::Multiplayer&) { w.multiplayer(app, gui); },
                   [&](const Menu::Disconnected& d) {
                       // Once per lost connection, not once per frame the notice stays open.
                       if (!app.disconnect_reported) {
                           app.out() << "Disconnected from server for reason: '" << d.reason << "'\n" << std::flush;
                           app.disconnect_reported = true;
                       }
                       w.disconnected(app, gui, d.reason);
                   },
                   [](const auto&) {},
               },
               copy.kind);
}

void in_game_pass(App& app, ui::Gui& gui) {
    if (!app.assets) return app.fail("A world was shown without loaded content.");
    if (!apply_ui_scale(app, gui)) return;
    if (!frame_timing_if_asked(app)) return;
    if (!app.menu.is<Menu::Main>()) {
        // Below every window, above the world drawn into the frame.
        ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(0.0f, 0.0f), ImGui::GetIO().DisplaySize,
                                                      IM_COL32(0, 0, 0, 196));
    }
    in_game_dispatch(app, gui);
    if (!app.client) return;
    app.window->set_cursor_captured(app.menu.is<Menu::Main>() && app.client->controlling());
    if (app.audio) app.client->update_listener(*app.audio);
    app.client->on_frame(gui, *app.window);
}

}  // namespace

namespace app {

std::optional<float> get_ui_scale(const Assets& assets) {
    auto setting = assets.get_setting(ui_scale_setting);
    if (!setting) return std::nullopt;
    const auto value = setting->get_value();
    if (value == "small") return 1.0f;
    if (value == "large") return 2.25f;
    if (value == "huge") return 3.0f;
    return 1.5f;  // "normal", and any text written into the preferences by hand
}

void game_run(App& app, ui::Gui& gui, platform::EventLoop& loop) {
    if (app.screen != app.previous_screen) react_to_screen_change(app);
    if (app.assets && app.audio) app.audio->update(*app.assets);
    app.steam->run_callbacks();
    // Joining needs the loaded content; until then requests wait in the channel.
    if (app.assets) {
        if (auto lobby = app.steam->take_lobby_join_request()) join_lobby(app, *lobby);
    }
    switch (app.screen) {
        case AppScreen::Loading: menus::loading_screen(app, gui); break;
        case AppScreen::Menus: gui.run_pass([&] { menus_pass(app, gui, loop); }); break;
        case AppScreen::InGame:
            if (!app.client) {
                app.fail("A world was shown without its client.");
                break;
            }
            app.client->on_update(gui, app.input, !app.menu.is<Menu::Main>(), app.delta);
            if (auto requested = app.client->take_requested_menu()) app.menu = std::move(*requested);
            // A hosted world whose server thread ended (its save could not be read, say) is as
            // lost as a connection: the notice says why and leads back to the title menus.
            if (app.host && !app.menu.is<Menu::Disconnected>()) {
                if (auto failure = app.host->failure()) app.menu.kind = Menu::Disconnected{"The server stopped: " + *failure};
            }
            gui.run_pass([&] { in_game_pass(app, gui); });
            break;
    }
    app.input.swap();
}

MenuWindows default_menu_windows() {
    MenuWindows w;
    w.main_menu = menus::main_menu;
    w.settings = menus::settings_menu;
    w.save = menus::save_menu;
    w.worlds = menus::world_menu;
    w.mods = menus::mod_menu;
    w.servers = menus::server_menu;
    w.paused = play_menus::paused_menu;
    w.multiplayer = play_menus::multiplayer_menu;
    w.disconnected = play_menus::disconnected_menu;
    return w;
}

}  // namespace app

}  // namespace kest
