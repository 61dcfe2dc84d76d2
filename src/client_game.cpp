/*
 * Ties a shared ClientState cell to the application's screen driver. ClientGame implements
 * GameClient mostly by borrowing the cell on each call and passing updates and frames to
 * ClientState's static methods. It also owns the G-buffer that the world is drawn into.
 * make_game_client builds the renderer first, sizing its face ring from the render-distance
 * setting, then builds the state from client_setup and wraps it. start_client drops the previous
 * client before calling the factory, or a make_client service when one is set, and switches to the
 * in-game screen only on success. Most borrows use try_, so a cell borrowed elsewhere makes a call
 * do nothing for that frame.
 */
#include "client_game.hpp"

#include "client_graphics.hpp"
#include "client_resources.hpp"
#include "dispatch.hpp"
#include "gl/gl.hpp"
#include "networking/transport.hpp"
#include "play_menus/chat.hpp"
#include "render/face_ring.hpp"
#include "render/gbuffer.hpp"
#include "terrain.hpp"

namespace kest {

namespace {

class ClientGame final : public GameClient {
public:
    // The replica's game-state cell and the local player id are taken out once here, so
    // game_state() and local_player_id() never borrow later; this borrows the cell, so it must not
    // be mutably borrowed when the client is made.
    ClientGame(App& app, ClientStateCell client)
        : app_(app),
          client_(std::move(client)),
          game_state_(client_.borrow()->replica.game_state),
          local_player_(client_.borrow()->local_player) {}
    ~ClientGame() override {
        // Scripts may still hold the cell (an engine frees its values when it collects): the GPU
        // memory and the connection go now.
        if (auto c = client_.try_borrow_mut()) {
            // Only when a mutable borrow succeeds; if another holder has the cell borrowed at this
            // moment, the renderer and transport stay until the state itself is destroyed.
            c.value()->graphics.reset();
            c.value()->transport.reset();
        }
        // Values the client's scripts left for their collector may hold textures and models.
        thread_script_events().release_engines();
    }

