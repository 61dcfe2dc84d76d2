/*
 * Drives content loading one step per frame and draws the result centred on the screen. On its
 * first call, load_one_step gets a LoadingSource from the app's find_content service and keeps it
 * in app.asset_loader. After that it calls iterate once per frame. When iterate answers Done, the
 * loader is taken out of the App and consumed, its registries move into the App, and the screen
 * switches to the menus. loading_screen runs that step before its GUI pass, so the status it draws
 * always belongs to this frame's step.
 */
#include "menus/loading_screen.hpp"

#include <imgui.h>

#include <algorithm>

#include "app.hpp"
#include "app_audio.hpp"
#include "assets/client_assets.hpp"
#include "ui/widgets.hpp"

namespace kest::menus {

namespace {

LoadingView load_one_step(App& app) {
    if (!app.asset_loader) {
        // The whole of mod discovery and set-up runs inside this first frame.
        if (!app.services.find_content) {
            app.fail("No content loader is available.");
            return {"Failed to load! Error: no content loader", 0.0f};
        }
        auto found = app.services.find_content(app);
        if (auto* error = std::get_if<std::string>(&found)) {
            // A missing dependency or a broken set-up script: the mods cannot be played.
            app.fail(*error);
            return {"Failed to load! Error: " + *error, 0.0f};
        }
        app.asset_loader = std::get<std::unique_ptr<LoadingSource>>(std::move(found));
    }
    auto step = app.asset_loader->iterate();
    if (auto* progress = std::get_if<LoadStep::Progress>(&step.kind)) {
        const auto queued = app.asset_loader->queued_count();
        // The fraction is loaded over queued, and 0 when nothing is queued, which avoids dividing
        // by zero. For example, 30 loaded of 120 queued gives 0.25.
        const float fraction =
            queued == 0 ? 0.0f
                        : static_cast<float>(app.asset_loader->loaded_count()) / static_cast<float>(queued);
        return {progress->text, fraction};
    }
    // Unlike the other failures, this one does not call app.fail and leaves the loader in
    // app.asset_loader, so each later frame calls iterate again.
    if (auto* error = std::get_if<LoadStep::Error>(&step.kind)) return {"Failed to load! Error: " + error->text, 0.0f};

    // Moving the loader out leaves asset_loader empty, so consume runs once per loader. The loader
    // is destroyed when this function returns, whether consume succeeds or fails.
    auto loader = std::move(app.asset_loader);
    auto consumed = loader->consume();
    if (auto* error = std::get_if<std::string>(&consumed)) {
        app.fail(*error);
        return {"Failed to load! Error: " + *error, 0.0f};
    }
    auto& content = std::get<LoadedContent>(consumed);
    app.screen = AppScreen::Menus;
    app.out() << "Loading complete! Loaded asset count: " << content.asset_count << "\n" << std::flush;
    app.loading_statistics = {content.asset_count, content.load_time};
    app.assets = std::move(content.assets);
    app.client_assets = std::move(content.client_assets);
    // The sound lookup is installed only when the audio output is a PlayerAudioOutput and client
    // assets exist. A sound missing from the store, or a store that is already gone, gives an
    // empty SoundHandle.
    if (auto audio = std::dynamic_pointer_cast<PlayerAudioOutput>(app.audio); audio && app.client_assets) {
        // Weakly: the store's GPU objects must go with the application, before its window.
        audio->set_sound_lookup([assets = std::weak_ptr<const ClientAssets>(app.client_assets)](const SoundIdentifier& id) {
            auto store = assets.lock();
            auto sound = store ? store->get_sound(id) : nullptr;
            return sound ? sound->data : SoundHandle{};
        });
    }
    return {"Complete!", 1.0f};
}

}  // namespace

LoadingView loading_screen(App& app, ui::Gui& gui) {
    LoadingView view = load_one_step(app);
    gui.run_pass([&] {
        ui::frame_timing_label(app.delta);
        ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
        constexpr ImGuiWindowFlags area = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
                                          ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                                          ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoNav;
        ImGui::Begin("Loading", nullptr, area);
        // A long error wraps within the screen rather than running off its edge.
        const float widest = std::max(300.0f, ImGui::GetMainViewport()->Size.x * 0.8f);
        // Example: a 120-point status is widened to 300. On a viewport 1000 points wide the limit
        // is 800, so a 2000-point error wraps at 800. The floor of 300 on widest keeps clamp's
        // bounds in order on viewports narrower than 375 points.
        const float width = std::clamp(ImGui::CalcTextSize(view.status.c_str()).x, 300.0f, widest);
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
        ui::text(view.status);
        ImGui::PopTextWrapPos();
        // The fraction is clamped again, so any value still draws a valid bar. The empty overlay
        // string hides the bar's percentage text.
        ImGui::ProgressBar(std::clamp(view.fraction, 0.0f, 1.0f), ImVec2(width, 0.0f), "");
        ImGui::End();
    });
    return view;
}

}  // namespace kest::menus
