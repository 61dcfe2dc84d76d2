#pragma once
// The local-network announcement of a host with an open lobby: one 25-byte UDP datagram,
// "Kestrunia-Discovery:" followed by the game port in five decimal digits, broadcast to port
// 42203 from a fresh socket. Listeners read it strictly: exactly 25 bytes, that header, five
// digits naming a port from 1 to 65535; anything else is not an announcement.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "platform/socket_address.hpp"

namespace kest {

inline constexpr std::uint16_t kLanGamePort = 42202;
inline constexpr std::uint16_t kLanDiscoveryPort = 42203;
inline constexpr std::string_view kDiscoveryHeader = "Kestrunia-Discovery:";
inline constexpr std::size_t kDiscoveryDatagramSize = 25;

std::array<std::uint8_t, kDiscoveryDatagramSize> discovery_datagram(std::uint16_t game_port);
// The game port an announcement names; nothing for anything that is not one.
std::optional<std::uint16_t> parse_discovery_datagram(std::span<const std::uint8_t> bytes);

// Sends one announcement of `game_port` to `target` from a fresh socket bound to any address;
// problems are printed to `say`, nothing else happens.
void announce_lan(const platform::SocketAddress& target, std::uint16_t game_port,
                  const std::function<void(std::string_view)>& say);

}  // namespace kest
