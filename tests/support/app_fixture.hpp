#pragma once
// An application object with every outside part replaced by a recording fake: a window shell
// without a window, a GUI driven headless, a content loader that answers from a script, and
// audio, host and client stand-ins that log what they are asked.
#include <imgui.h>
#include <imgui_internal.h>

#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include "app.hpp"
#include "assets/mod.hpp"
#include "assets/setting.hpp"

namespace kest::test {

using Log = std::vector<std::string>;

struct FakeWindow final : platform::Window {
    Log& log;
    std::pair<std::uint32_t, std::uint32_t> size{1280, 720};
    explicit FakeWindow(Log& l) : log(l) {}
    std::pair<std::uint32_t, std::uint32_t> drawable_size() const override { return size; }
    void resize_surface(std::uint32_t w, std::uint32_t h) override {
        log.push_back("surface " + std::to_string(w) + "x" + std::to_string(h));
    }
    void set_borderless_fullscreen(bool on) override { log.push_back(on ? "borderless" : "windowed"); }
    void set_cursor_captured(bool captured) override { log.push_back(captured ? "cursor captured" : "cursor free"); }
    platform::GpuDescription gpu_description() const override { return {"Vendor", "Renderer", "4.5", {"450", "100"}}; }
    void clear_frame(float, float, float, float) override {}
    std::optional<std::string> swap_buffers() override { return std::nullopt; }
    std::optional<std::string> open_url(const std::string&) override { return std::nullopt; }
};

struct FakeLoop final : platform::EventLoop {
    Log& log;
    std::optional<std::string> window_error;
    std::optional<int> exit_status;
    ui::HeadlessGuiBackend* backend = nullptr;  // owned by the GUI
    explicit FakeLoop(Log& l) : log(l) {}
    void exit(int status) override {
        if (!exit_status) exit_status = status;
    }
    bool exiting() const override { return exit_status.has_value(); }
    void request_redraw() override {}
    std::variant<std::shared_ptr<platform::Window>, std::string> create_window(const platform::WindowAttributes& a,
                                                                                 std::ostream& progress) override {
        log.push_back("window '" + a.title + "' " + std::to_string(a.width) + "x" + std::to_string(a.height) +
                      (a.icon ? " with icon" : " without icon"));
        if (window_error) return *window_error;
        progress << "(window made)\n";
        return std::make_shared<FakeWindow>(log);
    }
    std::unique_ptr<ui::GuiBackend> create_gui_backend(platform::Window&) override {
        auto b = std::make_unique<ui::HeadlessGuiBackend>();
        backend = b.get();
        return b;
    }
};

struct FakeAudio final : AudioOutput {
    Log& log;
    explicit FakeAudio(Log& l) : log(l) {}
    void play(const SoundIdentifier& sound, const std::string& track) override {
        log.push_back("play " + sound.identifier() + " on " + track);
    }
    void kill() override { log.push_back("kill"); }
    void update(const Assets&) override { ++updates; }
    int updates = 0;
};

struct FakeHost final : HostedServer {
    Log& log;
    std::ostream& out;
    bool multiplayer = false;
    FakeHost(Log& l, std::ostream& o) : log(l), out(o) {}
    ~FakeHost() override { out << "Server stopped.\n"; }
    bool is_multiplayer() const override { return multiplayer; }
    void pause() override { log.push_back("pause"); }
    void unpause() override { log.push_back("unpause"); }
};

struct FakeClient final : GameClient {
    Log& log;
    std::optional<SystemMenuState> requested;
    bool is_controlling = true;
    explicit FakeClient(Log& l) : log(l) {}
    void on_update(ui::Gui&, InputState&, bool menu_open, double) override {
        log.push_back(menu_open ? "update (menu open)" : "update");
    }
    std::optional<SystemMenuState> take_requested_menu() override { return std::exchange(requested, std::nullopt); }
    bool controlling() const override { return is_controlling; }
    void update_listener(AudioOutput&) override { log.push_back("listener"); }
    void on_frame(ui::Gui&, platform::Window&) override { log.push_back("render"); }
};

// Answers iterate() from a script of steps; counts rise with each progress step.
struct ScriptedLoader final : menus::LoadingSource {
    std::deque<menus::LoadStep> steps;
    std::size_t queued = 0, loaded = 0;
    int* iterations = nullptr;
    std::shared_ptr<Assets> assets;
    menus::LoadStep iterate() override {
        if (iterations) ++*iterations;
        if (steps.empty()) return {menus::LoadStep::Done{}};
        auto step = steps.front();
        if (std::holds_alternative<menus::LoadStep::Progress>(step.kind)) {
            ++loaded;
            steps.pop_front();
        }
        return step;  // an error stays due
    }
    std::size_t loaded_count() const override { return loaded; }
    std::size_t queued_count() const override { return queued; }
    menus::LoadedContent consume() override { return {assets, nullptr, 42}; }
};

inline std::shared_ptr<const Setting> make_string_setting(std::string_view id, std::string value) {
    return std::make_shared<const Setting>(
        SettingBuilder(id, "x", "c", "s", 0, SettingBehavior{SettingBehavior::Select{}}, SettingValue::string(std::move(value)))
            .to_setting());
}

// The settings the window and the menus read, with the base game's defaults.
inline std::shared_ptr<Assets> window_assets() {
    auto assets = std::make_shared<Assets>();
    for (auto s : {make_string_setting("FullscreenMode:Kestrunia", "windowed"), make_string_setting("UIScale:Kestrunia", "normal"),
                   std::make_shared<const Setting>(SettingBuilder("PerformanceDebug:Kestrunia", "x", "c", "s", 0,
                                                                  SettingBehavior{SettingBehavior::Toggle{}},
                                                                  SettingValue::toggle(false))
                                                       .to_setting())}) {
        assets->settings.emplace(s->identifier, s);
    }
    return assets;
}

struct AppFixture {
    Log log;
    std::ostringstream out, err;
    FakeLoop loop{log};
    std::shared_ptr<FakeAudio> audio = std::make_shared<FakeAudio>(log);
    std::unique_ptr<App> app;
    ScriptedLoader* loader = nullptr;  // owned by the app while loading
    int iterations = 0;

