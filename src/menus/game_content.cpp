#include "menus/game_content.hpp"

#include "app.hpp"
#include "app_audio.hpp"
#include "content/base_content.hpp"
#include "content/discovery.hpp"
#include "render/gl_client_sink.hpp"

namespace kest::menus {

namespace {

// The staged loader as the loading screen drives it, making its GPU objects on the current
// context and its sounds on the application's player.
class StagedLoader final : public LoadingSource {
public:
    StagedLoader(AssetLoader loader, AudioPlayerCell player) : loader_(std::move(loader)), sink_(std::move(player)) {}

    LoadStep iterate() override {
        auto status = loader_.iterate(sink_);
        if (auto* error = status.error()) return {LoadStep::Error{*error}};
        if (auto* progress = status.progress()) return {LoadStep::Progress{*progress}};
        return {LoadStep::Done{}};
    }
    std::size_t loaded_count() const override { return loader_.loaded_count(); }
    std::size_t queued_count() const override { return loader_.queued_count(); }
    std::variant<LoadedContent, std::string> consume() override {
        auto consumed = std::move(loader_).consume(sink_);
        if (auto* error = std::get_if<std::string>(&consumed)) return *error;
        auto& loaded = std::get<LoadedAssets>(consumed);
        // A broken installation stops here with one message rather than later in some frame.
        if (auto missing = missing_base_content(*loaded.assets, *loaded.client_assets); !missing.empty())
            return missing_base_content_message(missing);
        const auto count = loaded.assets->asset_count;
        const auto time = loaded.assets->load_time;
        return LoadedContent{std::move(loaded.assets), std::move(loaded.client_assets), count, time};
    }

private:
    AssetLoader loader_;
    GlClientSink sink_;
};

}  // namespace

FindContent::result_type find_game_content(App& app) {
    auto player = std::dynamic_pointer_cast<PlayerAudioOutput>(app.audio);
    if (!player) return std::string("The audio player did not start.");
    auto found = content::find_all_content();
    if (auto* error = std::get_if<std::string>(&found)) return *error;
    return std::unique_ptr<LoadingSource>(
        std::make_unique<StagedLoader>(std::get<AssetLoader>(std::move(found)), player->player()));
}

}  // namespace kest::menus
