// The host server at render distance 8 round one player, on a world whose terrain in range is
// complete (grown by the server itself first):
//  - the real loop on its own thread for a few thousand ticks: how long each tick's work takes
//    (from pumping the transports to broadcasting the update) and how far apart tick starts are;
//  - the bytes of the per-tick update in the compact encoding, idle and with one changed chunk.
// Voxel and entity events are accepted without scripts: the server's own cost.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "bench_stats.hpp"
#include "support/server_support.hpp"
#include "support/temp_dir.hpp"
#include "host_server_state.hpp"

using namespace kest;
using kest::bench::percentile;
using kest::bench::thread_cpu_ms;

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kPlayer = "STEAM_1";

const test::ServerContent& content() {
    static const test::ServerContent c(8, 64);
    return c;
}

ServerOptions quiet_options() {
    ServerOptions o;
    o.output = [](std::string_view) {};
    o.make_event_sink = [] { return std::make_unique<AcceptingEventSink>(); };
    return o;
}

// Times the passes: `process` opens a tick's work, the update's broadcast closes it.
struct LoopRecord {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Clock::time_point> starts;
    std::vector<double> work_ms;
    std::vector<double> work_cpu_ms;  // the server thread's own CPU time: the work without preemption
    std::vector<std::size_t> update_bytes;
};

class MeasuringTransport final : public NetworkTransport {
public:
    explicit MeasuringTransport(std::shared_ptr<LoopRecord> record) : record_(std::move(record)) {}
    void send_to_player(std::string, ServerNetworkMessage) override {}
    void broadcast(ServerNetworkMessage message) override {
        if (!std::holds_alternative<ServerNetworkMessage::PartialWorld>(message.kind)) return;
        const auto end = Clock::now();
        const double cpu_end = thread_cpu_ms();
        const std::size_t bytes = message.serialize().size();
        std::lock_guard lock(record_->mutex);
        record_->work_ms.push_back(std::chrono::duration<double, std::milli>(end - start_).count());
        record_->work_cpu_ms.push_back(cpu_end - cpu_start_);
        record_->update_bytes.push_back(bytes);
        record_->changed.notify_all();
    }
    void send(ClientNetworkMessage) override {}
    void kick(std::string, const std::string&) override {}
    std::optional<NetworkEvent> try_dequeue_event() override {
        if (announced_) return std::nullopt;
        announced_ = true;
        return NetworkEvent{NetworkEvent::PlayerConnected{kPlayer, ""}};
    }
    void process(std::uint64_t) override {
        start_ = Clock::now();
        cpu_start_ = thread_cpu_ms();
        std::lock_guard lock(record_->mutex);
        record_->starts.push_back(start_);
    }

private:
    std::shared_ptr<LoopRecord> record_;
    Clock::time_point start_;
    double cpu_start_ = 0.0;
    bool announced_ = false;
};

// A server whose player has spawned and whose terrain in range is generated and decorated.
std::unique_ptr<Server> grown_server(std::shared_ptr<LoopRecord> record) {
    auto server = std::make_unique<Server>(make_game_state(World("Bench", 0x0123456789ABCDEFULL), content().shared_assets()),
                                           std::make_unique<MeasuringTransport>(record),
                                           std::make_shared<SharedManagement>(), quiet_options());
    for (int pass = 0; pass < 2000; ++pass) {
        server->step();
        const World& world = server->game_state.borrow()->world;
        const bool spawned = world.players.count(kPlayer) && world.players.at(kPlayer);
        const bool complete = spawned && std::all_of(world.chunks.begin(), world.chunks.end(),
                                                     [](const auto& c) { return c.second.generation_state == 2; });
        if (complete && world.changed_chunks.empty() && pass > 10) break;
    }
    server->step();  // one pass without growth, so the next update is idle
    return server;
}

