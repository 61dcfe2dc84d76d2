// A hosted world end to end: the host thread, the local client through the in-process pair and a
// remote player through a second transport, with a Player entity whose script takes "Input".
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <mutex>

#include "dispatch.hpp"
#include "host_server_state.hpp"
#include "modules/handles.hpp"
#include "networking/local_network.hpp"
#include "support/script_fixture.hpp"
#include "support/server_support.hpp"
#include "support/temp_dir.hpp"
#include "support/test_client.hpp"
#include "support/image_files.hpp"

namespace kest {
namespace {

namespace fs = std::filesystem;
using modules::EntityHandle;
using modules::GameStateHandle;

// Player names used as connection identities: this one for the hosting player, the next for the
// remote one.
constexpr const char* kLocal = "STEAM_76561197960287930";
constexpr const char* kRemote = "STEAM_76561197960287931";

// ---- the test Player: natives for its script

bool has_input(const MetaDataContainer& metadata, std::string key) { return metadata.contains(key); }
std::string player_of(const EntityHandle& e) {
    // Returns an empty string when the entity lacks the metadata, so the script's player check
    // then matches no non-empty player name.
    const std::string* id = e.read()->metadata.get_as<std::string>("PlayerIdentifier");
    return id ? *id : "";
}
// Writes through a mutable borrow of the entity, so the move shows up in the next update the host
// sends.
void walk(const EntityHandle& e, double dx, double dy, double dz) { e.write()->position += glm::dvec3(dx, dy, dz); }
void break_below(const GameStateHandle& gs, const EntityHandle& e) {
    const glm::dvec3 p = e.read()->position;
    // Floors each coordinate, so a position of -0.5 falls in cell -1. The target is the cell
    // directly beneath the one holding the entity.
    const VoxelLocation below{static_cast<std::int64_t>(std::floor(p.x)), static_cast<std::int64_t>(std::floor(p.y)) - 1,
                              static_cast<std::int64_t>(std::floor(p.z))};
    GameState::break_voxel(below, gs.cell, e.cell);
}

const modules::ModuleTable& player_module() {
    // Built on the first call and kept; C++ guarantees the static is initialised exactly once even
    // if several threads call this at the same time.
    static const modules::ModuleTable table = [] {
        modules::ModuleBuilder m("testplayer");
        // The string lists give the argument names the module exposes for each native.
        m.fn<&has_input>("has_input", {"metadata", "key"});
        m.fn<&player_of>("player_of", {"entity"});
        m.fn<&walk>("walk", {"entity", "dx", "dy", "dz"});
        m.fn<&break_below>("break_below", {"game_state", "entity"});
        return m.build();
    }();
    return table;
}

// Moves on "Input:Forward", breaks the voxel below on "Input:Primary"; only its own player's input.
constexpr const char* kPlayerScript = R"(
function on_action(entity, player, action, metadata, game_state)
    if action ~= "Input" or player ~= testplayer.player_of(entity) then return event.ACCEPT end
    if testplayer.has_input(metadata, "Input:Primary") then testplayer.break_below(game_state, entity) end
    if testplayer.has_input(metadata, "Input:Forward") then testplayer.walk(entity, 1, 0, 0) end
    return event.ACCEPT
end
)";

// Entity events run the entity's script; the test voxels have no scripts and accept everything.
class PlayerScripts final : public EventSink {
public:
    explicit PlayerScripts(DispatchOptions options) : scripts_(std::move(options)) {}
    // No script runs for voxels; every voxel event gets the same false answer.
    bool voxel_event(const VoxelVariantHandle&, const VoxelLocation&, const VoxelEvent&, const GameStateCell&) override {
        return false;
    }
    bool entity_event(const std::shared_ptr<const EntityPrefab>& prefab, const EntityCell& entity,
                      const EntityEvent& event, const GameStateCell& game_state) override {
        // Entity events go to the entity's prefab script, so "Input" actions reach `on_action` in
        // `kPlayerScript`.
        return scripts_.entity_event(prefab, entity, event, game_state);
    }

private:
    ScriptEventSink scripts_;
};

// The remote player's way in: the host half of a second pair, which can also end the connection.
class RemoteLink final : public NetworkTransport {
public:
    // Wraps the host half of the remote pair so the test can cut it off with a kick.
    explicit RemoteLink(LocalNetwork inner) : inner_(std::move(inner)) {}
    // After a kick, everything addressed to the remote player is dropped.
    void send_to_player(std::string player, ServerNetworkMessage message) override {
        if (!closed_) inner_.send_to_player(std::move(player), std::move(message));
    }
    void broadcast(ServerNetworkMessage message) override {
        if (!closed_) inner_.broadcast(std::move(message));
    }
    // Only client-side code sends client messages, so this host-side link ignores them.
    void send(ClientNetworkMessage) override {}
    // Acts only on its own player. The Kicked message goes out before closing, so the client still
    // receives the reason. The pending flag then makes the next poll report the disconnect exactly
    // once.
    void kick(std::string player, const std::string& reason) override {
        if (closed_ || player != inner_.player_name()) return;
        inner_.send_to_player(player, ServerNetworkMessage{ServerNetworkMessage::Kicked{reason}});
        closed_ = true;
        disconnect_pending_ = true;
    }
    std::optional<NetworkEvent> try_dequeue_event() override {
        // The disconnect is reported first; after that the link yields no events.
        if (disconnect_pending_) {
            disconnect_pending_ = false;
            return NetworkEvent{NetworkEvent::PlayerDisconnected{inner_.player_name(), {}}};
        }
        if (closed_) return std::nullopt;
        return inner_.try_dequeue_event();
    }
    void process(std::uint64_t) override {}

private:
    LocalNetwork inner_;
    bool closed_ = false;
    bool disconnect_pending_ = false;
};

// Every record of a world in a fixed order: two worlds with equal texts hold the same state.
std::string canonical(const World& world) {
    // Writes tick, seed, metadata, then chunks in x-y-z order, entities by id value, and players
    // by name through `std::map`. Sorting makes two worlds with the same records give the same
    // bytes, whatever order their containers iterate in.
    ByteListWriter w;
    bytehelper::write_u64(w, world.tick);
    bytehelper::write_u64(w, world.seed);
    bytehelper::write_metadata(w, world.metadata);
    std::vector<ChunkLocation> chunks;
    for (const auto& [at, chunk] : world.chunks) chunks.push_back(at);
    std::sort(chunks.begin(), chunks.end(), [](const ChunkLocation& a, const ChunkLocation& b) {
        return std::tie(a.x, a.y, a.z) < std::tie(b.x, b.y, b.z);
    });
    for (const ChunkLocation& at : chunks) world.chunks.at(at).save(w);
    std::vector<EntityId> ids;
    for (const auto& [id, cell] : world.entities) ids.push_back(id);
    std::sort(ids.begin(), ids.end(), [](EntityId a, EntityId b) { return a.value < b.value; });
    for (EntityId id : ids) world.entities.at(id).borrow()->save(w);
    std::map<std::string, std::optional<EntityId>> players(world.players.begin(), world.players.end());
    for (const auto& [name, id] : players) {
        bytehelper::write_string(w, name);
        // A player without an entity is written with id 0.
        bytehelper::write_u64(w, id ? id->value : 0);
    }
    const auto bytes = w.take();
    return std::string(bytes.begin(), bytes.end());
}

class HostEndToEnd : public test::ScriptFixture {
protected:
    HostEndToEnd() : ScriptFixture("kest_host_e2e_") {}

