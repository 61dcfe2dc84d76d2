// The host's door, with the base mod's content and scripts: the host server on the bench thread,
// paced at one pass per 9.97 ms, with a LAN lobby on 127.0.0.1, and players over UDP on a client
// thread of their own, each sending an "Input" action every tick to walk forward and turn, or
// standing idle. Every player comes from 127.0.0.1; hostile sources from addresses of their own.
//
// BM_HostJoinsUnderForgedRequests/forged/addresses: 8 walking players, then connect requests
// forged from `addresses` addresses (127.0.0.2 on) at `forged` a second, half of them the datagram
// layer's requests shaped like a game client's (any token in them is made up: a forger never sees
// the host's answers), half first-round requests (test::ForgedRequests). Reported over 3 s of the
// flood: the passes a second, the tick's CPU time (p50, p99) and the updates each walking player
// received a second; then 10 new players start at once: how many joined (their world download
// arrived) and how many gave up, the median and slowest join, and the passes a second while they
// joined (until all did, or 10 s); the forged requests sent a second.
//
// BM_HostJoinsUnderAttack/attack/addresses: the game's own bounds per address, 8 walking players
// (127.0.4.1 on, one an address), then an attack on the door, then 10 new players start at once
// (127.0.5.1 on, one an address). Attacks: 1, first-round and connect requests forged with the new
// players' own addresses (any port), 20,000 a second in all; 2, connect requests that carry their
// address's token and never acknowledge the answer, 4 from each of 16 addresses or one from each
// of 64, sent again every 0.5 s (they hold every handshake place); 3, connections from 200
// addresses that finish the datagram handshake and never greet, each staying 2 s and coming back
// at once; 4, 40 connections from 32 addresses that take their world and at once join again under
// a new id (they keep the downloads' allowance spent); 5, one address that claims the ids of the
// 10 new players, is sent their worlds, leaves 80 ms after each came up and acknowledges nothing;
// 6, connections from 10 or 20 addresses, 4 at a time from each, that claim a walking player's id
// and, refused, take nothing more (neither the refusal nor the end), each dropped 2 s after it
// claimed and made again at once (about 20 or 40 a second).
// Reported: how many new players joined (their world arrived) within 10 s and how many gave up,
// the median and slowest join; the passes a second and the tick's CPU time (p50, p99, most) while
// the attack goes on alone (3 s) and while the new players join, with the updates each walking
// player received a second over both; the load average when the row ends; for attack 6, the
// claims made a second while it went on alone. Attack 0: none.
//
// BM_HostCrowdJoinsAtOnce/players/addresses: an idle host; N players start at once, from
// 127.0.0.1 (the host allows it as many handshakes and ids), or each from an address of its own
// under the game's own bounds. Reported: how many joined within 20 s and how many gave up, the
// median and slowest join.
//
// BM_HostKeptPeers/kind/s: 8 walking players (127.0.4.1 on), then 56 peers from 4 addresses
// (127.0.6.1 to .4, 14 each, the game's own bounds per address) join as players and from their
// greeting on take none of the host's data (their world downloads among it), or all but its
// oldest piece. Kinds 0-2 read nothing, so acknowledge nothing, while each sends a datagram every
// 0.5 s: 0, 16 bytes of junk behind its header; 1, the datagram layer's keep-alive; 2, an
// unsequenced message. Kinds 3-6 read their socket raw and send only a 10-byte acknowledgement of
// the last piece they read every 1, 2, 3 or 5 s. Kind 7's datagram layer runs as usual but never
// takes the first message after it joined (nor any copy of it). 3 s after the last of them is in,
// 10 new players start at once (127.0.5.1 on). Reported, counted from the last one in, after 30 s
// and at the end (`s`): how many of the 56 the host still held, and when it last held one (-1:
// still at the end); how many new players joined (their world arrived) within 10 s and how many
// gave up, the median and slowest join; the megabytes that reached the 56 peers' sockets; how much
// the process's resident memory grew from before they came (the host's, and what kind 7's
// datagram layers hold past the missing message); the passes a second.
//
// BM_HostKeepsAStoppedPlayer/stall_ms: 63 players that read what comes (127.0.4.1 on, one an
// address) and one honest player through a relay from 127.0.0.1 fill the host's 64 places; a new
// player comes every second (127.0.5.1 on, one an address). 3 s on, the honest player's game stops
// for `stall_ms` (the relay forwards nothing either way, then what waited), and the row goes on
// for 5 s after. Reported: whether the honest player kept its place (and when it lost it, after
// the stop began, with why as the label); the new players that came and joined; readers lost;
// the passes a second.
//
// BM_HostUnfinishedMessages/peers/greeting: 8 walking players, then `peers` hostile peers from
// addresses of their own (4 an address, 127.0.1.1 on) connect (and greet, when `greeting`, so the
// host takes them as players) and each starts 600 messages of 16 KiB and sends only four one-byte
// fragments of each (3.3 MB in all for 48 peers). Reported: how much the process's resident memory
// grew while they stay (from before they start to 0.5 s after the last was sent, within the
// handshake's time of those that never greet), how many of them the host let go by then, and the
// passes a second meanwhile.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench_host.hpp"
#include "bench_stats.hpp"
#include "bytehelper.hpp"
#include "content/game_content.hpp"
#include "networking/local_network.hpp"
#include "networking/messages.hpp"
#include "networking/steam_network.hpp"
#include "platform/client.hpp"
#include "platform/datagram_socket.hpp"
#include "platform/first_round.hpp"
#include "server.hpp"
#include "support/delay_relay.hpp"
#include "support/mods_folder.hpp"
#include "support/raw_peer.hpp"
#include "support/test_client.hpp"
#include "support/udp_support.hpp"

