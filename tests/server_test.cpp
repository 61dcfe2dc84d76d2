// The host server's passes with recording transports: connections, chat and commands, actions,
// looks, kicks, pauses, lobbies, spawning and autosaves.
#include "server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "assets/entity_event.hpp"
#include "assets/item.hpp"
#include "bytehelper.hpp"
#include "menus/saves.hpp"
#include "partial_world.hpp"
#include "support/server_support.hpp"
#include "support/temp_dir.hpp"
#include "support/image_files.hpp"
#include "util/utf8.hpp"

namespace kest {
namespace {

namespace fs = std::filesystem;
using test::Sent;

constexpr const char* kHost = "STEAM_1";
constexpr const char* kRemote = "STEAM_2";

class ServerTest : public ::testing::Test {
protected:
    ServerOptions options() {
        ServerOptions o;
        // These tests look at what a pass does with all of its messages; a virtual machine's CPU
        // clock can jump 12 ms, past the few milliseconds that would end a pass after its first turn.
        o.message_time_per_pass = std::chrono::seconds(10);
        o.output = [this](std::string_view s) { out += s; };
        o.saves_dir = saves.path / "saves";
        o.make_event_sink = [this]() -> std::unique_ptr<EventSink> {
            if (make_sink) return make_sink();
            return std::make_unique<AcceptingEventSink>();
        };
        o.lobby_transport = [this](const LobbyType& lobby) -> std::unique_ptr<NetworkTransport> {
            lobbies_opened.push_back(lobby);
            lobby_logs.push_back(std::make_shared<test::TransportLog>());
            return std::make_unique<test::RecordingTransport>(lobby_logs.back());
        };
        return o;
    }

    // A server on `world` with the local transport first and the remote one second.
    void make_server(World world) {
        server = std::make_unique<Server>(make_game_state(std::move(world), content.shared_assets()),
                                          std::make_unique<test::RecordingTransport>(local), management, options());
        server->transports.push_back(std::make_unique<test::RecordingTransport>(remote));
    }
    void make_server() { make_server(test::flat_world(content)); }

    // The hosting player through the first transport, another through the second; one pass; logs cleared.
    void connect_both() {
        local->inbox.push_back(test::connected(kHost));
        remote->inbox.push_back(test::connected(kRemote));
        ASSERT_EQ(server->step(), Server::Step::Ticked);
        clear();
    }
    void clear() {
        local->sent.clear();
        remote->sent.clear();
        out.clear();
    }
    // The server's world between passes (no borrow is kept).
    World& world() { return server->game_state.borrow_mut()->world; }
    std::string world_bytes() {
        const auto bytes = world().save();
        return std::string(bytes.begin(), bytes.end());
    }

    test::ServerContent content;
    test::TempDir saves;
    std::shared_ptr<test::TransportLog> local = std::make_shared<test::TransportLog>();
    std::shared_ptr<test::TransportLog> remote = std::make_shared<test::TransportLog>();
    std::shared_ptr<SharedManagement> management = std::make_shared<SharedManagement>();
    std::function<std::unique_ptr<EventSink>()> make_sink;
    std::vector<LobbyType> lobbies_opened;
    std::vector<std::shared_ptr<test::TransportLog>> lobby_logs;
    std::string out;
    std::unique_ptr<Server> server;
};

TEST_F(ServerTest, ChatAndCommandTable) {
    make_server();
    connect_both();
    const std::string euro = "\xE2\x82\xAC";  // 3 bytes
    const std::string e_acute = "\xC3\xA9";   // 2 bytes
    auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    const std::string help = chat_commands::help_text();
    struct Row {
        std::string what;
        const char* from;
        std::string text;
        std::vector<std::string> replies;  // to the sender, in order; "@ponder"/"@trivia": any of those
        bool broadcast;                    // the line goes to everyone with its sender
    };
    const std::string too_long = "Chat message too long, max length 512 characters.";
    const std::vector<Row> rows = {
        {"512 bytes", kRemote, std::string(512, 'a'), {}, true},
        {"513 bytes", kRemote, std::string(513, 'a'), {too_long}, false},
        {"256 two-byte characters", kRemote, repeat(e_acute, 256), {}, true},
        {"256 two-byte characters and one more byte", kRemote, repeat(e_acute, 256) + "a", {too_long}, false},
        {"170 three-byte characters and two bytes", kRemote, repeat(euro, 170) + "ab", {}, true},
        {"200 three-byte characters", kRemote, repeat(euro, 200), {too_long}, false},
        {"empty", kRemote, "", {}, true},
        {"slash alone", kRemote, "/", {"/", "Invalid command: ''"}, false},
        {"help with an argument", kRemote, "/help x", {"/help x", help}, false},
        {"help after an ideographic space", kRemote, "/help\xE3\x80\x80x", {"/help\xE3\x80\x80x", help}, false},
        {"help in capitals", kRemote, "/Help", {"/Help", "Invalid command: 'Help'"}, false},
        {"white space before the word", kRemote, "/ help", {"/ help", "Invalid command: ''"}, false},
        {"unknown word", kRemote, "/nope 1 2", {"/nope 1 2", "Invalid command: 'nope'"}, false},
        {"command line of 512 bytes", kRemote, "/" + std::string(511, 'z'),
         {"/" + std::string(511, 'z'), "Invalid command: '" + std::string(511, 'z') + "'"}, false},
        // Neither echoed nor quoted back: the cap holds for commands too.
        {"command line of 1 MiB", kRemote, "/" + std::string(1 << 20, 'z'), {too_long}, false},
        {"exec over the cap from the host", kHost, "/exec " + std::string(600, ' ') + "1", {too_long}, false},
        {"ponder", kRemote, "/ponder", {"/ponder", "@ponder"}, false},
        {"trivia", kHost, "/trivia please", {"/trivia please", "@trivia"}, false},
        {"execute from the host", kHost, "/execute 1 + 2", {"/execute 1 + 2", "3"}, false},
        {"exec alone runs an empty script", kHost, "/exec", {"/exec", "()"}, false},
        {"a tab separates the word", kHost, "/exec\t40 + 2", {"/exec\t40 + 2", "42"}, false},
        {"exec glued to its text", kHost, "/exec1", {"/exec1", "Invalid command: 'exec1'"}, false},
        {"exec from a remote player", kRemote, "/exec 1 + 2", {"/exec 1 + 2", "Invalid command: 'exec'"}, false},
        {"execute from a remote player", kRemote, "/execute game_state",
         {"/execute game_state", "Invalid command: 'execute'"}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row's line within the chat allowance.
        for (std::uint64_t pass = 0; pass < Server::kPassesPerChatLine; ++pass) server->process_messages();
        clear();
        (row.from == std::string(kHost) ? local : remote)->inbox.push_back(test::chat_from(row.from, row.text));
        server->process_messages();
        // Replies go to the sender through the transport it came by, and to nobody else.
        const std::string other = row.from == std::string(kHost) ? kRemote : kHost;
        const auto& own = row.from == std::string(kHost) ? local : remote;
        for (const auto& log : {local, remote}) {
            auto replies = log->chats_to(row.from);
            ASSERT_EQ(replies.size(), log == own ? row.replies.size() : 0u);
            for (std::size_t i = 0; i < replies.size(); ++i) {
                if (row.replies[i] == "@ponder" || row.replies[i] == "@trivia") {
                    const auto& texts =
                        row.replies[i] == "@ponder" ? chat_commands::ponder_texts() : chat_commands::trivia_texts();
                    EXPECT_NE(std::find(texts.begin(), texts.end(), replies[i]), texts.end()) << replies[i];
                } else {
                    EXPECT_EQ(replies[i], row.replies[i]);
                }
            }
            EXPECT_TRUE(log->chats_to(other).empty());
            auto broadcasts = log->broadcast_chats();
            if (row.broadcast) {
                ASSERT_EQ(broadcasts.size(), 1u);
                EXPECT_EQ(broadcasts[0].first, std::optional<std::string>(row.from));
                EXPECT_EQ(broadcasts[0].second, row.text);
            } else {
                EXPECT_TRUE(broadcasts.empty());
            }
        }
    }
}

TEST_F(ServerTest, ScriptCommandFailuresAreReplies) {
    make_server();
    connect_both();
    struct Row {
        const char* script;
        const char* reply_part;
    };
    const std::vector<Row> rows = {
        {" error('no luck')", "no luck"},
        {" os.execute('true')", "nil"},          // no process access in the sandbox
        {" io.open('/etc/passwd')", "nil"},      // no files either
        {" while true do end", "instruction"},  // stopped by the run limits
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.script);
        clear();
        local->inbox.push_back(test::chat_from(kHost, std::string("/exec") + row.script));
        server->process_messages();
        auto replies = local->chats_to(kHost);
        ASSERT_EQ(replies.size(), 2u);
        EXPECT_NE(replies[1].find(row.reply_part), std::string::npos) << replies[1];
    }
    // The server goes on.
    EXPECT_EQ(server->step(), Server::Step::Ticked);
}

// Puts an item into the entity's inventory, as a player who picked one up.
void give_something(World& world, EntityId id) {
    auto item = std::make_shared<ItemPrefab>();
    item->identifier = ItemIdentifier("Stick:Test");
    Inventory inventory(Server::kPlayerInventorySlots);
    inventory[7] = ItemStack{item, 3, {}};
    world.get_entity(id).borrow_mut()->metadata.set("State:Inventory", MetaData::inventory(std::move(inventory)));
}

TEST_F(ServerTest, ConnectionsGetTheWorldOnTheirOwnTransportAndNoticesForAll) {
    make_server();
    std::vector<std::uint8_t> expected_world = world().save();
    remote->inbox.push_back(test::connected(kRemote));
    remote->inbox.push_back(test::disconnected(kRemote));
    remote->inbox.push_back(test::connected(kRemote));
    server->process_messages();

    // The second connection within a second is counted in the next line of its kind, not printed.
    EXPECT_EQ(out, std::string("Player '") + kRemote + "' connected\nPlayer '" + kRemote + "' disconnected.\n");
    EXPECT_EQ(local->count<ServerNetworkMessage::WorldDownload>(), 0u);
    ASSERT_EQ(remote->count<ServerNetworkMessage::WorldDownload>(), 1u);
    for (const Sent& s : remote->sent)
        if (auto* d = std::get_if<ServerNetworkMessage::WorldDownload>(&s.message->kind)) {
            EXPECT_EQ(s.player, kRemote);
            EXPECT_EQ(d->body, expected_world);
        }
    using Line = std::pair<std::optional<std::string>, std::string>;
    const std::vector<Line> notices = {{kRemote, "*Connected.*"}, {kRemote, "*Disconnected.*"}, {kRemote, "*Connected.*"}};
    EXPECT_EQ(local->broadcast_chats(), notices);
    EXPECT_EQ(remote->broadcast_chats(), notices);
    EXPECT_EQ(server->players.count(kRemote), 1u);

    // The second connection's download waits: the first was never acknowledged (see
    // DownloadsGoOutWithinAnAllowanceAndNotAgainToAPlayerWhoNeverAcknowledgedOne).
    server->step();
    EXPECT_EQ(remote->count<ServerNetworkMessage::WorldDownload>(), 1u);

    // Leaving keeps the player's entity and mapping.
    ASSERT_TRUE(world().players.at(kRemote));
    const EntityId id = *world().players.at(kRemote);
    give_something(world(), id);  // a body with nothing of its own would not stay
    remote->inbox.push_back(test::disconnected(kRemote));
    server->step();
    EXPECT_EQ(server->players.count(kRemote), 0u);
    EXPECT_TRUE(world().get_entity(id));
    // Coming back takes the same entity over.
    remote->inbox.push_back(test::connected(kRemote));
    out.clear();
    server->step();
    EXPECT_EQ(*world().players.at(kRemote), id);
    EXPECT_EQ(out.find("Spawned"), std::string::npos);
}

TEST_F(ServerTest, PlayersGetAnEntityAboveTheGroundAndAgainWhenItIsRemoved) {
    make_server();
    local->inbox.push_back(test::connected(kHost));
    server->step();
    EXPECT_NE(out.find(std::string("Spawned player for '") + kHost + "'\n"), std::string::npos);
    ASSERT_TRUE(world().players.at(kHost));
    const EntityId first = *world().players.at(kHost);
    {
        auto e = world().get_entity(first).borrow();
        EXPECT_EQ(e->position, glm::dvec3(0.0, 10.0, 0.0));
        EXPECT_EQ(e->prefab, content.player);
        EXPECT_EQ(*e->metadata.get_as<std::string>("PlayerIdentifier"), kHost);
        const auto* inventory = e->metadata.get_as<Inventory>("State:Inventory");
        ASSERT_NE(inventory, nullptr);
        EXPECT_EQ(inventory->size(), 40u);
        EXPECT_TRUE(std::none_of(inventory->begin(), inventory->end(), [](const SlotData& s) { return bool(s); }));
    }
    // The identifier is written back every tick.
    world().get_entity(first).borrow_mut()->metadata.set("PlayerIdentifier", MetaData::string("someone else"));
    server->step();
    EXPECT_EQ(*world().get_entity(first).borrow()->metadata.get_as<std::string>("PlayerIdentifier"), kHost);

    world().remove_entity(first);
    out.clear();
    server->step();
    EXPECT_NE(out.find("Spawned player for"), std::string::npos);
    ASSERT_TRUE(world().players.at(kHost));
    EXPECT_NE(*world().players.at(kHost), first);
}

TEST_F(ServerTest, WithoutGroundThePlayerWaitsQuietly) {
    make_server(World("Empty", 1));
    content.set_render_distance(-1);
    content.set_terrain_rate(0);  // chunks appear but are never filled
    local->inbox.push_back(test::connected(kHost));
    for (int i = 0; i < 3; ++i) server->step();
    EXPECT_EQ(out.find("spawn"), std::string::npos) << out;
    EXPECT_TRUE(world().players.count(kHost));
    EXPECT_FALSE(world().players.at(kHost));
}

// Whether a body with its feet corner at `p` stands on solid ground with two free cells above.
::testing::AssertionResult stands_free(const World& world, const glm::dvec3& p) {
    const auto x = static_cast<std::int64_t>(std::floor(p.x)), y = static_cast<std::int64_t>(std::floor(p.y)),
               z = static_cast<std::int64_t>(std::floor(p.z));
    auto solid = [&](std::int64_t at_y) {
        auto v = world.get_voxel(x, at_y, z);
        return v && !(*v)->prefab->no_clip && !(*v)->prefab->colliders.empty() &&
               (*v)->prefab->identifier != VoxelIdentifier("Air:Kestrunia");
    };
    if (p.y != std::floor(p.y)) return ::testing::AssertionFailure() << "feet between cells at y " << p.y;
    if (!solid(y - 1)) return ::testing::AssertionFailure() << "nothing solid under " << x << "," << y << "," << z;
    if (solid(y) || solid(y + 1)) return ::testing::AssertionFailure() << "body inside the ground at y " << y;
    return ::testing::AssertionSuccess();
}

TEST_F(ServerTest, NewWorldsSpawnThePlayerOnGroundThatDecorationsNoLongerChange) {
    // Trees of the chunks around the spawn grow over it for some seeds: the spawn waits for them.
    content.set_render_distance(1);
    content.set_terrain_rate(-1);
    for (std::uint64_t seed = 1; seed <= 16; ++seed) {
        make_server(World("Seed", seed));
        local->inbox.push_back(test::connected(kHost));
        int steps = 0;
        while (!world().players.count(kHost) || !world().players.at(kHost)) {
            server->step();
            ASSERT_LT(++steps, 20) << "no spawn for seed " << seed;
        }
        // Generation around the spawn goes on for a while; the spot must hold through it.
        for (int i = 0; i < 5; ++i) server->step();
        const glm::dvec3 at = world().get_entity(*world().players.at(kHost)).borrow()->position;
        EXPECT_LE(std::abs(at.x), 8.0);  // near the origin,
        EXPECT_LE(std::abs(at.z), 8.0);
        EXPECT_TRUE(stands_free(world(), at)) << "seed " << seed;
        // on the terrain, not on a tree.
        const auto ground = world().get_voxel(static_cast<std::int64_t>(at.x), static_cast<std::int64_t>(at.y) - 1,
                                              static_cast<std::int64_t>(at.z));
        ASSERT_TRUE(ground);
        EXPECT_EQ((*ground)->prefab->identifier, VoxelIdentifier("Grass:Kestrunia")) << "seed " << seed;
        EXPECT_EQ(out.find("moved up"), std::string::npos) << "seed " << seed << ": spawned where a tree grew" << out;
        out.clear();
        server.reset();
    }
}

TEST_F(ServerTest, BodiesInsideTheGroundOrBelowTheWorldAreLiftedWithOneLine) {
    struct Case {
        const char* what;
        glm::dvec3 from;
        std::int64_t pillar_top;  // stone in the spawn column from y 10 up to here (-1: none)
        std::optional<double> lifted_to;
    } cases[] = {
        {"standing on the ground", {0.0, 10.0, 0.0}, -1, std::nullopt},
        {"in mid-air", {0.0, 20.5, 0.0}, -1, std::nullopt},
        {"feet in the stone", {0.0, 5.0, 0.0}, -1, 10.0},
        {"head in a pillar", {0.0, 9.5, 0.0}, 12, 13.0},
        {"falling below the world", {0.0, -3000.0, 0.0}, -1, 10.0},
    };
    for (const Case& c : cases) {
        World flat = test::flat_world(content);
        for (std::int64_t y = 10; y <= c.pillar_top; ++y) flat.set_voxel(0, y, 0, content.variant("Stone:Kestrunia"));
        make_server(std::move(flat));
        local->inbox.push_back(test::connected(kHost));
        server->step();
        const EntityId id = *world().players.at(kHost);
        {
            auto e = world().get_entity(id).borrow_mut();
            world().unindex_entity(World::entity_cell(e->position), id);
            e->position = c.from;
            e->velocity = glm::dvec3(0.0, -50.0, 0.0);
            world().index_entity(World::entity_cell(e->position), id);
        }
        out.clear();
        server->step();
        server->step();
        auto e = world().get_entity(id).borrow();
        if (!c.lifted_to) {
            EXPECT_EQ(e->position, c.from) << c.what;
            EXPECT_EQ(out.find("moved up"), std::string::npos) << c.what;
            continue;
        }
        EXPECT_EQ(e->position, glm::dvec3(0.0, *c.lifted_to, 0.0)) << c.what;
        EXPECT_EQ(e->velocity, glm::dvec3(0.0)) << c.what;
        EXPECT_EQ(world().entity_index[World::entity_cell(e->position)].count(id), 1u) << c.what;
        const std::string line = std::string("Player '") + kHost + "' was inside the ground or below the world; moved up to 0, " +
                                 std::to_string(static_cast<int>(*c.lifted_to)) + ", 0.\n";
        EXPECT_EQ(out, line) << c.what;
    }
}

TEST_F(ServerTest, EveryPassBroadcastsOnePartialWorldWithTheOnlinePlayersWhenTheyChange) {
    make_server();
    local->inbox.push_back(test::connected(kHost));
    server->step();
    clear();
    // A player joins: that pass's update lists who is online and the mapping; the next, unchanged,
    // lists neither.
    remote->inbox.push_back(test::connected(kRemote));
    const std::uint64_t before = world().tick;
    server->step();
    server->step();
    for (const auto& log : {local, remote}) {
        const auto updates = log->messages<ServerNetworkMessage::PartialWorld>();
        ASSERT_EQ(updates.size(), 2u);
        EXPECT_EQ(updates[0]->update.tick, before + 1);
        const std::vector<OnlinePlayer> online = {{kHost, 0.0f}, {kRemote, 0.0f}};
        EXPECT_EQ(updates[0]->update.online_players, online);
        EXPECT_EQ(updates[0]->update.players.size(), 2u);
        EXPECT_TRUE(updates[1]->update.online_players.empty());
        EXPECT_TRUE(updates[1]->update.players.empty());
        EXPECT_EQ(log->processed.back(), before + 1);
    }
}

TEST_F(ServerTest, KicksApplyNewestFirstBeforeTheMessagesOfTheirPass) {
    make_server();
    management->value.kicks = {{"A", "first"}, {"B", "second"}};
    remote->inbox.push_back(test::connected(kRemote));
    server->step();
    ASSERT_GE(remote->sent.size(), 3u);
    EXPECT_EQ(remote->sent[0].kind, Sent::Kind::Kick);
    EXPECT_EQ(remote->sent[0].player, "B");
    EXPECT_EQ(remote->sent[0].reason, "second");
    EXPECT_EQ(remote->sent[1].player, "A");
    EXPECT_TRUE(std::holds_alternative<ServerNetworkMessage::WorldDownload>(remote->sent[2].message->kind));
    EXPECT_EQ(local->sent[0].player, "B");  // every transport is told
    EXPECT_TRUE(management->value.kicks.empty());
}

TEST_F(ServerTest, APauseSaysPausedOnceAndLeavesEventsWaiting) {
    make_server();
    connect_both();
    management->value.paused = true;
    management->value.kicks = {{kRemote, "while paused"}};
    remote->inbox.push_back(test::chat_from(kRemote, "waiting"));
    const std::uint64_t tick = world().tick;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(server->step(), Server::Step::Paused);
        server->process_transports();
    }
    for (const auto& log : {local, remote}) {
        EXPECT_EQ(log->count<ServerNetworkMessage::Paused>(), 1u);
        EXPECT_EQ(log->count<ServerNetworkMessage::PartialWorld>(), 0u);
    }
    EXPECT_EQ(remote->sent[0].kind, Sent::Kind::Kick);  // kicks apply while paused
    EXPECT_EQ(remote->inbox.size(), 1u);
    EXPECT_EQ(world().tick, tick);

