#pragma once
// An application object with every outside part replaced by a recording fake: a window shell
// without a window, a GUI driven headless, a content loader that answers from a script, and
// audio, host and client stand-ins that log what they are asked.
#include "support/source_dir.hpp"
#include <imgui.h>
#include <imgui_internal.h>

#include <deque>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "app.hpp"
#include "assets/mod.hpp"
#include "assets/setting.hpp"
#include "server.hpp"
#include "server_discover.hpp"
#include "support/stand_in_client.hpp"

namespace kest::test {

using Log = std::vector<std::string>;

// Text that the main thread writes through the stream and server threads through write_text(),
// kept in the order it arrived.
class SyncOutput final : public std::ostream {
public:
    SyncOutput() : std::ostream(&buffer_) {}
    void write_text(std::string_view text) { buffer_.xsputn(text.data(), static_cast<std::streamsize>(text.size())); }
    std::string str() const {
        std::lock_guard lock(buffer_.mutex);
        return buffer_.text;
    }
    std::string take() {
        std::lock_guard lock(buffer_.mutex);
        return std::exchange(buffer_.text, {});
    }

private:
    struct Buffer final : std::streambuf {
        mutable std::mutex mutex;
        std::string text;
        int_type overflow(int_type c) override {
            if (c != traits_type::eof()) {
                const char ch = traits_type::to_char_type(c);
                xsputn(&ch, 1);
            }
            return traits_type::not_eof(c);
        }
        std::streamsize xsputn(const char* s, std::streamsize n) override {
            std::lock_guard lock(mutex);
            text.append(s, static_cast<std::size_t>(n));
            return n;
        }
    } buffer_;
};

struct FakeWindow final : platform::Window {
    Log& log;
    std::pair<std::uint32_t, std::uint32_t> size{1280, 720};
    explicit FakeWindow(Log& l) : log(l) {}
    ~FakeWindow() override { log.push_back("window closed"); }
    std::pair<std::uint32_t, std::uint32_t> drawable_size() const override { return size; }
    void resize_surface(std::uint32_t w, std::uint32_t h) override {
        log.push_back("surface " + std::to_string(w) + "x" + std::to_string(h));
    }
    void set_borderless_fullscreen(bool on) override { log.push_back(on ? "borderless" : "windowed"); }
    void set_cursor_captured(bool captured) override { log.push_back(captured ? "cursor captured" : "cursor free"); }
    platform::GpuDescription gpu_description() const override { return {"Vendor", "Renderer", "4.5", {"450", "100"}}; }
    void clear_frame(float, float, float, float) override {}
    std::optional<std::string> swap_buffers() override { return std::nullopt; }
    std::optional<std::string> open_url(const std::string& url) override {
        log.push_back("open " + url);
        return url_error;
    }
    std::optional<std::string> url_error;  // what open_url answers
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
    void open_lan(const LobbyType& lobby) override {
        const auto* lan = std::get_if<LobbyType::Lan>(&lobby.kind);
        log.push_back("open lan " + (lan ? lan->address : std::string("?")));
        multiplayer = true;
    }
    void close_lobby() override {
        log.push_back("close lobby");
        multiplayer = false;
    }
    void kick(std::string player, std::string reason) override { log.push_back("kick " + player + ": " + reason); }
    void rename_world(std::string name) override { log.push_back("rename " + name); }
    std::optional<std::string> failure() const override { return failed; }
    std::optional<std::string> stop() override { return autosave_failure; }
    std::optional<std::string> failed;
    std::optional<std::string> autosave_failure;  // what stop() reports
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
    const GameStateCell& game_state() const override { return replica; }
    std::vector<OnlinePlayerLook> online_players() const override { return players; }
    std::string local_player_id() const override { return local_player; }
    GameStateCell replica = make_game_state(World("New World", 0), nullptr);
    std::vector<OnlinePlayerLook> players;
    std::string local_player = "STEAM_76561198000000001";  // the fixture's identity
};

// Answers iterate() from a script of steps; counts rise with each progress step.
struct ScriptedLoader final : menus::LoadingSource {
    std::deque<menus::LoadStep> steps;
    std::size_t queued = 0, loaded = 0;
    int* iterations = nullptr;
    std::shared_ptr<Assets> assets;
    std::optional<std::string> consume_error;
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
    std::variant<menus::LoadedContent, std::string> consume() override {
        if (consume_error) return *consume_error;
        return menus::LoadedContent{assets, nullptr, 42};
    }
};

inline std::shared_ptr<const Setting> make_string_setting(std::string_view id, std::string value) {
    return std::make_shared<const Setting>(
        SettingBuilder(id, "x", "c", "s", 0, SettingBehavior{SettingBehavior::Select{}}, SettingValue::string(std::move(value)))
            .to_setting());
}

// The settings the window and the menus read, with the base game's defaults (the pause menu on
// Escape), added to `assets`.
inline void add_window_settings(Assets& assets) {
    auto toggle = [](std::string_view id, bool on) {
        return std::make_shared<const Setting>(
            SettingBuilder(id, "x", "c", "s", 0, SettingBehavior{SettingBehavior::Toggle{}}, SettingValue::toggle(on)).to_setting());
    };
    auto binding = [](std::string_view id, KeyCode key) {
        return std::make_shared<const Setting>(SettingBuilder(id, "x", "c", "s", 0, SettingBehavior{SettingBehavior::Binding{}},
                                                              SettingValue::binding(BindingValue::key_code(key)))
                                                   .to_setting());
    };
    for (auto s : {make_string_setting("FullscreenMode:Kestrunia", "windowed"), make_string_setting("UIScale:Kestrunia", "normal"),
                   toggle("PerformanceDebug:Kestrunia", false), binding("PauseMenu:Kestrunia", KeyCode::Escape)}) {
        assets.settings.emplace(s->identifier, s);
    }
}

inline std::shared_ptr<Assets> window_assets() {
    auto assets = std::make_shared<Assets>();
    add_window_settings(*assets);
    return assets;
}

struct AppFixture {
    Log log;
    SyncOutput out;
    std::ostringstream err;
    FakeLoop loop{log};
    std::shared_ptr<FakeAudio> audio = std::make_shared<FakeAudio>(log);
    std::unique_ptr<App> app;
    ScriptedLoader* loader = nullptr;  // owned by the app while loading
    ServerDiscover* discovery = nullptr;  // owned by the app
    int iterations = 0;
    // What loading completes with; the window settings alone unless a test sets it first.
    std::shared_ptr<Assets> content = window_assets();
    // Set before the first frame: mod discovery fails, or the end of loading does.
    std::optional<std::string> find_error, consume_error;

