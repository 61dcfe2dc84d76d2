// World downloads of any size, and a player far from its host.
//
// BM_PassThatStartsADownload: the host transport on 127.0.0.1 with one client, both pumped by the
// bench; the pass that starts a world download hands the transport the download (a body of the
// argument's size that makes its bytes as they are read, so a world at the 1 GiB bound needs no
// gigabyte here) and pumps once, which sends what the player may take at once. Reported: the
// thread's CPU time of that pass over 5 runs, each with a fresh connection (median and most).
//
// BM_JoinAcrossAFarLink: the host server paced as the game paces it, its world grown to the first
// argument's megabytes of download with copies of a chunk filled with random blocks, and one
// player of the game's transport joining through a relay that holds every datagram half the
// second argument's milliseconds each way and drops the third argument's share of them (per mille)
// at random each way. The world is still but for the host's own player, so
// each pass sends one small update. Reported: the download's megabytes; whether the host kept the
// player (kept 1) or let it go, and the seconds until its world arrived or it was let go.
#include <benchmark/benchmark.h>

#include <random>

#include "bench_host.hpp"
#include "bench_stats.hpp"
#include "support/generation_fixture.hpp"
#include "support/delay_relay.hpp"
#include "support/udp_support.hpp"
#include "terrain.hpp"

namespace {

using namespace kest;
using namespace kest::bench;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A download's body that makes its bytes as they are read, holding none of them.
class MadeBody final : public WorldBody {
public:
    explicit MadeBody(std::size_t size) : size_(size) {}
    std::size_t size() const override { return size_; }
    void read(std::span<std::uint8_t> out) override {
        for (std::uint8_t& b : out) b = static_cast<std::uint8_t>(read_++ * 131);
    }

private:
    std::size_t size_;
    std::size_t read_ = 0;
};

void BM_PassThatStartsADownload(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    std::vector<double> cpu;
    for (auto _ : state) {
        for (int run = 0; run < 5; ++run) {
            SteamNetworkOptions quiet = test::udp_options();
            quiet.socket.output = [](std::string_view) {};
            auto host = test::udp_host_with(1000, quiet);
            auto client = test::udp_client_with(1001, host->bound_port(), quiet);
            bool connected = false;
            test::pump_until({host.get(), client.get()}, [&] {
                while (auto e = host->try_dequeue_event()) connected |= std::holds_alternative<NetworkEvent::PlayerConnected>(e->kind);
                return connected;
            }, 30s);
            if (!connected) {
                state.SkipWithError("the client did not connect");
                return;
            }
            const double before = thread_cpu_ms();
            host->send_download("STEAM_1001", std::make_unique<MadeBody>(size));
            host->process(1);
            cpu.push_back(thread_cpu_ms() - before);
        }
    }
    state.counters["world_mb"] = static_cast<double>(size) / 1e6;
    state.counters["pass_cpu_ms"] = percentile(cpu, 0.5);
    state.counters["pass_cpu_max_ms"] = percentile(cpu, 1.0);
}
BENCHMARK(BM_PassThatStartsADownload)
    ->Arg(30'000'000)
    ->Arg(100'000'000)
    ->Arg((std::int64_t{1} << 30) - 64)  // the whole message at the 1 GiB bound
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_JoinAcrossAFarLink(benchmark::State& state) {
    if (!host::base_mod().error.empty()) {
        state.SkipWithError(host::base_mod().error.c_str());
        return;
    }
    const auto world_bytes = static_cast<std::size_t>(state.range(0)) * 1'000'000;
    const auto round_trip = std::chrono::milliseconds(state.range(1));
    const double dropped = static_cast<double>(state.range(2)) / 1000.0;
    double world_mb = 0.0, seconds = 0.0;
    bool kept = false;
    std::string loss;
    for (auto _ : state) {
        auto loaded = World::load_bytes(host::grown_world(), "Bench", *host::base_mod().assets);
        World world = std::get<World>(std::move(loaded));
        std::vector<VoxelVariantHandle> blocks;
        {
            const auto terrain = terrain::TerrainContent::resolve(*host::base_mod().assets);
            const auto& t = std::get<terrain::TerrainContent>(terrain);
            blocks = {t.grass, t.dirt, t.stone, t.floor};
        }
        // Copies of one chunk of random blocks, far below where anyone plays.
        std::mt19937 draw(17);
        Chunk filled = world.chunks.begin()->second;
        test::fill_at_random(filled, blocks, draw);
        ByteListWriter record;
        filled.save(record);
        std::size_t size = host::grown_world().size();
        for (std::int64_t i = 0; size < world_bytes; ++i, size += record.data().size()) {
            const ChunkLocation at{i % 64, -100 - i / 4096, i / 64 % 64};
            world.chunks.insert_or_assign(at, filled).first->second.location = at;
        }
        world.changed_chunks.clear();
        world_mb = static_cast<double>(size) / 1e6;

        host::Host host(std::move(world));
        for (int i = 0; i < 100; ++i) host.paced_step();
        test::DelayRelay relay(host.port.load(),
                               {.delay = std::chrono::duration_cast<std::chrono::microseconds>(round_trip / 2), .loss = dropped});
        host::Crowd far(1, 2000, relay.port(), false);
        const auto started = Clock::now();
        while (far.joined() == 0 && far.lost() == 0 && Clock::now() - started < 900s) host.paced_step();
        seconds = std::chrono::duration<double>(Clock::now() - started).count();
        // Kept: it has its world and is still there a few seconds later.
        for (int i = 0; i < 300 && far.lost() == 0; ++i) host.paced_step();
        kept = far.joined() == 1 && far.lost() == 0;
        loss = far.first_loss();
    }
    state.counters["world_mb"] = world_mb;
    state.counters["round_trip_ms"] = static_cast<double>(round_trip.count());
    state.counters["kept"] = kept ? 1.0 : 0.0;
    state.counters["seconds"] = seconds;
    if (!kept) state.SetLabel("let go: " + loss);
}
BENCHMARK(BM_JoinAcrossAFarLink)
    ->ArgNames({"world_mb", "round_trip_ms", "loss_per_mille"})
    ->Args({100, 150, 0})
    ->Args({100, 150, 30})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
