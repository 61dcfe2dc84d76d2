// The host handle with a real server thread: start-up, pause, lobbies, kicks, failures and stop.
#include "host_server_state.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "networking/local_network.hpp"
#include "support/server_support.hpp"
#include "support/temp_dir.hpp"
#include "support/test_client.hpp"

namespace kest {
namespace {

namespace fs = std::filesystem;
// The player id the local pair is made for. The client's connect chat line is expected to name it.
constexpr const char* kPlayer = "STEAM_76561197960287930";

class HostServerStateTest : public ::testing::Test {
protected:
    // Options shared by every test. Output lines are appended to out, saves go under the temporary
    // directory, events go to an AcceptingEventSink, and each lobby transport records what it
    // sends into lobby_log.
    ServerOptions options() {
        ServerOptions o;
        // Output arrives from the server thread, so both appending to out and reading it take the
        // mutex.
        o.output = [this](std::string_view s) {
            std::lock_guard lock(mutex);
            out += s;
        };
        o.saves_dir = dir.path / "saves";
        o.make_event_sink = [] { return std::make_unique<AcceptingEventSink>(); };
        o.lobby_transport = [this](const LobbyType&) -> std::unique_ptr<NetworkTransport> {
            return std::make_unique<test::RecordingTransport>(lobby_log);
        };
        return o;
    }
    // Returns a copy taken under the lock, so the caller can search it while the server keeps
    // printing.
    std::string printed() {
        std::lock_guard lock(mutex);
        return out;
    }
    // Until `done` holds for the text printed so far; false after the timeout.
    bool wait_printed(const std::string& text) {
        // Polls every millisecond for up to 20 seconds and returns true once the text appears
        // anywhere in the output so far.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (printed().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // A host on a new world and a client on the other half of the pair.
    std::pair<HostServerState, test::TestClient> start() {
        // Two in-memory halves of one connection: the host owns one and the test client owns the
        // other. The new world uses seed 42 and the name Hosted.
        auto [host_half, client_half] = LocalNetwork::create_pair(kPlayer);
        auto host = HostServerState::start_new(42, "Hosted", content.shared_assets(),
                                               std::make_unique<LocalNetwork>(std::move(host_half)), options());
        return {std::move(host),
                test::TestClient(std::make_unique<LocalNetwork>(std::move(client_half)), content.shared_assets())};
    }

    test::ServerContent content;
    test::TempDir dir;
    // Shared with every RecordingTransport made by lobby_transport, so the log and its dropped
    // flag can still be read after a transport is gone.
    std::shared_ptr<test::TransportLog> lobby_log = std::make_shared<test::TransportLog>();
    std::mutex mutex;
    std::string out;
};

TEST_F(HostServerStateTest, PauseLobbiesKicksAndStop) {
    // Waiting for the download and more than two partial updates shows that the server thread is
    // ticking.
    auto [host, client] = start();
    ASSERT_TRUE(client.wait_for([&] { return client.downloaded && client.partials > 2; }));
    EXPECT_TRUE(client.saw_chat(kPlayer, "*Connected.*"));
    EXPECT_FALSE(host.is_multiplayer());

    // Opening a lobby: asked for at once, in force at the next pass, and running.
    host.pause();
    host.open_lan(LobbyType{LobbyType::Lan{"0.0.0.0:42202"}});
    EXPECT_TRUE(host.is_multiplayer());
    ASSERT_TRUE(wait_printed("Starting lan lobby...\n"));
    // A snapshot of the partial count. More than two further updates after it show that ticks
    // continue after the lobby opens, despite the pause before it.
    const std::size_t partials = client.partials;
    ASSERT_TRUE(client.wait_for([&] { return client.partials > partials + 2; }));

    // Closing it pauses: one Paused, then nothing more.
    host.close_lobby();
    EXPECT_FALSE(host.is_multiplayer());
    ASSERT_TRUE(client.wait_for([&] { return client.paused == 1; }));
    ASSERT_TRUE(wait_printed("Switched to offline lobby.\n"));

    // A kick queued while paused is applied (to every transport) at the next pass, paused or not.
    host.open_lan(LobbyType{LobbyType::Lan{"0.0.0.0:42203"}});
    host.pause();
    host.kick("STEAM_9", "bye");
    // Polls the lobby log under its own mutex until the last entry sent is a kick. The ASSERT
    // inside the loop ends the test once 20 seconds have passed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        {
            std::lock_guard lock(lobby_log->mutex);
            if (!lobby_log->sent.empty() && lobby_log->sent.back().kind == test::Sent::Kind::Kick) break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    {
        std::lock_guard lock(lobby_log->mutex);
        EXPECT_EQ(lobby_log->sent.back().player, "STEAM_9");
        EXPECT_EQ(lobby_log->sent.back().reason, "bye");
    }
    EXPECT_EQ(host.failure(), std::nullopt);
    // Dropped while paused: the thread ends and the drop says so.
    { HostServerState gone = std::move(host); }
    EXPECT_TRUE(printed().ends_with("Server stopped.\n")) << printed();
    std::lock_guard lock(lobby_log->mutex);
    // The lobby transport is expected to be dropped with the host. lobby_log is still readable
    // through the shared pointer.
    EXPECT_TRUE(lobby_log->dropped);
}

TEST_F(HostServerStateTest, ASavedWorldIsLoadedOnTheServerThread) {
    World saved = test::flat_world(content, "Saved");
    saved.tick = 1234;
    // The world is saved at tick 1234 and written as Saved.Kest under saves, the path that start
    // is given next.
    const auto body = saved.save();
    fs::create_directories(dir.path / "saves");
    std::ofstream(dir.path / "saves" / "Saved.Kest", std::ios::binary)
        .write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));