    management->value.paused = false;
    clear();
    ASSERT_EQ(server->step(), Server::Step::Ticked);
    EXPECT_EQ(local->count<ServerNetworkMessage::Paused>(), 0u);
    EXPECT_EQ(local->count<ServerNetworkMessage::PartialWorld>(), 1u);
    EXPECT_EQ(local->broadcast_chats().size(), 1u);  // the waiting line
    // A new pause says so again.
    management->value.paused = true;
    server->step();
    EXPECT_EQ(local->count<ServerNetworkMessage::Paused>(), 1u);
}

TEST_F(ServerTest, LobbyChangesReplaceTheTransportsAfterTheFirst) {
    make_server();
    connect_both();
    management->value.lobby = LobbyType{LobbyType::Lan{"0.0.0.0:42202"}};
    server->step();
    EXPECT_TRUE(remote->dropped);
    EXPECT_FALSE(local->dropped);
    EXPECT_NE(out.find("Starting lan lobby...\n"), std::string::npos);
    // The players of the dropped transport are gone with it.
    EXPECT_NE(out.find(std::string("Player '") + kRemote + "' disconnected.\n"), std::string::npos);
    EXPECT_EQ(server->players.count(kRemote), 0u);
    EXPECT_EQ(server->players.count(kHost), 1u);
    ASSERT_EQ(server->transports.size(), 2u);
    ASSERT_EQ(lobby_logs.size(), 1u);
    EXPECT_EQ(lobby_logs[0]->broadcast_chats().front().second, "*Disconnected.*");

    // The same lobby again: nothing happens.
    clear();
    management->value.lobby = LobbyType{LobbyType::Lan{"0.0.0.0:42202"}};
    server->step();
    EXPECT_EQ(lobbies_opened.size(), 1u);
    EXPECT_EQ(out, "");
    // Another address: a new transport.
    management->value.lobby = LobbyType{LobbyType::Lan{"127.0.0.1:42202"}};
    server->step();
    EXPECT_EQ(lobbies_opened.size(), 2u);
    EXPECT_TRUE(lobby_logs[0]->dropped);
    management->value.lobby = LobbyType{LobbyType::Steam{LobbyType::Visibility::FriendsOnly, 8}};
    server->step();
    EXPECT_NE(out.find("Starting Steam lobby, type 'FriendsOnly', player limit '8'.\n"), std::string::npos);
    management->value.lobby = LobbyType{};
    server->step();
    EXPECT_NE(out.find("Switched to offline lobby.\n"), std::string::npos);
    EXPECT_EQ(server->transports.size(), 1u);
    EXPECT_EQ(lobbies_opened.size(), 3u);
}

TEST_F(ServerTest, AutosavesComeEveryIntervalAndOnStop) {
    make_server(test::flat_world(content, "Home"));
    const fs::path file = saves.path / "saves" / "AUTOSAVE_Home.Kest";
    world().tick = 5998;
    server->step();  // to 5999
    content.set_autosave_interval(1);
    server->step();  // to 6000
    EXPECT_NE(out.find("Autosaved on tick 6000\n"), std::string::npos);
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(test::read_file(file), world_bytes());

    // Interval 0 is off, in the loop and on stop.
    fs::remove(file);
    content.set_autosave_interval(0);
    world().tick = 11999;
    server->step();
    management->value.running = false;
    EXPECT_EQ(server->step(), Server::Step::Stopped);
    EXPECT_FALSE(fs::exists(file));

    // On: the stop writes the world as it is.
    content.set_autosave_interval(3);
    out.clear();
    EXPECT_EQ(server->step(), Server::Step::Stopped);
    EXPECT_EQ(out, "Autosaved on tick 12000\n");
    EXPECT_EQ(test::read_file(file), world_bytes());
}

TEST_F(ServerTest, AWorldWithoutANameIsNeverAutosaved) {
    make_server(test::flat_world(content, ""));
    content.set_autosave_interval(1);
    world().tick = 5999;
    server->step();
    management->value.running = false;
    server->step();
    EXPECT_FALSE(fs::exists(saves.path / "saves"));
    EXPECT_EQ(out.find("Autosave"), std::string::npos);
}

// Every world autosaves, whatever the length of its name: a name too long to follow "AUTOSAVE_"
// in a file name (a save made by hand or by an older copy of the game) gets a shortened one.
TEST_F(ServerTest, WorldsWithNamesOfAnyLengthAutosave) {
    for (const std::size_t bytes : {menus::max_save_name_bytes, menus::max_save_name_bytes + 1, std::size_t{246},
                                    std::size_t{250}}) {
        SCOPED_TRACE(bytes);
        const std::string name(bytes, 'w');
        make_server(test::flat_world(content, name));
        content.set_autosave_interval(1);
        world().tick = 5999;
        out.clear();
        EXPECT_EQ(server->step(), Server::Step::Ticked);
        EXPECT_NE(out.find("Autosaved on tick 6000\n"), std::string::npos) << out;
        const fs::path file = saves.path / "saves" / (autosave_name(name) + ".Kest");
        ASSERT_TRUE(fs::exists(file));
        EXPECT_EQ(test::read_file(file), world_bytes());
        std::error_code too_long;
        EXPECT_EQ(fs::exists(saves.path / "saves" / ("AUTOSAVE_" + name + ".Kest"), too_long),
                  bytes <= menus::max_save_name_bytes);
    }
}

// A failed autosave is printed and told the hosting player, and the server goes on.
TEST_F(ServerTest, AFailedAutosaveReachesTheHostingPlayerAndTheServerGoesOn) {
    make_server(test::flat_world(content, "Home"));
    connect_both();
    content.set_autosave_interval(1);
    fs::create_directories(saves.path / "saves" / "AUTOSAVE_Home.Kest" / "occupied");  // a folder in the way
    world().tick = 5999;
    EXPECT_EQ(server->step(), Server::Step::Ticked);
    EXPECT_NE(out.find("Autosave failed: "), std::string::npos) << out;
    const auto told = local->broadcast_chats();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].first, std::nullopt);
    EXPECT_EQ(told[0].second.rfind("The world could not be autosaved. Failed to save world 'AUTOSAVE_Home'", 0), 0u)
        << told[0].second;
    EXPECT_TRUE(remote->broadcast_chats().empty());  // a joined player's world is not theirs to lose
    EXPECT_EQ(server->step(), Server::Step::Ticked);
}

