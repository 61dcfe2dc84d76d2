// A hosted world on its server thread opens a LAN lobby on 127.0.0.1 the way the game does (the
// lobby transports of the platform service): players join by address over UDP beside the host's
// own player on the in-process pair, and leave by a kick or when the lobby closes.
#include <gtest/gtest.h>

#include <atomic>

#include "host_server_state.hpp"
#include "networking/local_network.hpp"
#include "networking/steam_lobbies.hpp"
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

}  // namespace
}  // namespace kest