    void on_update(ui::Gui&, InputState& input, bool system_menu_open, double delta) override {
        ClientState::on_update(client_, input, system_menu_open, delta);
        // A fatal error recorded by the state, such as a failed personalization load on
        // connecting, is handed to the application after the update; it is checked again every
        // frame while it stays set.
        if (auto c = client_.try_borrow(); c && c.value()->fatal_error) app_.fail(*c.value()->fatal_error);
    }
    std::optional<SystemMenuState> take_requested_menu() override {
        auto c = client_.try_borrow_mut();
        if (!c) return std::nullopt;
        // The exchange leaves nullopt behind, so each request is handed out once; when the cell is
        // busy the request stays for a later call.
        return std::exchange(c.value()->requested_menu, std::nullopt);
    }
    // The replica's cell is set when the client is made and never replaced (a download replaces
    // the world inside it), so it is taken once.
    const GameStateCell& game_state() const override { return game_state_; }
    // Players keep the order of online_players. Each starts with their raw name and no picture;
    // only players with a received personalization get the display name and, when their profile
    // picture made a texture, its identifier. Empty when the cell is busy.
    std::vector<OnlinePlayerLook> online_players() const override {
        std::vector<OnlinePlayerLook> looks;
        auto c = client_.try_borrow();
        if (!c) return looks;
        for (const OnlinePlayer& player : c.value()->online_players) {
            OnlinePlayerLook look{player.name, std::nullopt, std::nullopt};
            if (auto it = c.value()->personalizations.find(player.name); it != c.value()->personalizations.end()) {
                look.name = play_menus::player_display_name(*c.value(), player.name);
                if (it->second.pfp) look.picture = it->second.pfp->identifier;
            }
            looks.push_back(std::move(look));
        }
        return looks;
    }
    std::string local_player_id() const override { return local_player_; }
    bool controlling() const override {
        auto c = client_.try_borrow();
        // A busy cell reads as not controlling.
        return c && c.value()->controlling;
    }
    void update_listener(AudioOutput& audio) override {
        auto c = client_.try_borrow();
        if (!c) return;
        auto g = c.value()->replica.game_state.try_borrow();
        if (!g) return;
        // The listener follows the client camera in the current world; the frame is skipped when
        // either cell is busy.
        audio.update_listener(g.value()->world, c.value()->camera.position, c.value()->camera.rotation);
    }
    void on_frame(ui::Gui& gui, platform::Window& window) override {
        const auto [width, height] = window.drawable_size();
        const gl::RenderTarget frame{0, width, height};
        bool drawn = false;
        // The G-buffer is made only while the state has a renderer; a headless state draws with
        // none.
        if (auto c = client_.try_borrow(); c && c.value()->graphics) drawn = true;
        const glm::uvec2 world_size = GBuffer::world_size({width, height}, software_driver_);
        // Remade when GBuffer::world_size, which uses the drawable size and the software-driver
        // flag, gives a size other than the current buffer's. On failure the error goes through
        // the renderer's report_once, so it prints once, and the buffer stays empty.
        if (drawn && (!gbuffer_ || gbuffer_->size != world_size)) {
            gbuffer_.reset();  // the old targets go before the new ones are made
            auto made = GBuffer::create(world_size);
            if (auto* error = std::get_if<std::string>(&made)) {
                if (auto c = client_.try_borrow_mut()) c.value()->graphics->report_once("G-buffer: " + *error);
            } else {
                gbuffer_ = std::move(std::get<GBuffer>(made));
            }
        }
        // Null tells the state there is no G-buffer this frame, for example after a failed
        // creation.
        ClientState::on_frame(client_, frame, gbuffer_ ? &*gbuffer_ : nullptr, &gui);
    }

private:
    App& app_;
    ClientStateCell client_;
    GameStateCell game_state_;
    const std::string local_player_;
    // Read once when the client is made.
    const bool software_driver_ = gl::software_renderer();
    std::optional<GBuffer> gbuffer_;
};

}  // namespace

// No root is set here, so ClientState::create stores a default root.
ClientSetup client_setup(App& app, std::unique_ptr<NetworkTransport> transport, std::string world_name) {
    ClientSetup setup;
    setup.assets = app.assets;
    // Without a client_resources service this stays null, and ClientState::create falls back to an
    // empty ClientResourceTable.
    setup.resources = app.services.client_resources ? app.services.client_resources(app) : nullptr;
    setup.player_id = "STEAM_" + std::to_string(app.steam->steam_id());
    setup.persona_name = app.steam->persona_name();
    setup.transport = std::move(transport);
    setup.world_name = std::move(world_name);
    return setup;
}

std::unique_ptr<GameClient> game_client(App& app, ClientStateCell client) {
    return std::make_unique<ClientGame>(app, std::move(client));
}

std::variant<std::unique_ptr<GameClient>, std::string> make_game_client(App& app,
                                                                       std::unique_ptr<NetworkTransport> transport,
                                                                       std::string world_name) {
    // The ring grows with the render distance later; a world starts with what it needs now.
    std::int64_t render_distance = 0;
    // With no assets, no such setting, or a non-integer value, the distance stays 0 and the ring
    // is sized by face_ring_capacity(0).
    if (auto setting = app.assets ? app.assets->get_setting(SettingIdentifier(std::string(terrain::kRenderDistanceSetting)))
                                  : nullptr)
        render_distance = setting->get_integer().value_or(0);
    auto graphics = ClientGraphics::create(face_ring_capacity(render_distance));
    // The error returns before any state is made, so the transport is destroyed with this call's
    // arguments.
    if (auto* error = std::get_if<std::string>(&graphics)) return "Failed to create the world's renderer: " + *error;
    return game_client(app, ClientState::create(client_setup(app, std::move(transport), std::move(world_name)),
                                                std::move(std::get<std::unique_ptr<ClientGraphics>>(graphics))));
}

namespace app {

// Gives the error text, which is also printed, or nothing on success. On failure app.client stays
// empty because it was reset first, and the screen is left as it was.
std::optional<std::string> start_client(App& app, std::unique_ptr<NetworkTransport> transport, std::string world_name) {
    app.client.reset();  // its face ring is freed before the next one is made
    auto& make = app.services.make_client;
    // A make_client service, when set, takes the place of make_game_client.
    auto made = make ? make(app, std::move(transport), std::move(world_name))
                     : make_game_client(app, std::move(transport), std::move(world_name));
    if (auto* error = std::get_if<std::string>(&made)) {
        app.out() << *error << "\n" << std::flush;
        return *error;
    }
    app.client = std::move(std::get<std::unique_ptr<GameClient>>(made));
    app.client_plays_host = false;
    app.screen = AppScreen::InGame;
    return std::nullopt;
}

}  // namespace app

}  // namespace kest
