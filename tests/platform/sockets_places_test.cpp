// Who keeps a place on a full listen socket on 127.0.0.x: peers from a few addresses that take all
// but their oldest piece give their places to newcomers and are let go, told why, while players
// who take their data keep theirs, and an honest player whose game stops for seconds keeps its
// place however many newcomers knock meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "platform/sockets.hpp"
#include "support/raw_peer.hpp"
#include "support/socket_host_fixture.hpp"
#include "support/udp_support.hpp"

namespace kest::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::RawPeer;

// How a raw peer of the test behaves from a moment on.
enum class Does {
    Reads,                     // its datagram layer takes everything
    Stops,                     // nothing: neither reads nor sends, as a stopped process
    AcknowledgesLastPieceEvery2s,  // reads its socket raw and acknowledges the last piece it read every 2 s
    WithholdsOnePiece,         // its datagram layer never takes the next message on (nor any copy of it)
};

// A listen socket whose players are raw peers (and clients of the socket layer); every request is
// accepted, and the host keeps up to 32 KiB on its way to every player, adding a 4 KiB message to
// each every 100 ms as the game adds its updates.
class Hosting {
public:
    explicit Hosting(SocketConfig config) : listen(test::listener(config, lines)) {}

    // A raw peer from `from` that joins as player `id`.
    RawPeer& add(const std::string& from, std::uint64_t id) {
        peers.push_back(Peer{std::make_unique<RawPeer>(listen->bound_port(), std::nullopt, from.c_str()), id});
        return *peers.back().raw;
    }
    void set(std::size_t peer, Does does) {
        Peer& p = peers[peer];
        p.does = does;
        if (does == Does::WithholdsOnePiece)
            p.raw->withhold(static_cast<enet_uint16>(p.raw->peer->channels[0].incomingReliableSequenceNumber + 1));
        p.next_ack = Clock::now() + 2s * (peer % 8) / 8;  // not all in step
    }
    std::size_t players_in(std::uint64_t from_id, std::uint64_t to_id) const {
        return static_cast<std::size_t>(std::count_if(accepted.begin(), accepted.end(),
                                                      [&](const auto& e) { return e.first >= from_id && e.first < to_id; }));
    }

    void step() {
        const auto now = Clock::now();
        if (mark_at && now >= *mark_at) {
            for (Peer& p : peers) p.read_raw_at_mark = p.raw->read_raw_bytes;
            mark_at.reset();
        }
        if (now >= next_top_up) {
            next_top_up = now + 100ms;
            for (const auto& [id, to] : accepted)
                if (const auto status = listen->realtime_status(to); status && status->pending_reliable < 32 * 1024)
                    test::send_pieces(*listen, to, 1);
        }
        listen->pump();
        std::vector<Message> taken;
        for (test::Connected& p : clients) p.client.host->receive(p.client.connection, taken, 1 << 20);
        for (Peer& p : peers) {
            switch (p.does) {
                case Does::Reads:
                case Does::WithholdsOnePiece:
                    p.raw->pump();
                    if (p.raw->connected && !p.greeted) {
                        p.raw->greet(p.id);
                        p.greeted = true;
                    }
                    break;
                case Does::Stops: break;
                case Does::AcknowledgesLastPieceEvery2s:
                    p.raw->read_raw();
                    if (now >= p.next_ack) {
                        p.raw->acknowledge_last();
                        p.next_ack += 2s;
                    }
                    break;
            }
        }
        while (auto change = listen->next_status_change()) {
            if (change->state == ConnectionState::Connecting) {
                // A newcomer's try may end before it is accepted (it tries again).
                if (listen->accept(change->connection) == Result::OK) accepted[change->peer_id] = change->connection;
            } else if (change->state != ConnectionState::Connected) {
                ended[change->peer_id] = *change;
                ended_at[change->peer_id] = now;
                for (Peer& p : peers)
                    if (p.id == change->peer_id) p.read_raw_at_end = p.raw->read_raw_bytes;
                last_ended = change->peer_id;
                accepted.erase(change->peer_id);
            }
        }
        std::this_thread::sleep_for(1ms);
    }
    bool step_until(const std::function<bool()>& done, std::chrono::seconds timeout) {
        for (const auto deadline = Clock::now() + timeout; !done();) {
            if (Clock::now() > deadline) return false;
            step();
        }
        return true;
    }
    // A client of the socket layer from `from` (host byte order) that joins as `id`, starting again
    // whenever it is refused (as a player tries again); how long it took from the first try, or
    // nothing when it was not connected within `timeout`.
    std::optional<Clock::duration> newcomer(std::uint32_t from, std::uint64_t id, std::chrono::seconds timeout) {
        SocketConfig elsewhere;
        elsewhere.local_ipv4 = from;
        const auto at = Clock::now();
        for (;;) {
            auto started = std::get<SocketHost::Outgoing>(SocketHost::connect_ip(
                *test::platform_client(id), SocketAddress{SocketAddress::kLoopback, listen->bound_port()}, elsewhere));
            SocketHost& client = *started.host;
            ConnectionState state = ConnectionState::Connecting;
            step_until([&] {
                client.pump();
                state = client.info(started.connection)->state;
                return state != ConnectionState::Connecting;
            }, std::chrono::duration_cast<std::chrono::seconds>(timeout - (Clock::now() - at)) + 1s);
            const auto took = Clock::now() - at;
            if (state == ConnectionState::Connected) {
                clients.push_back(test::Connected{std::move(started), accepted.contains(id) ? accepted[id] : kInvalidConnection});
                return took;
            }
            if (took > timeout) return std::nullopt;
        }
    }

