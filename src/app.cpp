/*
 * Implements the application object. The constructor fills any LAN listener or menu window not
 * given with the game's own, and make_default starts the online service before any App exists.
 * resumed checks the content folder and icon, then opens the window, GUI and audio. Window events
 * feed the GUI and the input state, and each redraw becomes run_frame, which times the frame,
 * applies the fullscreen setting, runs app::game_run and plays at most one click. fail keeps the
 * first fatal message, and the loop exits with status 1 after that event.
 */
#include "app.hpp"

#include <array>
#include <random>
#include <sstream>
#include <thread>

#include "assets/mod.hpp"
#include "assets/setting.hpp"
#include "server_discover.hpp"

namespace kest {

namespace {

const SettingIdentifier fullscreen_setting("FullscreenMode:Kestrunia");
constexpr std::array<const char*, 3> click_sounds = {"UIInteract-1:Kestrunia", "UIInteract-2:Kestrunia",
                                                      "UIInteract-3:Kestrunia"};

// Each thread seeds its own generator once from the system's random device and reuses it; the
// result is always 0, 1 or 2.
std::size_t random_click_index() {
    thread_local std::mt19937 generator{std::random_device{}()};
    return std::uniform_int_distribution<std::size_t>(0, click_sounds.size() - 1)(generator);
}

// Plays nothing: the program runs on without sound until an audio player is given.
class SilentAudio final : public AudioOutput {
public:
    void play(const SoundIdentifier&, const std::string&) override {}
    void kill() override {}
    void update(const Assets&) override {}
};

// Formats the items as "[a, b, c]"; an empty list gives "[]".
std::string join_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += items[i];
    }
    return out + "]";
}

}  // namespace

App::App(SteamClient steam_client, AppServices given) : services(std::move(given)) {
    start = Clock::now();
    last_frame = Clock::now();
    steam = std::make_shared<SteamClient>(std::move(steam_client));
    // The App owns the listener from here on; the moved-from unique_ptr in services is left empty.
    server_discover = std::move(services.server_discover);
    if (!server_discover) {
        ServerDiscover::Options options;
        // The default listener prints to the stream out() refers to, flushing after each piece of
        // text.
        options.output = [&o = out()](std::string_view text) { o << text << std::flush; };
        server_discover = std::make_unique<ServerDiscover>(std::move(options));
    }
    // Windows not given are the stand-ins.
    auto defaults = app::default_menu_windows();
    // Moves the default in only where the slot is empty, so a window a test supplies is kept.
    auto fill = [](auto& given, auto& fallback) {
        if (!given) given = std::move(fallback);
    };
    auto& w = services.windows;
    fill(w.main_menu, defaults.main_menu);
    fill(w.settings, defaults.settings);
    fill(w.save, defaults.save);
    fill(w.worlds, defaults.worlds);
    fill(w.mods, defaults.mods);
    fill(w.servers, defaults.servers);
    fill(w.paused, defaults.paused);
    fill(w.multiplayer, defaults.multiplayer);
    fill(w.disconnected, defaults.disconnected);
}

App::~App() {
    // The world's client goes before the server it talks to, as when a world is left.
    client.reset();
    // Per HostedServer, releasing the host stops and joins its server thread.
    host.reset();
    // Loaded content holds GPU objects (shader programs, textures), which must be deleted while
    // the context they belong to is still current.
    asset_loader.reset();
    client_assets.reset();
    assets.reset();
    // The GUI's backend shuts down while the window and its context still exist.
    gui.reset();
    // The window goes last, after everything that draws into it or holds its context.
    window.reset();
}

