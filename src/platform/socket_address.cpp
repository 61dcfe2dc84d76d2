/*
 * Turns "a.b.c.d:port" text into an address and back. `parse` splits at the last colon, reads the
 * port and then the four octets with one bounded decimal reader, packing octets high first; any
 * failure gives the same refusal text. `ip_text` and `to_string` write the dotted form again.
 */
#include "platform/socket_address.hpp"

#include <optional>

namespace kest::platform {

namespace {

// A decimal number of 1 to `max_digits` digits, at most `limit`.
std::optional<std::uint32_t> decimal(std::string_view text, std::size_t max_digits, std::uint32_t limit) {
    // Limiting digits before the loop keeps `value` from overflowing: five digits reach at most
    // 99999.
    if (text.empty() || text.size() > max_digits) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value > limit) return std::nullopt;
    return value;
}

}  // namespace

std::variant<SocketAddress, std::string> SocketAddress::parse(std::string_view text) {
    const std::string refusal =
        "Address '" + std::string(text) + "' is not an IPv4 address with a port (IPv6 and host names are not supported)";
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return refusal;
    const auto port = decimal(text.substr(colon + 1), 5, 65535);
    if (!port) return refusal;
    std::string_view host = text.substr(0, colon);
    std::uint32_t ip = 0;
    for (int i = 0; i < 4; ++i) {
        // The fourth octet takes all that is left, so "1.2.3.4.5" fails there: the dot is not a
        // digit.
        const auto dot = i < 3 ? host.find('.') : host.size();
        if (dot == std::string_view::npos) return refusal;
        const auto octet = decimal(host.substr(0, dot), 3, 255);
        if (!octet) return refusal;
        ip = (ip << 8) | *octet;
        host = i < 3 ? host.substr(dot + 1) : std::string_view{};
    }
    return SocketAddress{ip, static_cast<std::uint16_t>(*port)};
}

std::string SocketAddress::ip_text(std::uint32_t ipv4) {
    return std::to_string(ipv4 >> 24) + "." + std::to_string((ipv4 >> 16) & 0xFF) + "." +
           std::to_string((ipv4 >> 8) & 0xFF) + "." + std::to_string(ipv4 & 0xFF);
}

std::string SocketAddress::to_string() const { return ip_text(ipv4) + ":" + std::to_string(port); }

}  // namespace kest::platform
