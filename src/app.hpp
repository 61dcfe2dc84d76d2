#pragma once
// The application object that the window shell drives: it opens the window with its OpenGL
// context and GUI, receives every window event, runs one frame per redraw and silences the sound
// on the way out. The per-frame logic, screens and menus, is app::game_run.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "assets/identifier.hpp"
#include "game_state.hpp"
#include "input.hpp"
#include "menus/loading_screen.hpp"
#include "menus/system_menu_state.hpp"
#include "platform/steam_client.hpp"
#include "platform/window.hpp"
#include "platform/window_event.hpp"
#include "ui/gui.hpp"
#include "util/folder_lock.hpp"

namespace kest {

struct Assets;
class ClientAssets;
class ClientResources;
class NetworkTransport;
class World;
class App;
struct ServerOptions;
struct LobbyType;

enum class AppScreen : std::uint8_t { Loading = 0, Menus = 1, InGame = 2 };

// The sound the frame loop asks of the audio player.
class AudioOutput {
public:
    virtual ~AudioOutput() = default;
    // Plays the sound on the named track; a sound the client assets lack plays nothing.
    virtual void play(const SoundIdentifier& sound, const std::string& track) = 0;
    // Fades every named track out.
    virtual void kill() = 0;
    // Applies the volume settings.
    virtual void update(const Assets& assets) = 0;
    // Once per in-game frame: the listener at the camera; one-shots of entities the world no
    // longer holds are forgotten.
    virtual void update_listener(const World&, const glm::dvec3& /*position*/, const glm::quat& /*rotation*/) {}
};

// The world this client hosts, while it is shown. Releasing it stops and joins the server thread.
class HostedServer {
public:
    virtual ~HostedServer() = default;
    virtual bool is_multiplayer() const = 0;
    virtual void pause() = 0;
    virtual void unpause() = 0;
    // Asks for a lobby that takes remote players (applied at the server's next tick) and resumes.
    virtual void open_lan(const LobbyType& lobby) = 0;
    // Asks for the offline lobby, which disconnects every remote player, and pauses.
    virtual void close_lobby() = 0;
    // Closes the player's connection at the server's next tick.
    virtual void kick(std::string player, std::string reason) = 0;
    // The hosting player saved the world under `name`: its autosaves follow that name from the
    // server's next one on.
    virtual void rename_world(std::string name) = 0;
    // The error that ended the server thread (its world could not be read, say), if one did.
    virtual std::optional<std::string> failure() const = 0;
    // Stops the server thread, which writes its world's autosave one last time; gives why that
    // autosave failed, if it did.
    virtual std::optional<std::string> stop() { return std::nullopt; }
};

// A player of the shown world as the host last listed them, with what their look gives, if it
// arrived: the display name and the profile picture (a texture of the client assets).
struct OnlinePlayerLook {
    std::string id;
    std::optional<std::string> name;
    std::optional<TextureIdentifier> picture;
    bool operator==(const OnlinePlayerLook&) const = default;
};

// The client of the shown world.
class GameClient {
public:
    virtual ~GameClient() = default;
    // Network follow-up and the player's input, before the frame's GUI pass.
    virtual void on_update(ui::Gui& gui, InputState& input, bool system_menu_open, double delta) = 0;
    // A menu the client asks for (the pause key, a lost connection), taken once.
    virtual std::optional<SystemMenuState> take_requested_menu() = 0;
    // The player controls their entity: no script window open and chat closed.
    virtual bool controlling() const = 0;
    // Audio listener at the camera.
    virtual void update_listener(AudioOutput& audio) = 0;
    // Draws the world into the frame, inside the in-game GUI pass.
    virtual void on_frame(ui::Gui& gui, platform::Window& window) = 0;
    // The client's copy of the world, which the save window writes.
    virtual const GameStateCell& game_state() const = 0;
    // The players online, in the host's order; empty while the client state is in use.
    virtual std::vector<OnlinePlayerLook> online_players() const = 0;
    // The local player's id ("STEAM_" and the decimal id).
    virtual std::string local_player_id() const = 0;
};

// The LAN server listener (server_discover.hpp) as the screen driver and the servers window use it.
class LanDiscovery {
public:
    virtual ~LanDiscovery() = default;
    // Listens (opening the socket when needed) and takes at most one announcement; once a frame.
    virtual void update() = 0;
    // Forgets every server found and closes the socket.
    virtual void reset() = 0;
    // "a.b.c.d:port" of every host found since the last reset.
    virtual std::vector<std::string> servers() const = 0;
};

// The system windows, one function each, taking the payload copy they may edit.
struct MenuWindows {
    std::function<void(App&, ui::Gui&, platform::EventLoop&)> main_menu;
    std::function<void(App&, SystemMenuState::Settings& state, ui::Gui&)> settings;
    std::function<void(App&, ui::Gui&, SystemMenuState::SaveGame& state)> save;
    std::function<void(App&, WorldManageMenuState& state, ui::Gui&)> worlds;
    std::function<void(App&, std::optional<std::string>& selected, ui::Gui&)> mods;
    std::function<void(App&, ui::Gui&, SystemMenuState::Servers& state)> servers;
    std::function<void(App&, ui::Gui&)> paused;
    std::function<void(App&, ui::Gui&)> multiplayer;
    std::function<void(App&, ui::Gui&, const std::string& reason)> disconnected;
};

// Everything the application object is given rather than makes: the slices that fill the game
// plug in here, and tests put fakes in their place.
struct AppServices {
    std::ostream* out = &std::cout;
    std::ostream* err = &std::cerr;
    menus::FindContent find_content;
    std::function<std::shared_ptr<AudioOutput>()> start_audio;
    std::unique_ptr<LanDiscovery> server_discover;
    MenuWindows windows;
    // Joins a lobby (after networking was found available) and gives the world's client.
    std::function<std::unique_ptr<GameClient>(App&, std::uint64_t lobby_id)> join_lobby;
    // Makes the client of a world whose host `transport` reaches; the error text when it cannot be
    // made. Empty: the game's client on the window's GPU.
    std::function<std::variant<std::unique_ptr<GameClient>, std::string>(App&, std::unique_ptr<NetworkTransport>,
                                                                       std::string world_name)>
        make_client;
    // What the client takes of the loaded client assets. Empty: nothing (no world is drawn).
    std::function<std::shared_ptr<ClientResources>(App&)> client_resources;
    // The options hosted servers start with (where they print, what runs their script events);
    // their saves folder is saves_dir. Empty: the defaults.
    std::function<ServerOptions()> server_options;
    // The saved worlds, one "<name>.Kest" file each.
    std::filesystem::path saves_dir = "./saves";
    // What the settings window saves and reads back.
    std::filesystem::path preferences_file = "preferences.toml";
    // Runs after each frame is painted (tools that watch the GUI); nothing when empty.
    std::function<void(App&)> after_frame;
    // Waits until the given instant before the next calm frame; a plain sleep when empty.
    std::function<void(std::chrono::steady_clock::time_point)> wait_until;
    // An index in 0..3 for the click sound; the thread's random generator when empty.
    std::function<std::size_t()> pick_click_sound;
    std::filesystem::path icon_path = "./mods/kestrunia/assets/icons/Icon.png";
    // Where the game's content is; the window's icon comes from it.
    std::filesystem::path mods_dir = "./mods";
};

class App final : public platform::ApplicationHandler {
public:
    using Clock = std::chrono::steady_clock;
    // While only menus show (the title menus, or a world behind a system window), frames come at
    // most this often: an idle menu need not keep a core busy, with or without vsync.
    static constexpr Clock::duration kCalmFramePeriod = std::chrono::microseconds(16667);

