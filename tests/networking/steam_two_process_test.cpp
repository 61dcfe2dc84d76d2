// Two processes on 127.0.0.1: a host with a world opens a LAN lobby, a client process joins it by
// address and sees a voxel that the host breaks. Both roles are this test program started again
// with its role in the environment; they hand over through files in a shared folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "networking/local_network.hpp"
#include "networking/steam_lobbies.hpp"
#include "support/process.hpp"
#include "support/server_support.hpp"
#include "support/temp_dir.hpp"
#include "support/test_client.hpp"
#include "support/udp_support.hpp"

namespace kest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Both role tests read these two variables: the role picks which of them runs, and the folder is
// where the two processes leave files for each other.
constexpr const char* kRoleVariable = "KEST_NET_ROLE";
constexpr const char* kFolderVariable = "KEST_NET_FOLDER";
// Stone under the flat world's surface.
constexpr VoxelLocation kBroken{3, 5, 4};

// Yields the shared folder only when this process was started with exactly this role and a folder
// is set. Otherwise the role test skips, so a plain run of the binary only runs the parent test.
std::optional<fs::path> role_folder(std::string_view role) {
    const char* given = std::getenv(kRoleVariable);
    const char* folder = std::getenv(kFolderVariable);
    if (!given || role != given || !folder) return std::nullopt;
    return fs::path(folder);
}

// Written whole or not at all, so the other process never reads half a file.
void hand_over(const fs::path& file, const std::string& text) {
    {
        std::ofstream out(file.string() + ".tmp");
        out << text;
    }
    // The inner scope has already closed the stream, so the text is complete before the rename
    // makes the file appear under its final name.
    fs::rename(file.string() + ".tmp", file);
}

std::string voxel_at(World& world, VoxelLocation at) {
    auto v = world.get_voxel(at);
    return v ? (*v)->prefab->identifier.identifier() : "<none>";
}

TEST(TwoProcessRole, Host) {
    const auto folder = role_folder("host");
    if (!folder) GTEST_SKIP() << "the host process of TwoProcesses.AClientProcessSeesAVoxelTheHostProcessBreaks";
    test::ServerContent content;
    auto management = std::make_shared<SharedManagement>();
    // Port 0 lets the system choose a free port. The real port is only learned through the
    // lobby_transport hook below.
    management->value.lobby = LobbyType{LobbyType::Lan{"127.0.0.1:0"}};
    // The server gets the host half. The client half is never used except to be drained each step,
    // so its queue cannot grow.
    auto [host_half, client_half] = LocalNetwork::create_pair("STEAM_1");

    // Stays 0 until the lobby transport is created, which keeps the port file from being written
    // early.
    std::uint16_t port = 0;
    auto network = test::udp_options();
    network.output = nullptr;  // into this process's log
    auto lobbies = steam_lobby_transports(test::platform_client(1, "Host"), network);
    ServerOptions options;
    // Wraps the lobby factory so that a SteamNetwork transport reports the port it actually bound
    // before the server receives it.
    options.lobby_transport = [&](const LobbyType& lobby) {
        auto transport = lobbies(lobby);
        if (auto* steam = dynamic_cast<SteamNetwork*>(transport.get())) port = steam->bound_port();
        return transport;
    };
    Server server(make_game_state(test::flat_world(content), content.shared_assets()),
                  std::make_unique<LocalNetwork>(std::move(host_half)), management, std::move(options));

    bool broken = false;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The host keeps stepping until the client writes "done". The ASSERT leaves the test after 30
    // s if the client never gets there.
    while (!fs::exists(*folder / "done")) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the client never finished";
        server.step();
        while (client_half.try_dequeue_event()) {
        }
        // Written once, only after the port is known, and never rewritten because the file then
        // exists.
        if (port && !fs::exists(*folder / "port")) hand_over(*folder / "port", std::to_string(port));
        // The voxel is broken only after the client reports its download. The client therefore
        // first sees stone in the download and then has to receive the change as an update.
        if (!broken && fs::exists(*folder / "downloaded")) {
            auto gs = server.game_state.borrow_mut();
            gs->world.set_voxel(kBroken, content.air_variant());
            broken = true;
        }
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(broken);
}