// Saved under another name by the hosting player, the world autosaves under that name from the
// next autosave on, the one written as the server stops included.
TEST_F(ServerTest, AWorldSavedUnderANewNameAutosavesUnderIt) {
    make_server(test::flat_world(content, "Home"));
    content.set_autosave_interval(1);
    world().tick = 5000;
    server->step();
    management->value.renamed = "Castle";
    world().tick = 5999;
    server->step();
    EXPECT_TRUE(fs::exists(saves.path / "saves" / "AUTOSAVE_Castle.Kest"));
    EXPECT_FALSE(fs::exists(saves.path / "saves" / "AUTOSAVE_Home.Kest"));
    EXPECT_EQ(world().name, "Castle");

    management->value.renamed = "Keep";
    management->value.running = false;
    EXPECT_EQ(server->step(), Server::Step::Stopped);
    EXPECT_EQ(test::read_file(saves.path / "saves" / "AUTOSAVE_Keep.Kest"), world_bytes());
}

// Records the entity events that reach scripts, with what the sender's transport held at the time.
class RecordingSink final : public EventSink {
public:
    RecordingSink(std::vector<std::string>& seen, const test::TransportLog& log) : seen_(seen), log_(log) {}
    bool voxel_event(const VoxelVariantHandle&, const VoxelLocation&, const VoxelEvent&, const GameStateCell&) override {
        return false;
    }
    bool entity_event(const std::shared_ptr<const EntityPrefab>&, const EntityCell&, const EntityEvent& event,
                      const GameStateCell&) override {
        if (auto* a = std::get_if<EntityEvent::Action>(&event.kind))
            seen_.push_back(a->player + " " + a->action + " " + std::to_string(a->metadata.size()) + " after " +
                            std::to_string(log_.chats_to(kRemote).size()) + " replies");
        return false;
    }

private:
    std::vector<std::string>& seen_;
    const test::TransportLog& log_;
};

ClientNetworkMessage action_to(EntityId id, std::string name, const MetaDataContainer& metadata) {
    ByteListWriter w;
    bytehelper::write_short_metadata(w, metadata);
    return {ClientNetworkMessage::Action{ActionTarget{id}, std::move(name), w.take()}};
}

TEST_F(ServerTest, ActionsReachScriptsBeforeTheChatOfTheirPassAndBadMetadataIsDropped) {
    std::vector<std::string> seen;
    make_sink = [&] { return std::make_unique<RecordingSink>(seen, *remote); };
    make_server();
    connect_both();
    const EntityId id = *world().players.at(kRemote);
    MetaDataContainer input;
    input.set("Input:Forward", MetaData::tag());
    remote->inbox.push_back(test::chat_from(kRemote, "/help"));
    remote->inbox.push_back(test::message_from(kRemote, action_to(id, "Input", input)));
    remote->inbox.push_back(test::message_from(
        kRemote, ClientNetworkMessage{ClientNetworkMessage::Action{ActionTarget{id}, "Broken", {0x05, 0x01}}}));
    remote->inbox.push_back(test::message_from(
        kRemote, ClientNetworkMessage{ClientNetworkMessage::Action{ActionTarget{ActionTarget::World{}}, "Input", {0x00}}}));
    server->step();
    EXPECT_EQ(seen, std::vector<std::string>{std::string(kRemote) + " Input 1 after 0 replies"});
    EXPECT_NE(out.find(std::string("Dropped action 'Broken' from '") + kRemote + "': its metadata does not decode.\n"),
              std::string::npos);
    EXPECT_EQ(remote->chats_to(kRemote).size(), 2u);

    // Arbitrary metadata bytes never get further than that line.
    std::mt19937_64 rng(11);
    for (int i = 0; i < 2000; ++i) {
        std::vector<std::uint8_t> bytes(rng() % 24);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng() % 3 == 0 ? rng() % 12 : rng());
        remote->inbox.push_back(test::message_from(
            kRemote, ClientNetworkMessage{ClientNetworkMessage::Action{ActionTarget{id}, "Fuzz", std::move(bytes)}}));
        if (remote->inbox.size() == 20) server->process_messages();
    }
    server->process_messages();
}

NetworkEvent look_from(std::string player, PersonalizationMessage look) {
    return test::message_from(std::move(player),
                              ClientNetworkMessage{ClientNetworkMessage::Personalization{std::move(look)}});
}

// The action names each script saw, by player, in order.
std::map<std::string, std::vector<std::string>> actions_by_player(const std::vector<std::string>& seen) {
    std::map<std::string, std::vector<std::string>> out;
    for (const std::string& line : seen) {
        std::istringstream words(line);
        std::string player, action;
        words >> player >> action;
        out[player].push_back(action);
    }
    return out;
}

TEST_F(ServerTest, OnePlayersFloodNeitherStarvesOthersNorLosesOrder) {
    std::vector<std::string> seen;
    make_sink = [&] { return std::make_unique<RecordingSink>(seen, *remote); };
    make_server();
    connect_both();
    const std::string flooder = "STEAM_3";
    remote->inbox.push_back(test::connected(flooder));
    server->process_messages();
    clear();
    const EntityId target = *world().players.at(kRemote);
    const std::size_t flood = Server::kMaxBacklogPerPlayer + 10;
    for (std::size_t i = 0; i < flood; ++i) {
        remote->inbox.push_back(test::message_from(flooder, ClientNetworkMessage{ClientNetworkMessage::TickAck{i}}));
        remote->inbox.push_back(test::message_from(flooder, action_to(target, std::to_string(i), {})));
    }
    remote->inbox.push_back(test::message_from(kRemote, action_to(target, "still-here", {})));
    server->step();

    auto by_player = actions_by_player(seen);
    EXPECT_EQ(by_player[flooder].size(), Server::kMaxMessagesPerPlayer);
    EXPECT_EQ(by_player[kRemote], std::vector<std::string>{"still-here"});
    EXPECT_NE(out.find("Too many messages from 'STEAM_3'"), std::string::npos);

    // The rest follows in later passes, in order, up to what was kept.
    for (int pass = 0; pass < 20; ++pass) server->step();
    by_player = actions_by_player(seen);
    const auto& flooded = by_player[flooder];
    ASSERT_EQ(flooded.size(), Server::kMaxBacklogPerPlayer);
    for (std::size_t i = 0; i < flooded.size(); ++i) EXPECT_EQ(flooded[i], std::to_string(i));
}

// Every player floods at once: a pass handles at most its share for all of them together, every
// player is served in every pass, and one who sends a single action has it handled in the pass
// it arrives in.
TEST_F(ServerTest, AllPlayersFloodingTogetherShareABoundedPassInTurns) {
    std::vector<std::string> seen;
    make_sink = [&] { return std::make_unique<RecordingSink>(seen, *remote); };
    make_server();
    connect_both();
    const EntityId target = *world().players.at(kRemote);
    std::vector<std::string> flooders;
    for (int i = 3; i < 11; ++i) {
        flooders.push_back("STEAM_" + std::to_string(i));
        remote->inbox.push_back(test::connected(flooders.back()));
    }
    server->process_messages();
    for (int pass = 0; pass < 10; ++pass) {
        SCOPED_TRACE(pass);
        for (const std::string& f : flooders)
            for (int i = 0; i < 100; ++i) remote->inbox.push_back(test::message_from(f, action_to(target, "Flood", {})));
        remote->inbox.push_back(test::message_from(kRemote, action_to(target, "Walk" + std::to_string(pass), {})));
        seen.clear();
        server->step();
        EXPECT_LE(seen.size(), Server::kMaxMessagesPerPass);
        const auto by_player = actions_by_player(seen);
        for (const std::string& f : flooders) EXPECT_GE(by_player.count(f) ? by_player.at(f).size() : 0u, 1u) << f;
        ASSERT_TRUE(by_player.count(kRemote)) << "the walking player was starved";
        EXPECT_EQ(by_player.at(kRemote), std::vector<std::string>{"Walk" + std::to_string(pass)});
    }
}

