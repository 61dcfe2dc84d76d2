/*
 * Runs a headless game client inside tests. Each `on_update` first lets the transport process at
 * the replica's current tick, then checks the pause key, then drains a bounded number of network
 * events into the replica. A world download replaces the replica's world and only then are partial
 * worlds applied. Menu requests (pause, or the disconnection notice) are kept in one slot that
 * `take_requested_menu` empties, so a later request overwrites an earlier one not yet taken.
 */
#include "support/stand_in_client.hpp"

#include "assets/mod.hpp"
#include "networking/transport.hpp"
#include "partial_world.hpp"
#include "util/overloaded.hpp"

namespace kest::test {

namespace {

// The pause key binding is looked up under this setting each frame; when the assets do not define
// it, the pause key is ignored.
const SettingIdentifier pause_setting("PauseMenu:Kestrunia");
// Events beyond this count stay queued in the transport and are handled on a later frame.
constexpr int max_events_per_frame = 100;

class StandInClient final : public GameClient {
public:
    // `world_name_` and `assets_` are declared before `replica_`, so they copy the arguments
    // before `replica_` moves from them; reordering the members would leave the copies empty.
    StandInClient(std::shared_ptr<const Assets> assets, std::string player, std::unique_ptr<NetworkTransport> transport,
                      std::string world_name, std::ostream& out)
        : assets_(assets),
          player_(std::move(player)),
          world_name_(world_name),
          transport_(std::move(transport)),
          replica_{make_game_state(World(std::move(world_name), 0), std::move(assets)), {}},
          out_(out) {}

    void on_update(ui::Gui&, InputState& input, bool system_menu_open, double) override {
        transport_->process(replica_.game_state.borrow()->world.tick);
        if (!system_menu_open) {
            auto pause = assets_->get_setting(pause_setting);
            if (pause && input.get_binding_down(*pause)) {
                out_ << "Open paused\n" << std::flush;
                requested_ = SystemMenuState{SystemMenuState::Paused{}};
                input.swap();  // the pause menu, drawn later in this frame, must not see the key go down
            }
        }
        for (int i = 0; i < max_events_per_frame; ++i) {
            auto event = transport_->try_dequeue_event();
            if (!event) break;
            handle(std::move(*event));
        }
    }
    // Each request is handed out once; a second call returns nothing until a new request is made.
    std::optional<SystemMenuState> take_requested_menu() override { return std::exchange(requested_, std::nullopt); }
    bool controlling() const override { return true; }
    void update_listener(AudioOutput&) override {}
    void on_frame(ui::Gui&, platform::Window&) override {}
    const GameStateCell& game_state() const override { return replica_.game_state; }
    std::vector<OnlinePlayerLook> online_players() const override {
        std::vector<OnlinePlayerLook> looks;
        for (const OnlinePlayer& p : online_) looks.push_back({p.name, std::nullopt, std::nullopt});
        return looks;
    }
    std::string local_player_id() const override { return player_; }

private:
    // A `Kicked` message seen earlier gives the disconnection reason in place of the one the
    // transport reports.
    void handle(NetworkEvent event) {
        std::visit(Overloaded{
                       [&](NetworkEvent::Disconnected& d) { disconnect(kicked_.value_or(d.reason)); },
                       [&](NetworkEvent::ServerMessage& m) { handle(std::move(m.message)); },
                       [](auto&) {},
                   },
                   event.kind);
    }

    // Until a download succeeds, `downloaded_` stays false and every partial world is dropped; a
    // failed load asks for the disconnection notice with the loader's error.
    void handle(ServerNetworkMessage message) {
        std::visit(Overloaded{
                       [&](ServerNetworkMessage::WorldDownload& d) {
                           out_ << "Received world download. Loading...\n" << std::flush;
                           auto loaded = World::load_taking(std::move(d.body), world_name_, *assets_);
                           if (auto* error = std::get_if<std::string>(&loaded)) return disconnect("Failed to load the world: " + *error);
                           replica_.game_state.borrow_mut()->world = std::get<World>(std::move(loaded));
                           downloaded_ = true;
                       },
                       [&](ServerNetworkMessage::PartialWorld& p) {
                           if (!downloaded_) return;
                           // An update without players leaves the list as it was.
                           if (!p.update.online_players.empty()) online_ = p.update.online_players;
                           PartialWorld::apply(std::move(p.update), replica_);
                       },
                       [&](ServerNetworkMessage::Kicked& k) { kicked_ = k.reason; },
                       [](auto&) {},
                   },
                   message.kind);
    }

    // Replaces any pending request, so a pause asked for earlier in the same frame is lost.
    void disconnect(std::string reason) { requested_ = SystemMenuState{SystemMenuState::Disconnected{std::move(reason)}}; }

    std::shared_ptr<const Assets> assets_;
    std::string player_;
    std::string world_name_;
    std::unique_ptr<NetworkTransport> transport_;
    ReplicaClient replica_;
    std::ostream& out_;
    std::optional<SystemMenuState> requested_;
    std::optional<std::string> kicked_;
    std::vector<OnlinePlayer> online_;
    bool downloaded_ = false;
};

}  // namespace

// The client is returned only through the `GameClient` interface.
std::unique_ptr<GameClient> stand_in_client(std::shared_ptr<const Assets> assets, std::string player_id,
                                            std::unique_ptr<NetworkTransport> transport, std::string world_name,
                                            std::ostream& out) {
    return std::make_unique<StandInClient>(std::move(assets), std::move(player_id), std::move(transport),
                                           std::move(world_name), out);
}

}  // namespace kest::test
