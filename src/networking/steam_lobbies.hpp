#pragma once
// The network transports of a host server's lobbies, for `ServerOptions::lobby_transport`: a LAN
// lobby listens on its address ("0.0.0.0:42202") and announces itself; a platform lobby listens on
// the options' lobby address and creates the lobby. A transport that cannot be opened (the port in
// use, an address that does not parse) is printed and gives none, and the server goes on with its
// local player alone.
#include <memory>

#include "networking/steam_network.hpp"
#include "server.hpp"

namespace kest {

LobbyTransportFactory steam_lobby_transports(std::shared_ptr<platform::Client> client,
                                             SteamNetworkOptions options = {});

}  // namespace kest