// On failure no App is made, and the returned string is the same error text as the one printed on
// the offline line.
std::variant<std::unique_ptr<App>, std::string> App::make_default(AppServices services,
                                                                  const platform::Client::Options& platform) {
    std::ostream& out = *services.out;
    auto steam = SteamClient::create(platform, out);
    if (auto* error = std::get_if<std::string>(&steam)) {
        out << "Offline mode. Steam unavailable. Error: '" << *error << "'\n" << std::flush;
        return *error;
    }
    auto& client = std::get<SteamClient>(steam);
    out << "Online mode. User " << client.persona_name() << " (ID: " << client.steam_id() << ")\n" << std::flush;
    return std::make_unique<App>(std::move(client), std::move(services));
}

// Only the first message is kept, so a later failure in the same event cannot hide the first
// cause.
void App::fail(std::string message) {
    if (!fatal_error) fatal_error = std::move(message);
}

void App::resumed(platform::EventLoop& loop) {
    std::ostream& o = out();
    o << "Start.\n" << "Creating window...\n" << std::flush;
    platform::WindowAttributes attributes{"Kestrunia", 1280, 720, std::nullopt};
    {
        TextureSource files;
        auto bytes = files.read_file(services.icon_path.string());
        std::error_code ec;
        // The error_code overload does not throw; a folder that cannot be checked counts as
        // missing. The folder is checked before the icon, so a start from the wrong folder reports
        // the missing folder rather than a missing icon.
        if (!std::filesystem::is_directory(services.mods_dir, ec)) {
            // Started from the wrong folder, most likely: say where the content was looked for.
            fail("The game's content is missing: there is no folder '" +
                 std::filesystem::absolute(services.mods_dir, ec).lexically_normal().string() +
                 "'. Start the game from the folder that holds 'mods'.");
        } else if (std::holds_alternative<std::string>(bytes)) {
            fail("Failed to find game icon '" + services.icon_path.string() + "'");
        } else {
            auto image = files.decode_png(std::get<std::vector<std::uint8_t>>(bytes));
            auto* rgba = std::get_if<RgbaImage>(&image);
            // A failed decode and a zero-sized image are both reported as a bad icon.
            if (!rgba || rgba->width == 0 || rgba->height == 0) fail("Failed to load game icon.");
            else attributes.icon = std::move(*rgba);
        }
    }
    // Dereferences fatal_error, so it is only called once a failure has been recorded; it exits
    // before any window is made.
    auto stop = [&] {
        err() << *fatal_error << "\n" << std::flush;
        loop.exit(1);
    };
    if (fatal_error) return stop();

    auto created = loop.create_window(attributes, o);
    if (auto* error = std::get_if<std::string>(&created)) {
        fail(*error);
        return stop();
    }
    auto new_window = std::get<std::shared_ptr<platform::Window>>(std::move(created));

    const auto gpu = new_window->gpu_description();
    o << "GPU Vendor: " << gpu.vendor << "\n"
      << "GPU Renderer: " << gpu.renderer << "\n"
      << "GPU Version: " << gpu.version << "\n"
      << "GPU Shading Language Version(s): " << join_list(gpu.shading_language_versions) << "\n"
      << "Setting up GUI...\n"
      << std::flush;
    auto new_gui = std::make_shared<ui::Gui>(loop.create_gui_backend(*new_window));

    o << "Starting audio...\n" << std::flush;
    // When no starter is given, or the starter gives null, the game runs silent instead of
    // failing.
    std::shared_ptr<AudioOutput> new_audio = services.start_audio ? services.start_audio() : nullptr;
    if (!new_audio) new_audio = std::make_shared<SilentAudio>();

    audio = std::move(new_audio);
    gui.reset();  // an old GUI leaves its window before that window goes
    gui = std::move(new_gui);
    window = std::move(new_window);
    o << "Alive!\n" << std::flush;
}

