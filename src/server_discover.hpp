#pragma once
// Finds hosts on the local network while the servers window is open: each `update` (once a
// frame) opens the listening socket if needed and reads at most one datagram; an announcement
// (steam_discovery.hpp) from a.b.c.d naming port p adds "a.b.c.d:p". `reset` forgets everything
// and closes the socket.
//
// Only well-formed announcements count (exactly 25 bytes, the header, five digits naming a port);
// anything else is ignored without a word. The list holds at most `max_servers` entries, so a
// flood of forged senders cannot grow it without bound.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app.hpp"
#include "platform/datagram_socket.hpp"

namespace kest {

class ServerDiscover final : public LanDiscovery {
public:
    struct Options {
        platform::SocketAddress listen{platform::SocketAddress::kAny, 42203};
        std::size_t max_servers = 32;
        // Where the listener's lines go; null: standard output.
        std::function<void(std::string_view)> output;
    };

    ServerDiscover() = default;
    explicit ServerDiscover(Options options) : options_(std::move(options)) {}

    void update() override;
    void reset() override;
    std::vector<std::string> servers() const override { return {found_.begin(), found_.end()}; }

    bool listening() const { return socket_.has_value(); }
    // The port listened on (when the options asked for any port); 0 while not listening.
    std::uint16_t local_port() const { return socket_ ? socket_->local_port() : 0; }

private:
    void say(std::string_view text) const;

    Options options_;
    std::set<std::string> found_;
    std::optional<platform::DatagramSocket> socket_;
};

}  // namespace kest