    auto [host_half, client_half] = LocalNetwork::create_pair(kPlayer);
    HostServerState host = HostServerState::start(dir.path / "saves" / "Saved.Kest", "Saved", content.shared_assets(),
                                                  std::make_unique<LocalNetwork>(std::move(host_half)), options());
    test::TestClient client(std::make_unique<LocalNetwork>(std::move(client_half)), content.shared_assets());
    ASSERT_TRUE(client.wait_for([&] { return client.downloaded; }));
    // GE rather than EQ, because the server may already have ticked past the loaded tick before
    // the download.
    EXPECT_GE(client.world().tick, 1234u);
    EXPECT_EQ(client.world().seed, saved.seed);
    EXPECT_EQ(host.failure(), std::nullopt);
}

TEST_F(HostServerStateTest, FailuresEndTheThreadAndAreReported) {
    struct Row {
        const char* what;
        std::string file_content;  // empty: start a new world
        bool without_player;
        std::string failure_part;
    };
    const std::vector<Row> rows = {
        {"a damaged world file", "not a world", false, "Failed"},
        {"a missing world file", "", false, "Failed to open world file"},
        {"missing base content", "", true, "Missing base content: entity 'Player:Kestrunia'"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Fresh content for each row, so clearing entity prefabs for the last row leaves the
        // fixture's content untouched.
        test::ServerContent local_content;
        if (row.without_player) local_content.assets.entity_prefabs.clear();
        auto [host_half, client_half] = LocalNetwork::create_pair(kPlayer);
        auto transport = std::make_unique<LocalNetwork>(std::move(host_half));
        const fs::path file = dir.path / "broken.Kest";
        std::optional<HostServerState> host;
        // Rows without a player prefab start a new world. The others load the file, which is
        // removed first so nothing from an earlier row is read, and is written only when the row
        // has content, so it is missing otherwise.
        if (row.without_player) {
            host.emplace(HostServerState::start_new(1, "X", local_content.shared_assets(), std::move(transport), options()));
        } else {
            fs::remove(file);
            if (!row.file_content.empty()) std::ofstream(file) << row.file_content;
            host.emplace(HostServerState::start(file, "X", local_content.shared_assets(), std::move(transport), options()));
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The failure is set from the server thread, so the test polls for up to 20 seconds.
        while (!host->failure() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(host->failure());
        EXPECT_NE(host->failure()->find(row.failure_part), std::string::npos) << *host->failure();
        // Resetting the optional destroys this row's host here, so the final Server stopped line
        // checked next belongs to this row, even though out accumulates across rows.
        host.reset();
        EXPECT_TRUE(printed().ends_with("Server stopped.\n"));
    }
}

}  // namespace
}  // namespace kest
