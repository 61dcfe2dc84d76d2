// A hosted world on its server thread opens a LAN lobby on 127.0.0.1 the way the game does (the
// lobby transports of the platform service): players join by address over UDP beside the host's
// own player on the in-process pair, and leave by a kick or when the lobby closes. Then a host
// stepped by the test under many connections, each from an address of 127.0.0.0/8 other than the
// players' and each within its own bounds: what all of them together cost the host stays bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "assets/entity_event.hpp"
#include "assets/item.hpp"
#include "host_server_state.hpp"
#include "networking/local_network.hpp"
#include "networking/steam_lobbies.hpp"
#include "support/chunk_delays.hpp"
#include "support/delay_relay.hpp"
#include "support/raw_peer.hpp"
#include "support/server_support.hpp"
#include "support/temp_dir.hpp"
#include "support/test_client.hpp"
#include "support/udp_support.hpp"

namespace kest {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHostPlayer = "STEAM_1001";

TEST(HostingOverUdp, PlayersJoinByAddressAndLeaveByKickOrWhenTheLobbyCloses) {
    test::ServerContent content;
    test::TempDir saves;
    test::Printed server_lines, network_lines;
    std::atomic<std::uint16_t> port{0};
    auto lobbies = steam_lobby_transports(test::platform_client(1001, "Host"), test::udp_options(&network_lines));
    ServerOptions options;
    options.output = server_lines.sink();
    options.saves_dir = saves.path;
    options.make_event_sink = [] { return std::make_unique<AcceptingEventSink>(); };
    // Built on the server thread; the port the system picked is handed to the test.
    options.lobby_transport = [&](const LobbyType& lobby) {
        auto transport = lobbies(lobby);
        if (auto* steam = dynamic_cast<SteamNetwork*>(transport.get())) port = steam->bound_port();
        return transport;
    };

    auto [host_half, client_half] = LocalNetwork::create_pair(kHostPlayer);
    std::optional<HostServerState> host;
    host.emplace(HostServerState::start_new(7, "Udp", content.shared_assets(),
                                            std::make_unique<LocalNetwork>(std::move(host_half)), options));
    test::TestClient local(std::make_unique<LocalNetwork>(std::move(client_half)), content.shared_assets());
    ASSERT_TRUE(local.wait_for([&] { return local.downloaded; })) << server_lines.text();

    host->open_lan(LobbyType{LobbyType::Lan{"127.0.0.1:0"}});
    ASSERT_TRUE(local.wait_for([&] { return port != 0; })) << server_lines.text() << network_lines.text();

    std::vector<std::unique_ptr<test::TestClient>> remote;
    for (std::uint64_t id : {1002, 1003})
        remote.push_back(std::make_unique<test::TestClient>(test::udp_client(id, port), content.shared_assets()));
    // Every side is pumped while any is waited for, as each runs its own frames in the game.
    auto wait_all = [&](const std::function<bool()>& done) {
        return local.wait_for([&] {
            for (auto& r : remote) r->pump();
            return done();
        });
    };
    ASSERT_TRUE(wait_all([&] {
        return remote[0]->downloaded && remote[1]->downloaded && remote[0]->entity_of("STEAM_1002") &&
               remote[1]->entity_of("STEAM_1003");
    })) << server_lines.text() << network_lines.text();
    EXPECT_FALSE(remote[0]->download_error);

    // What one remote player says reaches the host's player and the other remote player.
    remote[0]->chat("hello over udp");
    ASSERT_TRUE(wait_all([&] {
        return local.saw_chat("STEAM_1002", "hello over udp") && remote[1]->saw_chat("STEAM_1002", "hello over udp");
    }));
    // Replies to commands reach the one who asked through that player's own transport, and the
    // other transport does not complain that it has no such player.
    local.chat("/trivia");
    remote[0]->chat("/ponder");
    ASSERT_TRUE(wait_all([&] { return local.saw_chat(std::nullopt, "/trivia") && remote[0]->saw_chat(std::nullopt, "/ponder"); }));
    EXPECT_FALSE(remote[0]->saw_chat(std::nullopt, "/trivia"));
    EXPECT_FALSE(network_lines.has("Failed to send message")) << network_lines.text();

    // A kick ends only that player's connection; the reason travels with the close.
    host->kick("STEAM_1002", "Kicked by host.");
    ASSERT_TRUE(wait_all([&] { return remote[0]->disconnected.has_value(); })) << network_lines.text();
    EXPECT_EQ(*remote[0]->disconnected, "The host ended the connection: Kicked by host.");
    ASSERT_TRUE(wait_all([&] { return local.saw_chat("STEAM_1002", "*Disconnected.*"); }));
    EXPECT_FALSE(remote[1]->disconnected);

    // Closing the lobby drops its transport: the remaining remote player's connection ends, the
    // host's own player plays on.
    host->close_lobby();
    ASSERT_TRUE(wait_all([&] { return remote[1]->disconnected.has_value(); })) << network_lines.text();
    EXPECT_EQ(*remote[1]->disconnected, "The host closed the game.");
    EXPECT_FALSE(local.disconnected);
    host.reset();
    EXPECT_TRUE(server_lines.has("Player 'STEAM_1003' disconnected.\n")) << server_lines.text();
}

// ---- many connections from addresses of their own -------------------------------------------

// The transport it wraps, counting the world downloads sent through it by player.
class CountingDownloads final : public NetworkTransport {
public:
    explicit CountingDownloads(std::unique_ptr<NetworkTransport> inner) : inner_(std::move(inner)) {}
    void send_to_player(std::string player, ServerNetworkMessage message) override {
        if (std::holds_alternative<ServerNetworkMessage::WorldDownload>(message.kind)) {
            ++downloads[player];
            ++total;
        }
        inner_->send_to_player(std::move(player), std::move(message));
    }
    void send_download(std::string player, std::unique_ptr<WorldBody> body) override {
        ++downloads[player];
        ++total;
        inner_->send_download(std::move(player), std::move(body));
    }
    void broadcast(ServerNetworkMessage message) override { inner_->broadcast(std::move(message)); }
    std::optional<std::size_t> waiting_bytes(const std::string& player) const override {
        return inner_->waiting_bytes(player);
    }
    bool reads_in_bursts(const std::string& player) const override { return inner_->reads_in_bursts(player); }
    void broadcast_except(ServerNetworkMessage message, const std::vector<std::string>& except) override {
        inner_->broadcast_except(std::move(message), except);
    }
    void send(ClientNetworkMessage message) override { inner_->send(std::move(message)); }
    void kick(std::string player, const std::string& reason) override { inner_->kick(std::move(player), reason); }
    std::optional<NetworkEvent> try_dequeue_event() override { return inner_->try_dequeue_event(); }
    void process(std::uint64_t tick) override { inner_->process(tick); }