using namespace kest;
using kest::bench::percentile;
using kest::bench::thread_cpu_ms;

namespace {

using namespace kest::bench::host;
using namespace std::chrono_literals;

// A host on the world the server grows round its hosting player once, with the lobby open and
// the world settled.
std::unique_ptr<Host> settled_host(SteamNetworkOptions network = quiet_network()) {
    auto host = std::make_unique<Host>(std::get<World>(World::load_bytes(grown_world(), "Bench", *base_mod().assets)),
                                       nullptr, std::move(network));
    for (int i = 0; i < 100; ++i) host->paced_step();
    return host;
}

// The lobby transport with the game's own bounds per address (the benches' players otherwise all
// come from 127.0.0.1 and are allowed more).
SteamNetworkOptions game_bounds() {
    SteamNetworkOptions o = quiet_network();
    const platform::SocketConfig game;
    o.socket.max_handshakes_per_address = game.max_handshakes_per_address;
    o.socket.new_ids_per_address = game.new_ids_per_address;
    return o;
}

constexpr std::uint32_t kWalkers = 0x7F000401;    // 127.0.4.1 on
constexpr std::uint32_t kNewcomers = 0x7F000501;  // 127.0.5.1 on
constexpr std::uint32_t kAttackers = 0x7F000601;  // 127.0.6.1 on

double load_average() {
    double load = -1.0;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = -1.0;
        std::fclose(f);
    }
    return load;
}

std::unique_ptr<SteamNetwork> client_from(std::uint32_t from, std::uint64_t id, std::uint16_t port) {
    SteamNetworkOptions options = quiet_network();
    options.socket.local_ipv4 = from;
    auto created = SteamNetwork::client_ip("127.0.0.1:" + std::to_string(port), platform_client(id), std::move(options));
    return std::get<std::unique_ptr<SteamNetwork>>(std::move(created));
}

// Whether the transport's events since the last call held a world download; `up` is set once the
// host accepted the connection.
bool took_world(SteamNetwork& client, bool* up = nullptr) {
    bool took = false;
    while (auto e = client.try_dequeue_event()) {
        if (up && std::holds_alternative<NetworkEvent::Connected>(e->kind)) *up = true;
        if (const auto* m = std::get_if<NetworkEvent::ServerMessage>(&e->kind))
            took = took || std::holds_alternative<ServerNetworkMessage::WorldDownload>(m->message.kind);
    }
    return took;
}

// `n` connections from `addresses` addresses (`first_address` on) that join, stay until their world
// has arrived and at once join again under a new id; on a thread of their own.
class DownloadTakers {
public:
    DownloadTakers(std::uint16_t port, std::size_t n, std::size_t addresses, std::uint32_t first_address) {
        thread_ = std::thread([=, this] {
            struct Taker {
                std::uint32_t from;
                std::unique_ptr<SteamNetwork> net;
            };
            std::uint64_t next_id = 60000;
            std::vector<Taker> takers;
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint32_t from = first_address + static_cast<std::uint32_t>(i % addresses);
                takers.push_back(Taker{from, client_from(from, next_id++, port)});
            }
            std::uint64_t frame = 0;
            while (!stop_) {
                ++frame;
                for (Taker& t : takers) {
                    t.net->process(frame);
                    if (!took_world(*t.net)) continue;
                    ++downloads_;
                    t.net = client_from(t.from, next_id++, port);
                }
                std::this_thread::sleep_for(5ms);
            }
        });
    }
    ~DownloadTakers() {
        stop_ = true;
        thread_.join();
    }
    std::size_t downloads() const { return downloads_; }