    struct Peer {
        std::unique_ptr<RawPeer> raw;
        std::uint64_t id = 0;
        Does does = Does::Reads;
        bool greeted = false;
        Clock::time_point next_ack{};
        std::size_t read_raw_at_mark = 0, read_raw_at_end = 0;
    };
    test::Printed lines;
    std::unique_ptr<SocketHost> listen;
    std::vector<Peer> peers;
    std::vector<test::Connected> clients;
    std::map<std::uint64_t, ConnectionHandle> accepted;
    std::map<std::uint64_t, StatusChange> ended;
    std::map<std::uint64_t, Clock::time_point> ended_at;
    // When each peer's bytes read raw so far are noted (once).
    std::optional<Clock::time_point> mark_at;
    std::uint64_t last_ended = 0;
    Clock::time_point next_top_up{};
};

// 56 peers from 4 addresses join beside 8 players who read, and from then on take all but their
// oldest piece: they read their socket raw and acknowledge the last piece they read every 2 s, or
// their datagram layer runs as usual but never takes one message (nor any copy of it). The host
// is full, and new players from a fifth address join all the same, each in a place one of them
// gives; each of the others is let go once its progress stood for the longest timeout, told why
// (one whose datagram layer runs learns it). The players who read keep their places.
TEST(SocketHostPlaces, PeersThatTakeAllButTheirOldestPieceGiveTheirPlacesAndAreLetGo) {
    for (const Does does : {Does::AcknowledgesLastPieceEvery2s, Does::WithholdsOnePiece}) {
        SCOPED_TRACE(static_cast<int>(does));
        SocketConfig config;
        // A place is given after 2.5 s, and the datagram layer's own timeout (5 s at least) does
        // not end a peer heard from every 2 s; they are let go after 8 s, seconds after they were
        // seen to take far less than they are sent.
        config.timeout_minimum = 5s;
        config.timeout_maximum = 8s;
        Hosting hosting(config);
        constexpr std::uint64_t kHostile = 3000, kHostiles = 56, kNewcomers = 3;
        for (std::uint64_t id = 1002; id < 1010; ++id) hosting.add("127.0.0.1", id);
        for (std::uint64_t i = 0; i < kHostiles; ++i) hosting.add("127.0.0." + std::to_string(2 + i % 4), kHostile + i);
        ASSERT_TRUE(hosting.step_until([&] { return hosting.accepted.size() == 8 + kHostiles; }, 60s))
            << hosting.accepted.size() << " joined";
        // They all join as players who read; then the 56 turn.
        for (std::size_t i = 8; i < hosting.peers.size(); ++i) hosting.set(i, does);
        // Once their progress has stood for 2.5 s, a newcomer takes a place at once.
        const auto turned = Clock::now();
        const auto mark = turned + 5s;
        hosting.mark_at = mark;
        ASSERT_TRUE(hosting.step_until([&] { return Clock::now() - turned > 2600ms; }, 10s));
        for (std::uint64_t n = 0; n < kNewcomers; ++n) {
            const auto took = hosting.newcomer(SocketAddress::kLoopback + 99, 2000 + n, 30s);
            ASSERT_TRUE(took) << "newcomer " << n << ": " << hosting.lines.text();
            // At once (3 s at most) on a machine not kept busy, where the host's own time keeps up
            // with the clock's; a margin for one that is.
            EXPECT_LT(*took, 20s) << "newcomer " << n;
        }
        ASSERT_TRUE(hosting.step_until([&] { return hosting.players_in(kHostile, kHostile + kHostiles) == 0; }, 60s))
            << hosting.players_in(kHostile, kHostile + kHostiles) << " kept";
        // Each was let go and told why; on a machine so busy that the host's pass outlasts the
        // datagram layer's own timeout, a few were timed out first.
        std::size_t told = 0, gave_places = 0, hostiles_ended = 0;
        for (const auto& [id, change] : hosting.ended) {
            if (id < kHostile) continue;  // a newcomer's try that ended before it joined
            ++hostiles_ended;
            EXPECT_EQ(change.state, ConnectionState::ProblemDetectedLocally);
            const bool why = change.end_debug.starts_with("Took none of the data sent to it for ") ||
                             change.end_debug.starts_with("Left the oldest piece of the data sent to it untaken for ") ||
                             change.end_debug.starts_with("Took only part of the data sent to it in ");
            EXPECT_TRUE(why || change.end_debug == "timed out") << change.end_debug;
            told += why;
            gave_places += change.end_debug.ends_with("its place went to a new player.");
        }
        EXPECT_EQ(hostiles_ended, kHostiles);
        EXPECT_GE(told, kHostiles / 2);
        EXPECT_GE(gave_places, kNewcomers);
        EXPECT_EQ(hosting.players_in(1002, 1010), 8u);
        for (const test::Connected& c : hosting.clients)
            EXPECT_EQ(c.client.host->info(c.client.connection)->state, ConnectionState::Connected);

        // Once they were seen to take far less than they were sent, what was sent again to those
        // that read raw was about what they took (two pieces a second, as the datagrams of a
        // message of several go unacknowledged), not their window each second (36 KiB).
        if (does == Does::AcknowledgesLastPieceEvery2s) {
            double bytes = 0, seconds = 0;
            for (std::uint64_t i = 0; i < kHostiles; ++i) {
                const Hosting::Peer& p = hosting.peers[8 + i];
                const auto at = hosting.ended_at.find(p.id);
                if (at == hosting.ended_at.end() || at->second < mark + 1s) continue;
                bytes += static_cast<double>(p.read_raw_at_end - p.read_raw_at_mark);
                seconds += std::chrono::duration<double>(at->second - mark).count();
            }
            ASSERT_GT(seconds, 0.0);
            EXPECT_LT(bytes / seconds, 8 * 1024.0) << bytes << " bytes in " << seconds << " s";
        }

        // One that was told why, whose datagram layer runs, learns it.
        if (does != Does::WithholdsOnePiece) continue;
        const auto told_one = std::find_if(hosting.ended.begin(), hosting.ended.end(), [&](const auto& e) {
            return e.first >= kHostile && e.second.end_debug != "timed out";
        });
        ASSERT_NE(told_one, hosting.ended.end());
        Hosting::Peer& one = hosting.peers[8 + (told_one->first - kHostile)];
        ASSERT_TRUE(hosting.step_until([&] { return one.raw->closed_with.has_value(); }, 10s));
        EXPECT_EQ(*one.raw->closed_with, told_one->second.end_debug);
    }
}