    std::map<std::string, std::size_t> downloads;
    std::size_t total = 0;

private:
    std::unique_ptr<NetworkTransport> inner_;
};

// The slots of the actions that reach entities, by player, since the test last took them.
class SlotCounter final : public EventSink {
public:
    bool voxel_event(const VoxelVariantHandle&, const VoxelLocation&, const VoxelEvent&, const GameStateCell&) override {
        return false;
    }
    bool entity_event(const std::shared_ptr<const EntityPrefab>&, const EntityCell&, const EntityEvent& event,
                      const GameStateCell&) override {
        if (const auto* a = std::get_if<EntityEvent::Action>(&event.kind)) {
            const auto* slots = a->metadata.get_as<Inventory>("i");
            by_player[a->player].push_back(slots ? slots->size() : 0);
        }
        return false;
    }
    std::map<std::string, std::vector<std::size_t>> by_player;
};

// A host the test steps: its own player on the in-process pair, and a transport on 127.0.0.1.
struct SteppedHost {
    test::ServerContent content;
    std::shared_ptr<SharedManagement> management = std::make_shared<SharedManagement>();
    std::unique_ptr<LocalNetwork> own_client;
    std::unique_ptr<Server> server;
    CountingDownloads* udp = nullptr;
    std::uint16_t port = 0;
    test::Printed network_lines;