    InputState input;
    std::string connect_address = "127.0.0.1:42202";
    std::unique_ptr<menus::LoadingSource> asset_loader;
    SystemMenuState menu;
    double delta = 0.0;    // seconds from the previous frame's start to this one's
    double elapsed = 0.0;  // seconds from creation to this frame's start
    Clock::time_point start;
    Clock::time_point last_frame;
    std::shared_ptr<SteamClient> steam;
    std::unique_ptr<LanDiscovery> server_discover;
    std::shared_ptr<platform::Window> window;
    std::shared_ptr<ui::Gui> gui;
    std::shared_ptr<AudioOutput> audio;
    std::shared_ptr<ClientAssets> client_assets;
    std::shared_ptr<const Assets> assets;
    menus::LoadingStatistics loading_statistics;  // recorded when loading completed
    std::unique_ptr<HostedServer> host;
    std::unique_ptr<GameClient> client;
    // `client` plays the world `host` runs (not a world joined since, while the host goes on).
    bool client_plays_host = false;
    AppScreen screen = AppScreen::Loading;
    AppScreen previous_screen = AppScreen::Loading;
    AppServices services;
    // The in-game dispatch last reported this lost connection.
    bool disconnect_reported = false;
    // The saves folder, once this copy of the game has hosted or saved a world there; another copy
    // finds it in use rather than overwriting its worlds.
    std::optional<FolderLock> saves_lock;
    // A line the title menus show the player (the world could not be saved on leaving, say).
    std::optional<std::string> notice;
    // Set when the game cannot go on (a broken installation): the loop ends after the frame
    // with status 1 and this text on standard error.
    std::optional<std::string> fatal_error;

