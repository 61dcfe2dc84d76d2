/*
 * Turns a lobby description into a network transport. Each call of the returned factory opens a
 * host transport for a LAN or platform lobby, mapping the lobby's visibility onto the platform's
 * lobby kind. When opening fails, it prints why and returns null. Every call shares the client and
 * options captured here.
 */
#include "networking/steam_lobbies.hpp"

#include <iostream>

#include "util/overloaded.hpp"

namespace kest {

namespace {

platform::LobbyKind kind_of(LobbyType::Visibility v) {
    switch (v) {
        case LobbyType::Visibility::Private: return platform::LobbyKind::Private;
        case LobbyType::Visibility::FriendsOnly: return platform::LobbyKind::FriendsOnly;
        case LobbyType::Visibility::Public: return platform::LobbyKind::Public;
        case LobbyType::Visibility::Invisible: return platform::LobbyKind::Invisible;
    }
    // Reached only for a value outside the enumerators, which then gets the most closed kind.
    return platform::LobbyKind::Private;
}

}  // namespace

LobbyTransportFactory steam_lobby_transports(std::shared_ptr<platform::Client> client, SteamNetworkOptions options) {
    return [client = std::move(client), options = std::move(options)](const LobbyType& lobby) -> std::unique_ptr<NetworkTransport> {
        SteamNetwork::Created created = std::visit(
            Overloaded{
                [&](const LobbyType::Offline&) -> SteamNetwork::Created { return std::string("offline"); },
                [&](const LobbyType::Lan& lan) { return SteamNetwork::host_ip(lan.address, client, options); },
                [&](const LobbyType::Steam& steam) {
                    return SteamNetwork::host(kind_of(steam.type), steam.max_members, client, options);
                },
            },
            lobby.kind);
        if (auto* network = std::get_if<std::unique_ptr<SteamNetwork>>(&created)) return std::move(*network);
        // An offline lobby has no transport by design, so its "offline" text is not printed. A
        // real failure is printed through the options' output when one is set, or to standard
        // output otherwise.
        if (!lobby.is_offline()) {
            const std::string line = "Failed to open the lobby: " + std::get<std::string>(created) + "\n";
            if (options.output) options.output(line);
            else std::cout << line << std::flush;
        }
        return nullptr;
    };
}

}  // namespace kest
