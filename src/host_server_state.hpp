#pragma once
// The main thread's handle on a hosted world: it starts the host-server thread, pauses and
// resumes it, queues kicks, asks for a lobby, and stops the thread when it is dropped. Handle and
// thread share only the `ServerManagement` record, under one reader-writer lock; the thread takes
// it once per pass and never waits for anything while holding it.
//
//   auto [host_half, client_half] = LocalNetwork::create_pair(player_id);
//   auto host = HostServerState::start_new(seed, "New World", assets,
//                                          std::make_unique<LocalNetwork>(std::move(host_half)));
//   ...
//   host.pause();            // the pause menu of a single-player world
//   host.kick(id, reason);   // applied at the thread's next pass
//   // dropping `host` stops the thread (after the world's final autosave) and prints "Server stopped."
//
// A thread that cannot start, a world file that does not load, or content the server cannot run
// without end the thread before its first tick; `failure` then gives the text.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "server.hpp"

namespace kest {

class HostServerState {
public:
    // One tick every 9.97 ms, measured from each tick's start.
    static constexpr std::chrono::nanoseconds kTickPeriod{9'970'000};
    static constexpr std::chrono::milliseconds kPausedPoll{1};

    // A new world (`World::new` of the name and seed) on a new server thread whose first transport
    // is `transport`.
    static HostServerState start_new(std::uint64_t seed, std::string name, std::shared_ptr<const Assets> assets,
                                     std::unique_ptr<NetworkTransport> transport, ServerOptions options = {});
    // The same with the world read from a world file by the server thread.
    static HostServerState start(std::filesystem::path world_file, std::string name,
                                 std::shared_ptr<const Assets> assets, std::unique_ptr<NetworkTransport> transport,
                                 ServerOptions options = {});

    HostServerState(HostServerState&&) noexcept = default;
    HostServerState& operator=(HostServerState&& other) noexcept;
    // Stops the thread as `stop` does.
    ~HostServerState();

    // Clears running, waits for the thread (which writes its last autosave) and prints "Server
    // stopped."; gives why that last autosave failed, if it did. Once stopped, nothing more.
    std::optional<std::string> stop();

    void pause();
    void unpause();
    // Queued; the thread applies it at its next pass, paused or not.
    void kick(std::string player, std::string reason);
    // Whether the requested lobby (not necessarily the one in force yet) accepts remote players.
    bool is_multiplayer() const;
    // Asks for the lobby, then unpauses (two separate locked sections).
    void open_lan(LobbyType lobby);
    // Asks for the offline lobby, then pauses.
    void close_lobby();
    // The world was saved under `name`: its autosaves are named after it from the next one on.
    void rename_world(std::string name);

    // The text of the error that ended the server thread, if one did.
    std::optional<std::string> failure() const;

    // The loop of the server thread: passes until the running flag is cleared, each tick starting
    // `kTickPeriod` after the previous one's start (an overrun tick is followed at once; lost time
    // is not caught up); paused passes one per `kPausedPoll`.
    static void run(Server& server);

    // Builds the server's world on the server thread.
    using WorldSource = std::function<std::variant<World, std::string>(const Assets&)>;

private:
    static HostServerState launch(WorldSource source, std::shared_ptr<const Assets> assets,
                                  std::unique_ptr<NetworkTransport> transport, ServerOptions options);
    HostServerState(std::shared_ptr<SharedManagement> management, std::function<void(std::string_view)> output)
        : management_(std::move(management)), output_(std::move(output)) {}

    std::shared_ptr<SharedManagement> management_;
    std::function<void(std::string_view)> output_;
    std::thread thread_;
};

}  // namespace kest
