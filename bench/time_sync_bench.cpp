// The client's per-update clock work: one arrival with a full window of 200 arrivals (the
// intervals are rebuilt and sorted every time), and one frame's advance and due check.
#include <benchmark/benchmark.h>

#include "time_sync.hpp"

using namespace kest;

namespace {

void BM_TimeSyncArrival(benchmark::State& state) {
    TimeSync sync;
    auto now = TimeSync::Clock::time_point{};
    std::uint64_t tick = 0;
    std::uint64_t world_tick = 0;
    for (auto _ : state) {
        // Irregular spacing, as a client that handles updates at its frames sees it.
        now += std::chrono::microseconds(tick % 3 == 0 ? 16'667 : 1);
        PartialWorld update;
        update.tick = ++tick;
        sync.server_tick(std::move(update), now);
        // Keep the buffer shallow so that only the estimate is measured.
        sync.advance(0.01);
        while (auto due = sync.pop_due(world_tick)) world_tick = due->tick;
    }
    benchmark::DoNotOptimize(sync.rate);
}
BENCHMARK(BM_TimeSyncArrival);

void BM_TimeSyncFrame(benchmark::State& state) {
    TimeSync sync;
    for (std::uint64_t t = 1; t <= 4; ++t) {
        PartialWorld update;
        update.tick = 1000 + t;
        sync.server_tick(std::move(update), TimeSync::Clock::time_point{} + std::chrono::milliseconds(10 * t));
    }
    for (auto _ : state) {
        sync.advance(1.0 / 60.0);
        benchmark::DoNotOptimize(sync.pop_due(0));
        sync.offset = 0.0;
    }
}
BENCHMARK(BM_TimeSyncFrame);

}  // namespace