    App(SteamClient steam, AppServices services);
    ~App() override;
    App(App&&) = delete;

    // Starts the online service and prints "Online mode. User <name> (ID: <id>)", or the offline
    // line and gives the error text when the service cannot start.
    static std::variant<std::unique_ptr<App>, std::string> make_default(AppServices services,
                                                                        const platform::Client::Options& platform);

    std::ostream& out() const { return *services.out; }
    std::ostream& err() const { return *services.err; }

    // Whether this frame is a calm one: the title menus, or a world behind a system window.
    bool calm() const;

    // The window shell's handlers. Before the redraw of a calm frame, `about_to_wait` waits until
    // kCalmFramePeriod after the previous frame's start.
    void resumed(platform::EventLoop& loop) override;
    void window_event(platform::EventLoop& loop, const WindowEvent& event) override;
    void device_event(const DeviceEvent& event) override;
    void about_to_wait(platform::EventLoop& loop) override;
    void exiting(platform::EventLoop& loop) override;
    // Says so on standard error and stops a hosted world's server, which writes its autosave.
    void display_lost() override;

    // Ends the program at the end of this event with `message` on standard error.
    void fail(std::string message);

private:
    void run_frame(platform::EventLoop& loop);
    std::optional<bool> fullscreen_applied_;
};

namespace app {

// Pixels per point from "UIScale:Kestrunia": small 1.0, normal 1.5, large 2.25, huge 3.0; any
// other text counts as normal. Nothing when the setting is missing.
std::optional<float> get_ui_scale(const Assets& assets);

// One frame of the application's state machine: screen-change reactions, volumes, the platform
// callbacks, at most one lobby join request, the current screen, and the input roll-over.
void game_run(App& app, ui::Gui& gui, platform::EventLoop& loop);

// The game's system windows.
MenuWindows default_menu_windows();

// Shows a world: the old client is dropped first (with its GPU memory), then the client of the
// world that `transport` reaches is made (`world_name` names its replica until the world
// arrives) and the screen becomes InGame. Gives the error text, printed, when the client cannot be
// made; the screen then stays.
std::optional<std::string> start_client(App& app, std::unique_ptr<NetworkTransport> transport, std::string world_name);


}  // namespace app

}  // namespace kest
