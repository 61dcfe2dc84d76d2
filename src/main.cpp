#include <cstdlib>
#include <iostream>
#include <sstream>

#include "app.hpp"
#include "app_audio.hpp"
#include "client_game.hpp"
#include "docs/registry_docs.hpp"
#include "loaded_client_resources.hpp"
#include "menus/game_content.hpp"
#include "modules/mod.hpp"
#include "networking/steam_lobbies.hpp"
#include "platform/sdl_shell.hpp"
#include "util/safe_write.hpp"

namespace {

// For tools that play the game from outside (the two-instance LAN test): with KEST_WIDGET_FILE
// set, each frame's labelled widgets are written to that file, one a line, as
// "<min x> <min y> <max x> <max y> <1 enabled | 0 disabled> <text>" in window pixels, whenever
// they changed. Nothing is read back: the tool clicks with the window system's own input.
std::function<void(kest::App&)> widget_file_writer() {
    const char* path = std::getenv("KEST_WIDGET_FILE");
    if (!path || !*path) return nullptr;
    return [path = std::filesystem::path(path), last = std::string()](kest::App& app) mutable {
        if (!app.gui) return;
        app.gui->set_recording(true);
        const float ppp = app.gui->pixels_per_point();
        std::ostringstream lines;
        for (const auto& item : app.gui->items()) {
            lines << item.min_x * ppp << ' ' << item.min_y * ppp << ' ' << item.max_x * ppp << ' ' << item.max_y * ppp
                  << ' ' << (item.enabled ? 1 : 0) << ' ' << item.text << '\n';
        }
        std::string text = lines.str();
        if (text == last) return;
        if (!kest::safe_write(path, text)) last = std::move(text);
    };
}

// Hands the main thread to the window shell's event loop, which drives the application object
// until the window closes. Gives the program's exit status.
int run_application() {
    auto loop = kest::platform::SdlEventLoop::create();
    if (auto* error = std::get_if<std::string>(&loop)) {
        std::cerr << "Event loop failed to build: " << *error << "\n";
        return 1;
    }
    kest::AppServices services;
    services.find_content = kest::menus::find_game_content;
    services.start_audio = [] { return kest::PlayerAudioOutput::create_default(); };
    services.make_client = kest::make_game_client;
    // The loaded client assets, as the client and its scripts look them up.
    services.client_resources = [](kest::App& app) -> std::shared_ptr<kest::ClientResources> {
        auto audio = std::dynamic_pointer_cast<kest::PlayerAudioOutput>(app.audio);
        if (!app.client_assets || !audio) return nullptr;
        return std::make_shared<kest::LoadedClientResources>(app.client_assets, audio->player());
    };
    services.after_frame = widget_file_writer();
    auto app = kest::App::make_default(std::move(services), {});
    if (auto* error = std::get_if<std::string>(&app)) {
        std::cerr << "Steam Client initialization shouldn't fail.: " << *error << "\n";
        return 1;
    }
    auto& event_loop = *std::get<std::unique_ptr<kest::platform::SdlEventLoop>>(loop);
    auto& application = std::get<std::unique_ptr<kest::App>>(app);
    // Hosted worlds open their LAN lobby over the platform's sockets, as this player.
    application->services.server_options = [client = application->steam->client()] {
        kest::ServerOptions options;
        options.lobby_transport = kest::steam_lobby_transports(client);
        return options;
    };
    const int status = event_loop.run(*application);
    // The application (and any server it still runs) goes before the window system it used.
    application.reset();
    return status;
}

}  // namespace

int main() {
    if (const int status = kest::run_startup("./docs", kest::docs::api_docs_from(kest::modules::standard_modules()),
                                             std::cout, std::cerr);
        status != 0) {
        return status;
    }
    return run_application();
}
