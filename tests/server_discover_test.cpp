// The servers list on a clock of its own: announcements are heard at the frame that would read
// them, with no socket in between, so every run is the same schedule however loaded the machine is.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "platform/socket_address.hpp"
#include "server_discover.hpp"

namespace kest {
namespace {

using std::chrono::milliseconds;
using platform::SocketAddress;

constexpr std::uint32_t kHostAddress = 0xC0A80114;  // 192.168.1.20
constexpr std::uint32_t kFirstForger = 0x0A000001;  // 10.0.0.1 onwards

struct Announcer {
    std::uint32_t address;
    std::uint16_t port;
    milliseconds next;
    milliseconds period;
};

// Forgers at 32 addresses of their own, each announcing 8 ports every `period`: as many entries as
// the list remembers. Their first announcements spread evenly from `begin` over `spread`.
std::vector<Announcer> forgers(milliseconds period, milliseconds begin, milliseconds spread) {
    constexpr std::uint32_t addresses = 32, ports = 8;
    std::vector<Announcer> out;
    for (std::uint32_t a = 0; a < addresses; ++a)
        for (std::uint32_t p = 0; p < ports; ++p)
            out.push_back({kFirstForger + a, static_cast<std::uint16_t>(20000 + p),
                           begin + spread * (p * addresses + a) / (addresses * ports), period});
    return out;
}

// A real host announces at every hundredth tick of 9.97 ms, first at 0.5 s. Forgers announce at or
// a little faster than its pace, all at once 1 ms after the frame that listed the host, or already
// before the list was opened (the first ones heard before the host's first); some cases have the
// host miss announcements, or the listener run slowly (a frame can read two of the host's
// announcements at once). From `listed_from` on, the host is listed in every frame (but, where
// the case says so, while it is silent).
TEST(LanServerList, AHostListedBeforeForgersAtItsPaceBeganStaysListedAndEarlierFasterOnesRankAfterIt) {
    constexpr milliseconds host_first{500}, host_period{997};
    struct Case {
        const char* what;
        milliseconds period;            // of each forged entry
        std::optional<milliseconds> begin;  // none: all at once, 1 ms after the host was listed
        milliseconds frame{16};
        milliseconds listed_from = host_first;
        milliseconds silent_from{0}, silent_to{0};  // the host announces nothing in between
        bool listed_while_silent = true;
    };
    for (const Case& c : {
             Case{"every 0.75 s, begun after", milliseconds(750), {}},
             Case{"every 0.8 s, begun after", milliseconds(800), {}},
             Case{"every 0.9 s, begun after", milliseconds(900), {}},
             Case{"every 0.99 s, begun after", milliseconds(990), {}},
             Case{"every 1 s, begun after", milliseconds(1000), {}},
             Case{"every 1 s, begun after, the listener at 5 frames a second", milliseconds(1000), {},
                  milliseconds(200)},
             Case{"every 1 s, begun after, the listener at one frame every 1.5 s", milliseconds(1000), {},
                  milliseconds(1500)},
             Case{"every 1 s, begun after, one announcement of the host lost", milliseconds(1000), {},
                  milliseconds(16), host_first, milliseconds(6000), milliseconds(6600)},
             Case{"every 1 s, begun after, the host silent for 3 s", milliseconds(1000), {},
                  milliseconds(16), host_first, milliseconds(6000), milliseconds(9000), false},
             Case{"every 0.8 s, begun before the list was opened", milliseconds(800), milliseconds(0),
                  milliseconds(16), milliseconds(2500)},
             Case{"every 0.9 s, begun before the list was opened", milliseconds(900), milliseconds(0),
                  milliseconds(16), milliseconds(3500)},
         }) {
        SCOPED_TRACE(c.what);
        LanServerList list;
        Announcer host{kHostAddress, 42202, host_first, host_period};
        std::vector<Announcer> forged;
        // Begun before, the forgers' first announcements spread over the 0.4 s before the host's.
        if (c.begin) forged = forgers(c.period, *c.begin, milliseconds(400));
        const std::string real = SocketAddress{kHostAddress, 42202}.to_string();

        const bool has_silence = c.silent_to > c.silent_from;
        std::optional<milliseconds> heard_again;  // the host's first announcement after its silence
        int missing = 0;
        std::optional<milliseconds> first_missing;
        for (milliseconds at{0}; at < milliseconds(20000); at += c.frame) {
            list.read(at - c.frame, at);  // what arrived since the frame before
            while (host.next <= at) {
                const bool silent = host.next >= c.silent_from && host.next < c.silent_to;
                if (!silent) list.hear(host.address, host.port);
                if (has_silence && host.next >= c.silent_to && !heard_again) heard_again = at;
                host.next += host.period;
                if (!c.begin && forged.empty()) forged = forgers(c.period, at + milliseconds(1), milliseconds(0));
            }
            for (Announcer& f : forged) {
                while (f.next <= at) {
                    list.hear(f.address, f.port);
                    f.next += f.period;
                }
            }
            const auto servers = list.servers(at);
            ASSERT_LE(servers.size(), 32u);
            const bool excused = !c.listed_while_silent && has_silence && at >= c.silent_from && !heard_again;
            if (at < c.listed_from || excused || std::find(servers.begin(), servers.end(), real) != servers.end())
                continue;
            ++missing;
            if (!first_missing) first_missing = at;
        }
        EXPECT_EQ(missing, 0) << "first missing at " << (first_missing ? first_missing->count() : 0) << " ms";
    }
}

}  // namespace
}  // namespace kest
