#include <iostream>

#include "app.hpp"
#include "app_audio.hpp"
#include "client_game.hpp"
#include "docs/registry_docs.hpp"
#include "loaded_client_resources.hpp"
#include "menus/game_content.hpp"
#include "modules/mod.hpp"
#include "platform/sdl_shell.hpp"

namespace {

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
    auto app = kest::App::make_default(std::move(services), {});
    if (auto* error = std::get_if<std::string>(&app)) {
        std::cerr << "Steam Client initialization shouldn't fail.: " << *error << "\n";
        return 1;
    }
    auto& event_loop = *std::get<std::unique_ptr<kest::platform::SdlEventLoop>>(loop);
    auto& application = std::get<std::unique_ptr<kest::App>>(app);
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