// The client waits for the port file, joins by address, checks stone, signals "downloaded", waits
// for air and finally writes "done", which ends the host loop.
TEST(TwoProcessRole, Client) {
    const auto folder = role_folder("client");
    if (!folder) GTEST_SKIP() << "the client process of TwoProcesses.AClientProcessSeesAVoxelTheHostProcessBreaks";
    test::ServerContent content;
    ASSERT_TRUE(test::wait_until(20s, [&] { return fs::exists(*folder / "port"); }));
    const std::string address = "127.0.0.1:" + test::read_file(*folder / "port");
    auto network = test::udp_options();
    network.output = nullptr;
    // Gives either the network or an error string, and the string is printed when creation fails.
    auto created = SteamNetwork::client_ip(address, test::platform_client(2, "Client"), network);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SteamNetwork>>(created)) << std::get<std::string>(created);
    test::TestClient client(std::get<std::unique_ptr<SteamNetwork>>(std::move(created)), content.shared_assets());

    ASSERT_TRUE(client.wait_for([&] { return client.downloaded; }));
    EXPECT_EQ(voxel_at(client.world(), kBroken), "Stone:Kestrunia");
    hand_over(*folder / "downloaded", "");
    ASSERT_TRUE(client.wait_for([&] { return voxel_at(client.world(), kBroken) == "Air:Kestrunia"; }));
    // The host's chat line announcing the connection must have reached this client too.
    EXPECT_TRUE(client.saw_chat("STEAM_2", "*Connected.*"));
    hand_over(*folder / "done", "");
}

// The parent test skips when a role is set, so the children do not start children of their own. It
// runs this same executable twice, each filtered to one role test.
TEST(TwoProcesses, AClientProcessSeesAVoxelTheHostProcessBreaks) {
    if (std::getenv(kRoleVariable)) GTEST_SKIP() << "inside a role";
    test::TempDir folder("kest_two_process_");
    // Linux-specific: the link to this process's own executable.
    const fs::path self = fs::read_symlink("/proc/self/exe");
    auto start = [&](const std::string& role) {
        test::ChildProcess::Options options;
        options.env[kRoleVariable] = role;
        options.env[kFolderVariable] = folder.path.string();
        options.stdout_file = folder.path / (role + ".log");
        options.stderr_file = folder.path / (role + ".err");
        const std::string test = role == "host" ? "Host" : "Client";
        return std::make_unique<test::ChildProcess>(
            std::vector<std::string>{self.string(), "--gtest_filter=TwoProcessRole." + test}, options);
    };
    auto host = start("host");
    auto client = start("client");
    ASSERT_TRUE(host->started() && client->started());
    // The client is waited for first because the host only exits after the client's "done" file.
    // The host then needs only a short wait.
    const auto client_status = client->wait_for_exit(60s);
    const auto host_status = host->wait_for_exit(10s);
    auto logs = [&] {
        std::string text;
        for (const char* name : {"host.log", "host.err", "client.log", "client.err"})
            text += std::string("---- ") + name + "\n" + test::read_file(folder.path / name);
        return text;
    };
    // If either process did not exit in time, the test fails here with all four log files
    // attached.
    ASSERT_TRUE(client_status && host_status) << logs();
    EXPECT_TRUE(WIFEXITED(*client_status) && WEXITSTATUS(*client_status) == 0) << logs();
    EXPECT_TRUE(WIFEXITED(*host_status) && WEXITSTATUS(*host_status) == 0) << logs();
    const std::string host_log = test::read_file(folder.path / "host.log");
    // The host's log went to host.log because its network output was left null.
    EXPECT_NE(host_log.find("Player 'STEAM_2' connected"), std::string::npos) << logs();
}

}  // namespace
}  // namespace kest
