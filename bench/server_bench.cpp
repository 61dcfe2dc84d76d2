// The host server at render distance 8 round one player, on a world whose terrain in range is
// complete (grown by the server itself first):
//  - the real loop on its own thread for a few thousand ticks: how long each tick's work takes
//    (from pumping the transports to broadcasting the update) and how far apart tick starts are;
//  - the bytes of the per-tick update in the compact encoding, idle and with one changed chunk;
//  - players who fell behind and catch up together (BM_HostCatchUpOfPlayersBehind).
// Voxel and entity events are accepted without scripts: the server's own cost.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <random>
#include <tuple>
#include <vector>

#include "bench_host.hpp"
#include "bench_stats.hpp"
#include "support/generation_fixture.hpp"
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

// The 64-behind-players catch-up pass: 64 players of a transport that queues as a network one
// does (tests/support's QueueingTransport, which encodes every message) have fallen behind: for 49
// passes more waits for each than the host lets wait, while two chunks of random blocks change a
// pass, so each is owed about a hundred chunks. Then all have room in the same pass, and from then
// on they read everything they are sent. Reported: the host thread's CPU time of that pass, the
// messages of owed chunks it sent and the bytes it encoded; then, until no player is owed anything,
// the most CPU time a pass took and how many passes that was. The world is a column of chunks and
// 100 more beside it; voxel and entity events are accepted without scripts.
void BM_HostCatchUpOfPlayersBehind(benchmark::State& state) {
    static const test::ServerContent c;  // one column round the spawn: no terrain work
    constexpr std::size_t kPlayers = 64, kBehindPasses = 49, kChunksPerPass = 2;
    state.SetLabel("the 64-behind-players catch-up pass");
    double pass_cpu = 0.0, pass_mb = 0.0, max_cpu = 0.0, owed_stat = -1.0, most_stat = -1.0;
    std::size_t pass_messages = 0, passes = 0;
    for (auto _ : state) {
        World world = test::flat_world(c);
        std::vector<ChunkLocation> region;
        for (std::int64_t x = 1; x <= 10; ++x)
            for (std::int64_t z = 1; z <= 10; ++z) {
                region.push_back(ChunkLocation{x, 0, z});
                test::put_chunk(world, c, region.back(), 2);
            }
        auto local = std::make_shared<test::TransportLog>();
        auto remote = std::make_shared<test::TransportLog>();
        auto queues = std::make_shared<test::Queues>();
        queues->record = false;
        Server server(make_game_state(std::move(world), c.shared_assets()),
                      std::make_unique<test::RecordingTransport>(local), std::make_shared<SharedManagement>(),
                      quiet_options());
        server.transports.push_back(std::make_unique<test::QueueingTransport>(remote, queues));
        const auto step = [&] {
            const double before = thread_cpu_ms();
            server.step();
            const double cpu = thread_cpu_ms() - before;
            local->sent.clear();
            return cpu;
        };
        for (std::size_t i = 0; i < kPlayers; ++i)
            remote->inbox.push_back(test::connected("STEAM_" + std::to_string(100 + i), "127.0.1." + std::to_string(i)));
        for (int pass = 0; pass < 1000 && queues->waiting.size() < kPlayers; ++pass) step();
        if (queues->waiting.size() < kPlayers) {
            state.SkipWithError("the players did not get their worlds");
            return;
        }
        const std::vector<VoxelVariantHandle> blocks = {c.variant("Stone:Kestrunia"), c.variant("Dirt:Kestrunia"),
                                                        c.variant("Grass:Kestrunia"), c.variant("Floor:Kestrunia")};
        std::mt19937 draw(5);
        std::size_t next = 0;
        const auto change = [&] {
            auto gs = server.game_state.borrow_mut();
            for (std::size_t k = 0; k < kChunksPerPass; ++k) {
                test::fill_at_random(gs->world, region[next++ % region.size()], blocks, draw);
            }
        };
        // Behind: more waits than the host lets wait, and nothing is taken.
        queues->drain = 0;
        for (auto& [player, waiting] : queues->waiting) waiting = 4 * Server::kUpdateBacklog;
        for (std::size_t pass = 0; pass < kBehindPasses; ++pass) {
            change();
            step();
        }
        // All have room at once, and from then on take everything.
        for (auto& [player, waiting] : queues->waiting) waiting = 0;
        queues->drain = std::numeric_limits<std::size_t>::max();
        change();
        const std::size_t encoded = queues->encoded, messages = queues->to_player_updates;
        pass_cpu = step();
        pass_messages = queues->to_player_updates - messages;
        pass_mb = static_cast<double>(queues->encoded - encoded) / 1e6;
        max_cpu = pass_cpu;
        passes = 1;
        for (; passes < 2000; ++passes) {
            const std::size_t before = queues->to_player_updates;
            max_cpu = std::max(max_cpu, step());
            if (queues->to_player_updates == before) break;
        }
        std::tie(owed_stat, most_stat) = bench::host::owed_counts(server);
    }
    state.counters["catch_up_pass_cpu_ms"] = pass_cpu;
    state.counters["catch_up_pass_owed_messages"] = static_cast<double>(pass_messages);
    state.counters["catch_up_pass_mb"] = pass_mb;
    state.counters["catch_up_max_pass_cpu_ms"] = max_cpu;
    state.counters["catch_up_passes"] = static_cast<double>(passes);
    state.counters["owed_messages"] = owed_stat;
    state.counters["most_owed_messages_in_a_pass"] = most_stat;
}
BENCHMARK(BM_HostCatchUpOfPlayersBehind)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
