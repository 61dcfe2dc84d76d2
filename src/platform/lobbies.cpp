/*
 * Lobby ids that carry the owner's listen address, plus a table of who made each lobby in this
 * process. create_lobby encodes the id and records the owner, and join_lobby only decodes the id.
 * Results are posted through the client, not handed to the caller directly.
 */
#include "platform/lobbies.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <map>
#include <mutex>

namespace kest::platform {

namespace {

constexpr std::uint64_t kLobbyTag = 0x4B53ull << 48;  // "KS"
constexpr std::uint64_t kTagMask = 0xFFFFull << 48;

// Lobbies created by this program: id -> owner's player id.
struct Owners {
    std::mutex mutex;
    std::map<std::uint64_t, std::uint64_t> owners;
};
// Made on first use, and every access holds its mutex. Only lobbies created in this process are in
// it, so lobby_owner returns 0 for any other.
Owners& owners() {
    static Owners o;
    return o;
}

}  // namespace

std::uint64_t encode_lobby_id(const SocketAddress& owner) {
    return kLobbyTag | (std::uint64_t(owner.ipv4) << 16) | owner.port;
}

std::optional<SocketAddress> decode_lobby_id(std::uint64_t lobby_id) {
    if ((lobby_id & kTagMask) != kLobbyTag) return std::nullopt;
    SocketAddress a{static_cast<std::uint32_t>(lobby_id >> 16), static_cast<std::uint16_t>(lobby_id & 0xFFFF)};
    // An id naming the any-address or port 0 is refused even when it carries the tag.
    if (a.ipv4 == SocketAddress::kAny || a.port == 0) return std::nullopt;
    return a;
}

std::uint32_t local_ipv4() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return SocketAddress::kLoopback;
    std::uint32_t found = SocketAddress::kLoopback;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        // The first match in getifaddrs order wins; ntohl puts it in host byte order.
        found = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        break;
    }
    ::freeifaddrs(list);
    return found;
}

void create_lobby(Client& client, LobbyKind, std::uint32_t max_members, const SocketAddress& listen,
                  std::function<void(const LobbyCreated&)> result) {
    LobbyCreated created;
    // A refused call leaves the lobby id at 0 and records no owner. The kind is never read.
    if (max_members > kMaxLobbyMembers || listen.port == 0) {
        created.result = Result::InvalidParam;
    } else {
        const std::uint32_t ip = listen.ipv4 == SocketAddress::kAny ? local_ipv4() : listen.ipv4;
        created.lobby_id = encode_lobby_id(SocketAddress{ip, listen.port});
        std::lock_guard lock(owners().mutex);
        // A second lobby on the same address gets the same id and replaces the recorded owner.
        owners().owners[created.lobby_id] = client.user_id();
    }
    client.post_call_result([result = std::move(result), created] { result(created); });
}

void join_lobby(Client& client, std::uint64_t lobby_id, std::function<void(const LobbyEntered&)> result) {
    LobbyEntered entered;
    entered.lobby_id = lobby_id;
    // Succeeds for any well-formed id: neither the owner table nor the host is consulted.
    entered.response = decode_lobby_id(lobby_id) ? kRoomEnterSuccess : kRoomEnterDoesntExist;
    client.post_call_result([result = std::move(result), entered] { result(entered); });
}

std::uint64_t lobby_owner(const Client&, std::uint64_t lobby_id) {
    std::lock_guard lock(owners().mutex);
    auto it = owners().owners.find(lobby_id);
    return it == owners().owners.end() ? 0 : it->second;
}

void leave_lobby(Client& client, std::uint64_t lobby_id) {
    // The owner leaving ends the lobby; a member leaving changes nothing here.
    std::lock_guard lock(owners().mutex);
    auto it = owners().owners.find(lobby_id);
    if (it != owners().owners.end() && it->second == client.user_id()) owners().owners.erase(it);
}

}  // namespace kest::platform
