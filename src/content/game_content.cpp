/*
 * Runs discovery, drains the loader's stages one builder per call, completes it, and with
 * `require_base` checks that the base game's content is registered; whichever step fails first
 * returns its text, and the later steps do not run.
 */
#include "content/game_content.hpp"

#include "content/base_content.hpp"

namespace kest::content {

std::variant<LoadedAssets, std::string> load_game_content(ClientSink& sink, const DiscoveryOptions& options,
                                                          bool require_base) {
    auto found = find_all_content(options);
    if (auto* fatal = std::get_if<std::string>(&found)) return std::move(*fatal);
    AssetLoader& loader = std::get<AssetLoader>(found);
    // Every call converts one builder or fails, so this ends after the queued builders.
    for (LoadStatus s = loader.iterate(sink); !s.done(); s = loader.iterate(sink))
        if (const auto* error = s.error()) return *error;
    auto result = std::move(loader).consume(sink);
    // Without the base check, or when completion already failed, the completion's result is handed
    // back unchanged.
    if (!require_base || std::holds_alternative<std::string>(result)) return result;
    const auto& loaded = std::get<LoadedAssets>(result);
    if (const auto missing = missing_base_content(*loaded.assets, *loaded.client_assets); !missing.empty())
        return missing_base_content_message(missing);
    return result;
}

}  // namespace kest::content