    // Replaces all entity prefabs with the one scripted Player. An autosave interval of 1 makes
    // sure the run writes the autosave file that the test loads at its end.
    void SetUp() override {
        ScriptFixture::SetUp();
        // The registered Player runs the script above.
        content.assets.entity_prefabs.clear();
        auto player = std::make_shared<const EntityPrefab>(EntityIdentifier("Player:Kestrunia"), "Player",
                                                            Reloader::unwatched(write("player.lua", kPlayerScript)));
        content.assets.entity_prefabs.insert_or_assign(player->identifier, player);
        content.set_autosave_interval(1);
    }

    ServerOptions options() {
        ServerOptions o;
        // The host thread writes output while the test thread reads it, so both sides take the
        // same mutex.
        o.output = [this](std::string_view s) {
            std::lock_guard lock(mutex);
            printed += s;
        };
        o.saves_dir = saves.path;
        auto api = test::standard_api_with(player_module());
        // Each call makes a new sink whose engines carry the standard API plus `testplayer`. The
        // script can call `testplayer.*` only because of this.
        o.make_event_sink = [this, api] {
            DispatchOptions d;
            d.make_engine = [api](const modules::EngineOptions& e) { return modules::create_engine(api, e); };
            d.output = [this](std::string_view s) {
                std::lock_guard lock(mutex);
                printed += s;
            };
            return std::make_unique<PlayerScripts>(std::move(d));
        };
        // Captures the shared slot rather than its value, so it sees the remote half the test
        // stores later. It moves that half out and empties the slot, so a second lobby gets
        // nullptr.
        o.lobby_transport = [slot = remote_slot](const LobbyType&) -> std::unique_ptr<NetworkTransport> {
            if (!*slot) return nullptr;
            auto link = std::make_unique<RemoteLink>(std::move(**slot));
            slot->reset();
            return link;
        };
        return o;
    }
    std::string output() {
        std::lock_guard lock(mutex);
        return printed;
    }

