#pragma once
// The game's content, from ./mods to the registries: what the loading screen drives and what
// tools, benchmarks and tests call in one go.
//
// In the game, the application's content service starts it on the loading screen's first frame,
// with the sink that makes GL objects and plays sounds through the application's audio player:
//
//   services.find_content = [&app] {
//       auto sink = std::make_shared<GlClientSink>(player);   // main thread, GL context current
//       return content::start_game_content(sink, {.on_fatal = [&app](std::string t) { app.fail(std::move(t)); }});
//   };
//
// `start_game_content` finds the mods and runs every `setup` at once; then each `iterate` converts
// one builder ("Loaded Voxel 'Stone:Kestrunia'"), an error stays due on every later call, and
// `consume` builds `Assets` and `ClientAssets` and checks that the base game's content is there.
// Failures after which the game cannot run (discovery's fatal texts, no lighting program, missing
// base content) go to `on_fatal`; the program is expected to end with that text on standard error.
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "assets/client_sink.hpp"
#include "assets/loader.hpp"
#include "content/discovery.hpp"
#include "menus/loading_screen.hpp"

namespace kest::content {

struct GameContentOptions {
    DiscoveryOptions discovery;
    // Null: the text goes to standard error.
    std::function<void(std::string)> on_fatal;
};

// Runs discovery and set-up now. Null (after `on_fatal`) when discovery failed.
std::unique_ptr<menus::LoadingSource> start_game_content(std::shared_ptr<ClientSink> sink,
                                                         GameContentOptions options = {});

// Everything at once: discovery, every stage, completion and, with `require_base`, the check of the
// base game's content. The text of the first failure otherwise: discovery's fatal text, the error
// of the builder that could not be converted, the completion's failure or the missing content.
std::variant<LoadedAssets, std::string> load_game_content(ClientSink& sink, const DiscoveryOptions& options = {},
                                                          bool require_base = true);

}  // namespace kest::content