    // `grow`: what is added to the flat world before the host starts.
    explicit SteppedHost(std::shared_ptr<EventSink> sink, const std::function<void(World&, const test::ServerContent&)>& grow = {}) {
        auto [host_half, client_half] = LocalNetwork::create_pair(kHostPlayer);
        own_client = std::make_unique<LocalNetwork>(std::move(client_half));
        ServerOptions options;
        options.output = [](std::string_view) {};
        options.make_event_sink = test::forwarding_to(std::move(sink));
        World world = test::flat_world(content);
        if (grow) grow(world, content);
        server = std::make_unique<Server>(make_game_state(std::move(world), content.shared_assets()),
                                          std::make_unique<LocalNetwork>(std::move(host_half)), management,
                                          std::move(options));
        auto network = test::udp_host(1001, &network_lines);
        port = network->bound_port();
        auto counting = std::make_unique<CountingDownloads>(std::move(network));
        udp = counting.get();
        server->transports.push_back(std::move(counting));
    }
    void step() {
        server->step();
        while (own_client->try_dequeue_event()) {
        }
    }
    bool connected(std::uint64_t id) const { return server->players.count("STEAM_" + std::to_string(id)) > 0; }
    // The blocks a test fills chunks with at random.
    std::vector<VoxelVariantHandle> fill_blocks() const {
        std::vector<VoxelVariantHandle> blocks;
        for (const char* id : {"Stone:Kestrunia", "Dirt:Kestrunia", "Grass:Kestrunia", "Floor:Kestrunia"})
            blocks.push_back(content.variant(id));
        return blocks;
    }
    // The chunks `player` holds unlike the host's.
    std::size_t unlike(test::TestClient& player) const {
        const auto gs = server->game_state.borrow();
        return test::chunks_unlike(gs->world, player.world()).size();
    }
    // Steps (with `step`) until every one of `players` holds the host's chunks, looking every 25
    // passes, for at most `limit`; whether they came to.
    bool until_held(const std::vector<test::TestClient*>& players, const std::function<void()>& step,
                    std::chrono::seconds limit) {
        int passes = 0;
        return test::pump_until({}, [&] {
            step();
            if (++passes % 25 != 0) return false;
            return std::all_of(players.begin(), players.end(), [&](test::TestClient* p) { return unlike(*p) == 0; });
        }, limit);
    }
};

// A client of the game's transport whose socket is bound to `from` (an address of 127.0.0.0/8).
std::unique_ptr<SteamNetwork> client_from(std::uint32_t from, std::uint64_t id, std::uint16_t port) {
    SteamNetworkOptions options = test::udp_options();
    options.socket.local_ipv4 = from;
    return test::udp_client_with(id, port, options);
}

// Eight connections, four from each of two addresses, send the largest actions the host takes
// (16 KiB, each holding 16,369 empty slots), as many as their share of a pass holds; a player
// walks beside them. No pass decodes more action bytes than its budget, and every step of the
// walking player arrives.
TEST(HostingOverUdp, LargeActionsFromManyAddressesStayWithinWhatAPassDecodes) {
    auto sink = std::make_shared<SlotCounter>();
    SteppedHost host(sink);
    test::TestClient walker(test::udp_client(2001, host.port), host.content.shared_assets());
    std::vector<std::unique_ptr<SteamNetwork>> senders;
    for (std::uint32_t i = 0; i < 8; ++i)
        senders.push_back(client_from(platform::SocketAddress::kLoopback + 1 + i / 4, 3001 + i, host.port));
    const auto pump_all = [&] {
        host.step();
        walker.pump();
        for (auto& s : senders) {
            s->process(1);
            while (s->try_dequeue_event()) {
            }
        }
    };
    const auto everyone_in = [&] {
        for (std::uint64_t id = 3001; id < 3009; ++id)
            if (!host.connected(id)) return false;
        return walker.downloaded && host.server->game_state.borrow()->world.players.count("STEAM_2001") &&
               host.server->game_state.borrow()->world.players.at("STEAM_2001").has_value();
    };
    ASSERT_TRUE(walker.wait_for([&] {
        pump_all();
        return everyone_in();
    }));
    const EntityId target = *host.server->game_state.borrow()->world.players.at("STEAM_2001");

    MetaDataContainer slots;
    slots.set("i", MetaData::inventory(Inventory(16'369)));
    ByteListWriter w;
    bytehelper::write_short_metadata(w, slots);
    const ClientNetworkMessage large{ClientNetworkMessage::Action{ActionTarget{target}, "Large", w.take()}};
    ASSERT_EQ(std::get<ClientNetworkMessage::Action>(large.kind).metadata.size(), Server::kMaxActionBytes);
    const std::size_t share = Server::kMaxActionBytesPerPlayer / Server::kMaxActionBytes;

    std::size_t steps = 0, walked = 0, large_slots = 0;
    for (int pass = 0; pass < 150; ++pass) {
        for (auto& s : senders)
            for (std::size_t i = 0; i < share; ++i) s->send(large);
        MetaDataContainer step;
        step.set("Step", MetaData::u64(steps++));
        walker.action(ActionTarget{target}, "Walk", step);
        sink->by_player.clear();
        pump_all();
        std::size_t slots_this_pass = 0;
        for (const auto& [player, seen] : sink->by_player)
            if (player != "STEAM_2001")
                for (std::size_t n : seen) slots_this_pass += n;
        walked += sink->by_player["STEAM_2001"].size();
        large_slots += slots_this_pass;
        // A slot takes a byte: the slots decoded in a pass stay within its action bytes.
        ASSERT_LE(slots_this_pass, Server::kMaxActionBytesPerPass) << "pass " << pass;
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_GT(large_slots, 0u);
    sink->by_player.clear();
    ASSERT_TRUE(walker.wait_for([&] {
        pump_all();
        walked += sink->by_player["STEAM_2001"].size();
        sink->by_player.clear();
        return walked >= steps;
    })) << walked << " of " << steps;
}

// Connections from one address join, never acknowledge their world, leave and join again with
// the same ids: each is sent the world once, and a new player joins meanwhile.
TEST(HostingOverUdp, PlayersWhoRejoinWithoutAcknowledgingTheirWorldAreNotSentItAgain) {
    SteppedHost host(std::make_shared<AcceptingEventSink>());
    constexpr std::uint64_t kFirst = 4001, kCount = 4;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::unique_ptr<SteamNetwork>> churning;
        for (std::uint64_t id = kFirst; id < kFirst + kCount; ++id)
            churning.push_back(client_from(platform::SocketAddress::kLoopback + 1, id, host.port));
        const auto all = [&](bool in) {
            for (std::uint64_t id = kFirst; id < kFirst + kCount; ++id)
                if (host.connected(id) != in) return false;
            return true;
        };
        // In, and time for the host to send what it sends.
        ASSERT_TRUE(test::pump_until({}, [&] {
            host.step();
            for (auto& c : churning) c->process(1);
            return all(true);
        }));
        for (int pass = 0; pass < 20; ++pass) {
            host.step();
            for (auto& c : churning) c->process(1);
        }
        churning.clear();  // gone, and back in the next round
        ASSERT_TRUE(test::pump_until({}, [&] {
            host.step();
            return all(false);
        }));
    }
    for (std::uint64_t id = kFirst; id < kFirst + kCount; ++id) EXPECT_EQ(host.udp->downloads["STEAM_" + std::to_string(id)], 1u) << id;

    test::TestClient newcomer(test::udp_client(2002, host.port), host.content.shared_assets());
    ASSERT_TRUE(newcomer.wait_for([&] {
        host.step();
        return newcomer.downloaded;
    })) << "connected " << newcomer.connected << ", disconnected: " << newcomer.disconnected.value_or("no")
        << ", kicked: " << newcomer.kicked.value_or("no") << ", host has it: " << host.connected(2002);
}

// Whether the transport's events since the last call held a world download.
bool took_world(SteamNetwork& client) {
    bool took = false;
    while (auto e = client.try_dequeue_event()) {
        if (const auto* m = std::get_if<NetworkEvent::ServerMessage>(&e->kind))
            took = took || std::holds_alternative<ServerNetworkMessage::WorldDownload>(m->message.kind);
    }
    return took;
}

// Forty connections from 32 addresses, each taking its world and at once joining again as someone
// new, keep the remote players' downloads waiting for their allowance. A newcomer from an address
// of its own is next: addresses that had one lately go last.
TEST(HostingOverUdp, ANewPlayersWorldGoesNextWhileConnectionsFromManyAddressesKeepTakingDownloads) {
    SteppedHost host(std::make_shared<AcceptingEventSink>());
    struct Taker {
        std::uint32_t from;
        std::unique_ptr<SteamNetwork> net;
    };
    std::vector<Taker> takers;
    std::uint64_t next_id = 6001;
    for (std::uint32_t i = 0; i < 40; ++i) {
        const std::uint32_t from = platform::SocketAddress::kLoopback + 0x100 + i % 32;  // 127.0.1.1 on
        takers.push_back(Taker{from, client_from(from, next_id++, host.port)});
    }
    const auto step = [&] {
        host.step();
        for (Taker& t : takers) {
            t.net->process(1);
            if (took_world(*t.net)) t.net = client_from(t.from, next_id++, host.port);
        }
    };
    // Until the allowance's burst is spent.
    ASSERT_TRUE(test::pump_until({}, [&] {
        step();
        return host.udp->total >= Server::kDownloadBurst + 8;
    }, 120s)) << host.udp->total;

    test::TestClient newcomer(client_from(platform::SocketAddress::kLoopback + 0x201, 7001, host.port),
                              host.content.shared_assets());
    ASSERT_TRUE(newcomer.wait_for([&] {
        step();
        return host.connected(7001);
    }));
    const std::size_t before = host.udp->total;
    std::uint64_t passes = 0;
    ASSERT_TRUE(newcomer.wait_for([&] {
        step();
        ++passes;
        return host.udp->downloads["STEAM_7001"] > 0;
    }, 60s));
    EXPECT_LE(passes, 2 * Server::kPassesPerDownload);
    EXPECT_LE(host.udp->total - before, 2u);  // its own and at most one that was due first
    EXPECT_TRUE(newcomer.wait_for([&] {
        step();
        return newcomer.downloaded;
    }));
}

// A peer from one address claims the ids of two players who are not there, is sent their worlds,
// acknowledges nothing and leaves. The players themselves, from another address, get their worlds
// as soon as they connect.
TEST(HostingOverUdp, PlayersWhoseIdsWereClaimedByAPeerThatLeftUnacknowledgedGetTheirWorlds) {
    SteppedHost host(std::make_shared<AcceptingEventSink>());
    const std::vector<std::uint64_t> ids{7101, 7102};
    for (std::uint64_t id : ids) {
        auto claimer = client_from(platform::SocketAddress::kLoopback + 1, id, host.port);
        ASSERT_TRUE(test::pump_until({claimer.get()}, [&] {
            host.step();
            return host.udp->downloads["STEAM_" + std::to_string(id)] == 1;
        }));
        claimer.reset();
        ASSERT_TRUE(test::pump_until({}, [&] {
            host.step();
            return !host.connected(id);
        }));
    }
    std::vector<std::unique_ptr<test::TestClient>> players;
    for (std::uint64_t id : ids)
        players.push_back(std::make_unique<test::TestClient>(
            client_from(platform::SocketAddress::kLoopback + 2, id, host.port), host.content.shared_assets()));
    const auto step = [&] {
        host.step();
        for (auto& p : players) p->pump();
    };
    std::map<std::uint64_t, std::uint64_t> waited;  // passes from its connection to its download
    ASSERT_TRUE(test::pump_until({}, [&] {
        step();
        for (std::uint64_t id : ids) {
            if (host.connected(id) && host.udp->downloads["STEAM_" + std::to_string(id)] < 2) ++waited[id];
        }
        return players[0]->downloaded && players[1]->downloaded;
    }, 60s));
    for (std::uint64_t id : ids) EXPECT_LE(waited[id], Server::kPassesPerDownload) << id;
}

// ---- a world that changes faster than players take it ----------------------------------------

// Players who read as fast as the link allows are never let go because the host changed the
// world, however much and however fast: one tick that changes more than the 1,535 pieces a message
// can hold on its way, then two chunks a tick, all reach both of them as the host has them. A
// player who stops reading is let go all the same.
TEST(HostingOverUdp, PlayersWhoReadKeepUpWithAWorldThatChangesFastAndOneWhoStopsReadingIsLetGo) {
    SteppedHost host(std::make_shared<AcceptingEventSink>());
    // The big change is drawn before the players come: drawing 160 chunks takes seconds on a busy
    // machine, and a host that does not run for as long loses its players to their timeout.
    const std::vector<VoxelVariantHandle> variants = host.fill_blocks();
    std::vector<ChunkLocation> region;
    for (std::int64_t x = 1; x <= 8; ++x)
        for (std::int64_t y = 0; y < 5; ++y)
            for (std::int64_t z = 1; z <= 4; ++z) region.push_back(ChunkLocation{x, y, z});
    std::mt19937 draw(7);
    std::vector<Chunk> drawn;
    std::size_t changed_bytes = 0;
    for (const ChunkLocation& at : region) {
        Chunk& chunk = drawn.emplace_back(at, host.content.air_variant());
        chunk.generation_state = 2;
        test::fill_at_random(chunk, variants, draw);
        changed_bytes += test::chunk_bytes(chunk).size();
    }
    ASSERT_GT(changed_bytes, 1535u * MessagePartial::kMaxData);  // more than one message can hold on its way
    std::vector<std::unique_ptr<test::TestClient>> readers;
    for (std::uint64_t id : {1002, 1003})
        readers.push_back(std::make_unique<test::TestClient>(test::udp_client(id, host.port), host.content.shared_assets()));
    test::RawPeer stopping(host.port, std::nullopt, "127.0.0.2");
    bool greeted = false;
    const auto step = [&] {
        host.step();
        for (auto& r : readers) r->pump();
    };
    ASSERT_TRUE(test::pump_until({}, [&] {
        step();
        if (!greeted) {
            stopping.pump();
            if (stopping.connected) stopping.greet(1004);
            greeted = stopping.connected;
        }
        return readers[0]->downloaded && readers[1]->downloaded && host.connected(1004);
    }, 30s));
    // From here on the raw peer reads nothing, and so acknowledges nothing.

    {
        auto gs = host.server->game_state.borrow_mut();
        for (Chunk& chunk : drawn) {
            const ChunkLocation at = chunk.location;
            gs->world.chunks.insert_or_assign(at, std::move(chunk));
            gs->world.changed_chunks.insert(ChangedChunk{at, true});
        }
    }
    step();
    // Then two chunks a tick.
    for (int tick = 0; tick < 200; ++tick) {
        {
            auto gs = host.server->game_state.borrow_mut();
            for (int k = 0; k < 2; ++k)
                test::fill_at_random(gs->world, host.content, region[(2 * tick + k) * 7 % region.size()], variants, draw);
        }
        step();
        ASSERT_TRUE(host.connected(1002) && host.connected(1003))
            << "tick " << tick << ": " << readers[0]->kicked.value_or("") << readers[0]->disconnected.value_or("") << " / "
            << readers[1]->kicked.value_or("") << readers[1]->disconnected.value_or("");
    }

    std::vector<std::vector<std::uint8_t>> final_records;
    {
        const auto gs = host.server->game_state.borrow();
        for (const ChunkLocation& at : region) final_records.push_back(test::chunk_bytes(*gs->world.get_chunk(at)));
    }
    const auto replica_matches = [&](test::TestClient& reader) {
        World& seen = reader.world();
        for (std::size_t i = 0; i < region.size(); ++i) {
            const Chunk* theirs = seen.get_chunk(region[i]);
            if (!theirs || test::chunk_bytes(*theirs) != final_records[i]) return false;
        }
        return true;
    };
    int passes = 0;
    ASSERT_TRUE(test::pump_until({}, [&] {
        step();
        if (++passes % 25 != 0) return false;
        return replica_matches(*readers[0]) && replica_matches(*readers[1]) && !host.connected(1004);
    }, 60s)) << "a reader is behind, or the peer that stopped reading is still there";
    for (auto& r : readers) {
        EXPECT_FALSE(r->kicked) << *r->kicked;
        EXPECT_FALSE(r->disconnected) << *r->disconnected;
    }
    EXPECT_TRUE(host.connected(1002) && host.connected(1003));
}

// Four players join one after another while a block is placed in another chunk every pass, so
// each joins in a pass that changes one, and each download is more than a player may have
// waiting: the newcomer is behind for a while after it; then one of them leaves, in a pass that
// changes one too. The player who was there before and every newcomer who stayed end with the
// host's world, chunk for chunk.
TEST(HostingOverUdp, PlayersWhoJoinWhileAChunkChangesEveryPassEndWithTheHostsWorld) {
    SteppedHost host(std::make_shared<AcceptingEventSink>());
    const std::vector<VoxelVariantHandle> variants = host.fill_blocks();
    std::mt19937 draw(9);
    // Chunks of air to place a block in, one each pass.
    std::vector<ChunkLocation> pool;
    {
        auto gs = host.server->game_state.borrow_mut();
        for (std::int64_t x = 1; x <= 8; ++x) test::fill_at_random(gs->world, host.content, ChunkLocation{x, 0, 0}, variants, draw);
        for (std::int64_t i = 0; i < 600; ++i) {
            pool.push_back(ChunkLocation{i % 20, 1 + i / 20, 2});
            test::put_chunk(gs->world, host.content, pool.back(), 2);
        }
    }
    std::vector<std::unique_ptr<test::TestClient>> players;
    const auto step = [&] {
        host.step();
        for (auto& p : players) p->pump();
    };
    players.push_back(std::make_unique<test::TestClient>(test::udp_client(1002, host.port), host.content.shared_assets()));
    ASSERT_TRUE(test::pump_until({}, [&] {
        step();
        return players[0]->downloaded;
    }, 30s));
    std::size_t changes = 0;
    const auto change_and_step = [&] {
        ASSERT_LT(changes, pool.size());
        const ChunkLocation at = pool[changes++];
        host.server->game_state.borrow_mut()->world.set_voxel(at.x * 32 + 5, at.y * 32 + 5, at.z * 32 + 5, variants[0]);
        step();
    };
    for (std::uint64_t id = 1003; id <= 1006; ++id) {
        players.push_back(std::make_unique<test::TestClient>(test::udp_client(id, host.port), host.content.shared_assets()));
        ASSERT_TRUE(test::pump_until({}, [&] {
            change_and_step();
            return players.back()->downloaded;
        }, 30s)) << id;
        for (int pass = 0; pass < 5; ++pass) change_and_step();
    }
    // One of them leaves while the world goes on changing: the host forgets it in a pass that
    // changes a chunk, and the others are sent that pass's update all the same.
    players.erase(players.begin() + 2);
    ASSERT_TRUE(test::pump_until({}, [&] {
        change_and_step();
        return !host.connected(1004);
    }, 30s)) << "the host kept the player who left";
    for (int pass = 0; pass < 5; ++pass) change_and_step();
    std::vector<test::TestClient*> staying;
    for (auto& p : players) staying.push_back(p.get());
    const bool held = host.until_held(staying, step, 30s);
    for (std::size_t i = 0; i < players.size(); ++i) {
        EXPECT_EQ(host.unlike(*players[i]), 0u) << "player " << i;
        EXPECT_FALSE(players[i]->disconnected);
    }
    EXPECT_TRUE(held);
}

// A player whose link stops for 0.5 s of every 1.2 s (the host hears nothing from it, nor it from
// the host, then all at once) reads in bursts as the host sees it, while two chunks change a pass
// and another player joins and later leaves: it is kept little waiting, not let go, and ends with
// the host's world, as does a player who reads steadily. (A host whose passes are all late counts
// only a part of each towards a stop, so a stop much shorter goes unseen on a busy machine.)
TEST(HostingOverUdp, APlayerWhoReadsInBurstsIsKeptAndEndsWithTheHostsWorld) {
    SteppedHost host(std::make_shared<AcceptingEventSink>());
    const std::vector<VoxelVariantHandle> variants = host.fill_blocks();
    std::vector<ChunkLocation> region;
    for (std::int64_t x = 1; x <= 8; ++x)
        for (std::int64_t z = 1; z <= 4; ++z) region.push_back(ChunkLocation{x, 1, z});
    std::mt19937 draw(11);

    test::DelayRelay relay(host.port, {.pause_every = 1200ms, .pause_for = 500ms});
    std::map<std::uint64_t, std::unique_ptr<test::TestClient>> players;
    players[1002] = std::make_unique<test::TestClient>(test::udp_client(1002, host.port), host.content.shared_assets());
    players[1003] = std::make_unique<test::TestClient>(test::udp_client(1003, relay.port()), host.content.shared_assets());
    using Clock = std::chrono::steady_clock;
    auto next = Clock::now();
    const auto paced_step = [&] {
        host.step();
        for (auto& [id, p] : players) p->pump();
        next += 10ms;
        std::this_thread::sleep_until(std::max(next, Clock::now()));
    };
    ASSERT_TRUE(test::pump_until({}, [&] {
        paced_step();
        return players[1002]->downloaded && players[1003]->downloaded;
    }, 60s));

    std::optional<Clock::time_point> first_in_bursts, in_bursts_since;
    std::size_t most_waiting = 0;  // for the player reading in bursts, once it read between pauses
    std::size_t looked = 0;        // passes in which that was measured
    // Its 64 KiB at most (or one chunk, when nothing waited) and the rest of an update.
    constexpr std::size_t kMostWaiting = Server::kBurstBacklog + 4096;
    bool drained = false;  // what waited beyond that went since it was last taken to read in bursts
    // On a busy machine late passes can hide its stalls again and again: then it reads on until it
    // was seen to read in bursts for long enough.
    for (int pass = 0; pass < 400 || (looked == 0 && pass < 1200); ++pass) {
        {
            auto gs = host.server->game_state.borrow_mut();
            for (int k = 0; k < 2; ++k)
                test::fill_at_random(gs->world, host.content, region[(2 * pass + k) % region.size()], variants, draw);
        }
        if (pass == 100)
            players[1004] = std::make_unique<test::TestClient>(test::udp_client(1004, host.port), host.content.shared_assets());
        if (pass == 300) players.erase(1004);
        paced_step();
        if (!host.udp->reads_in_bursts("STEAM_1003")) {
            in_bursts_since.reset();
            continue;
        }
        if (!first_in_bursts) first_in_bursts = Clock::now();
        if (!in_bursts_since) {
            in_bursts_since = Clock::now();
            drained = false;
        }
        // Its first stall could be a lone one, which it is forgiven once it reads promptly again;
        // the next, 1.2 s later, shows it reads in bursts, and what waited then goes in the
        // reading that follows. (On a busy machine a late pass can hide a stall, and it is taken
        // for a steady reader again for a while: what waited for one goes in a reading too, or in
        // several on a busy machine, so it is counted only once that has gone.) What its link
        // takes at the next pump does not wait for it.
        const std::size_t waiting = host.udp->waiting_bytes("STEAM_1003").value_or(0);
        const std::size_t beyond_link = waiting - std::min(waiting, host.udp->link_room("STEAM_1003"));
        drained = drained || beyond_link <= kMostWaiting;
        if (drained && Clock::now() - *first_in_bursts > 2500ms && Clock::now() - *in_bursts_since > 1500ms) {
            most_waiting = std::max(most_waiting, beyond_link);
            ++looked;
        }
    }
    ASSERT_TRUE(host.connected(1002) && host.connected(1003))
        << players[1003]->kicked.value_or("") << players[1003]->disconnected.value_or("");
    ASSERT_TRUE(first_in_bursts);
    EXPECT_FALSE(host.connected(1004));
    // Then what waits for it beyond what its link takes next is little, not the 256 KiB of a
    // player who reads steadily.
    EXPECT_GT(looked, 0u);
    EXPECT_LE(most_waiting, kMostWaiting);

    const bool held = host.until_held({players[1002].get(), players[1003].get()}, paced_step, 60s);
    for (std::uint64_t id : {1002, 1003}) {
        EXPECT_EQ(host.unlike(*players[id]), 0u) << id;
        EXPECT_FALSE(players[id]->kicked) << id;
        EXPECT_FALSE(players[id]->disconnected) << id;
    }
    EXPECT_TRUE(held);
}

// A player whose game stops for half a second (its link carries nothing either way meanwhile, then
// all that waited) while one chunk filled with random blocks changes every pass, far from everyone:
// once it reads again it is served as a player who never stopped, and holds each chunk changed
// within a second of when it read again (or of the change, when later), about as soon as the
// player beside it who never stopped; so too when it had stopped once before, a second or 0.3 s
// earlier. A host that took it to read in bursts for 10 s after its one stall, or after a second
// one, kept it seconds behind.
TEST(HostingOverUdp, APlayerWhoseGameStopsForHalfASecondIsServedAsAnyOtherOnceItReadsAgain) {
    struct Case {
        const char* what;
        std::optional<std::chrono::milliseconds> read_between;  // since a stop before; none: the one stop
        double within;  // s, beyond what the player beside it waited
    };
    // After a stop shortly before, the host takes it to read in bursts until it has read promptly
    // for 0.9 s: what changed meanwhile comes a reading later.
    const Case cases[] = {
        {"once", std::nullopt, 1.0},
        {"a second after a stop", 1000ms, 1.5},
        {"0.3 s after a stop", 300ms, 2.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SteppedHost host(std::make_shared<AcceptingEventSink>());
        const std::vector<VoxelVariantHandle> variants = host.fill_blocks();
        std::vector<ChunkLocation> pool;
        for (std::int64_t x = 4; x < 24; ++x)
            for (std::int64_t z = 4; z < 24; ++z) pool.push_back(ChunkLocation{x, 1, z});
        std::mt19937 draw(5);

        test::DelayRelay relay(host.port, {});
        std::vector<std::unique_ptr<test::TestClient>> players;
        players.push_back(std::make_unique<test::TestClient>(test::udp_client(1002, host.port), host.content.shared_assets()));
        players.push_back(std::make_unique<test::TestClient>(test::udp_client(1003, relay.port()), host.content.shared_assets()));
        using Clock = std::chrono::steady_clock;
        auto next = Clock::now();
        std::size_t changes = 0;
        test::ChunkDelays delays(players.size());
        const auto paced_step = [&](bool change) {
            if (change) {
                auto gs = host.server->game_state.borrow_mut();
                const ChunkLocation at = pool[changes++ % pool.size()];
                test::fill_at_random(gs->world, host.content, at, variants, draw);
                delays.changed(*gs->world.get_chunk(at), Clock::now());
            }
            host.step();
            for (std::size_t i = 0; i < players.size(); ++i) {
                players[i]->pump();
                delays.look(i, players[i]->world(), Clock::now());
            }
            next += 10ms;
            std::this_thread::sleep_until(std::max(next, Clock::now()));
        };
        ASSERT_TRUE(test::pump_until({}, [&] {
            paced_step(false);
            return players[0]->downloaded && players[1]->downloaded;
        }, 60s));
        // Both take the change for a while, then the second stops for half a second (after a stop
        // before, when the case has one); the change goes on for 2.5 s after it reads again.
        for (int pass = 0; pass < 100; ++pass) paced_step(true);
        if (c.read_between) {
            relay.pause(500ms);
            const auto stop_again = Clock::now() + 500ms + *c.read_between;
            while (Clock::now() < stop_again) paced_step(true);
        }
        relay.pause(500ms);
        const auto read_again = Clock::now() + 500ms;
        std::optional<Clock::time_point> last_in_bursts;
        while (Clock::now() < read_again + 2500ms) {
            paced_step(true);
            if (Clock::now() > read_again && host.udp->reads_in_bursts("STEAM_1003")) last_in_bursts = Clock::now();
        }
        const auto changed_until = Clock::now();
        ASSERT_TRUE(test::pump_until({}, [&] {
            paced_step(false);
            if (host.udp->reads_in_bursts("STEAM_1003")) last_in_bursts = Clock::now();
            return delays.all_held(0) && delays.all_held(1);
        }, 30s)) << "after " << changes << " changes";

        const auto beside = delays.delays(0, Clock::time_point{}, Clock::now());
        const auto stopped = delays.delays(1, read_again, Clock::now());
        // Those changed from 0.2 s before the stall on (the first 80 were taken before it).
        const double beside_most = *std::max_element(beside.begin() + 80, beside.end());
        const double stopped_most = *std::max_element(stopped.begin() + 80, stopped.end());
        EXPECT_LE(stopped_most, c.within + beside_most) << "the player beside it: " << beside_most << " s at most, this one "
                                                        << stopped_most << " s, "
                                                        << std::chrono::duration<double>(changed_until - read_again).count()
                                                        << " s of change after the stall";
        // Served as a prompt reader once it has read promptly for 0.9 s: within about a second of
        // reading again, and within 2 s on a busy machine (not 10 s).
        if (last_in_bursts) {
            EXPECT_LT(*last_in_bursts - read_again, 2000ms);
        }
        for (std::size_t i = 0; i < players.size(); ++i) {
            EXPECT_EQ(host.unlike(*players[i]), 0u) << i;
            EXPECT_FALSE(players[i]->disconnected) << i;
        }
    }
}

// ---- a player far away ------------------------------------------------------------------------

// A player whose world download of 40 MB crosses a relay that holds every datagram 75 ms each way
// (a round trip of 150 ms) while the host ticks every 10 ms, 40 entities walking (updates of
// several pieces a tick): it gets its whole world and is not let go, however long the link takes
// to bring it, as nothing piles up behind the download; then it holds the host's world and
// entities.
TEST(HostingOverUdp, APlayerWhoseLargeDownloadCrossesAFarLinkWhileTheHostTicksGetsItAndStays) {
    constexpr std::size_t kWorldBytes = 40'000'000;
    auto pacing = std::make_shared<test::TickSink>();
    SteppedHost host(pacing, [&](World& world, const test::ServerContent& content) {
        std::vector<VoxelVariantHandle> variants;
        for (const char* id : {"Stone:Kestrunia", "Dirt:Kestrunia", "Grass:Kestrunia", "Floor:Kestrunia"})
            variants.push_back(content.variant(id));
        std::mt19937 draw(13);
        Chunk filled(ChunkLocation{}, content.air_variant());
        filled.generation_state = 2;
        test::fill_at_random(filled, variants, draw);
        const std::size_t record = test::chunk_bytes(filled).size();
        for (std::int64_t i = 0; static_cast<std::size_t>(i) * record < kWorldBytes; ++i) {
            const ChunkLocation at{10 + i % 32, i / 32 % 32, 10 + i / 1024};
            Chunk& chunk = world.chunks.insert_or_assign(at, filled).first->second;
            chunk.location = at;
        }
        for (int i = 0; i < 40; ++i) {
            Entity e;
            e.prefab = content.player;
            e.position = glm::dvec3(1.0 + i % 8, 12.0, 1.0 + i / 8);
            // Entity records the size of a player's with a few things in its inventory.
            e.metadata.set("Note", MetaData::string(std::string(200, 'n')));
            pacing->walking.insert(world.spawn_entity(std::move(e)).value);
        }
        world.changed_chunks.clear();
    });
    test::DelayRelay relay(host.port, {.delay = std::chrono::milliseconds(75)});
    test::TestClient far(test::udp_client(1002, relay.port()), host.content.shared_assets());
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    auto next = started;
    const auto paced_step = [&] {
        host.step();
        far.pump();
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(std::max(next, Clock::now()));
    };
    // It takes seconds; the bound leaves room for a busy machine, and is far longer than the 28 s
    // after which a host that queued these updates behind the download had 8,192 pieces waiting
    // there and let the player go (at the 0.4 MB/s a window that stopped growing past 120 ms of
    // round trip gave).
    bool let_go = false;
    while (!far.downloaded && !let_go && Clock::now() - started < std::chrono::seconds(120)) {
        paced_step();
        let_go = Clock::now() - started > std::chrono::seconds(10) && !host.connected(1002);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    ASSERT_TRUE(far.downloaded) << (let_go ? "let go" : "still on its way") << " after " << seconds << " s\n"
                                << host.network_lines.text();

    // The world goes quiet; the player comes to hold it as the host does.
    pacing->walking.clear();
    const auto same = [&] {
        const auto gs = host.server->game_state.borrow();
        if (!test::chunks_unlike(gs->world, far.world()).empty()) return false;
        if (far.world().entities.size() != gs->world.entities.size()) return false;
        for (const auto& [id, cell] : gs->world.entities) {
            const EntityCell theirs = far.world().get_entity(id);
            if (!theirs) return false;
            ByteListWriter a, b;
            cell.borrow()->save(a);
            theirs.borrow()->save(b);
            if (a.data() != b.data()) return false;
        }
        return true;
    };
    int passes = 0;
    ASSERT_TRUE(test::pump_until({}, [&] {
        paced_step();
        return ++passes % 50 == 0 && same();
    }, 60s)) << "the player does not come to hold the host's world";
    EXPECT_FALSE(far.disconnected) << *far.disconnected;
    EXPECT_TRUE(host.connected(1002));
    std::cout << "40 MB across 150 ms: " << seconds << " s\n";
}

}  // namespace
}  // namespace kest