    test::ServerContent content;
    test::TempDir saves;
    // Shared with the `lobby_transport` lambda. It must be filled before `open_lan` asks for a
    // transport.
    std::shared_ptr<std::optional<LocalNetwork>> remote_slot = std::make_shared<std::optional<LocalNetwork>>();
    std::mutex mutex;
    std::string printed;
};

TEST_F(HostEndToEnd, PlayConnectsActsChatsIsKickedPausesAndStopsWithASave) {
    auto [host_half, client_half] = LocalNetwork::create_pair(kLocal);
    // Held in an optional so `reset()` can stop the host mid-test, and the test can then read the
    // output and the save it leaves behind.
    std::optional<HostServerState> host;
    host.emplace(HostServerState::start_new(0xC0FFEE, "E2E", content.shared_assets(),
                                            std::make_unique<LocalNetwork>(std::move(host_half)), options()));
    test::TestClient local(std::make_unique<LocalNetwork>(std::move(client_half)), content.shared_assets());
    const PersonalizationMessage look{"Local Player", test::png_bytes(8, 8), test::png_bytes(64, 64)};
    local.look = look;

    // Connected, the world, the player's entity, the look sent back.
    ASSERT_TRUE(local.wait_for([&] { return local.connected && local.downloaded && bool(local.entity_of(kLocal)); }))
        << output();
    // The world download must finish without an error before the client's view of the world is
    // compared with the host's.
    EXPECT_FALSE(local.download_error);
    EXPECT_TRUE(local.saw_chat(kLocal, "*Connected.*"));
    ASSERT_TRUE(local.wait_for([&] { return local.looks.count(kLocal) == 1; }));
    EXPECT_EQ(local.looks.at(kLocal), look);
    const EntityCell me = local.entity_of(kLocal);
    const EntityId my_id = me.borrow()->id;
    const glm::dvec3 spawn = me.borrow()->position;
    EXPECT_NE(output().find(std::string("Spawned player for '") + kLocal + "'"), std::string::npos);

    // "Input" reaches the Player script: the voxel below breaks, then the entity steps forward.
    const VoxelLocation below{static_cast<std::int64_t>(spawn.x), static_cast<std::int64_t>(spawn.y) - 1,
                              static_cast<std::int64_t>(spawn.z)};
    // The voxel below must exist and be solid, or breaking it would prove nothing.
    ASSERT_TRUE(local.world().get_voxel(below));
    EXPECT_NE((*local.world().get_voxel(below))->prefab->identifier, VoxelIdentifier("Air:Kestrunia"));
    MetaDataContainer primary;
    primary.set("Input:Primary", MetaData::tag());
    local.action(ActionTarget{my_id}, "Input", primary);
    // Breaking runs on the host thread; the test waits until the client's copy shows air in that
    // cell.
    ASSERT_TRUE(local.wait_for([&] {
        auto v = local.world().get_voxel(below);
        return v && (*v)->prefab->identifier == VoxelIdentifier("Air:Kestrunia");
    })) << output();
    MetaDataContainer forward;
    forward.set("Input:Forward", MetaData::tag());
    local.action(ActionTarget{my_id}, "Input", forward);
    // One "Forward" moves exactly 1 along x, as `walk(entity, 1, 0, 0)` in the script.
    ASSERT_TRUE(local.wait_for([&] {
        auto e = local.entity_of(kLocal);
        return e && e.borrow()->position.x == spawn.x + 1;
    })) << output();

    // Chat and a script command of the hosting player.
    local.chat("hello");
    local.chat("/execute 1 + 2");
    // The command's result "3" comes as a chat line with no player.
    ASSERT_TRUE(local.wait_for([&] { return local.saw_chat(kLocal, "hello") && local.saw_chat(std::nullopt, "3"); }));

    // A remote player joins through a lobby: it cannot run scripts or steer the local player.
    auto [remote_host_half, remote_client_half] = LocalNetwork::create_pair(kRemote);
    *remote_slot = std::move(remote_host_half);
    test::TestClient remote(std::make_unique<LocalNetwork>(std::move(remote_client_half)), content.shared_assets());
    host->open_lan(LobbyType{LobbyType::Lan{"0.0.0.0:42202"}});
    EXPECT_TRUE(host->is_multiplayer());
    ASSERT_TRUE(remote.wait_for([&] { return remote.downloaded && bool(remote.entity_of(kRemote)); })) << output();
    remote.chat("/exec 1 + 2");
    // The script ignores this input because the acting player does not match `PlayerIdentifier`,
    // so the local entity must not move.
    remote.action(ActionTarget{my_id}, "Input", forward);
    remote.chat("hi from afar");
    ASSERT_TRUE(local.wait_for([&] { return local.saw_chat(kRemote, "hi from afar"); }));
    ASSERT_TRUE(remote.wait_for([&] { return remote.saw_chat(std::nullopt, "Invalid command: 'exec'"); }));
    EXPECT_FALSE(local.saw_chat(std::nullopt, "/exec 1 + 2"));  // the echo went to the sender alone
    // The update of the pass that handled the remote action follows its chat.
    const std::size_t seen = local.partials;
    // Waits for two further partial updates, so the one from the pass that handled the remote
    // action has arrived before the position is checked.
    ASSERT_TRUE(local.wait_for([&] { return local.partials > seen + 1; }));
    EXPECT_EQ(local.entity_of(kLocal).borrow()->position.x, spawn.x + 1);

    // The kick ends the remote connection with its reason; everyone hears of it.
    host->kick(kRemote, "Enough for today");
    // `RemoteLink::kick` delivers the reason before closing, so the remote client sees this exact
    // text.
    ASSERT_TRUE(remote.wait_for([&] { return remote.kicked.has_value(); }));
    EXPECT_EQ(*remote.kicked, "Enough for today");
    ASSERT_TRUE(local.wait_for([&] { return local.saw_chat(kRemote, "*Disconnected.*"); }));
    EXPECT_NE(output().find(std::string("Player '") + kRemote + "' disconnected.\n"), std::string::npos);

    // A pause: one Paused, then no update while it lasts.
    host->pause();
    // Waits for the single Paused message that marks the start of the pause.
    ASSERT_TRUE(local.wait_for([&] { return local.paused == 1; }));
    // Gives the host time in which an update would have arrived, had the pause not held.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    local.pump();
    EXPECT_EQ(local.partials, local.partials_at_pause);

    // The stop saves the world: it loads to exactly what the client followed.
    host.reset();
    EXPECT_TRUE(output().ends_with("Server stopped.\n")) << output();
    EXPECT_NE(output().find("Autosaved on tick"), std::string::npos);
    // Takes in the last messages, so the client's world is complete before it is compared with the
    // save.
    local.pump();
    auto saved = World::load_file(saves.path / "AUTOSAVE_E2E.Kest", "E2E", content.assets);
    ASSERT_TRUE(std::holds_alternative<World>(saved)) << std::get<std::string>(saved);
    // Byte-equal canonical forms mean the saved world matches the client's copy record for record.
    EXPECT_EQ(canonical(std::get<World>(saved)), canonical(local.world()));
}

}  // namespace
}  // namespace kest
