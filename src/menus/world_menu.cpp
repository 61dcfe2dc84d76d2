/*
 * Runs the worlds window and the two calls that start a world: a server hosted in this program,
 * with a client joined to it over a pair of local network halves. The window keeps its selection,
 * pending delete and pending start in WorldManageMenuState. A click on New or Load only records a
 * Starting; the world is started on a later frame, once busy_line, given the shown flag, returns
 * true. start_world drops the shown client and host before building new ones. On success it
 * switches the app to the game; a failure's text lands in state.status.
 */
#include "menus/world_menu.hpp"

#include <imgui.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

#include "app.hpp"
#include "client_game.hpp"
#include "host_server_state.hpp"
#include "menus/menu_support.hpp"
#include "menus/saves.hpp"
#include "networking/local_network.hpp"
#include "ui/widgets.hpp"
#include "util/thread_rng.hpp"

namespace kest::menus {

namespace {

constexpr float content_width = 440.0f;
const TextureIdentifier load_icon("LoadIcon:Kestrunia");
// Returned to the window as its status line, while the longer message goes to app.out().
const std::string kClientFailed = "Could not start the world's client.";
const std::string kStarting = "Starting the world...";

// The server thread of the world this program hosts.
class HostedWorld final : public HostedServer {
public:
    // The HostedWorld owns the started server state, so dropping the HostedWorld drops the state;
    // every override below forwards to it unchanged.
    explicit HostedWorld(HostServerState state) : state_(std::move(state)) {}
    bool is_multiplayer() const override { return state_.is_multiplayer(); }
    void pause() override { state_.pause(); }
    void unpause() override { state_.unpause(); }
    void open_lan(const LobbyType& lobby) override { state_.open_lan(lobby); }
    void close_lobby() override { state_.close_lobby(); }
    void kick(std::string player, std::string reason) override { state_.kick(std::move(player), std::move(reason)); }
    void rename_world(std::string name) override { state_.rename_world(std::move(name)); }
    std::optional<std::string> failure() const override { return state_.failure(); }
    std::optional<std::string> stop() override { return state_.stop(); }

private:
    HostServerState state_;
};

// Replaces the shown world with one this program hosts; `file` is the save to read, if any.
// Gives the text to show when it cannot.
std::optional<std::string> start_world(App& app, const std::string& name,
                                       const std::optional<std::filesystem::path>& file) {
    // The hosted world autosaves into the folder: never while another copy of the game uses it.
    if (auto busy = claim_saves_folder(app)) return busy;
    // The local player's identity on both network halves is "STEAM_" followed by the decimal Steam
    // id.
    const std::string player = "STEAM_" + std::to_string(app.steam->steam_id());
    auto [host_half, client_half] = LocalNetwork::create_pair(player);
    // The old world goes first, client before server, as when a world is left.
    app.client.reset();
    app.host.reset();

    // A service hook, when set, supplies the options; saves_dir is always overwritten with the
    // app's folder, whatever the hook returned.
    ServerOptions options = app.services.server_options ? app.services.server_options() : ServerOptions{};
    options.saves_dir = app.services.saves_dir;
    auto host_transport = std::make_unique<LocalNetwork>(std::move(host_half));
    // With a file the server reads that save; without one it makes a new world from a fresh random
    // 64-bit seed.
    auto server = file ? HostServerState::start(*file, name, app.assets, std::move(host_transport), std::move(options))
                       : HostServerState::start_new(thread_rng().next_u64(), name, app.assets, std::move(host_transport),
                                                    std::move(options));
    auto host = std::make_unique<HostedWorld>(std::move(server));

    auto client_transport = std::make_unique<LocalNetwork>(std::move(client_half));
    std::unique_ptr<GameClient> client;
    // A make_client service replaces make_game_client when set; either gives a variant holding an
    // error text or the client.
    auto& make = app.services.make_client;
    auto made = make ? make(app, std::move(client_transport), name)
                     : make_game_client(app, std::move(client_transport), name);
    // On an error the text is printed and `client` stays null, which the next check turns into a
    // failure.
    if (auto* error = std::get_if<std::string>(&made)) app.out() << *error << "\n";
    else client = std::move(std::get<std::unique_ptr<GameClient>>(made));
    if (!client) {
        // The world shown before is gone already: back to the title menus (dropping `host` stops
        // its thread).
        app.out() << "Failed to start the world's client.\n" << std::flush;
        app.screen = AppScreen::Menus;
        return kClientFailed;
    }
    app.host = std::move(host);
    app.client = std::move(client);
    app.client_plays_host = true;
    app.screen = AppScreen::InGame;
    // Leaving the WorldManage variant means with_menu_payload discards this window's edited copy,
    // so a later visit starts with no selection or pending start.
    app.menu.kind = SystemMenuState::Main{};
    app.notice.reset();
    return std::nullopt;
}

}  // namespace

std::optional<std::string> start_new_world(App& app) {
    // A null file makes start_world seed a new world; the name is the first one unused in the
    // saves folder.
    return start_world(app, unused_world_name(new_world_name, app.services.saves_dir), std::nullopt);
}

std::optional<std::string> load_world(App& app, const std::string& name) {
    const std::string failed = "Could not open save '" + name + "': ";
    // A refused name never reaches the filesystem; the refusal text follows the "Could not open
    // save" prefix.
    if (auto refused = World::check_save_name(name)) return failed + *refused;
    const auto path = app.services.saves_dir / (name + ".Kest");
    std::error_code ec;
    // A folder named like a save is refused with EISDIR's text; `ec` makes a failed query count as
    // "not a folder" instead of throwing.
    if (std::filesystem::is_directory(path, ec)) return failed + std::strerror(EISDIR);
    // The stream only probes that the file opens and closes at once; errno then holds why the open
    // failed.
    if (!std::ifstream(path, std::ios::binary)) return failed + std::strerror(errno);
    return start_world(app, name, path);
}

void world_menu(App& app, WorldManageMenuState& state, ui::Gui& gui) {
    if (back_on_pause_key(app)) return;
    // The folder is listed again on every frame, so saves added or removed outside the game show
    // up at once.
    const SaveListing listing = get_save_files(app.services.saves_dir);
    ui::SystemWindow window("Worlds Menu");
    if (!window) return;
    ui::WindowHeader{"Worlds", app.client_assets.get(), load_icon, std::nullopt}.ui(gui);

    // While the world starts nothing else can be chosen.
    ImGui::BeginDisabled(state.starting.has_value());
    const SaveListFrame list = draw_save_list(listing.saves, state.selected, content_width);
    ImGui::EndDisabled();
    // The selection is dropped when the selected save is missing from the listing. For example,
    // once "a" is deleted, `selection_seen` comes back false and `selected` resets.
    bool selection_seen = list.selection_seen;
    if (list.clicked) {
        // A click on the selected row deselects it; any other row becomes the selection.
        if (state.selected == list.clicked) {
            selection_seen = false;
        } else {
            state.selected = list.clicked;
            selection_seen = true;
        }
    }
    if (!selection_seen) state.selected.reset();
    // Removing a save asks first, about the selected row; another selection drops the question.
    if (state.deleting != state.selected) state.deleting.reset();
    note(listing.error, content_width);
    note(state.status, content_width);
    ImGui::Separator();

    // While the question is open nothing else is drawn. An answer either way ends it, and only a
    // yes deletes.
    if (state.deleting) {
        const auto yes = ask_delete(gui, *state.deleting, content_width);
        if (yes == true) delete_save(*state.deleting, app.services.saves_dir);
        if (yes) state.deleting.reset();
        return;
    }
    if (state.starting) {
        if (busy_line(gui, kStarting, content_width, state.starting->shown)) {
            // Clearing `starting` before the start means a failure leaves the buttons usable again
            // with the reason shown; success leaves the status empty.
            const std::optional<std::string> save = std::exchange(state.starting, std::nullopt)->save;
            state.status = save ? load_world(app, *save) : start_new_world(app);
        }
        return;
    }
    const bool chosen = state.selected.has_value();
    // Load and Delete are enabled only while a save is selected.
    const auto clicked = ui::button_row(gui, {{"New"}, {"Load", chosen}, {"Delete", chosen}, {"Cancel"}}, content_width);
    if (!clicked) return;
    switch (*clicked) {
        case 0:
            state.status.reset();
            state.starting = WorldManageMenuState::Starting{std::nullopt};
            break;
        case 1:
            state.status.reset();
            if (state.selected) state.starting = WorldManageMenuState::Starting{state.selected};
            break;
        case 2: state.deleting = state.selected; break;
        // Cancel (index 3) returns to the pause menu.
        default: app.menu.kind = SystemMenuState::Paused{}; break;
    }
}

}  // namespace kest::menus
