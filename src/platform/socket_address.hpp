#pragma once
// An IPv4 address with a port, as players type it ("192.168.1.20:42202") and as the sockets of
// the platform layer take it. Only dotted IPv4 with a decimal port is read: host names and IPv6
// are refused with a text that says so.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace kest::platform {

struct SocketAddress {
    std::uint32_t ipv4 = 0;  // host byte order: 127.0.0.1 is 0x7F000001
    std::uint16_t port = 0;

    static constexpr std::uint32_t kAny = 0;
    static constexpr std::uint32_t kLoopback = 0x7F000001;
    static constexpr std::uint32_t kBroadcast = 0xFFFFFFFF;

    // "a.b.c.d:port": four decimal octets of at most three digits each, a decimal port up to 65535.
    static std::variant<SocketAddress, std::string> parse(std::string_view text);
    // The dotted form of the address alone ("10.0.0.5").
    static std::string ip_text(std::uint32_t ipv4);
    // "a.b.c.d:port".
    std::string to_string() const;

    friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

}  // namespace kest::platform
