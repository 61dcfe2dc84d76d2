// A player whose game stops for a moment while the world changes.
//
// BM_ReadingAgainAfterAHiccup: the grown world, the host server on the bench thread paced at one
// pass per 9.97 ms with a LAN lobby on 127.0.0.1, and two players of the game's transport that
// pump once a pass and apply every update at once: one beside the host, one through a relay with
// no delay. One of the 500 loaded chunks farthest from the spawn is filled with random blocks
// every pass (about 50 KB of record). After 3 s the relay forwards nothing for the argument's
// milliseconds (the second player's game stopped: it hears nothing and acknowledges nothing), then
// all that waited. With `stopped_before_ms`, its game stopped as long once before too, ending that
// long before this stop. Reported, over the changes made from the stall's start until 10 s after
// it: the seconds from each change (or from when the player read again, when later) until the
// player held it, p50, p90 and most, for the player that stopped (and from each change for the one
// beside it); and for how long after it read again the host took the stopped player to read in
// bursts.
#include <benchmark/benchmark.h>

#include "bench_host.hpp"
#include "bench_stats.hpp"
#include "support/chunk_delays.hpp"
#include "support/delay_relay.hpp"
#include "support/test_client.hpp"
#include "support/udp_support.hpp"
#include "world_change.hpp"

namespace {

using namespace kest;
using namespace kest::bench;
using namespace kest::bench::host;
using namespace std::chrono_literals;

void BM_ReadingAgainAfterAHiccup(benchmark::State& state) {
    if (!base_mod().error.empty()) {
        state.SkipWithError(base_mod().error.c_str());
        return;
    }
    const auto stall = std::chrono::milliseconds(state.range(0));
    const auto before_it = std::chrono::milliseconds(state.range(1));
    constexpr auto kBefore = 3s, kAfter = 10s;
    std::vector<double> stopped, beside;
    double in_bursts_s = 0.0;
    std::size_t changes = 0;
    for (auto _ : state) {
        auto loaded = World::load_bytes(grown_world(), "Bench", *base_mod().assets);
        Host host(std::get<World>(std::move(loaded)));
        Filler filler(*base_mod().assets);
        for (int i = 0; i < 100; ++i) host.paced_step();
        test::DelayRelay relay(host.port.load(), {});
        std::vector<std::unique_ptr<test::TestClient>> players;
        players.push_back(std::make_unique<test::TestClient>(test::udp_client(3000, host.port.load()), base_mod().assets));
        players.push_back(std::make_unique<test::TestClient>(test::udp_client(3001, relay.port()), base_mod().assets));
        const auto started = Clock::now();
        while (!(players[0]->downloaded && players[1]->downloaded) && Clock::now() - started < 60s) {
            host.paced_step();
            for (auto& p : players) p->pump();
        }
        if (!players[0]->downloaded || !players[1]->downloaded) {
            state.SkipWithError("the players did not join");
            return;
        }
        const std::vector<ChunkLocation> far = far_chunks(host.server->game_state.borrow()->world, 500, 3);
        test::ChunkDelays delays(players.size());
        std::size_t measured_from = 0;
        std::optional<Clock::time_point> read_again, last_in_bursts;
        bool stopped_before = before_it.count() == 0;
        const auto changing = Clock::now();
        for (std::size_t pass = 0; Clock::now() - changing < kBefore + stall + kAfter; ++pass) {
            if (!stopped_before && Clock::now() - changing >= kBefore - stall - before_it) {
                relay.pause(stall);
                stopped_before = true;
            }
            if (!read_again && Clock::now() - changing >= kBefore) {
                relay.pause(stall);
                read_again = Clock::now() + stall;
                measured_from = delays.changes();
            }
            {
                auto gs = host.server->game_state.borrow_mut();
                const ChunkLocation at = far[pass % far.size()];
                Chunk* chunk = gs->world.get_chunk(at);
                filler.fill(*chunk);
                gs->world.changed_chunks.insert(ChangedChunk{at, true});
                delays.changed(*chunk, Clock::now());
            }
            host.paced_step();
            for (std::size_t i = 0; i < players.size(); ++i) {
                players[i]->pump();
                delays.look(i, players[i]->world(), Clock::now());
            }
            if (read_again && host.server->transports.back()->reads_in_bursts("STEAM_3001")) last_in_bursts = Clock::now();
        }
        changes = delays.changes() - measured_from;
        const auto now = Clock::now();
        const auto from = [&](std::vector<double> all) {
            return std::vector<double>(all.begin() + static_cast<std::ptrdiff_t>(measured_from), all.end());
        };
        stopped = from(delays.delays(1, *read_again, now));
        beside = from(delays.delays(0, Clock::time_point{}, now));
        in_bursts_s = last_in_bursts ? std::chrono::duration<double>(*last_in_bursts - *read_again).count() : 0.0;
    }
    state.counters["stall_ms"] = static_cast<double>(stall.count());
    state.counters["stopped_before_ms"] = static_cast<double>(before_it.count());
    state.counters["changes"] = static_cast<double>(changes);
    state.counters["stopped_p50_s"] = percentile(stopped, 0.5);
    state.counters["stopped_p90_s"] = percentile(stopped, 0.9);
    state.counters["stopped_max_s"] = percentile(stopped, 1.0);
    state.counters["beside_p50_s"] = percentile(beside, 0.5);
    state.counters["beside_p90_s"] = percentile(beside, 0.9);
    state.counters["beside_max_s"] = percentile(beside, 1.0);
    state.counters["in_bursts_after_s"] = in_bursts_s;
}
BENCHMARK(BM_ReadingAgainAfterAHiccup)
    ->ArgNames({"stall_ms", "stopped_before_ms"})
    ->Args({500, 0})
    ->Args({2000, 0})
    ->Args({500, 1000})
    ->Args({500, 300})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
