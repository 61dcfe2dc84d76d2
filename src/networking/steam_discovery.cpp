/*
 * Builds and reads the LAN announcement datagram and sends it once. The builder writes the header,
 * then the port as fixed-width decimal filled from the right. The parser accepts only that exact
 * form. announce_lan binds a fresh socket on any address and port, prepares it for broadcast and
 * sends one datagram, printing problems to `say`.
 */
#include "networking/steam_discovery.hpp"

#include <algorithm>
#include <string>

#include "platform/datagram_socket.hpp"

namespace kest {

std::array<std::uint8_t, kDiscoveryDatagramSize> discovery_datagram(std::uint16_t game_port) {
    std::array<std::uint8_t, kDiscoveryDatagramSize> out{};
    std::copy(kDiscoveryHeader.begin(), kDiscoveryHeader.end(), out.begin());
    unsigned port = game_port;
    // Digits are written from the last slot back to the end of the header, so the port comes out
    // zero-padded: game port 80 is written as 00080 after the header.
    for (std::size_t i = kDiscoveryDatagramSize; i-- > kDiscoveryHeader.size();) {
        out[i] = static_cast<std::uint8_t>('0' + port % 10);
        port /= 10;
    }
    return out;
}

std::optional<std::uint16_t> parse_discovery_datagram(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != kDiscoveryDatagramSize) return std::nullopt;
    if (!std::equal(kDiscoveryHeader.begin(), kDiscoveryHeader.end(), bytes.begin())) return std::nullopt;
    unsigned port = 0;
    for (std::size_t i = kDiscoveryHeader.size(); i < kDiscoveryDatagramSize; ++i) {
        if (bytes[i] < '0' || bytes[i] > '9') return std::nullopt;
        port = port * 10 + (bytes[i] - '0');
    }
    // Five digits can name up to 99999, so anything above a 16-bit port is refused here, and so is
    // 00000.
    if (port == 0 || port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

void announce_lan(const platform::SocketAddress& target, std::uint16_t game_port,
                  const std::function<void(std::string_view)>& say) {
    auto bound = platform::DatagramSocket::bind(platform::SocketAddress{platform::SocketAddress::kAny, 0});
    auto* socket = std::get_if<platform::DatagramSocket>(&bound);
    if (!socket || socket->allow_broadcast()) {
        say("Failed to broadcast LAN discovery.\n");
        return;
    }
    const auto datagram = discovery_datagram(game_port);
    if (auto error = socket->send_to(datagram, target)) say("Error sending discovery message: " + *error + "\n");
}

}  // namespace kest
