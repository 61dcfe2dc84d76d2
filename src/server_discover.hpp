#pragma once
// Finds hosts on the local network while the servers window is open: each `update` (once a
// frame) opens the listening socket if needed and reads what is waiting (at most
// `max_datagrams_per_update`); an announcement (steam_discovery.hpp) from a.b.c.d naming port p
// lists "a.b.c.d:p". `reset` forgets everything and closes the socket.
//
// Only well-formed announcements count (exactly 25 bytes, the header, five digits naming a port);
// anything else is ignored without a word. A host announces once a second, so the list keeps
// what it heard within `forget_after` and lets the rest age out.
//
// Anyone on the network can forge announcements, from any address, at any rate, naming any port.
// What a real host has that forgeries may lack is its pace: once a second and never faster (its
// ticks never run ahead, so n announcements take at least n seconds), and it goes on announcing.
// A hearing is early when it comes less than `repeat_spacing` after the entry's last counted
// hearing, or less than `repeat_spacing` plus n - 1 `announce_period`s after the nth counted
// hearing back (up to `kPacedHearings`): the slack is what a hearing may be late by, and over
// several announcements the deficit of a sender a little faster than a host adds up while the
// slack does not. Announcements are read once a frame, and a frame can be long (a slow machine,
// a busy one), so a hearing is taken to have arrived at any instant since the last read that left
// nothing waiting: it is early only if it surely was. An entry heard early within `forget_after`
// is hurried. An entry is late when, up to the start of the current read's window, it was not
// heard for `late_after_first` while it has one counted hearing, or for `late_after` once it has
// more (one lost announcement is forgiven).
//
// When more entries were heard than the list holds (`max_servers`), it shows first the ones not
// hurried, among them the best entry of each address first, each group on time before late, and
// then by how long the entry has been heard without hurrying (oldest first). Seniority, not the
// number of hearings, decides between entries on time, so a host heard before forgers began ranks
// above them whatever they send for as long as it keeps announcing; forgers faster than a host
// rank after it, and entries heard once (new ports at any rate) soon are late. Forgers that keep a
// host's pace from more addresses than the list shows, heard before a host was (for example
// already announcing when the list was opened), look just like hosts and are listed before it.
//
// Memory and work per datagram are bounded: up to `max_candidates` entries are kept for the list,
// at most `max_per_address` of them from one sender address. A new entry that finds no place (the
// list's entries full, or its address's) waits in one of `waiting_slots` slots, in a set of four
// picked by a hash with a secret key, so that forgeries cannot aim at a waiting host; it takes the
// set's slot heard from longest ago, or is let go when all four were heard within `waiting_held`.
// Heard again, it takes the place of the lowest ranked entry (of its address, when that is full)
// if it ranks above it, and the entry it displaces waits in turn, keeping what it was heard as. A
// host's place can thus be taken only by entries that rank above it, and it gets it back when it
// ranks above them again.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app.hpp"
#include "platform/datagram_socket.hpp"

namespace kest {

// The entries heard announcing and the ones listed, as described above; instants are given as the
// time since listening began.
class LanServerList {
public:
    // Counted hearings kept to check an entry's pace against.
    static constexpr std::size_t kPacedHearings = 4;
    static constexpr std::size_t kWaitingWays = 4;
    struct Options {
        std::size_t max_servers = 32;
        std::size_t max_candidates = 256;
        std::size_t max_per_address = 8;
        std::size_t waiting_slots = 32768;
        // A waiting entry heard within this keeps its slot.
        std::chrono::milliseconds waiting_held{1500};
        std::chrono::milliseconds forget_after{5000};
        std::chrono::milliseconds repeat_spacing{750};
        std::chrono::milliseconds announce_period{1000};
        std::chrono::milliseconds late_after_first{1500};
        std::chrono::milliseconds late_after{2500};
    };

    LanServerList() = default;
    explicit LanServerList(Options options) : options_(options) {}

