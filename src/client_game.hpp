#pragma once
// The client state as the application drives it: the screen driver's in-game client and the
// factory that makes it, and the handle on a hosted world's server thread.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "app.hpp"
#include "client_state.hpp"
#include "server.hpp"

namespace kest {

// The client's set-up from the application: its content and client assets, the player's id
// ("STEAM_" and the decimal id) and name, the transport and the replica's name.
ClientSetup client_setup(App& app, std::unique_ptr<NetworkTransport> transport, std::string world_name);

// The application's client over a client state. It keeps the frame's G-buffer (made again when
// the frame's size changes) and, when it goes, frees the state's renderer and transport at once,
// whoever still holds the state's cell.
std::unique_ptr<GameClient> game_client(App& app, ClientStateCell client);

// The game's client: the client state with its renderer on the window's GPU (a face ring of
// ClientState::kGameFaceRingCapacity faces). The error when the renderer cannot be made.
std::variant<std::unique_ptr<GameClient>, std::string> make_game_client(App& app,
                                                                       std::unique_ptr<NetworkTransport> transport,
                                                                       std::string world_name);

namespace app {

// A world this client hosts: a new one, or one read from a world file.
struct NewWorld {
    std::uint64_t seed = 0;
    std::string name;
};
struct SavedWorld {
    std::filesystem::path file;
    std::string name;
};
using HostedWorldSource = std::variant<NewWorld, SavedWorld>;

// What the worlds window calls to play a world: the shown game goes first (its client, then its
// server thread), then the world starts on a new server thread whose first transport is the host
// half of an in-process pair, and the client of the other half is shown (start_client; its
// replica is named "New World" for a new world and the save's name for a saved one). Gives the
// error text when the client cannot be made; the new server is then stopped again.
std::optional<std::string> host_world(App& app, HostedWorldSource world, ServerOptions options = {});

}  // namespace app

}  // namespace kest