    // `steps` is the loader's script; `queued` its number of collected items.
    explicit AppFixture(std::vector<menus::LoadStep> steps = {}, std::size_t queued = 0, MenuWindows windows = {}) {
        AppServices services;
        services.out = &out;
        services.err = &err;
        services.icon_path = std::string(KEST_SOURCE_DIR) + "/mods/kestrunia/assets/icons/Icon.png";
        services.start_audio = [a = audio] { return a; };
        services.windows = std::move(windows);
        services.pick_click_sound = [] { return std::size_t{1}; };
        services.find_content = [this, steps = std::move(steps), queued] {
            auto l = std::make_unique<ScriptedLoader>();
            l->steps.assign(steps.begin(), steps.end());
            l->queued = queued;
            l->iterations = &iterations;
            l->assets = window_assets();
            loader = l.get();
            return l;
        };
        platform::Client::Options platform;
        platform.identity = platform::PlayerIdentity{"tester", 76561198000000001ull};
        app = std::get<std::unique_ptr<App>>(App::make_default(std::move(services), platform));
    }

    void resume() { app->resumed(loop); }
    void frame() { app->window_event(loop, WindowEvent{WindowEvent::RedrawRequested{}}); }
    // Loads through the scripted loader and shows the first menu frame.
    void reach_menus() {
        resume();
        while (app->screen == AppScreen::Loading && !loop.exiting()) frame();
        frame();
    }
    std::string take_out() { return std::exchange(out, std::ostringstream{}).str(); }
    Log take_log() { return std::exchange(log, {}); }
};

}  // namespace kest::test