    // `steps` is the loader's script; `queued` its number of collected items.
    explicit AppFixture(std::vector<menus::LoadStep> steps = {}, std::size_t queued = 0, MenuWindows windows = {}) {
        AppServices services;
        services.out = &out;
        services.err = &err;
        services.icon_path = std::string(KEST_SOURCE_DIR) + "/mods/kestrunia/assets/icons/Icon.png";
        services.mods_dir = std::string(KEST_SOURCE_DIR) + "/mods";
        services.start_audio = [a = audio] { return a; };
        services.windows = std::move(windows);
        services.pick_click_sound = [] { return std::size_t{1}; };
        // The LAN listener on a loopback port of its own: the game's fixed port stays free, and
        // tests can announce hosts to it. Its lines go to `out` like the game's.
        ServerDiscover::Options discovery;
        discovery.listen = platform::SocketAddress{platform::SocketAddress::kLoopback, 0};
        discovery.output = [this](std::string_view text) { out.write_text(text); };
        auto listener = std::make_unique<ServerDiscover>(std::move(discovery));
        this->discovery = listener.get();
        services.server_discover = std::move(listener);
        // Worlds started from the windows are followed without a renderer.
        services.make_client = [](App& app, std::unique_ptr<NetworkTransport> transport, std::string world_name)
            -> std::variant<std::unique_ptr<GameClient>, std::string> {
            return stand_in_client(app.assets, "STEAM_" + std::to_string(app.steam->steam_id()), std::move(transport),
                                   std::move(world_name), app.out());
        };
        services.find_content = [this, steps = std::move(steps), queued](App&) -> menus::FindContent::result_type {
            if (find_error) return *find_error;
            auto l = std::make_unique<ScriptedLoader>();
            l->consume_error = consume_error;
            l->steps.assign(steps.begin(), steps.end());
            l->queued = queued;
            l->iterations = &iterations;
            l->assets = content;
            loader = l.get();
            return std::unique_ptr<menus::LoadingSource>(std::move(l));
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
    // Shows a world played through a recording client and, when hosting, a recording host; the
    // change of screen is answered by the next frame.
    struct InWorld {
        FakeClient* client = nullptr;
        FakeHost* host = nullptr;  // null when the world is joined
    };
    InWorld enter_world(bool hosting) {
        InWorld in;
        auto c = std::make_unique<FakeClient>(log);
        in.client = c.get();
        app->client = std::move(c);
        if (hosting) {
            auto h = std::make_unique<FakeHost>(log, out);
            in.host = h.get();
            app->host = std::move(h);
        }
        app->client_plays_host = hosting;
        app->screen = AppScreen::InGame;
        return in;
    }
    std::string take_out() { return out.take(); }
    Log take_log() { return std::exchange(log, {}); }
};

}  // namespace kest::test