// 63 prompt readers from 8 addresses and one honest player alone at its own fill every place, and a
// new connection comes every second (refused: the host is full). The honest player's game stops
// for 5 s, reading and sending nothing, and goes on: it keeps its place, as it would on a host
// with places free, and so does every reader.
TEST(SocketHostPlaces, AnHonestPlayerStoppedForSecondsKeepsItsPlaceOnAFullHost) {
    Hosting hosting(SocketConfig{});
    constexpr std::uint64_t kHonest = 5000;
    for (std::uint64_t i = 0; i < 63; ++i) hosting.add("127.0.0." + std::to_string(10 + i % 8), 1100 + i);
    hosting.add("127.0.0.2", kHonest);
    ASSERT_TRUE(hosting.step_until([&] { return hosting.accepted.size() == 64; }, 60s)) << hosting.accepted.size() << " joined";
    const ConnectionHandle honest = hosting.accepted[kHonest];

    std::size_t knocked = 0;
    const auto knock = [&](Clock::time_point& next) {
        if (Clock::now() < next) return;
        next += 1s;
        hosting.add("127.0.1." + std::to_string(1 + knocked % 200), 7000 + knocked);
        ++knocked;
    };
    auto next_knock = Clock::now();
    const auto run_for = [&](Clock::duration lasting) {
        for (const auto until = Clock::now() + lasting; Clock::now() < until;) {
            knock(next_knock);
            hosting.step();
        }
    };
    run_for(1s);
    hosting.peers[63].does = Does::Stops;
    run_for(5s);
    hosting.peers[63].does = Does::Reads;
    // Once it reads again, it takes what waited and what comes.
    const std::size_t before = hosting.peers[63].raw->received;
    run_for(2s);
    EXPECT_FALSE(hosting.ended.contains(kHonest)) << hosting.ended[kHonest].end_debug;
    ASSERT_EQ(hosting.listen->info(honest)->state, ConnectionState::Connected);
    EXPECT_GT(hosting.peers[63].raw->received, before + 32 * 1024);
    EXPECT_EQ(hosting.players_in(1100, 1163), 63u);
    EXPECT_GE(knocked, 7u);
    EXPECT_TRUE(hosting.ended.empty()) << hosting.ended.begin()->second.end_debug;
}

}  // namespace
}  // namespace kest::platform