void BM_ServerLoopRenderDistance8(benchmark::State& state) {
    const std::size_t ticks = static_cast<std::size_t>(state.range(0));
    test::TempDir dir("kest_server_bench_");
    const auto file = dir.path / "Bench.Kest";
    std::size_t chunks = 0;
    {
        auto server = grown_server(std::make_shared<LoopRecord>());
        const World& world = server->game_state.borrow()->world;
        chunks = world.chunks.size();
        if (auto error = world.save_file("Bench", dir.path)) state.SkipWithError(error->c_str());
    }
    auto record = std::make_shared<LoopRecord>();
    for (auto _ : state) {
        auto host = HostServerState::start(file, "Bench", content().shared_assets(),
                                           std::make_unique<MeasuringTransport>(record), quiet_options());
        std::unique_lock lock(record->mutex);
        record->changed.wait(lock, [&] { return record->work_ms.size() >= ticks + 1; });
    }
    // The first pass sends the world.
    std::vector<double> work(record->work_ms.begin() + 1, record->work_ms.end());
    std::vector<double> work_cpu(record->work_cpu_ms.begin() + 1, record->work_cpu_ms.end());
    std::vector<double> intervals, deviation;
    for (std::size_t i = 2; i < record->starts.size(); ++i) {
        const double ms = std::chrono::duration<double, std::milli>(record->starts[i] - record->starts[i - 1]).count();
        intervals.push_back(ms);
        deviation.push_back(std::abs(ms - 9.97));
    }
    state.counters["chunks"] = static_cast<double>(chunks);
    state.counters["ticks"] = static_cast<double>(work.size());
    state.counters["tick_median_ms"] = percentile(work, 0.5);
    state.counters["tick_p99_ms"] = percentile(work, 0.99);
    state.counters["tick_max_ms"] = percentile(work, 1.0);
    state.counters["tick_cpu_median_ms"] = percentile(work_cpu, 0.5);
    state.counters["tick_cpu_p99_ms"] = percentile(work_cpu, 0.99);
    state.counters["interval_median_ms"] = percentile(intervals, 0.5);
    state.counters["interval_dev_p99_ms"] = percentile(deviation, 0.99);
    state.counters["interval_dev_max_ms"] = percentile(deviation, 1.0);
}
BENCHMARK(BM_ServerLoopRenderDistance8)->Arg(3000)->Iterations(1)->Unit(benchmark::kSecond);

// One pass on the bench thread per iteration; every other pass changes one voxel near the player.
void BM_ServerUpdateBytes(benchmark::State& state) {
    auto record = std::make_shared<LoopRecord>();
    auto server = grown_server(record);
    const auto stone = content().variant("Stone:Kestrunia");
    const auto air = content().variant("Air:Kestrunia");
    std::size_t idle = 0, changed = 0, idle_n = 0, changed_n = 0;
    // The ground the player stands on: a chunk full of terrain.
    const VoxelLocation at = [&] {
        auto gs = server->game_state.borrow();
        const glm::dvec3 p = gs->world.get_entity(*gs->world.players.at(kPlayer)).borrow()->position;
        return VoxelLocation{static_cast<std::int64_t>(p.x), static_cast<std::int64_t>(p.y) - 1,
                             static_cast<std::int64_t>(p.z)};
    }();
    bool change = false;
    for (auto _ : state) {
        if (change) {
            auto gs = server->game_state.borrow_mut();
            const bool is_air = (*gs->world.get_voxel(at))->prefab->identifier == VoxelIdentifier("Air:Kestrunia");
            gs->world.set_voxel(at, is_air ? stone : air);
        }
        server->step();
        const std::size_t bytes = record->update_bytes.back();
        (change ? changed : idle) += bytes;
        ++(change ? changed_n : idle_n);
        change = !change;
    }
    state.counters["idle_update_bytes"] = idle_n ? static_cast<double>(idle) / static_cast<double>(idle_n) : 0.0;
    state.counters["one_chunk_update_bytes"] =
        changed_n ? static_cast<double>(changed) / static_cast<double>(changed_n) : 0.0;
}
BENCHMARK(BM_ServerUpdateBytes)->Unit(benchmark::kMillisecond);

}  // namespace