private:
    std::thread thread_;
    std::atomic<bool> stop_ = false;
    std::atomic<std::size_t> downloads_ = 0;
};

// One after another from `from`, claims of `ids`: each joins, leaves 80 ms after the host accepted
// it (or once its world arrived), and acknowledges nothing; on a thread of its own.
class IdClaims {
public:
    IdClaims(std::uint16_t port, std::vector<std::uint64_t> ids, std::uint32_t from) {
        thread_ = std::thread([=, this] {
            for (std::uint64_t id : ids) {
                auto net = client_from(from, id, port);
                bool up = false;
                std::optional<Clock::time_point> up_at;
                const auto started = Clock::now();
                for (std::uint64_t frame = 1; !stop_ && Clock::now() - started < 5s; ++frame) {
                    net->process(frame);
                    if (took_world(*net, &up)) break;
                    if (up && !up_at) up_at = Clock::now();
                    if (up_at && Clock::now() - *up_at >= 80ms) break;
                    std::this_thread::sleep_for(2ms);
                }
                claimed_ += up;
            }
            done_ = true;
        });
    }
    ~IdClaims() {
        stop_ = true;
        thread_.join();
    }
    bool done() const { return done_; }
    std::size_t claimed() const { return claimed_; }

private:
    std::thread thread_;
    std::atomic<bool> stop_ = false, done_ = false;
    std::atomic<std::size_t> claimed_ = 0;
};

enum Attack : int {
    kForgedOwnAddresses = 1,
    kHeldPlaces = 2,
    kNeverGreeting = 3,
    kDownloadTakers = 4,
    kClaimedIds = 5,
    kRefusedClaims = 6
};

