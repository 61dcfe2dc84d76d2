#pragma once
// Finds hosts on the local network while the servers window is open: each `update` (once a
// frame) opens the listening socket if needed and reads what is waiting (at most
// `max_datagrams_per_update`); an announcement (steam_discovery.hpp) from a.b.c.d naming port p
// lists "a.b.c.d:p". `reset` forgets everything and closes the socket.
//
// Only well-formed announcements count (exactly 25 bytes, the header, five digits naming a port);
// anything else is ignored without a word. A host announces once a second, so the list keeps
// what it heard within `forget_after` and lets the rest age out. Under forged announcements the
// real hosts stand out by being heard again and again, and from addresses of their own: each
// entry counts its hearings at least `repeat_spacing` apart within `forget_after`; one source
// address holds at most `max_per_address` entries (a new one pushes out its least heard); and when
// more entries were heard than the list holds (`max_servers`), it shows the best entry of each
// address first, then the others, each group by hearings and then by recency. So a forger at one
// address, however fast and with however many ports, takes at most one of the first places and
// cannot push out a host at another address. Up to `max_candidates` entries are remembered, the
// ones heard once and longest ago forgotten first.
#include <cstdint>
#include <functional>
#include <optional>
#include <chrono>
#include <deque>
#include <unordered_map>
#include <string>
#include <string_view>
#include <vector>

#include "app.hpp"
#include "platform/datagram_socket.hpp"

namespace kest {

class ServerDiscover final : public LanDiscovery {
public:
    using Clock = std::chrono::steady_clock;
    struct Options {
        platform::SocketAddress listen{platform::SocketAddress::kAny, 42203};
        std::size_t max_servers = 32;
        std::size_t max_candidates = 4096;
        std::size_t max_per_address = 8;
        std::size_t max_datagrams_per_update = 256;
        std::chrono::milliseconds forget_after{5000};
        std::chrono::milliseconds repeat_spacing{500};
        // Where the listener's lines go; null: standard output.
        std::function<void(std::string_view)> output;
        // The time; null: the steady clock.
        std::function<Clock::time_point()> now;
    };

    ServerDiscover() = default;
    explicit ServerDiscover(Options options) : options_(std::move(options)) {}

    void update() override;
    void reset() override;
    // The listed hosts, in text order.
    std::vector<std::string> servers() const override;

    bool listening() const { return socket_.has_value(); }
    // The port listened on (when the options asked for any port); 0 while not listening.
    std::uint16_t local_port() const { return socket_ ? socket_->local_port() : 0; }

private:
    struct Heard {
        std::deque<Clock::time_point> counted;  // hearings at least repeat_spacing apart, oldest first
        Clock::time_point last;
        std::uint32_t address = 0;  // of the sender
        // More worth listing than `other`: heard more often, then more recently.
        bool before(const Heard& other) const {
            if (counted.size() != other.counted.size()) return counted.size() > other.counted.size();
            return last > other.last;
        }
    };
    using Entries = std::unordered_map<std::string, Heard>;

    void say(std::string_view text) const;
    Clock::time_point now() const { return options_.now ? options_.now() : Clock::now(); }
    void hear(std::uint32_t address, std::string server, Clock::time_point at);
    void age(Clock::time_point at);
    Entries::iterator forget(Entries::iterator entry);

    Options options_;
    Entries heard_;
    std::unordered_map<std::uint32_t, std::size_t> per_address_;  // entries of each sender address
    std::deque<std::string> heard_once_;  // candidates to forget first, oldest first
    std::optional<platform::DatagramSocket> socket_;
};

}  // namespace kest