// Every event reaches the GUI (once one exists) and the input state before its own handling.
void App::window_event(platform::EventLoop& loop, const WindowEvent& event) {
    if (gui) gui->process_event(event);
    input.window_event(event, out());
    if (const auto* resized = std::get_if<WindowEvent::Resized>(&event.kind)) {
        // A zero size, as from a minimised window, is raised to 1, so a 0x0 resize gives a 1x1
        // surface.
        if (window) window->resize_surface(std::max(resized->width, 1u), std::max(resized->height, 1u));
    } else if (std::holds_alternative<WindowEvent::CloseRequested>(event.kind)) {
        out() << "Close requested. Closing...\n" << std::flush;
        loop.exit(0);
    } else if (std::holds_alternative<WindowEvent::RedrawRequested>(event.kind)) {
        if (window && gui) run_frame(loop);
    }
    // A failure raised during this event, including inside run_frame, ends the loop here; when the
    // loop is already exiting, it is not asked to exit a second time.
    if (fatal_error && !loop.exiting()) {
        err() << *fatal_error << "\n" << std::flush;
        loop.exit(1);
    }
}

// Raw mouse deltas are added to the input state; other device events are ignored.
void App::device_event(const DeviceEvent& event) {
    if (const auto* motion = std::get_if<DeviceEvent::MouseMotion>(&event.kind)) {
        input.add_mouse_motion(motion->dx, motion->dy);
    }
}

// The loading screen is never calm. In game, the frame is calm only while a system window such as
// Paused is open, not while the player plays under Main.
bool App::calm() const {
    return screen == AppScreen::Menus || (screen == AppScreen::InGame && !menu.is<SystemMenuState::Main>());
}

void App::about_to_wait(platform::EventLoop& loop) {
    if (calm()) {
        const auto next = last_frame + kCalmFramePeriod;
        if (Clock::now() < next) {
            if (services.wait_until) services.wait_until(next);
            else std::this_thread::sleep_until(next);
        }
    }
    loop.request_redraw();
}

void App::exiting(platform::EventLoop& loop) {
    if (audio) audio->kill();
    // Gives the fade that kill starts a quarter of a second before the loop ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    loop.exit(fatal_error ? 1 : 0);
}

void App::display_lost() {
    err() << "The connection to the display was lost: ending the game.\n" << std::flush;
    // Without a hosted world there is no server to stop and no autosave to report.
    if (!host) return;
    out() << "Server shutting down...\n" << std::flush;
    if (auto failed = host->stop()) err() << "Your world could not be saved: " << *failed << "\n" << std::flush;
}

void App::run_frame(platform::EventLoop& loop) {
    const auto now = Clock::now();
    delta = std::chrono::duration<double>(now - last_frame).count();
    elapsed = std::chrono::duration<double>(now - start).count();
    last_frame = now;

    if (assets) {
        auto setting = assets->get_setting(fullscreen_setting);
        if (!setting) return fail("The setting 'FullscreenMode:Kestrunia' is missing: the base mod is broken.");
        // Only the exact text "borderless" turns it on; any other value, or no value, means
        // windowed.
        const bool borderless = setting->get_value() == std::optional<std::string>("borderless");
        // fullscreen_applied_ starts empty, so the first frame with content always applies the
        // setting; after that, the window is called only when the value changes.
        if (fullscreen_applied_ != borderless) {
            window->set_borderless_fullscreen(borderless);
            fullscreen_applied_ = borderless;
        }
    }

    window->clear_frame(0.0f, 0.0f, 0.0f, 1.0f);
    auto frame_gui = gui;  // held for the frame: a window function may not drop it under us
    app::game_run(*this, *frame_gui, loop);
    frame_gui->paint();

    // One sound at most, however many clicks and drags the pass saw.
    if (frame_gui->interacted() && assets && audio) {
        const std::size_t pick = services.pick_click_sound ? services.pick_click_sound() : random_click_index();
        // The modulo keeps an injected pick in range: 4 plays the second sound.
        audio->play(SoundIdentifier(click_sounds[pick % click_sounds.size()]), "UI:Kestrunia");
    }

    if (auto error = window->swap_buffers()) fail("Failed to swap buffers: " + *error);
    // Runs after the buffers are swapped, so a watching tool sees the frame as painted.
    if (services.after_frame) services.after_frame(*this);
}

}  // namespace kest
