#include "content/game_content.hpp"

#include <iostream>
#include <optional>
#include <utility>

#include "content/base_content.hpp"

namespace kest::content {
namespace {

// The completion's failure, or the base content that is missing.
std::optional<std::string> check(const std::variant<LoadedAssets, std::string>& consumed, bool require_base) {
    if (const auto* error = std::get_if<std::string>(&consumed)) return *error;
    if (!require_base) return std::nullopt;
    const auto& loaded = std::get<LoadedAssets>(consumed);
    const auto missing = missing_base_content(*loaded.assets, *loaded.client_assets);
    if (missing.empty()) return std::nullopt;
    return missing_base_content_message(missing);
}

class GameContent final : public menus::LoadingSource {
public:
    GameContent(AssetLoader loader, std::shared_ptr<ClientSink> sink, std::function<void(std::string)> on_fatal)
        : loader_(std::move(loader)), sink_(std::move(sink)), on_fatal_(std::move(on_fatal)) {}

    menus::LoadStep iterate() override {
        if (consumed_) return {menus::LoadStep::Done{}};
        LoadStatus s = loader_.iterate(*sink_);
        if (const auto* text = s.progress()) return {menus::LoadStep::Progress{*text}};
        if (const auto* text = s.error()) return {menus::LoadStep::Error{*text}};
        return {menus::LoadStep::Done{}};
    }
    std::size_t loaded_count() const override { return consumed_ ? 0 : loader_.loaded_count(); }
    std::size_t queued_count() const override { return consumed_ ? 0 : loader_.queued_count(); }

    // The registries even when the base content is incomplete, so that the frame that ends the
    // program still has them; nothing when completion itself failed.
    menus::LoadedContent consume() override {
        if (consumed_) return {};
        consumed_ = true;
        auto result = std::move(loader_).consume(*sink_);
        if (auto failure = check(result, true)) on_fatal_(std::move(*failure));
        auto* loaded = std::get_if<LoadedAssets>(&result);
        if (!loaded) return {};
        const std::uint64_t count = loaded->assets->asset_count;
        return {std::move(loaded->assets), std::move(loaded->client_assets), count};
    }

private:
    AssetLoader loader_;
    std::shared_ptr<ClientSink> sink_;
    std::function<void(std::string)> on_fatal_;
    bool consumed_ = false;
};

}  // namespace

std::unique_ptr<menus::LoadingSource> start_game_content(std::shared_ptr<ClientSink> sink, GameContentOptions options) {
    std::function<void(std::string)> on_fatal = std::move(options.on_fatal);
    if (!on_fatal) on_fatal = [](std::string text) { std::cerr << text << '\n' << std::flush; };
    auto found = find_all_content(options.discovery);
    if (auto* fatal = std::get_if<std::string>(&found)) {
        on_fatal(std::move(*fatal));
        return nullptr;
    }
    return std::make_unique<GameContent>(std::move(std::get<AssetLoader>(found)), std::move(sink), std::move(on_fatal));
}

std::variant<LoadedAssets, std::string> load_game_content(ClientSink& sink, const DiscoveryOptions& options,
                                                          bool require_base) {
    auto found = find_all_content(options);
    if (auto* fatal = std::get_if<std::string>(&found)) return std::move(*fatal);
    AssetLoader& loader = std::get<AssetLoader>(found);
    // Every call converts one builder or fails, so this ends after the queued builders.
    for (LoadStatus s = loader.iterate(sink); !s.done(); s = loader.iterate(sink))
        if (const auto* error = s.error()) return *error;
    auto result = std::move(loader).consume(sink);
    if (auto failure = check(result, require_base)) return std::move(*failure);
    return result;
}

}  // namespace kest::content
