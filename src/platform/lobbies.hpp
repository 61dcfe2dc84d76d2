#pragma once
// Game lobbies of the platform service. A lobby here is a host that players can join by its id:
// the id names the owner's IPv4 address and game port (tagged so that foreign ids are refused),
// so joining needs no directory. Visibility kinds are kept for the callers but change nothing:
// there are no friends lists or public listings.
//
// Results arrive like the service's other call results: queued from any thread and run during
// the main thread's dispatch (`Client::run_callbacks`).
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/client.hpp"
#include "platform/socket_address.hpp"
#include "platform/sockets.hpp"

namespace kest::platform {

enum class LobbyKind { Private, FriendsOnly, Public, Invisible };

inline constexpr std::uint32_t kMaxLobbyMembers = 250;
// Room-enter responses.
inline constexpr std::uint32_t kRoomEnterSuccess = 1;
inline constexpr std::uint32_t kRoomEnterDoesntExist = 2;

struct LobbyCreated {
    bool io_failure = false;
    Result result = Result::OK;
    std::uint64_t lobby_id = 0;
};

struct LobbyEntered {
    bool io_failure = false;
    std::uint32_t response = kRoomEnterDoesntExist;
    std::uint64_t lobby_id = 0;
};

std::uint64_t encode_lobby_id(const SocketAddress& owner);
// Where the owner of the lobby listens; nothing for an id that is not one of ours.
std::optional<SocketAddress> decode_lobby_id(std::uint64_t lobby_id);

// The first IPv4 address of an interface that is up and not loopback; 127.0.0.1 without one.
std::uint32_t local_ipv4();

// A lobby for a host listening on `listen` (on any address: the lobby names `local_ipv4`), owned
// by the client's player. More than kMaxLobbyMembers members is an InvalidParam result.
void create_lobby(Client& client, LobbyKind kind, std::uint32_t max_members, const SocketAddress& listen,
                  std::function<void(const LobbyCreated&)> result);
void join_lobby(Client& client, std::uint64_t lobby_id, std::function<void(const LobbyEntered&)> result);
// The owner's player id when the lobby was created by this program, else 0.
std::uint64_t lobby_owner(const Client& client, std::uint64_t lobby_id);
void leave_lobby(Client& client, std::uint64_t lobby_id);

}  // namespace kest::platform
