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
// BM_HostCrowdJoinsAtOnce/players: an idle host; N players start at once. Reported: how many
// joined within 20 s and how many gave up, the median and slowest join.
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
#include <atomic>
#include <chrono>
#include <cstdio>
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
#include "support/mods_folder.hpp"
#include "support/raw_peer.hpp"

using namespace kest;
using kest::bench::percentile;
using kest::bench::thread_cpu_ms;

namespace {

using namespace kest::bench::host;
using namespace std::chrono_literals;

// A host on the world the server grows round its hosting player once, with the lobby open and
// the world settled.
std::unique_ptr<Host> settled_host() {
    auto host = std::make_unique<Host>(std::get<World>(World::load_bytes(grown_world(), "Bench", *base_mod().assets)));
    for (int i = 0; i < 100; ++i) host->paced_step();
    return host;
}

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
    std::vector<double> joins;
    std::size_t joined = 0, gave_up = 0;
    for (auto _ : state) {
        auto host = settled_host();
        Crowd crowd(n, 1000, host->port.load(), false);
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
BENCHMARK(BM_HostCrowdJoinsAtOnce)->ArgNames({"players"})->Arg(32)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond);

double resident_mb() {
    long pages = 0, resident = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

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
