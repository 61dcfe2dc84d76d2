#pragma once
// The client state as the application drives it: the screen driver's in-game client and the
// factory that makes it.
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

// The game's client: the client state with its renderer on the window's GPU (a face ring sized
// to the render distance). The error when the renderer cannot be made.
std::variant<std::unique_ptr<GameClient>, std::string> make_game_client(App& app,
                                                                       std::unique_ptr<NetworkTransport> transport,
                                                                       std::string world_name);

}  // namespace kest