void BM_HostJoinsUnderAttack(benchmark::State& state) {
    if (!base_mod().error.empty()) {
        state.SkipWithError(base_mod().error.c_str());
        return;
    }
    const auto attack = static_cast<int>(state.range(0));
    const auto addresses = static_cast<std::size_t>(state.range(1));
    constexpr std::size_t kNew = 10;
    std::vector<double> attack_cpu, joining_cpu, joins;
    std::size_t joined = 0, gave_up = 0, ticks = 0, joining_ticks = 0, updates = 0;
    double seconds = 0.0, joining_seconds = 0.0, load = 0.0, attack_measure = 0.0, claims_per_s = 0.0;
    for (auto _ : state) {
        auto host = settled_host(game_bounds());
        const std::uint16_t port = host->port.load();
        Crowd playing(8, 1000, port, true, 1, kWalkers);
        for (int i = 0; i < 3000 && !playing.settled(); ++i) host->paced_step();
        for (int i = 0; i < 50; ++i) host->paced_step();

        std::optional<test::ForgedRequests> forged;
        std::optional<test::PlaceHolders> holders;
        std::optional<test::NeverGreeting> idle;
        std::optional<DownloadTakers> takers;
        std::optional<IdClaims> claims;
        std::optional<test::RefusedClaims> refused;
        std::function<bool()> under_way = [] { return true; };
        switch (attack) {
            case kForgedOwnAddresses:
                forged.emplace(port, 20000, kNew, kNewcomers);
                break;
            case kHeldPlaces:
                holders.emplace(port, addresses, 64 / addresses, kAttackers);
                under_way = [&] { return holders->answered() >= 64; };
                break;
            case kNeverGreeting:
                idle.emplace(port, addresses, kAttackers);
                under_way = [&] { return idle->connections() >= 64; };
                break;
            case kDownloadTakers:
                takers.emplace(port, 40, addresses, kAttackers);
                // The allowance's burst spent.
                under_way = [&] { return takers->downloads() >= Server::kDownloadBurst + 8; };
                break;
            case kClaimedIds: {
                std::vector<std::uint64_t> ids;
                for (std::uint64_t i = 0; i < kNew; ++i) ids.push_back(2000 + i);
                claims.emplace(port, ids, kAttackers);
                under_way = [&] { return claims->done(); };
                break;
            }
            case kRefusedClaims:
                refused.emplace(port, addresses, 4, kAttackers, 1000);  // the first walking player's id
                // More claims than the datagram layer has peers, so that refused connections held
                // until they time out (5 to 15 s) would hold them all.
                under_way = [&] { return refused->claimed() >= 160; };
                break;
            default: break;
        }
        for (const auto started = Clock::now(); !under_way() && Clock::now() - started < 60s;) host->paced_step();
        for (int i = 0; i < 30; ++i) host->paced_step();
        if (forged) attack_measure = static_cast<double>(forged->sent());
        if (holders) attack_measure = static_cast<double>(holders->answered());
        if (idle) attack_measure = static_cast<double>(idle->connections());
        if (takers) attack_measure = static_cast<double>(takers->downloads());
        if (claims) attack_measure = static_cast<double>(claims->claimed());
        if (refused) attack_measure = static_cast<double>(refused->claimed());

        // The attack alone, beside the players.
        playing.start_counting();
        const std::size_t claimed_before = refused ? refused->claimed() : 0;
        const auto alone = Clock::now();
        for (ticks = 0; Clock::now() - alone < 3s; ++ticks) attack_cpu.push_back(host->paced_step());
        seconds = std::chrono::duration<double>(Clock::now() - alone).count();
        if (refused) claims_per_s = static_cast<double>(refused->claimed() - claimed_before) / seconds;
        // Then the newcomers.
        Crowd newcomers(kNew, 2000, port, false, 1, kNewcomers);
        const auto joining = Clock::now();
        for (joining_ticks = 0; !newcomers.settled() && Clock::now() - joining < 10s; ++joining_ticks)
            joining_cpu.push_back(host->paced_step());
        joining_seconds = std::chrono::duration<double>(Clock::now() - joining).count();
        updates = playing.updates();
        joined = newcomers.joined();
        gave_up = newcomers.gave_up();
        joins = newcomers.join_ms();
        load = load_average();
    }
    state.counters["attack"] = attack;
    state.counters["attackers"] = attack_measure;
    state.counters["joined_of_10"] = static_cast<double>(joined);
    state.counters["gave_up"] = static_cast<double>(gave_up);
    state.counters["join_median_ms"] = joins.empty() ? -1.0 : percentile(joins, 0.5);
    state.counters["join_max_ms"] = joins.empty() ? -1.0 : percentile(joins, 1.0);
    state.counters["ticks_per_s"] = static_cast<double>(ticks) / seconds;
    state.counters["tick_cpu_p50_ms"] = percentile(attack_cpu, 0.5);
    state.counters["tick_cpu_p99_ms"] = percentile(attack_cpu, 0.99);
    state.counters["tick_cpu_max_ms"] = percentile(attack_cpu, 1.0);
    state.counters["joining_ticks_per_s"] = static_cast<double>(joining_ticks) / joining_seconds;
    state.counters["joining_cpu_p99_ms"] = percentile(joining_cpu, 0.99);
    state.counters["joining_cpu_max_ms"] = percentile(joining_cpu, 1.0);
    state.counters["updates_per_s_per_player"] = static_cast<double>(updates) / 8.0 / (seconds + joining_seconds);
    state.counters["load_1m"] = load;
    if (attack == kRefusedClaims) state.counters["claims_per_s"] = claims_per_s;
}
BENCHMARK(BM_HostJoinsUnderAttack)
    ->ArgNames({"attack", "addresses"})
    ->Args({0, 0})
    ->Args({kForgedOwnAddresses, 10})
    ->Args({kHeldPlaces, 16})
    ->Args({kHeldPlaces, 64})
    ->Args({kNeverGreeting, 200})
    ->Args({kDownloadTakers, 32})
    ->Args({kClaimedIds, 1})
    ->Args({kRefusedClaims, 10})
    ->Args({kRefusedClaims, 20})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