    // A read at `at` of announcements that arrived after `arrived_after` (the last read that left
    // nothing waiting): lets go of the entries not heard within `forget_after`, and the hearings
    // until the next read are of this one. Instants never go back.
    void read(std::chrono::milliseconds arrived_after, std::chrono::milliseconds at);
    // An announcement of `port` from `address`, taken by the current read.
    void hear(std::uint32_t address, std::uint16_t port);
    // The listed hosts at `at`, in text order.
    std::vector<std::string> servers(std::chrono::milliseconds at) const;
    bool empty() const { return heard_.empty(); }
    void clear();

private:
    using Stamp = std::uint32_t;  // milliseconds since listening began
    struct Heard {
        std::uint32_t address = 0;  // of the sender
        std::uint16_t port = 0;     // 0: an empty waiting slot
        std::uint8_t counted = 0;   // of `paced` in use
        bool hurried = false;       // heard early, last at `since`
        Stamp since = 0;            // read of the first hearing, or of the latest early one
        Stamp last = 0;             // read of the latest hearing
        // Latest counted hearings, newest first: the earliest each may have arrived.
        std::array<Stamp, kPacedHearings> paced{};

        bool is(std::uint32_t a, std::uint16_t p) const { return address == a && port == p; }
    };

    static Stamp stamp(std::chrono::milliseconds at);
    static Stamp ms(std::chrono::milliseconds span) { return static_cast<Stamp>(span.count()); }

    Heard heard_first(std::uint32_t address, std::uint16_t port) const;
    // Whether the hearing counted (false: it was early).
    bool hear_again(Heard& h) const;
    bool hurried(const Heard& h, Stamp at) const { return h.hurried && at - h.since <= ms(options_.forget_after); }
    bool late(const Heard& h) const;
    // More worth listing than `b`, leaving aside which is the best of its address.
    bool before(const Heard& a, const Heard& b, Stamp at) const;

    // The waiting slots an entry may take.
    std::span<Heard> waiting_set(std::uint32_t address, std::uint16_t port);
    void wait(const Heard& h, Stamp at);
    std::size_t lowest(Stamp at);

    Options options_;
    std::vector<Heard> heard_;    // the entries the list is drawn from, at most max_candidates
    std::vector<Heard> waiting_;  // new entries that found no place; allocated when first needed
    std::uint64_t waiting_key_ = 0;
    std::optional<std::size_t> lowest_;  // index of heard_'s lowest ranked entry, while unchanged
    Stamp read_from_ = 0, read_at_ = 0;  // the current read's window
};

class ServerDiscover final : public LanDiscovery {
public:
    using Clock = std::chrono::steady_clock;
    struct Options : LanServerList::Options {
        platform::SocketAddress listen{platform::SocketAddress::kAny, 42203};
        std::size_t max_datagrams_per_update = 256;
        // Where the listener's lines go; null: standard output.
        std::function<void(std::string_view)> output;
        // The time; null: the steady clock.
        std::function<Clock::time_point()> now;
    };

    ServerDiscover() = default;
    explicit ServerDiscover(Options options) : options_(std::move(options)), list_(options_) {}

    void update() override;
    void reset() override;
    // The listed hosts, in text order.
    std::vector<std::string> servers() const override;

    bool listening() const { return socket_.has_value(); }
    // The port listened on (when the options asked for any port); 0 while not listening.
    std::uint16_t local_port() const { return socket_ ? socket_->local_port() : 0; }

private:
    void say(std::string_view text) const;
    Clock::time_point now() const { return options_.now ? options_.now() : Clock::now(); }
    // The time since listening began.
    std::chrono::milliseconds since_start(Clock::time_point at) const;

    Options options_;
    LanServerList list_;
    Clock::time_point start_{};
    std::chrono::milliseconds drained_{0};  // the last update that left nothing waiting
    std::optional<platform::DatagramSocket> socket_;
};

}  // namespace kest
