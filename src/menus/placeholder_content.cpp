/*
 * Registers a fixed set of settings one per iterate call, for a loading screen to drive.
 * window_settings supplies the builders, and PlaceholderContent turns the next one into a shared
 * Setting and files it in its own Assets under its identifier, then returns a progress line. After
 * the last builder, iterate keeps returning Done. consume then applies the preferences file and
 * hands on the Assets, the setting count and the time elapsed since the source was made. consume
 * moves the Assets out, so after it the source holds none.
 */
#include "menus/placeholder_content.hpp"

#include <chrono>
#include <vector>

#include "assets/mod.hpp"
#include "assets/setting.hpp"

namespace kest::menus {

namespace {

std::vector<SettingBuilder> window_settings() {
    // Wraps a list of option pairs in a Select behaviour; each default below is one of the
    // lowercase entries of its list.
    auto select = [](std::vector<SelectSettingOption> options) { return SettingBehavior{SettingBehavior::Select{std::move(options)}}; };
    return {
        SettingBuilder("FullscreenMode:Kestrunia", "Fullscreen Mode", "Graphics", "Window", 0,
                       select({{"Windowed", "windowed"}, {"Borderless", "borderless"}}), SettingValue::string("windowed")),
        SettingBuilder("UIScale:Kestrunia", "UI Scale", "Graphics", "Window", 1,
                       select({{"Small", "small"}, {"Normal", "normal"}, {"Large", "large"}, {"Huge", "huge"}}),
                       SettingValue::string("normal")),
        SettingBuilder("PerformanceDebug:Kestrunia", "Performance Debug", "Debug", "Debug", 0,
                       SettingBehavior{SettingBehavior::Toggle{}}, SettingValue::toggle(false)),
        SettingBuilder("PauseMenu:Kestrunia", "Pause Menu", "Controls", "Menus", 0,
                       SettingBehavior{SettingBehavior::Binding{}}, SettingValue::binding(BindingValue::key_code(KeyCode::Escape))),
    };
}

class PlaceholderContent final : public LoadingSource {
public:
    explicit PlaceholderContent(std::filesystem::path preferences)
        : preferences_(std::move(preferences)), queue_(window_settings()) {}

    // next_ reaching the size of queue_ means every builder has been turned into a setting; later
    // calls stay Done.
    LoadStep iterate() override {
        if (next_ == queue_.size()) return {LoadStep::Done{}};
        // The builders stay in queue_, so queued_count stays at the full list size while
        // loaded_count grows towards it.
        auto setting = std::make_shared<const Setting>(queue_[next_++].to_setting());
        // The text is built before the pointer is moved into the map.
        const std::string text = "Asset Loader | Loaded Setting '" + setting->identifier.identifier() + "'";
        assets_->settings.emplace(setting->identifier, std::move(setting));
        return {LoadStep::Progress{text}};
    }
    std::size_t loaded_count() const override { return assets_->settings.size(); }
    std::size_t queued_count() const override { return queue_.size(); }
    std::variant<LoadedContent, std::string> consume() override {
        // The stored preferences are applied only here, after every setting has been registered.
        assets_->load_preferences(preferences_);
        const auto count = assets_->settings.size();
        return LoadedContent{std::move(assets_), nullptr, count, std::chrono::steady_clock::now() - start_};
    }

private:
    std::filesystem::path preferences_;
    std::vector<SettingBuilder> queue_;
    std::size_t next_ = 0;
    // Set when the source is constructed, so the reported duration covers the whole load.
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::shared_ptr<Assets> assets_ = std::make_shared<Assets>();
};

}  // namespace

std::unique_ptr<LoadingSource> placeholder_content(std::filesystem::path preferences) {
    return std::make_unique<PlaceholderContent>(std::move(preferences));
}

}  // namespace kest::menus