// Players each within their own share, sending the largest actions the host takes (16 KiB, each
// holding 16,369 empty slots): a pass decodes no more action bytes than its budget, whoever sends
// them, small actions go before large ones, and every large sender is still served in turn.
TEST_F(ServerTest, LargeActionsOfManyPlayersShareTheActionBytesOfAPass) {
    std::vector<std::string> seen;
    make_sink = [&] { return std::make_unique<RecordingSink>(seen, *remote); };
    make_server();
    connect_both();
    const EntityId target = *world().players.at(kRemote);
    MetaDataContainer slots;
    slots.set("i", MetaData::inventory(Inventory(16'369)));
    const ClientNetworkMessage large = action_to(target, "Large", slots);
    ASSERT_EQ(std::get<ClientNetworkMessage::Action>(large.kind).metadata.size(), Server::kMaxActionBytes);
    std::vector<std::string> senders;
    for (int i = 3; i < 11; ++i) {
        senders.push_back("STEAM_" + std::to_string(i));
        remote->inbox.push_back(test::connected(senders.back()));
    }
    server->process_messages();
    const std::size_t per_player = Server::kMaxActionBytesPerPlayer / Server::kMaxActionBytes;
    std::map<std::string, std::size_t> served;
    for (int pass = 0; pass < 20; ++pass) {
        SCOPED_TRACE(pass);
        for (const std::string& s : senders)
            for (std::size_t i = 0; i < per_player; ++i) remote->inbox.push_back(test::message_from(s, large));
        remote->inbox.push_back(test::message_from(kRemote, action_to(target, "Walk" + std::to_string(pass), {})));
        seen.clear();
        server->step();
        const auto by_player = actions_by_player(seen);
        std::size_t large_bytes = 0;
        for (const std::string& s : senders) {
            const std::size_t n = by_player.count(s) ? by_player.at(s).size() : 0;
            large_bytes += n * Server::kMaxActionBytes;
            served[s] += n;
        }
        EXPECT_LE(large_bytes, Server::kMaxActionBytesPerPass);
        EXPECT_GT(large_bytes, 0u);
        ASSERT_TRUE(by_player.count(kRemote)) << "the walking player waited behind large actions";
        EXPECT_EQ(by_player.at(kRemote), std::vector<std::string>{"Walk" + std::to_string(pass)});
    }
    for (const std::string& s : senders) EXPECT_GT(served[s], 0u) << s;
}

// An action is looked at before it costs anything: nothing is decoded for a target that is not
// there, oversized metadata is refused unread, and metadata that names unknown items or holds a
// number that is not finite is refused whole. Each refusal is one line, and none reaches a script
// or prints anything else.
TEST_F(ServerTest, ActionsAreCheckedBeforeAndAfterDecodingAndRefusedWithOneLine) {
    std::vector<std::string> seen;
    make_sink = [&] { return std::make_unique<RecordingSink>(seen, *remote); };
    make_server();
    connect_both();
    const EntityId id = *world().players.at(kRemote);

    auto unknown = std::make_shared<ItemPrefab>();
    unknown->identifier = ItemIdentifier("Unknown:Test");
    MetaDataContainer with_unknown;
    with_unknown.set("Slots", MetaData::inventory(Inventory(1000, ItemStack{unknown, 1, {}})));
    MetaDataContainer not_a_number, infinite;
    not_a_number.set("Input:HeadLookX", MetaData::f64(std::numeric_limits<double>::quiet_NaN()));
    infinite.set("Input:HeadLookY", MetaData::f64(-std::numeric_limits<double>::infinity()));
    const std::vector<std::uint8_t> garbage{0x05, 0x01};
    using Action = ClientNetworkMessage::Action;

    struct Case {
        const char* what;
        ClientNetworkMessage message;
        std::string line;  // empty: nothing printed
    };
    const std::string from = "' from 'STEAM_2': ";
    const std::vector<Case> cases{
        {"a target that is not there", {Action{ActionTarget{EntityId{id.value + 999}}, "Gone", garbage}}, ""},
        {"the world, which has no script", {Action{ActionTarget{ActionTarget::World{}}, "None", garbage}}, ""},
        {"metadata over the limit",
         {Action{ActionTarget{id}, "Big", std::vector<std::uint8_t>(Server::kMaxActionBytes + 1, 0)}},
         "Dropped action 'Big" + from + "its metadata is 16385 bytes, more than 16384.\n"},
        {"unknown items", action_to(id, "Odd", with_unknown), "Dropped action 'Odd" + from + "its metadata names 1000 unknown items.\n"},
        {"not a number", action_to(id, "Input", not_a_number),
         "Dropped action 'Input" + from + "its metadata holds a number that is not finite.\n"},
        {"infinite", action_to(id, "Input", infinite),
         "Dropped action 'Input" + from + "its metadata holds a number that is not finite.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clear();
        seen.clear();
        testing::internal::CaptureStdout();
        remote->inbox.push_back(test::message_from(kRemote, c.message));
        server->step();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_TRUE(seen.empty());
        EXPECT_EQ(out, c.line);
        for (std::uint64_t i = 0; i < Server::kPassesPerNotice; ++i) server->process_messages();
    }

    // Refusals from one player print one line an interval, then say how many were left out.
    clear();
    for (int i = 0; i < 20; ++i)
        remote->inbox.push_back(test::message_from(kRemote, ClientNetworkMessage{Action{ActionTarget{id}, "Broken", garbage}}));
    for (std::uint64_t i = 0; i <= Server::kPassesPerNotice; ++i) server->process_messages();
    remote->inbox.push_back(test::message_from(kRemote, ClientNetworkMessage{Action{ActionTarget{id}, "Broken", garbage}}));
    server->step();
    EXPECT_EQ(out, "Dropped action 'Broken" + from + "its metadata does not decode.\n" + "Dropped action 'Broken" + from +
                       "its metadata does not decode (19 more refused before this one).\n");
    EXPECT_TRUE(seen.empty());
}

// Chat from one player comes in a burst and then a few lines a second; the rest is not sent and the
// sender is told, once an interval. Control and bidirectional formatting characters never reach
// other players, in chat lines or in names.
TEST_F(ServerTest, ChatIsRateLimitedAndPlayerTextsLoseFormattingCharacters) {
    make_server();
    connect_both();
    for (int i = 0; i < 100; ++i) remote->inbox.push_back(test::chat_from(kRemote, "line " + std::to_string(i)));
    server->process_messages();
    EXPECT_EQ(remote->broadcast_chats().size(), Server::kChatBurst);
    EXPECT_EQ(remote->chats_to(kRemote), std::vector<std::string>{"Too many chat lines; some were not sent."});
    // Later lines are sent again at the allowed pace; the hosting player is never held back.
    clear();
    for (std::uint64_t pass = 0; pass < 10 * Server::kPassesPerChatLine; ++pass) {
        remote->inbox.push_back(test::chat_from(kRemote, "later"));
        server->process_messages();
    }
    EXPECT_EQ(remote->broadcast_chats().size(), 10u);
    clear();
    for (int i = 0; i < 30; ++i) local->inbox.push_back(test::chat_from(kHost, "host"));
    server->process_messages();
    EXPECT_EQ(remote->broadcast_chats().size(), 30u);

    clear();
    for (std::uint64_t pass = 0; pass < Server::kChatBurst * Server::kPassesPerChatLine; ++pass) server->process_messages();
    remote->inbox.push_back(test::chat_from(kRemote, std::string("a\x1b[2Jb\rc") + '\0' + "d\u202Ee\u2066f\u0085g\x7Fh"));
    PersonalizationMessage look{"Ev\u202Eil\x1b]0;x\x07\n", test::png_bytes(8, 8), test::png_bytes(64, 64)};
    remote->inbox.push_back(look_from(kRemote, look));
    server->process_messages();
    ASSERT_EQ(remote->broadcast_chats().size(), 1u);
    EXPECT_EQ(remote->broadcast_chats()[0].second, "a[2Jbcdefgh");
    ASSERT_NE(server->personalizations.find(kRemote), nullptr);
    EXPECT_EQ(server->personalizations.find(kRemote)->name, "Evil]0;x");
    EXPECT_EQ(plain_text("\xFF\xC0\x80ok\xE2\x80"), "ok");
    EXPECT_EQ(peer_text("\x1b[31mred"), "[31mred");
}

// "to <recipient> <player> <name>" for every look the log sent, in order.
std::vector<std::string> looks_sent(const test::TransportLog& log) {
    std::vector<std::string> out;
    for (const Sent& s : log.sent)
        if (auto* p = std::get_if<ServerNetworkMessage::Personalization>(&s.message->kind))
            out.push_back((s.kind == Sent::Kind::Broadcast ? "all " : "to " + s.player + " ") + p->player + " " +
                          p->message.name);
    return out;
}

std::string look_line(const std::string& to, const std::string& player, const std::string& name) {
    return "to " + to + " " + player + " " + name;
}

PersonalizationMessage small_look(std::string name) {
    return PersonalizationMessage{std::move(name), test::png_bytes(8, 8), test::png_bytes(64, 64)};
}

// A valid look as big as the limits allow: each picture grown to its byte limit by a private chunk.
PersonalizationMessage big_look(std::string name) {
    const auto grown = [](test::ImageBytes png) {
        auto chunks = test::png_chunks(png);
        const std::size_t wire = test::png_from_chunks(chunks).size() + 12;  // a chunk's length, type and CRC
        chunks.insert(chunks.end() - 1, test::PngChunk{"kpAd", test::ImageBytes(PersonalizationMessage::kMaxPictureBytes - wire)});
        return test::png_from_chunks(chunks);
    };
    return PersonalizationMessage{std::move(name), grown(test::png_bytes(8, 8)), grown(test::png_bytes(64, 64))};
}

TEST_F(ServerTest, LooksAreCheckedKeptSpreadAndSentToTheirSender) {
    make_server();
    connect_both();
    const PersonalizationMessage ann = small_look("Ann");
    const PersonalizationMessage ann2 = small_look("Ann again");
    const PersonalizationMessage bad{"Bad", test::png_bytes(16, 16), test::png_bytes(64, 64)};

    remote->inbox.push_back(look_from(kRemote, bad));
    server->process_messages();
    EXPECT_EQ(remote->chats_to(kRemote),
              std::vector<std::string>{"Personalizations couldn't be loaded. Please ensure they are valid."});
    EXPECT_TRUE(local->chats_to(kRemote).empty());
    EXPECT_TRUE(looks_sent(*remote).empty());
    EXPECT_EQ(server->personalizations.size(), 0u);

    // One look a player per interval (a refused one counts): those sent meanwhile wait, the newer
    // replacing the older, and only the newest is taken and passed to every player, its sender
    // too, each through the transport it came by.
    clear();
    remote->inbox.push_back(look_from(kRemote, ann));
    remote->inbox.push_back(look_from(kRemote, ann2));
    for (std::uint64_t pass = 1; pass < Server::kPassesPerLook; ++pass) server->process_messages();
    EXPECT_TRUE(looks_sent(*remote).empty());
    server->process_messages();
    EXPECT_EQ(looks_sent(*remote), std::vector<std::string>{look_line(kRemote, kRemote, "Ann again")});
    EXPECT_EQ(looks_sent(*local), std::vector<std::string>{look_line(kHost, kRemote, "Ann again")});
    ASSERT_NE(server->personalizations.find(kRemote), nullptr);
    EXPECT_EQ(*server->personalizations.find(kRemote), ann2);

    // A newcomer is sent the looks kept as it connects, then its own goes to everyone.
    clear();
    const std::string newcomer = "STEAM_3";
    remote->inbox.push_back(test::connected(newcomer));
    server->process_messages();
    EXPECT_EQ(looks_sent(*remote), std::vector<std::string>{look_line(newcomer, kRemote, "Ann again")});
    clear();
    remote->inbox.push_back(look_from(newcomer, small_look("Cat")));
    server->process_messages();
    std::vector<std::string> remote_looks = looks_sent(*remote);
    std::sort(remote_looks.begin(), remote_looks.end());
    EXPECT_EQ(remote_looks, (std::vector<std::string>{look_line(kRemote, newcomer, "Cat"), look_line(newcomer, newcomer, "Cat")}));
    EXPECT_EQ(looks_sent(*local), std::vector<std::string>{look_line(kHost, newcomer, "Cat")});
}

// Ids that come, show a look and go leave nothing behind in the table of looks, and nothing of
// theirs is passed on once they are gone; a player whose body stays keeps its look for those who
// come later. However many bodies stay, the table holds at most its bound, the looks of those who
// left longest ago going first.
TEST_F(ServerTest, LooksOfPlayersWhoLeftStayOnlyWithTheirBodiesWithinABound) {
    make_server();
    connect_both();
    const std::string keeper = "STEAM_42";
    remote->inbox.push_back(test::connected(keeper));
    remote->inbox.push_back(look_from(keeper, small_look("Keeper")));
    server->step();
    give_something(world(), *world().players.at(keeper));
    remote->inbox.push_back(test::disconnected(keeper));
    server->step();

    // 200 ids, 20 at a time: each joins and shows a big look, which is taken at once, and leaves
    // in the next pass.
    const PersonalizationMessage big = big_look("Visitor");
    ASSERT_TRUE(PersonalizationMessage::is_validate(big));
    clear();
    std::set<std::string> visitors;
    for (int batch = 0; batch < 10; ++batch) {
        for (int i = 0; i < 20; ++i) {
            const std::string id = "STEAM_" + std::to_string(1000 + batch * 20 + i);
            visitors.insert(id);
            remote->inbox.push_back(test::connected(id));
            remote->inbox.push_back(look_from(id, big));
        }
        server->step();
        for (int i = 0; i < 20; ++i) remote->inbox.push_back(test::disconnected("STEAM_" + std::to_string(1000 + batch * 20 + i)));
        server->step();
    }
    for (int pass = 0; pass < 100; ++pass) server->step();
    EXPECT_EQ(server->personalizations.size(), 1u);
    ASSERT_NE(server->personalizations.find(keeper), nullptr);
    EXPECT_LT(server->personalizations.bytes(), 4096u);
    // What the visitors' looks cost: at most the look budget of the 20 passes of their visits.
    std::size_t visitor_looks = 0;
    for (const auto* log : {local.get(), remote.get()})
        for (const auto* look : log->messages<ServerNetworkMessage::Personalization>()) visitor_looks += visitors.count(look->player);
    const std::size_t big_bytes = big.name.size() + big.pfp.size() + big.skin.size();
    EXPECT_LE(visitor_looks, 20 * Server::kLookBytesPerPass / big_bytes + 1);
    clear();

    // Someone who comes now sees the kept body's look.
    remote->inbox.push_back(test::connected("STEAM_5"));
    server->step();
    EXPECT_EQ(looks_sent(*remote), std::vector<std::string>{look_line("STEAM_5", keeper, "Keeper")});

    // Bodies that all stay, each with a big look: the table keeps to its bound, and keeps the
    // looks of the players who left last.
    const std::size_t kept_bodies = LookTable::kMaxBytes / (2 * PersonalizationMessage::kMaxPictureBytes) + 20;
    for (std::size_t i = 0; i < kept_bodies; ++i) {
        const std::string id = "STEAM_" + std::to_string(5000 + i);
        remote->inbox.push_back(test::connected(id));
        remote->inbox.push_back(look_from(id, big));
        server->step();
        give_something(world(), *world().players.at(id));
        remote->inbox.push_back(test::disconnected(id));
        server->step();
    }
    EXPECT_LE(server->personalizations.bytes(), LookTable::kMaxBytes);
    EXPECT_GE(server->personalizations.bytes(), LookTable::kMaxBytes - 2 * big.pfp.size() - 2 * big.skin.size());
    EXPECT_NE(server->personalizations.find("STEAM_" + std::to_string(5000 + kept_bodies - 1)), nullptr);
    EXPECT_EQ(server->personalizations.find("STEAM_5000"), nullptr);
    EXPECT_EQ(server->personalizations.find(keeper), nullptr);
}

// A player sends more actions than a pass takes, then chat lines and a look, and leaves while
// they wait; a transport delivers something of it after its leave too. Nothing of it is handled
// after the leave and no line of it follows its "*Disconnected.*". Ids that come and go by the
// thousand, each with its look and chat lines taken and more waiting when it leaves, leave nothing
// in the host's records of single players.
TEST_F(ServerTest, NothingOfAPlayerWhoLeftIsHandledOrKeptAfterItLeft) {
    std::vector<std::string> seen;
    make_sink = [&] { return std::make_unique<RecordingSink>(seen, *remote); };
    make_server();
    connect_both();
    const EntityId target = *world().players.at(kRemote);
    const auto act = [&](const std::string& id, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) remote->inbox.push_back(test::message_from(id, action_to(target, "Act", {})));
    };
    const auto chat = [&](const std::string& id, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) remote->inbox.push_back(test::chat_from(id, "line " + std::to_string(i)));
    };
    const std::string leaver = "STEAM_3";
    remote->inbox.push_back(test::connected(leaver));
    act(leaver, Server::kMaxMessagesPerPlayer + 8);
    chat(leaver, 4);
    remote->inbox.push_back(look_from(leaver, small_look("Leaver")));
    server->step();
    EXPECT_EQ(actions_by_player(seen)[leaver].size(), Server::kMaxMessagesPerPlayer);
    remote->inbox.push_back(test::disconnected(leaver));
    act(leaver, 4);  // what a transport still had of it
    chat(leaver, 1);
    // Long enough for the lines printed about it to age.
    for (std::uint64_t pass = 0; pass < 2 * Server::kPassesPerNotice; ++pass) server->step();
    EXPECT_EQ(actions_by_player(seen)[leaver].size(), Server::kMaxMessagesPerPlayer);
    const auto chats = remote->broadcast_chats();
    const auto left = std::find_if(chats.begin(), chats.end(),
                                   [&](const auto& line) { return line.first == leaver && line.second == "*Disconnected.*"; });
    ASSERT_NE(left, chats.end());
    EXPECT_EQ(std::count_if(chats.begin(), chats.end(), [&](const auto& line) { return line.first == leaver; }), 2);
    EXPECT_EQ(server->remembered_players(), (std::set<std::string>{kHost, kRemote}));

    // Four at a time, so that each has its look and more chat lines than it may taken before it
    // leaves.
    const PersonalizationMessage look = small_look("Visitor");
    for (int batch = 0; batch < 250; ++batch) {
        std::vector<std::string> ids;
        for (int i = 0; i < 4; ++i) ids.push_back("STEAM_" + std::to_string(10'000 + batch * 4 + i));
        for (const std::string& id : ids) {
            remote->inbox.push_back(test::connected(id));
            remote->inbox.push_back(look_from(id, look));
            chat(id, Server::kChatBurst + 2);
            act(id, Server::kMaxMessagesPerPlayer);
            remote->inbox.push_back(look_from(id, look));
        }
        server->process_messages();
        for (const std::string& id : ids) remote->inbox.push_back(test::disconnected(id));
        server->process_messages();
    }
    // Long enough for the chat allowances spent to fill up again and the lines printed to age.
    const std::uint64_t quiet = Server::kChatBurst * Server::kPassesPerChatLine + 2 * Server::kPassesPerNotice;
    for (std::uint64_t pass = 0; pass < quiet; ++pass) server->process_messages();
    EXPECT_EQ(server->remembered_players(), (std::set<std::string>{kHost, kRemote}));
    EXPECT_EQ(server->personalizations.size(), 0u);
}

// Many players showing big looks at once: the looks go out within the byte budget of each pass,
// small looks are not held back behind big ones, and in the end every player has the newest look
// of every other; one that changed while still owed to some is passed on only as the newer.
TEST_F(ServerTest, LooksArePassedOnWithinABudgetFairlyBetweenPlayers) {
    make_server();
    connect_both();
    std::vector<std::string> everyone{kHost, kRemote};
    std::vector<std::string> senders;
    for (int i = 0; i < 8; ++i) {
        senders.push_back("STEAM_" + std::to_string(100 + i));
        everyone.push_back(senders.back());
        remote->inbox.push_back(test::connected(senders.back()));
    }
    server->step();
    clear();
    const PersonalizationMessage big = big_look("Big");
    const std::size_t big_bytes = big.name.size() + big.pfp.size() + big.skin.size();
    for (const std::string& s : senders) remote->inbox.push_back(look_from(s, big));
    local->inbox.push_back(look_from(kHost, small_look("Host")));
    remote->inbox.push_back(look_from(kRemote, small_look("Honest")));

    // (recipient, player) -> the names of the looks received, in order.
    std::map<std::pair<std::string, std::string>, std::vector<std::string>> received;
    const auto has = [&](const std::string& to, const std::string& player, const std::string& name) {
        auto it = received.find({to, player});
        return it != received.end() && it->second.back() == name;
    };
    const std::size_t changed_at = Server::kPassesPerLook + 1;
    std::size_t passes = 0, small_done_at = 0;
    for (bool done = false; !done && passes < 2000; ++passes) {
        if (passes == changed_at)
            for (const std::string& s : senders) remote->inbox.push_back(look_from(s, big_look("Newer")));
        clear();
        server->step();
        std::size_t bytes = 0;
        for (const auto* log : {local.get(), remote.get()})
            for (const Sent& s : log->sent)
                if (auto* p = std::get_if<ServerNetworkMessage::Personalization>(&s.message->kind)) {
                    ASSERT_EQ(s.kind, Sent::Kind::ToPlayer);
                    bytes += p->message.name.size() + p->message.pfp.size() + p->message.skin.size();
                    received[{s.player, p->player}].push_back(p->message.name);
                }
        ASSERT_LE(bytes, Server::kLookBytesPerPass + big_bytes) << "pass " << passes;
        const bool small_done = std::all_of(everyone.begin(), everyone.end(), [&](const std::string& to) {
            return has(to, kHost, "Host") && has(to, kRemote, "Honest");
        });
        if (small_done && !small_done_at) small_done_at = passes + 1;
        done = passes > changed_at && std::all_of(everyone.begin(), everyone.end(), [&](const std::string& to) {
                   return std::all_of(senders.begin(), senders.end(), [&](const std::string& s) { return has(to, s, "Newer"); });
               });
    }
    // The two small looks reach all ten players in the pass they are taken in.
    EXPECT_EQ(small_done_at, 1u);
    ASSERT_LT(passes, 2000u) << "not every newest look was passed on";
    // The first big looks had not all gone out when the newer came: those still owed went as the
    // newer only.
    std::size_t first_looks = 0;
    for (const auto& [pair, names] : received) {
        ASSERT_FALSE(names.empty());
        first_looks += static_cast<std::size_t>(std::count(names.begin(), names.end(), "Big"));
        EXPECT_EQ(std::count(names.begin(), names.end(), "Newer"), names.back() == "Newer" ? 1 : 0);
    }
    EXPECT_GT(first_looks, 0u);
    EXPECT_LT(first_looks, senders.size() * everyone.size());
}

TEST_F(ServerTest, StopEndsThePassEvenWhilePaused) {
    make_server();
    management->value.paused = true;
    EXPECT_EQ(server->step(), Server::Step::Paused);
    management->value.running = false;
    EXPECT_EQ(server->step(), Server::Step::Stopped);
}

TEST(ServerContentCheck, NamesWhatIsMissing) {
    test::ServerContent complete;
    EXPECT_EQ(Server::check_content(complete.assets), std::nullopt);
    test::GenerationContent no_player;
    no_player.add_integer_setting("AutosaveInterval:Kestrunia", 0);
    EXPECT_EQ(Server::check_content(no_player.assets), "Missing base content: entity 'Player:Kestrunia'");
    test::GenerationContent no_setting;
    test::add_entity_prefab(no_setting.assets, "Player:Kestrunia");
    EXPECT_EQ(Server::check_content(no_setting.assets),
              "Missing base content: integer setting 'AutosaveInterval:Kestrunia'");
    test::ServerContent no_terrain;
    no_terrain.assets.voxel_prefabs.erase(VoxelIdentifier("Stone:Kestrunia"));
    EXPECT_TRUE(Server::check_content(no_terrain.assets).has_value());
}

// ---- a crowd: joins, updates and players who leave -----------------------------------------------

// The entity records of a world, by id.
std::map<std::uint64_t, std::vector<std::uint8_t>> entity_records(const World& world) {
    std::map<std::uint64_t, std::vector<std::uint8_t>> out;
    for (const auto& [id, cell] : world.entities) {
        ByteListWriter w;
        cell.borrow()->save(w);
        out.emplace(id.value, w.take());
    }
    return out;
}

// What a player's client holds after its download and every update since, as the client applies them.
class Replica {
public:
    explicit Replica(const test::ServerContent& content) : content_(content) {}
    void take(const test::TransportLog& log, const std::string& player) {
        for (const Sent& s : log.sent) {
            if (!s.message || (s.kind == Sent::Kind::ToPlayer && s.player != player)) continue;
            if (std::find(s.except.begin(), s.except.end(), player) != s.except.end()) continue;
            if (auto* d = std::get_if<ServerNetworkMessage::WorldDownload>(&s.message->kind)) {
                auto loaded = World::load_bytes(d->body, "Replica", *content_.shared_assets());
                ASSERT_TRUE(std::holds_alternative<World>(loaded)) << std::get<std::string>(loaded);
                client_.emplace(ReplicaClient{make_game_state(std::get<World>(std::move(loaded)), content_.shared_assets()), {}});
            } else if (auto* u = std::get_if<ServerNetworkMessage::PartialWorld>(&s.message->kind)) {
                // Empty: as before.
                if (!u->update.online_players.empty()) online_ = u->update.online_players;
                if (client_) PartialWorld::apply(u->update, *client_);
            }
        }
    }
    bool downloaded() const { return client_.has_value(); }
    World& world() { return client_->game_state.borrow_mut()->world; }
    // The players online as the last update that listed them had them.
    std::vector<std::string> online() const {
        std::vector<std::string> names;
        for (const OnlinePlayer& p : online_) names.push_back(p.name);
        return names;
    }

private:
    const test::ServerContent& content_;
    std::optional<ReplicaClient> client_;
    std::vector<OnlinePlayer> online_;
};

TEST_F(ServerTest, UpdatesCarryOnlyWhatChangedYetEveryReplicaMatchesTheHost) {
    auto sink = std::make_shared<test::TickSink>();
    make_sink = test::forwarding_to(sink);
    make_server();
    std::vector<EntityId> idle;
    for (int i = 0; i < 4; ++i) {
        Entity e;
        e.prefab = content.player;
        e.position = glm::dvec3(2.0 * i, 12.0, 3.0);
        idle.push_back(world().spawn_entity(std::move(e)));
    }
    Entity walker;
    walker.prefab = content.player;
    walker.position = glm::dvec3(1.0, 12.0, 1.0);
    const EntityId walking = world().spawn_entity(std::move(walker));
    sink->walking.insert(walking.value);

    local->inbox.push_back(test::connected(kHost));
    for (int i = 0; i < 3; ++i) server->step();
    // Steady play: one entity walks, so each update carries it and nothing else.
    server->step();
    const auto* update = std::get_if<ServerNetworkMessage::PartialWorld>(&local->sent.back().message->kind);
    ASSERT_NE(update, nullptr);
    ASSERT_EQ(update->update.entities.size(), 1u);
    EXPECT_EQ(update->update.entities[0].id, walking);

    // A late joiner, while the world changes between and within passes: a voxel broken, an idle
    // entity moved and one removed.
    world().set_voxel(VoxelLocation{3, 9, 3}, content.air_variant());
    world().get_entity(idle[0]).borrow_mut()->position.z += 1.0;
    remote->inbox.push_back(test::connected(kRemote));
    server->step();
    world().remove_entity(idle[1]);
    world().set_voxel(VoxelLocation{4, 9, 4}, content.air_variant());
    for (int i = 0; i < 3; ++i) server->step();

    Replica late(content), first(content);
    late.take(*remote, kRemote);
    first.take(*local, kHost);
    ASSERT_TRUE(late.downloaded());
    ASSERT_TRUE(first.downloaded());
    for (Replica* replica : {&late, &first}) {
        EXPECT_EQ(entity_records(replica->world()), entity_records(world()));
        EXPECT_EQ(test::world_fingerprint(replica->world()), test::world_fingerprint(world()));
        EXPECT_EQ(replica->world().tick, world().tick);
        EXPECT_EQ(replica->world().players, world().players);
    }
}

// Players join one after another while one distinct chunk changes every pass, through a transport
// that queues as a network one does: a download leaves its player behind for a few passes, so
// the chunks changed meanwhile are owed to it. Whatever the pass a player joins in, whether it
// leaves and comes back within one pass, leaves while owed chunks and comes back, or is the hosting
// player (whose transport keeps no queue), every player ends with the host's world, chunk for
// chunk, once the world is quiet.
TEST_F(ServerTest, PlayersWhoJoinWhileChunksChangeEveryPassEndWithTheHostsWorld) {
    World start = test::flat_world(content);
    const std::vector<VoxelVariantHandle> variants = {content.variant("Stone:Kestrunia"), content.variant("Dirt:Kestrunia"),
                                                      content.variant("Grass:Kestrunia"), content.variant("Floor:Kestrunia")};
    std::mt19937 draw(3);
    // Enough of the world filled at random that a download is more than a player may have waiting.
    for (std::int64_t x = 1; x <= 8; ++x) test::fill_at_random(start, content, ChunkLocation{x, 0, 0}, variants, draw);
    // And the chunks that change later, there (and sent) before.
    for (int pass = 0; pass < 40; ++pass) test::put_chunk(start, content, ChunkLocation{pass % 10, 1 + pass / 10, 1}, 2);
    start.changed_chunks.clear();
    server = std::make_unique<Server>(make_game_state(std::move(start), content.shared_assets()),
                                      std::make_unique<test::RecordingTransport>(local), management, options());
    auto queues = std::make_shared<test::Queues>();
    queues->drain = 64 * 1024;  // a link that takes a download over several passes
    server->transports.push_back(std::make_unique<test::QueueingTransport>(remote, queues));

    remote->inbox.push_back(test::connected("STEAM_10"));  // there before the changes begin
    for (int pass = 0; pass < 20; ++pass) server->step();
    ASSERT_TRUE(queues->waiting.count("STEAM_10"));
    ASSERT_GT(test::chunk_bytes(*world().get_chunk(ChunkLocation{1, 0, 0})).size() * 8, Server::kUpdateBacklog);

    // Pass by pass, what comes in at the start of the pass (the pass also changes a chunk of its own).
    std::map<int, std::vector<NetworkEvent>> arrivals;
    arrivals[0] = {test::connected("STEAM_11")};
    arrivals[3] = {test::connected("STEAM_12")};
    arrivals[4] = {test::connected("STEAM_13")};
    arrivals[5] = {test::disconnected("STEAM_12")};  // while it is owed chunks
    arrivals[6] = {test::disconnected("STEAM_13"), test::connected("STEAM_13")};
    arrivals[9] = {test::connected("STEAM_14")};
    arrivals[12] = {test::connected("STEAM_12")};
    const std::vector<std::string> players = {"STEAM_10", "STEAM_11", "STEAM_12", "STEAM_13", "STEAM_14"};
    for (int pass = 0; pass < 40; ++pass) {
        for (NetworkEvent& e : arrivals[pass]) remote->inbox.push_back(std::move(e));
        if (pass == 7) local->inbox.push_back(test::connected(kHost));
        test::fill_at_random(world(), content, ChunkLocation{pass % 10, 1 + pass / 10, 1}, variants, draw);
        server->step();
        // Each player acknowledges the updates it has, as a client does.
        for (const std::string& p : players)
            if (queues->waiting.count(p))
                remote->inbox.push_back(test::message_from(p, ClientNetworkMessage{ClientNetworkMessage::TickAck{world().tick}}));
    }
    for (int pass = 0; pass < 600; ++pass) server->step();
    EXPECT_GT(server->sync_stats().owed_messages, 0u);

    const auto unlike = [&](World& replica) {
        std::vector<std::string> out;
        for (const ChunkLocation& at : test::chunks_unlike(world(), replica))
            out.push_back(std::to_string(at.x) + " " + std::to_string(at.y) + " " + std::to_string(at.z));
        return out;
    };
    Replica hosting(content);
    hosting.take(*local, kHost);
    ASSERT_TRUE(hosting.downloaded());
    EXPECT_EQ(unlike(hosting.world()), std::vector<std::string>{}) << kHost;
    for (const std::string& p : players) {
        Replica replica(content);
        replica.take(*remote, p);
        ASSERT_TRUE(replica.downloaded()) << p;
        EXPECT_EQ(unlike(replica.world()), std::vector<std::string>{}) << p;
        EXPECT_EQ(entity_records(replica.world()), entity_records(world())) << p;
    }
}

// Players whose transport takes them to read in bursts (they lately stopped taking data for a
// while) have at most 64 KiB waiting, or one chunk when nothing waited, while the world changes
// faster than they read; players who read as slowly but steadily keep 256 KiB. Whether
// a player reads in bursts changes as it plays: from its join on, in the pass it is served, and
// after it left and came back. Every player ends with the host's world once it reads again.
TEST_F(ServerTest, PlayersWhoReadInBurstsHaveLittleWaitingAndEndWithTheHostsWorld) {
    World start = test::flat_world(content);
    const std::vector<VoxelVariantHandle> variants = {content.variant("Stone:Kestrunia"), content.variant("Dirt:Kestrunia"),
                                                      content.variant("Grass:Kestrunia"), content.variant("Floor:Kestrunia")};
    std::mt19937 draw(5);
    for (int i = 0; i < 16; ++i) test::put_chunk(start, content, ChunkLocation{i % 4, 1 + i / 4, 2}, 2);
    start.changed_chunks.clear();
    server = std::make_unique<Server>(make_game_state(std::move(start), content.shared_assets()),
                                      std::make_unique<test::RecordingTransport>(local), management, options());
    auto queues = std::make_shared<test::Queues>();
    queues->drain = 16 * 1024;  // slower than the world changes
    server->transports.push_back(std::make_unique<test::QueueingTransport>(remote, queues));
    const std::vector<std::string> players = {"STEAM_60", "STEAM_61", "STEAM_62"};
    queues->bursts = {"STEAM_60", "STEAM_62"};  // reading in bursts as they join
    for (const std::string& p : players) remote->inbox.push_back(test::connected(p));

    std::size_t largest_record = 0;
    std::map<std::string, std::size_t> most;  // waiting after a pass, while reading in bursts or not
    std::map<std::string, std::size_t> most_steady;
    std::map<std::string, int> settled;  // 1: reading in bursts, 2: steadily, as it was when it settled
    for (int pass = 0; pass < 240; ++pass) {
        if (pass == 80) queues->bursts = {"STEAM_61"};  // the others read steadily from here, it in bursts
        if (pass == 120) remote->inbox.push_back(test::disconnected("STEAM_62"));
        if (pass == 121) {
            queues->bursts.insert("STEAM_62");
            remote->inbox.push_back(test::connected("STEAM_62"));
        }
        // Two chunks change a pass.
        for (int k = 0; k < 2; ++k) {
            const ChunkLocation at{(2 * pass + k) % 4, 1 + (2 * pass + k) / 4 % 4, 2};
            test::fill_at_random(world(), content, at, variants, draw);
            largest_record = std::max(largest_record, test::chunk_bytes(*world().get_chunk(at)).size());
        }
        server->step();
        for (const std::string& p : players) {
            if (!queues->waiting.count(p)) {
                settled.erase(p);
                continue;
            }
            remote->inbox.push_back(test::message_from(p, ClientNetworkMessage{ClientNetworkMessage::TickAck{world().tick}}));
            // What its download, or its backlog while it read steadily, leaves waiting is not the
            // bound's doing: counted from when it first had no more.
            const bool bursts = queues->bursts.count(p) > 0;
            const std::size_t waiting = queues->waiting[p];
            const std::size_t bound = std::max(bursts ? Server::kBurstBacklog : Server::kUpdateBacklog, largest_record) + 4096;
            if (settled[p] != (bursts ? 1 : 2)) {
                if (waiting > bound) continue;
                settled[p] = bursts ? 1 : 2;
            }
            auto& seen = bursts ? most[p] : most_steady[p];
            seen = std::max(seen, waiting);
        }
    }
    ASSERT_GT(largest_record, 0u);
    for (const std::string& p : players) {
        SCOPED_TRACE(p);
        ASSERT_GT(most[p], 0u);
        // The backlog (or one chunk, when nothing waited) and the rest of the update it rode in: the
        // bound it settled under holds from then on.
        EXPECT_LE(most[p], std::max(Server::kBurstBacklog, largest_record) + 4096);
    }
    EXPECT_GT(most_steady["STEAM_60"], Server::kBurstBacklog + largest_record + 4096);

    // All read everything from here on.
    queues->drain = std::numeric_limits<std::size_t>::max();
    queues->bursts.clear();
    for (int pass = 0; pass < 300; ++pass) server->step();
    for (const std::string& p : players) {
        Replica replica(content);
        replica.take(*remote, p);
        ASSERT_TRUE(replica.downloaded()) << p;
        EXPECT_EQ(test::chunks_unlike(world(), replica.world()).size(), 0u) << p;
        EXPECT_EQ(entity_records(replica.world()), entity_records(world())) << p;
    }
}

// Many chunks changed at once reach a player at the rate its link takes them: one whose transport
// says its link has room for a mebibyte is handed that much of what it is owed a pass (within the
// pass's budget for all players), not only the update backlog's 256 KiB; one whose transport says
// nothing is handed the backlog's worth a pass, as before. Either way what waits for it after a
// pass stays within the backlog, its link's room and one chunk, and it ends with the host's world.
TEST_F(ServerTest, APlayerBehindIsHandedAsMuchOfWhatItIsOwedAsItsLinkHasRoomFor) {
    struct Case {
        std::size_t link_room;
        std::size_t least_most_handed, most_handed;  // in a pass, beside the largest chunk record
        int at_most_passes;
    };
    const Case cases[] = {
        {0, 0, Server::kUpdateBacklog, 1000},
        {1024 * 1024, 2 * Server::kUpdateBacklog, Server::kOwedBytesPerPass, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link_room);
        World start = test::flat_world(content);
        const std::vector<VoxelVariantHandle> variants = {content.variant("Stone:Kestrunia"), content.variant("Dirt:Kestrunia"),
                                                          content.variant("Grass:Kestrunia"), content.variant("Floor:Kestrunia")};
        std::mt19937 draw(9);
        server = std::make_unique<Server>(make_game_state(std::move(start), content.shared_assets()),
                                          std::make_unique<test::RecordingTransport>(local), management, options());
        auto queues = std::make_shared<test::Queues>();
        remote = std::make_shared<test::TransportLog>();
        server->transports.push_back(std::make_unique<test::QueueingTransport>(remote, queues));
        remote->inbox.push_back(test::connected("STEAM_70"));
        for (int pass = 0; pass < 10; ++pass) server->step();
        ASSERT_TRUE(queues->waiting.count("STEAM_70"));
        queues->link_room["STEAM_70"] = c.link_room;

        // 48 chunks of random blocks at once, about 2.4 MB of records; the link takes what it is
        // handed by the next pass, and says it has room for as much again.
        std::size_t largest_record = 0;
        for (int k = 0; k < 48; ++k) {
            const ChunkLocation at{k % 8, 1 + k / 8, 4};
            test::fill_at_random(world(), content, at, variants, draw);
            largest_record = std::max(largest_record, test::chunk_bytes(*world().get_chunk(at)).size());
        }
        std::size_t most_handed = 0, most_waiting = 0;
        int passes = 0;
        for (; passes < 1000; ++passes) {
            const std::size_t from = remote->sent.size();
            server->step();
            std::size_t handed = 0;
            for (std::size_t i = from; i < remote->sent.size(); ++i) {
                const Sent& s = remote->sent[i];
                const auto* u = s.message ? std::get_if<ServerNetworkMessage::PartialWorld>(&s.message->kind) : nullptr;
                if (!u || s.kind != Sent::Kind::ToPlayer) continue;
                for (const auto& chunk : u->update.chunks) handed += chunk.record.size();
            }
            most_handed = std::max(most_handed, handed);
            most_waiting = std::max(most_waiting, queues->waiting["STEAM_70"]);
            remote->inbox.push_back(test::message_from("STEAM_70", ClientNetworkMessage{ClientNetworkMessage::TickAck{world().tick}}));
            if (passes > 0 && handed == 0) break;
        }
        EXPECT_LE(passes, c.at_most_passes);
        EXPECT_GE(most_handed, c.least_most_handed);
        EXPECT_LE(most_handed, c.most_handed + largest_record);
        // The pass's update rides along: a few hundred bytes.
        EXPECT_LE(most_waiting, Server::kUpdateBacklog + c.link_room + largest_record + 4096);
        for (int pass = 0; pass < 20; ++pass) server->step();
        Replica replica(content);
        replica.take(*remote, "STEAM_70");
        ASSERT_TRUE(replica.downloaded());
        EXPECT_EQ(test::chunks_unlike(world(), replica.world()).size(), 0u);
    }
}

// Twelve players fall behind while chunks change; then all have room at once, and read everything
// from then on. Their owed chunks go out within a budget a pass, in turns: each pass begins after
// the player served last, so no player is served twice while another still owed waits, also while
// the player served last leaves, another joins (its download puts it behind) and one leaves while
// owed. Every player ends with the host's world; a player who keeps up meanwhile gets every update
// whole, as it would without the others.
TEST_F(ServerTest, OwedChunksGoOutInTurnsWithinABudgetAPassAndNoneIsLost) {
    World start = test::flat_world(content);
    const std::vector<VoxelVariantHandle> variants = {content.variant("Stone:Kestrunia"), content.variant("Dirt:Kestrunia"),
                                                      content.variant("Grass:Kestrunia"), content.variant("Floor:Kestrunia")};
    std::mt19937 draw(4);
    server = std::make_unique<Server>(make_game_state(std::move(start), content.shared_assets()),
                                      std::make_unique<test::RecordingTransport>(local), management, options());
    auto queues = std::make_shared<test::Queues>();
    server->transports.push_back(std::make_unique<test::QueueingTransport>(remote, queues));
    const std::string keeper = "STEAM_40";
    std::vector<std::string> behind;
    for (int i = 20; i < 32; ++i) behind.push_back("STEAM_" + std::to_string(i));
    for (const std::string& p : behind) remote->inbox.push_back(test::connected(p));
    remote->inbox.push_back(test::connected(keeper));
    for (int pass = 0; pass < 30; ++pass) server->step();
    ASSERT_EQ(queues->waiting.size(), behind.size() + 1);

    // Behind for 24 passes, two chunks changing a pass; the keeper takes everything.
    int changes = 0;
    const auto change = [&](int chunks) {
        for (int k = 0; k < chunks; ++k, ++changes)
            test::fill_at_random(world(), content, ChunkLocation{changes % 8, 1 + changes / 8, 3}, variants, draw);
    };
    queues->drain = 0;
    for (const std::string& p : behind) queues->waiting[p] = 4 * Server::kUpdateBacklog;
    for (int pass = 0; pass < 24; ++pass) {
        change(2);
        queues->waiting[keeper] = 0;
        server->step();
    }
    ASSERT_EQ(server->sync_stats().owed_messages, 0u);

    // Then all read everything. Pass by pass: who was handed owed chunks.
    queues->drain = std::numeric_limits<std::size_t>::max();
    for (const std::string& p : behind) queues->waiting[p] = 0;
    std::map<std::string, int> served;
    std::set<std::string> owing(behind.begin(), behind.end());
    std::string served_last;
    std::map<std::string, int> last_served;
    std::vector<std::map<std::string, int>> served_after;  // pass by pass
    std::size_t largest_record = 0;
    int pass = 0;
    for (; pass < 400; ++pass) {
        if (pass == 1) {
            // The player served last leaves: the next pass begins after it all the same.
            remote->inbox.push_back(test::disconnected(served_last));
            owing.erase(served_last);
            remote->inbox.push_back(test::disconnected("STEAM_31"));  // owed, and not served yet
            owing.erase("STEAM_31");
            remote->inbox.push_back(test::connected("STEAM_25a"));  // a newcomer, behind with its download
        }
        if (pass < 3) change(2);
        const std::size_t from = remote->sent.size();
        server->step();
        std::size_t bytes = 0;
        std::vector<std::string> this_pass;
        const std::vector<std::string>* update_left_out = nullptr;
        for (std::size_t i = from; i < remote->sent.size(); ++i) {
            const Sent& s = remote->sent[i];
            const auto* u = s.message ? std::get_if<ServerNetworkMessage::PartialWorld>(&s.message->kind) : nullptr;
            if (!u) continue;
            if (s.kind == Sent::Kind::Broadcast) {
                update_left_out = &s.except;  // the last broadcast of a pass is its update, whole
                continue;
            }
            EXPECT_NE(s.player, keeper);
            ASSERT_FALSE(u->update.chunks.empty());
            EXPECT_EQ(std::count(this_pass.begin(), this_pass.end(), s.player), 0) << "two updates for one player";
            this_pass.push_back(s.player);
            ++served[s.player];
            for (const auto& c : u->update.chunks) {
                bytes += c.record.size();
                largest_record = std::max(largest_record, c.record.size());
            }
        }
        ASSERT_NE(update_left_out, nullptr);
        EXPECT_EQ(std::count(update_left_out->begin(), update_left_out->end(), keeper), 0) << "pass " << pass;
        EXPECT_LE(bytes, Server::kOwedBytesPerPass + largest_record) << "pass " << pass;
        if (pass == 0) {
            // The first pass begins with the first player and serves only some within its budget.
            ASSERT_LT(this_pass.size(), behind.size());
            EXPECT_EQ(this_pass, std::vector<std::string>(behind.begin(), behind.begin() + this_pass.size()));
        }
        if (!this_pass.empty()) served_last = this_pass.back();
        for (const std::string& p : this_pass) last_served[p] = pass;
        served_after.push_back(served);
        if (this_pass.empty() && pass > 3) break;
    }
    EXPECT_LT(pass, 400) << "some player still owed chunks";
    // Turns: after each pass, among the players still owed something (served again later), none
    // was served twice more than another. Those whose last chunks went out took fewer turns if
    // their turns were larger, so they no longer count.
    for (std::size_t q = 0; q < served_after.size(); ++q) {
        int least = std::numeric_limits<int>::max(), most = 0;
        for (const std::string& p : owing) {
            if (last_served[p] <= static_cast<int>(q)) continue;
            least = std::min(least, served_after[q][p]);
            most = std::max(most, served_after[q][p]);
        }
        if (most > 0) EXPECT_LE(most - least, 1) << "pass " << q;
    }
    EXPECT_GT(server->sync_stats().most_owed_messages_in_a_pass, 0u);
    EXPECT_LT(server->sync_stats().most_owed_messages_in_a_pass, behind.size());

    const auto unlike = [&](World& replica) { return test::chunks_unlike(world(), replica).size(); };
    std::vector<std::string> present = {keeper, "STEAM_25a"};
    for (const std::string& p : behind)
        if (server->players.count(p)) present.push_back(p);
    EXPECT_EQ(present.size(), behind.size());  // two left, one came
    for (const std::string& p : present) {
        Replica replica(content);
        replica.take(*remote, p);
        ASSERT_TRUE(replica.downloaded()) << p;
        EXPECT_EQ(unlike(replica.world()), 0u) << p;
    }
}

// Players whose downloads take thousands of passes (their transport takes 48 bytes a pass, as a
// slow link would) are sent no update while they wait, however many ticks go by: each gets, once
// its download is through, one update that catches it up (and so again whenever what it reads too
// slowly piles up). Meanwhile an entity walks, one is spawned and another removed, one is spawned
// and removed again, chunks change and players come and go, so the lists change too. The first
// joins while the host still encodes the world's chunks, so its download goes out after its pass's
// update; a second leaves while its updates are folded; a third joins in a pass that changes a
// chunk and removes and spawns entities before the tick (the one spawned goes again while it
// waits), and is sent its download before the tick. Those who stay end with the host's world,
// entities and lists, and the host keeps nothing of the one that left.
TEST_F(ServerTest, PlayersBehindTheirDownloadForThousandsOfPassesAreSentOneUpdateThatCatchesThemUp) {
    auto sink = std::make_shared<test::TickSink>();
    make_sink = test::forwarding_to(sink);
    World start = test::flat_world(content);
    const std::vector<VoxelVariantHandle> variants = {content.variant("Stone:Kestrunia"), content.variant("Dirt:Kestrunia"),
                                                      content.variant("Grass:Kestrunia"), content.variant("Floor:Kestrunia")};
    std::mt19937 draw(5);
    // More than a player may have waiting, and more chunks than a pass encodes: as read from a file.
    for (std::int64_t x = 1; x <= 8; ++x) test::fill_at_random(start, content, ChunkLocation{x, 0, 0}, variants, draw);
    for (std::int64_t i = 0; i < 2 * static_cast<std::int64_t>(Server::kDownloadChunksPerPass); ++i)
        test::put_chunk(start, content, ChunkLocation{i % 8 + 1, 1 + i / 8, 0}, 2);
    start.changed_chunks.clear();
    const auto spawn = [&](World& world, double x) {
        Entity e;
        e.prefab = content.player;
        e.position = glm::dvec3(x, 12.0, 3.0);
        return world.spawn_entity(std::move(e));
    };
    std::vector<EntityId> idle;
    for (int i = 0; i < 4; ++i) idle.push_back(spawn(start, 2.0 * i));
    sink->walking.insert(spawn(start, 1.0).value);
    server = std::make_unique<Server>(make_game_state(std::move(start), content.shared_assets()),
                                      std::make_unique<test::RecordingTransport>(local), management, options());
    auto queues = std::make_shared<test::Queues>();
    queues->drain = 48;
    server->transports.push_back(std::make_unique<test::QueueingTransport>(remote, queues));

    const std::string first = "STEAM_10", leaver = "STEAM_11", late = "STEAM_14", visitor = "STEAM_15";
    std::optional<EntityId> short_lived, born_as_late_joins;
    const auto before_pass = [&](int pass) {
        World& w = world();
        switch (pass) {
            case 0:
                remote->inbox.push_back(test::connected(first));
                remote->inbox.push_back(test::connected(leaver));
                break;
            case 5: local->inbox.push_back(test::connected(kHost)); break;
            case 100: short_lived = spawn(w, 5.0); break;
            case 200: w.remove_entity(*short_lived); break;
            case 300: w.remove_entity(idle[1]); break;
            case 400: test::fill_at_random(w, content, ChunkLocation{3, 0, 0}, variants, draw); break;
            case 500: remote->inbox.push_back(test::disconnected(leaver)); break;
            case 3000:
                // The pass it joins in changes things before the tick.
                test::fill_at_random(w, content, ChunkLocation{4, 0, 0}, variants, draw);
                w.remove_entity(idle[2]);
                born_as_late_joins = spawn(w, 7.0);
                remote->inbox.push_back(test::connected(late));
                break;
            case 4000: remote->inbox.push_back(test::connected(visitor)); break;
            case 4500: w.remove_entity(*born_as_late_joins); break;
            case 5000: remote->inbox.push_back(test::disconnected(visitor)); break;
            case 6000: test::fill_at_random(w, content, ChunkLocation{5, 0, 0}, variants, draw); break;
            default: break;
        }
    };
    // The updates each was sent in passes that began with more waiting for it than a player may
    // have (its download, and later what it reads too slowly), and in the others.
    std::map<std::string, int> sent_while_behind, sent_after, passes_behind;
    for (int pass = 0; pass < 8000; ++pass) {
        before_pass(pass);
        std::map<std::string, bool> behind;
        for (const std::string& p : {first, late})
            behind[p] = queues->waiting.count(p) && queues->waiting[p] >= Server::kUpdateBacklog + queues->drain;
        const std::size_t from = remote->sent.size();
        server->step();
        for (std::size_t i = from; i < remote->sent.size(); ++i) {
            const Sent& s = remote->sent[i];
            if (!s.message || !std::holds_alternative<ServerNetworkMessage::PartialWorld>(s.message->kind)) continue;
            for (const std::string& p : {first, late}) {
                const bool reaches = s.kind == Sent::Kind::ToPlayer ? s.player == p
                                                                     : queues->waiting.count(p) &&
                                                                           std::count(s.except.begin(), s.except.end(), p) == 0;
                if (!reaches) continue;
                ++(behind[p] ? sent_while_behind : sent_after)[p];
            }
        }
        for (const std::string& p : {first, late}) passes_behind[p] += behind[p];
    }
    for (const std::string& p : {first, late}) {
        EXPECT_GT(passes_behind[p], 2000) << p;
        EXPECT_EQ(sent_while_behind[p], 0) << p << ": updates queued behind what waits for it";
        EXPECT_GT(sent_after[p], 0) << p;
    }
    // Then all read what they are sent, and the world goes quiet.
    queues->drain = std::numeric_limits<std::size_t>::max();
    sink->walking.clear();
    for (int i = 0; i < 50; ++i) server->step();
    for (std::uint64_t i = 0; i < 2 * Server::kPassesPerNotice; ++i) server->process_messages();

    std::vector<std::string> online;
    for (const auto& [id, entry] : server->players) online.push_back(id);
    EXPECT_EQ(online, (std::vector<std::string>{kHost, first, late}));
    using Seen = std::pair<std::shared_ptr<test::TransportLog>, std::string>;
    for (const auto& [log, p] : {Seen{local, kHost}, Seen{remote, first}, Seen{remote, late}}) {
        SCOPED_TRACE(p);
        Replica replica(content);
        replica.take(*log, p);
        ASSERT_TRUE(replica.downloaded());
        EXPECT_EQ(test::chunks_unlike(world(), replica.world()).size(), 0u);
        EXPECT_EQ(entity_records(replica.world()), entity_records(world()));
        EXPECT_EQ(replica.world().players, world().players);
        EXPECT_EQ(replica.world().tick, world().tick);
        EXPECT_EQ(replica.online(), online);
    }
    EXPECT_EQ(server->remembered_players(), (std::set<std::string>{kHost, first, late}));
}

// A remote player's body that holds something of its own stays in the world and its file when the
// player leaves, no longer ticking, and is taken again on return; a body whose inventory is still
// as it was given goes with its player, so ids that only come and go leave nothing behind.
TEST_F(ServerTest, PlayersWhoLeaveKeepBodiesWithTheirThingsWhichNoLongerTick) {
    auto sink = std::make_shared<test::TickSink>();
    make_sink = test::forwarding_to(sink);
    make_server();
    connect_both();
    const std::string keeper = "STEAM_42";
    remote->inbox.push_back(test::connected(keeper));
    server->step();
    const EntityId kept = *world().players.at(keeper);
    give_something(world(), kept);
    remote->inbox.push_back(test::disconnected(keeper));
    // 300 ids that each join, get an entity and leave again, 30 at a time.
    for (int batch = 0; batch < 10; ++batch) {
        for (int i = 0; i < 30; ++i) remote->inbox.push_back(test::connected("STEAM_" + std::to_string(1000 + batch * 30 + i)));
        server->step();
        for (int i = 0; i < 30; ++i) remote->inbox.push_back(test::disconnected("STEAM_" + std::to_string(1000 + batch * 30 + i)));
        server->step();
    }
    EXPECT_EQ(world().players.size(), 3u);
    EXPECT_EQ(world().entities.size(), 3u);
    EXPECT_EQ(world().players.count("STEAM_1042"), 0u);
    sink->ticks.clear();
    for (int i = 0; i < 5; ++i) server->step();
    // Only the two connected players' entities tick.
    ASSERT_EQ(sink->ticks.size(), 2u);
    EXPECT_EQ(sink->ticks.at(world().players.at(kHost)->value), 5);
    EXPECT_EQ(sink->ticks.at(world().players.at(kRemote)->value), 5);

    // The keeper comes back: it takes its entity again, and that entity ticks again.
    remote->inbox.push_back(test::connected(keeper));
    sink->ticks.clear();
    server->step();
    EXPECT_EQ(*world().players.at(keeper), kept);
    EXPECT_EQ(sink->ticks[kept.value], 1);
    EXPECT_EQ(sink->ticks.size(), 3u);
}

TEST_F(ServerTest, AJoinEncodesABoundedNumberOfChunksPerPassWhilePlayGoesOn) {
    // A world read from its file: no chunk has been encoded for anyone yet.
    World big = test::flat_world(content);
    const std::size_t chunks = 3 * Server::kDownloadChunksPerPass + 5;
    for (std::size_t i = 0; big.chunks.size() < chunks; ++i)
        test::put_chunk(big, content, ChunkLocation{static_cast<std::int64_t>(i % 8) + 1, 0, static_cast<std::int64_t>(i / 8)}, 2);
    make_server(std::move(big));
    remote->inbox.push_back(test::connected(kRemote));
    remote->inbox.push_back(test::connected("STEAM_3"));
    remote->inbox.push_back(test::connected("STEAM_4"));
    int passes = 0;
    while (remote->count<ServerNetworkMessage::WorldDownload>() < 3 && passes < 20) {
        ASSERT_EQ(server->step(), Server::Step::Ticked);
        ++passes;
    }
    // ceil(chunks / per pass) passes for the records, the last of which sends the first download;
    // then kDownloadsPerPass a pass.
    const std::size_t per_pass = Server::kDownloadChunksPerPass;
    EXPECT_EQ(static_cast<std::size_t>(passes), (chunks + per_pass - 1) / per_pass + (3 - 1) / Server::kDownloadsPerPass);
    EXPECT_EQ(remote->count<ServerNetworkMessage::WorldDownload>(), 3u);
    // Once every chunk has its record, a join is served in the pass it connects in.
    local->inbox.push_back(test::connected(kHost));
    server->process_messages();
    EXPECT_EQ(local->count<ServerNetworkMessage::WorldDownload>(), 1u);
}

// Floods of every kind of refused message, each from two players at once for three seconds: the
// host prints at most one line a second for each kind and player, and the lines after the first
// say how many were left out.
TEST_F(ServerTest, RefusalsPrintAtMostOneLineASecondForEachKindAndPlayer) {
    make_server();
    connect_both();
    const std::vector<std::string> flooders{"STEAM_3", "STEAM_4"};
    for (const std::string& f : flooders) remote->inbox.push_back(test::connected(f));
    server->step();
    const EntityId id = *world().players.at(kRemote);
    using Action = ClientNetworkMessage::Action;
    struct Flood {
        const char* what;
        std::function<ClientNetworkMessage()> message;
        std::size_t per_pass;
        std::string line;  // what each printed line starts with, after the player
    };
    const std::vector<Flood> floods{
        // Cheap messages, more than a pass serves: kept for later passes until the queue is full.
        {"more than the queue holds", [] { return ClientNetworkMessage{Action{ActionTarget{EntityId{999999}}, "Gone", {}}}; },
         Server::kMaxMessagesPerPlayer + 8, "Too many messages from '"},
        {"oversized actions",
         [&] { return ClientNetworkMessage{Action{ActionTarget{id}, "Big", std::vector<std::uint8_t>(Server::kMaxActionBytes + 1)}}; },
         2, "Dropped action 'Big' from '"},
        {"actions that do not decode", [&] { return ClientNetworkMessage{Action{ActionTarget{id}, "Broken", {0x05, 0x01}}}; }, 2,
         "Dropped action 'Broken' from '"},
    };
    for (const Flood& flood : floods) {
        SCOPED_TRACE(flood.what);
        // A second of quiet, so that the earlier kind's last lines are behind.
        for (std::uint64_t pass = 0; pass < 3 * Server::kPassesPerNotice; ++pass) server->step();
        clear();
        const std::uint64_t seconds = 3;
        for (std::uint64_t pass = 0; pass < seconds * Server::kPassesPerNotice; ++pass) {
            for (std::size_t i = 0; i < flood.per_pass; ++i)
                for (const std::string& f : flooders) remote->inbox.push_back(test::message_from(f, flood.message()));
            server->step();
        }
        std::map<std::string, std::vector<std::string>> lines;
        std::istringstream printed(out);
        for (std::string line; std::getline(printed, line);) {
            ASSERT_TRUE(line.starts_with(flood.line)) << line;
            lines[line.substr(flood.line.size(), 7)].push_back(line);
        }
        for (const std::string& f : flooders) {
            SCOPED_TRACE(f);
            ASSERT_EQ(lines[f].size(), seconds);
            EXPECT_NE(lines[f][1].find(" more refused before this one)"), std::string::npos) << lines[f][1];
        }
        EXPECT_EQ(lines.size(), flooders.size());
    }
}

// A player who comes and goes ten times a second, sending an action too big to take each time it
// is there: each kind of line about it (its coming, its body, its leaving, its refused action) is
// printed once a second, whatever its leaving in between, the next counting those left out;
// another player's lines are its own.
TEST_F(ServerTest, LinesOfAPlayerWhoComesAndGoesPrintAtMostOnceASecondForEachKind) {
    make_server();
    connect_both();
    const EntityId target = *world().players.at(kRemote);
    const ClientNetworkMessage oversized{ClientNetworkMessage::Action{
        ActionTarget{target}, "Big", std::vector<std::uint8_t>(Server::kMaxActionBytes + 1)}};
    const std::string churner = "STEAM_9";
    const std::uint64_t seconds = 3, every = Server::kPassesPerNotice / 10;
    for (std::uint64_t pass = 0; pass < seconds * Server::kPassesPerNotice; ++pass) {
        if (pass % every == 0) {
            remote->inbox.push_back(test::connected(churner));
            remote->inbox.push_back(test::message_from(churner, oversized));
        }
        if (pass % every == every / 2) remote->inbox.push_back(test::disconnected(churner));
        if (pass == Server::kPassesPerNotice + 1) remote->inbox.push_back(test::connected("STEAM_8"));
        server->step();
    }
    const std::string refused = "Dropped action 'Big' from 'STEAM_9': its metadata is " +
                                std::to_string(Server::kMaxActionBytes + 1) + " bytes, more than " +
                                std::to_string(Server::kMaxActionBytes);
    const struct {
        std::string first, later;
    } kinds[] = {
        {"Player 'STEAM_9' connected\n", "Player 'STEAM_9' connected (9 more before this one)\n"},
        {"Spawned player for 'STEAM_9'\n", "Spawned player for 'STEAM_9' (9 more before this one)\n"},
        {"Player 'STEAM_9' disconnected.\n", "Player 'STEAM_9' disconnected. (9 more before this one)\n"},
        {refused + ".\n", refused + " (9 more refused before this one).\n"},
    };
    std::map<std::string, std::size_t> printed;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) ++printed[line + "\n"];
    for (const auto& kind : kinds) {
        EXPECT_EQ(printed[kind.first], 1u) << kind.first << out;
        EXPECT_EQ(printed[kind.later], seconds - 1) << kind.later;
    }
    EXPECT_EQ(printed["Player 'STEAM_8' connected\n"], 1u);
    EXPECT_EQ(printed["Spawned player for 'STEAM_8'\n"], 1u);
}

// Players who come and go 100 times a second: everyone gets the first few notices, then one line
// a second that counts those left out, so that no notice is lost from the count.
TEST_F(ServerTest, ConnectionNoticesArePacedAndWhatIsLeftOutIsCounted) {
    make_server();
    connect_both();
    const std::uint64_t seconds = 3;
    const std::size_t comings = seconds * Server::kPassesPerConnectionNotice;
    for (std::uint64_t pass = 0; pass < comings; ++pass) {
        const std::string id = "STEAM_" + std::to_string(1000 + pass);
        remote->inbox.push_back(test::connected(id));
        remote->inbox.push_back(test::disconnected(id));
        server->process_messages();
    }
    for (std::uint64_t pass = 0; pass < Server::kPassesPerConnectionNotice; ++pass) server->process_messages();
    const auto lines = remote->broadcast_chats();
    EXPECT_EQ(local->broadcast_chats(), lines);
    ASSERT_LE(lines.size(), Server::kConnectionNoticeBurst + seconds + 1);
    std::size_t connected = 0, disconnected = 0;
    for (const auto& [sender, text] : lines) {
        if (sender) {
            ++(text == "*Connected.*" ? connected : disconnected);
            continue;
        }
        std::size_t more = 0, fewer = 0;
        char tail[64] = {};
        if (std::sscanf(text.c_str(), "*%zu more players connected, %zu disconnected.%1s", &more, &fewer, tail) == 3) {
            connected += more;
            disconnected += fewer;
        } else {
            ADD_FAILURE() << text;
        }
    }
    EXPECT_EQ(connected, comings);
    EXPECT_EQ(disconnected, comings);

    // Once the allowance is whole again, a notice goes out as itself.
    for (std::uint64_t pass = 0; pass < Server::kConnectionNoticeBurst * Server::kPassesPerConnectionNotice; ++pass)
        server->process_messages();
    clear();
    remote->inbox.push_back(test::connected("STEAM_7"));
    server->process_messages();
    EXPECT_EQ(remote->broadcast_chats(),
              (std::vector<std::pair<std::optional<std::string>, std::string>>{{"STEAM_7", "*Connected.*"}}));
}

std::size_t downloads_to(const test::TransportLog& log, const std::string& player) {
    std::size_t n = 0;
    for (const Sent& s : log.sent)
        n += s.kind == Sent::Kind::ToPlayer && s.player == player &&
             std::holds_alternative<ServerNetworkMessage::WorldDownload>(s.message->kind);
    return n;
}

NetworkEvent ack_from(const std::string& player, std::uint64_t tick) {
    return test::message_from(player, ClientNetworkMessage{ClientNetworkMessage::TickAck{tick}});
}

// A player who joins, never acknowledges its world and joins again is not sent it again until a
// while after the first; one who acknowledged an update since is, and so is a newcomer meanwhile.
// Beyond a burst that a crowd joining at once fits in, downloads go at a steady rate.
TEST_F(ServerTest, DownloadsGoOutWithinAnAllowanceAndNotAgainToAPlayerWhoNeverAcknowledgedOne) {
    make_server();
    connect_both();
    const std::string silent = "STEAM_3", acknowledging = "STEAM_4", newcomer = "STEAM_5";
    remote->inbox.push_back(test::connected(silent));
    const std::uint64_t downloaded_at = world().tick;
    server->step();
    remote->inbox.push_back(test::connected(acknowledging));
    server->step();
    ASSERT_EQ(downloads_to(*remote, silent), 1u);
    ASSERT_EQ(downloads_to(*remote, acknowledging), 1u);
    remote->inbox.push_back(ack_from(acknowledging, world().tick));
    for (const std::string& p : {silent, acknowledging}) {
        remote->inbox.push_back(test::disconnected(p));
        remote->inbox.push_back(test::connected(p));
    }
    remote->inbox.push_back(test::connected(newcomer));
    // An acknowledgement of an update from before its download says nothing.
    remote->inbox.push_back(ack_from(silent, downloaded_at - 1));
    std::uint64_t passes = 2;  // since the first download
    for (; passes < 5; ++passes) server->step();
    EXPECT_EQ(downloads_to(*remote, silent), 1u);
    EXPECT_EQ(downloads_to(*remote, acknowledging), 2u);
    EXPECT_EQ(downloads_to(*remote, newcomer), 1u);
    EXPECT_EQ(server->players.count(silent), 1u);  // connected, only without a world yet
    for (; passes + 1 < Server::kPassesPerUnacknowledgedDownload; ++passes) server->process_messages();
    server->step();
    EXPECT_EQ(downloads_to(*remote, silent), 1u);
    server->step();
    EXPECT_EQ(downloads_to(*remote, silent), 2u);

    // A crowd joining at once: the burst goes at one a pass, the rest one every
    // kPassesPerDownload passes.
    make_server();
    clear();
    const std::size_t burst = Server::kDownloadBurst, every = Server::kPassesPerDownload;
    const std::size_t crowd = burst + 10;
    for (std::size_t i = 0; i < crowd; ++i) remote->inbox.push_back(test::connected("STEAM_" + std::to_string(100 + i)));
    std::vector<std::size_t> sent_by_pass;
    while (sent_by_pass.size() < burst + 12 * every) {
        server->step();
        sent_by_pass.push_back(remote->count<ServerNetworkMessage::WorldDownload>());
    }
    EXPECT_EQ(sent_by_pass[burst - 1], burst);
    EXPECT_LT(sent_by_pass[crowd - 1], crowd);
    EXPECT_LE(sent_by_pass[crowd - 1 + 4 * every] - sent_by_pass[crowd - 1], 4u);
    EXPECT_EQ(sent_by_pass.back(), crowd);
}

// Downloads are shared out by the address players connect from. Players from two addresses that
// keep joining spend the allowance; players from new addresses are next, on an allowance of their
// own. The rule for a download left unread binds to the id and the address: a claim of an absent
// player's id from elsewhere withholds nothing from that player, the claimer coming back waits.
TEST_F(ServerTest, DownloadsAreSharedOutByTheAddressPlayersConnectFrom) {
    make_server();
    connect_both();
    const auto sent = [&] { return remote->count<ServerNetworkMessage::WorldDownload>(); };
    // From two addresses, more than the allowance holds.
    const std::size_t crowd = 2 * Server::kDownloadBurst;
    for (std::size_t i = 0; i < crowd; ++i)
        remote->inbox.push_back(test::connected("STEAM_" + std::to_string(100 + i), i % 2 ? "10.0.0.1" : "10.0.0.2"));
    for (std::size_t pass = 0; pass < Server::kDownloadBurst + 10; ++pass) server->step();
    ASSERT_LT(sent(), crowd);
    // A claim of an absent player's id from a third address, left unread.
    const std::string absent = "STEAM_7";
    remote->inbox.push_back(test::connected(absent, "10.0.0.3"));
    server->step();
    ASSERT_EQ(downloads_to(*remote, absent), 1u);
    remote->inbox.push_back(test::disconnected(absent));
    server->step();
    // Players from new addresses, the absent one among them: they go at once, one a pass, ahead of
    // those from the first two addresses.
    const std::size_t before = sent();
    remote->inbox.push_back(test::connected("STEAM_8", "10.0.0.4"));
    remote->inbox.push_back(test::connected(absent, "10.0.0.5"));
    remote->inbox.push_back(test::connected("STEAM_9", "10.0.0.6"));
    for (int pass = 0; pass < 3; ++pass) server->step();
    EXPECT_EQ(downloads_to(*remote, "STEAM_8"), 1u);
    EXPECT_EQ(downloads_to(*remote, absent), 2u);
    EXPECT_EQ(downloads_to(*remote, "STEAM_9"), 1u);
    EXPECT_EQ(sent(), before + 3);
    // The claimer, back with the id, waits; the others' turn comes as the allowance refills.
    remote->inbox.push_back(test::disconnected(absent));
    remote->inbox.push_back(test::connected(absent, "10.0.0.3"));
    for (std::uint64_t pass = 0; pass < 4 * Server::kPassesPerDownload; ++pass) server->step();
    EXPECT_EQ(downloads_to(*remote, absent), 2u);
    EXPECT_GT(sent(), before + 3);
}

TEST_F(ServerTest, TextsFromPlayersAreCutInPrintedLines) {
    make_server();
    connect_both();
    const std::string huge(1 << 20, 'n');
    remote->inbox.push_back(test::message_from(
        kRemote, ClientNetworkMessage{ClientNetworkMessage::Action{ActionTarget{*world().players.at(kRemote)}, huge, {0x05}}}));
    server->process_messages();
    remote->inbox.push_back(NetworkEvent{NetworkEvent::PlayerDisconnected{kRemote, "timed out " + huge}});
    server->process_messages();
    std::istringstream lines(out);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) EXPECT_LT(line.size(), 400u) << line.substr(0, 80);
    EXPECT_EQ(count, 2);
    EXPECT_NE(out.find("Dropped action '" + std::string(64, 'n') + "... (1048576 bytes)' from 'STEAM_2'"), std::string::npos);
    EXPECT_NE(out.find("Player 'STEAM_2' disconnected: timed out "), std::string::npos);
}

}  // namespace
}  // namespace kest