void BM_HostJoinsUnderForgedRequests(benchmark::State& state) {
    if (!base_mod().error.empty()) {
        state.SkipWithError(base_mod().error.c_str());
        return;
    }
    const auto forged_per_second = static_cast<std::size_t>(state.range(0));
    const auto addresses = static_cast<std::size_t>(state.range(1));
    constexpr std::size_t kNew = 10;
    std::vector<double> cpu, joins;
    std::size_t joined = 0, gave_up = 0, ticks = 0, joining_ticks = 0, updates = 0;
    double seconds = 0.0, joining_seconds = 0.0, forged = 0.0;
    for (auto _ : state) {
        auto host = settled_host();
        Crowd playing(8, 1000, host->port.load(), true);
        for (int i = 0; i < 3000 && !playing.settled(); ++i) host->paced_step();
        for (int i = 0; i < 50; ++i) host->paced_step();
        std::optional<test::ForgedRequests> forger;
        forger.emplace(host->port.load(), forged_per_second, addresses);
        // The flood alone, beside the players.
        playing.start_counting();
        const auto flooding = Clock::now();
        for (ticks = 0; Clock::now() - flooding < 3s; ++ticks) cpu.push_back(host->paced_step());
        seconds = std::chrono::duration<double>(Clock::now() - flooding).count();
        updates = playing.updates();
        // Then the newcomers.
        Crowd newcomers(kNew, 2000, host->port.load(), false);
        const auto joining = Clock::now();
        for (joining_ticks = 0; !newcomers.settled() && Clock::now() - joining < 10s; ++joining_ticks) host->paced_step();
        joining_seconds = std::chrono::duration<double>(Clock::now() - joining).count();
        forged = static_cast<double>(forger->sent()) / std::chrono::duration<double>(Clock::now() - flooding).count();
        forger.reset();
        joined = newcomers.joined();
        gave_up = newcomers.gave_up();
        joins = newcomers.join_ms();
    }
    state.counters["forged_per_s"] = forged;
    state.counters["ticks_per_s"] = static_cast<double>(ticks) / seconds;
    state.counters["tick_cpu_p50_ms"] = percentile(cpu, 0.5);
    state.counters["tick_cpu_p99_ms"] = percentile(cpu, 0.99);
    state.counters["updates_per_s_per_player"] = static_cast<double>(updates) / 8.0 / seconds;
    state.counters["joined_of_10"] = static_cast<double>(joined);
    state.counters["gave_up"] = static_cast<double>(gave_up);
    state.counters["join_median_ms"] = percentile(joins, 0.5);
    state.counters["join_max_ms"] = percentile(joins, 1.0);
    state.counters["joining_ticks_per_s"] = static_cast<double>(joining_ticks) / joining_seconds;
}
BENCHMARK(BM_HostJoinsUnderForgedRequests)
    ->ArgNames({"forged", "addresses"})
    ->Args({0, 0})
    ->Args({2000, 32})
    ->Args({20000, 200})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

void BM_HostCrowdJoinsAtOnce(benchmark::State& state) {
    if (!base_mod().error.empty()) {
        state.SkipWithError(base_mod().error.c_str());
        return;
    }
    const auto n = static_cast<std::size_t>(state.range(0));
    const bool own_addresses = state.range(1) != 0;
    std::vector<double> joins;
    std::size_t joined = 0, gave_up = 0;
    for (auto _ : state) {
        auto host = own_addresses ? settled_host(game_bounds()) : settled_host();
        Crowd crowd(n, 1000, host->port.load(), false, 1, own_addresses ? kNewcomers : 0);
        const auto started = Clock::now();
        while (!crowd.settled() && Clock::now() - started < 20s) host->paced_step();
        joined = crowd.joined();
        gave_up = crowd.gave_up();
        joins = crowd.join_ms();
    }
    state.counters["players"] = static_cast<double>(n);
    state.counters["joined"] = static_cast<double>(joined);
    state.counters["gave_up"] = static_cast<double>(gave_up);
    state.counters["join_median_ms"] = percentile(joins, 0.5);
    state.counters["join_max_ms"] = percentile(joins, 1.0);
}
BENCHMARK(BM_HostCrowdJoinsAtOnce)
    ->ArgNames({"players", "addresses"})
    ->Args({32, 0})
    ->Args({64, 0})
    ->Args({64, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

double resident_mb() {
    long pages = 0, resident = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

// Peers on a thread of their own that join as players and from their greeting on take none of the
// host's data or all but its oldest piece (see BM_HostKeptPeers); what reaches their sockets
// meanwhile is counted.
class KeptPeers {
public:
    KeptPeers(std::uint16_t port, std::size_t n, std::size_t addresses, std::uint32_t first_address, int kind,
              std::uint64_t first_id) {
        thread_ = std::thread([=, this] {
            std::vector<std::unique_ptr<test::RawPeer>> peers;
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint32_t from = first_address + static_cast<std::uint32_t>(i % addresses);
                const std::string text = platform::SocketAddress::ip_text(from);
                peers.push_back(std::make_unique<test::RawPeer>(port, std::nullopt, text.c_str()));
                // The first message of the data channel, sent once it is accepted.
                if (kind == kWithholds) peers.back()->withhold(1);
            }
            // Acknowledging every `every` seconds, from a time of its own in that.
            const auto every = kind >= 3 && kind <= 6 ? std::chrono::seconds(std::array{1, 2, 3, 5}[kind - 3]) : 500ms;
            std::vector<std::optional<Clock::time_point>> next_send(n);
            std::vector<std::uint64_t> enet_bytes(n, 0);
            std::mt19937 draw(74);
            while (!stop_) {
                for (std::size_t i = 0; i < n; ++i) {
                    test::RawPeer& p = *peers[i];
                    if (!next_send[i]) {
                        p.pump();
                        if (!p.connected) continue;
                        p.greet(first_id + i);
                        next_send[i] = Clock::now() + every * i / n;
                        ++greeted_;
                        enet_bytes[i] = p.host->totalReceivedData;
                        continue;
                    }
                    if (kind == kWithholds) {
                        p.pump();
                        bytes_ += p.host->totalReceivedData - enet_bytes[i];
                        enet_bytes[i] = p.host->totalReceivedData;
                        continue;
                    }
                    bytes_ += p.read_raw();
                    if (Clock::now() < *next_send[i]) continue;
                    if (kind <= 2) p.send_unacknowledging(static_cast<test::RawPeer::Unacknowledging>(kind), draw);
                    else p.acknowledge_last();
                    *next_send[i] += every;
                }
                std::this_thread::sleep_for(2ms);
            }
        });
    }
    ~KeptPeers() {
        stop_ = true;
        thread_.join();
    }
    std::size_t greeted() const { return greeted_; }
    std::size_t bytes() const { return bytes_; }

    static constexpr int kWithholds = 7;

private:
    std::thread thread_;
    std::atomic<bool> stop_ = false;
    std::atomic<std::size_t> greeted_ = 0, bytes_ = 0;
};

void BM_HostKeptPeers(benchmark::State& state) {
    if (!base_mod().error.empty()) {
        state.SkipWithError(base_mod().error.c_str());
        return;
    }
    const int kind = static_cast<int>(state.range(0));
    const auto lasting = std::chrono::seconds(state.range(1));
    constexpr std::size_t kTakers = 56, kNew = 10;
    constexpr std::uint64_t kFirstTaker = 70000;
    std::size_t held = 0, held_at_30s = 0, joined = 0, gave_up = 0, bytes = 0, bytes_30s = 0, ticks = 0;
    double last_held_s = -1.0, seconds = 0.0, grew_mb = 0.0, grew_30s_mb = 0.0;
    std::vector<double> joins;
    for (auto _ : state) {
        auto host = settled_host(game_bounds());
        const std::uint16_t port = host->port.load();
        Crowd playing(8, 1000, port, true, 1, kWalkers);
        for (int i = 0; i < 3000 && !playing.settled(); ++i) host->paced_step();
        const auto takers_held = [&] {
            return static_cast<std::size_t>(std::count_if(host->server->players.begin(), host->server->players.end(), [](const auto& p) {
                return p.first.size() > 6 && std::stoull(p.first.substr(6)) >= kFirstTaker;
            }));
        };
        const double resident_before = resident_mb();
        KeptPeers takers(port, kTakers, 4, kAttackers, kind, kFirstTaker);
        for (const auto started = Clock::now(); takers_held() < kTakers && Clock::now() - started < 60s;) host->paced_step();
        const auto in = Clock::now();
        const std::size_t bytes_before = takers.bytes();
        std::optional<Crowd> newcomers;
        bool at_30s = false;
        for (ticks = 0; Clock::now() - in < lasting; ++ticks) {
            host->paced_step();
            if (takers_held() > 0) last_held_s = std::chrono::duration<double>(Clock::now() - in).count();
            if (!newcomers && Clock::now() - in >= 3s) newcomers.emplace(kNew, 2000, port, false, 1, kNewcomers);
            if (!at_30s && Clock::now() - in >= 30s) {
                at_30s = true;
                held_at_30s = takers_held();
                bytes_30s = takers.bytes() - bytes_before;
                grew_30s_mb = resident_mb() - resident_before;
            }
        }
        seconds = std::chrono::duration<double>(Clock::now() - in).count();
        held = takers_held();
        if (held > 0) last_held_s = -1.0;
        bytes = takers.bytes() - bytes_before;
        grew_mb = resident_mb() - resident_before;
        joins = newcomers ? newcomers->join_ms() : std::vector<double>{};
        std::erase_if(joins, [](double ms) { return ms > 10000.0; });
        joined = joins.size();
        gave_up = newcomers ? newcomers->gave_up() : 0;
    }
    state.counters["kind"] = static_cast<double>(kind);
    state.counters["held_after_30s"] = static_cast<double>(held_at_30s);
    state.counters["held_at_end"] = static_cast<double>(held);
    state.counters["last_held_s"] = last_held_s;
    state.counters["joined_of_10"] = static_cast<double>(joined);
    state.counters["gave_up"] = static_cast<double>(gave_up);
    state.counters["join_median_ms"] = joins.empty() ? -1.0 : percentile(joins, 0.5);
    state.counters["join_max_ms"] = joins.empty() ? -1.0 : percentile(joins, 1.0);
    state.counters["mb_sent_to_them_30s"] = static_cast<double>(bytes_30s) / 1e6;
    state.counters["mb_sent_to_them"] = static_cast<double>(bytes) / 1e6;
    state.counters["mb_grown_30s"] = grew_30s_mb;
    state.counters["mb_grown"] = grew_mb;
    state.counters["ticks_per_s"] = static_cast<double>(ticks) / seconds;
}
BENCHMARK(BM_HostKeptPeers)
    ->ArgNames({"kind", "s"})
    ->ArgsProduct({benchmark::CreateDenseRange(0, 7, 1), {30, 120}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// A full host with a newcomer every second, while an honest player's game stops.
class Knockers {
public:
    // A new player every second from an address of its own (`first_address` on), staying once it
    // joined; how many did.
    Knockers(std::uint16_t port, std::uint32_t first_address, std::uint64_t first_id) {
        thread_ = std::thread([=, this] {
            std::vector<std::unique_ptr<SteamNetwork>> knocking;
            auto next = Clock::now();
            for (std::uint32_t n = 0; !stop_;) {
                if (Clock::now() >= next) {
                    next += 1s;
                    knocking.push_back(client_from(first_address + n, first_id + n, port));
                    ++n;
                    ++tried_;
                }
                // Those who joined stay and read.
                for (std::size_t i = 0; i < knocking.size(); ++i) {
                    knocking[i]->process(0);
                    if (took_world(*knocking[i])) ++joined_;
                }
                std::this_thread::sleep_for(10ms);
            }
        });
    }
    ~Knockers() {
        stop_ = true;
        thread_.join();
    }
    std::size_t tried() const { return tried_; }
    std::size_t joined() const { return joined_; }

private:
    std::thread thread_;
    std::atomic<bool> stop_ = false;
    std::atomic<std::size_t> tried_ = 0, joined_ = 0;
};

void BM_HostKeepsAStoppedPlayer(benchmark::State& state) {
    if (!base_mod().error.empty()) {
        state.SkipWithError(base_mod().error.c_str());
        return;
    }
    const auto stall = std::chrono::milliseconds(state.range(0));
    bool kept = false;
    double lost_after_s = -1.0, ticks_per_s = 0.0;
    std::size_t tried = 0, joined = 0, readers_lost = 0;
    std::string why;
    for (auto _ : state) {
        auto host = settled_host(game_bounds());
        const std::uint16_t port = host->port.load();
        Crowd readers(63, 1000, port, false, 1, kWalkers);
        test::DelayRelay relay(port, {});
        test::TestClient honest(test::udp_client(3000, relay.port()), base_mod().assets);
        for (const auto started = Clock::now(); !(readers.settled() && honest.downloaded) && Clock::now() - started < 60s;) {
            host->paced_step();
            honest.pump();
        }
        if (!readers.all_joined() || !honest.downloaded) {
            state.SkipWithError("the players did not join");
            return;
        }
        std::optional<Knockers> knockers;
        knockers.emplace(port, kNewcomers, 5000);
        std::size_t ticks = 0;
        const auto start = Clock::now();
        std::optional<Clock::time_point> stopped_at;
        while (Clock::now() - start < 3s + stall + 5s) {
            host->paced_step();
            ++ticks;
            honest.pump();
            if (!stopped_at && Clock::now() - start >= 3s) {
                relay.pause(stall);
                stopped_at = Clock::now();
            }
            if (honest.disconnected && lost_after_s < 0)
                lost_after_s = std::chrono::duration<double>(Clock::now() - *stopped_at).count();
        }
        ticks_per_s = static_cast<double>(ticks) / std::chrono::duration<double>(Clock::now() - start).count();
        kept = !honest.disconnected;
        why = honest.disconnected.value_or("");
        tried = knockers->tried();
        joined = knockers->joined();
        readers_lost = readers.lost();
        knockers.reset();
    }
    state.counters["stall_ms"] = static_cast<double>(stall.count());
    state.counters["kept"] = kept ? 1.0 : 0.0;
    state.counters["lost_after_s"] = lost_after_s;
    state.counters["newcomers"] = static_cast<double>(tried);
    state.counters["newcomers_joined"] = static_cast<double>(joined);
    state.counters["readers_lost"] = static_cast<double>(readers_lost);
    state.counters["ticks_per_s"] = ticks_per_s;
    state.SetLabel(why);
}
BENCHMARK(BM_HostKeepsAStoppedPlayer)->ArgNames({"stall_ms"})->Arg(2000)->Arg(5000)->Iterations(1)->Unit(benchmark::kSecond);

// Hostile peers on their own thread: they connect, greet when asked to, then start their
// unfinished messages once every one of them is in, and stay.
class Unfinishers {
public:
    Unfinishers(std::uint16_t port, std::size_t n, bool greeting) {
        thread_ = std::thread([this, port, n, greeting] {
            std::vector<std::unique_ptr<test::RawPeer>> peers;
            for (std::size_t i = 0; i < n; ++i) {
                const std::string from = "127.0.1." + std::to_string(1 + i / 4);
                peers.push_back(std::make_unique<test::RawPeer>(port, std::nullopt, from.c_str()));
            }
            std::vector<bool> greeted(n, false);
            bool started = false;
            while (!stop_) {
                std::size_t up = 0, gone = 0;
                for (std::size_t i = 0; i < n; ++i) {
                    test::RawPeer& p = *peers[i];
                    p.pump();
                    if (p.connected && greeting && !greeted[i]) {
                        p.greet(50000 + i);
                        greeted[i] = true;
                    }
                    up += p.connected;
                    gone += p.disconnected;
                }
                connected_ = up;
                let_go_ = gone;
                if (!started && go_ && up == n) {
                    started = true;
                    for (auto& p : peers) p->start_unfinished(600);
                    sent_ = true;
                }
                std::this_thread::sleep_for(5ms);
            }
        });
    }
    ~Unfinishers() {
        stop_ = true;
        thread_.join();
    }
    std::size_t connected() const { return connected_; }
    std::size_t let_go() const { return let_go_; }
    void start() { go_ = true; }
    bool sent() const { return sent_; }

private:
    std::thread thread_;
    std::atomic<bool> stop_ = false, go_ = false, sent_ = false;
    std::atomic<std::size_t> connected_ = 0, let_go_ = 0;
};

void BM_HostUnfinishedMessages(benchmark::State& state) {
    if (!base_mod().error.empty()) {
        state.SkipWithError(base_mod().error.c_str());
        return;
    }
    const auto n = static_cast<std::size_t>(state.range(0));
    const bool greeting = state.range(1) != 0;
    double grown = 0.0, seconds = 0.0;
    std::size_t let_go = 0, connected = 0, ticks = 0;
    for (auto _ : state) {
        auto host = settled_host();
        Crowd playing(8, 1000, host->port.load(), true);
        for (int i = 0; i < 3000 && !playing.settled(); ++i) host->paced_step();
        Unfinishers hostile(host->port.load(), n, greeting);
        for (int i = 0; i < 3000 && hostile.connected() < n; ++i) host->paced_step();
        connected = hostile.connected();
        // Players settle into the world first; those that never greet are let go after the
        // handshake's time (2 s), so they start at once and are measured within it.
        for (int i = 0; greeting && i < 100; ++i) host->paced_step();
        const double before = resident_mb();
        hostile.start();
        for (int i = 0; i < 1000 && !hostile.sent(); ++i) host->paced_step();
        const auto measured = Clock::now();
        for (ticks = 0; Clock::now() - measured < 500ms; ++ticks) host->paced_step();
        seconds = std::chrono::duration<double>(Clock::now() - measured).count();
        grown = resident_mb() - before;
        let_go = hostile.let_go();
    }
    state.counters["hostile"] = static_cast<double>(n);
    state.counters["greeting"] = greeting ? 1.0 : 0.0;
    state.counters["connected"] = static_cast<double>(connected);
    state.counters["resident_growth_mb"] = grown;
    state.counters["let_go"] = static_cast<double>(let_go);
    state.counters["ticks_per_s"] = static_cast<double>(ticks) / seconds;
}
BENCHMARK(BM_HostUnfinishedMessages)
    ->ArgNames({"peers", "greeting"})
    ->Args({48, 1})
    ->Args({16, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
