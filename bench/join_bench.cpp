// The game that joins a large world: how much memory it takes for it (BM_JoiningGameMemory), and
// how long its load of the world from the download takes against a load of the same bytes
// (BM_WorldLoadFromADownload, further down). A host transport on the bench thread (127.0.0.1, a
// pump every 9.97 ms) sends a world of about the argument's megabytes as the host server sends
// one, its body read as it goes: chunks filled with four kinds of voxel at random (a record of
// about 50 KB each; copies of 64 such chunks at other places). The joining game runs in a process
// of its own (this program run again), so that the host's copy of the world is not counted: the
// game's client state without graphics, over the game's transport, a frame (ClientState::on_update)
// every 10 ms, which takes the download and loads the world from it.
//
// Reported: the download's size; by how much the joining process's resident memory (the system's
// count) at most exceeded what it held before it connected, over the whole join (the download
// arriving and the world loaded from it), and by how much it exceeds it once the game holds the
// world; the seconds from its start until then (-1: not within 120 s).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_child.hpp"
#include "bench_host.hpp"
#include "client_state.hpp"
#include "input.hpp"
#include "networking/steam_network.hpp"
#include "support/client_content.hpp"
#include "support/generation_fixture.hpp"
#include "support/resident_memory.hpp"
#include "support/server_support.hpp"
#include "util/reserved_bytes.hpp"
#include "world.hpp"

namespace {

using namespace kest;
using namespace kest::bench;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kJoinerId = 2001;
constexpr double kMb = 1e6;

// The joining game's process: this program run again with "<port> <chunks> <parent's pid>" in an
// environment variable, which alone registers the benchmark that runs it. It reports one line on
// descriptor 3: "joined <peak over start> <held over start> <seconds>" in bytes, or "error <why>".
constexpr std::string_view kJoinerVariable = "KEST_BENCH_JOINING_GAME";
constexpr const char* kJoinerBenchmark = "JoiningGameProcess";

void run_joining_game(benchmark::State& state) {
    for (auto _ : state) {
        unsigned port = 0;
        std::size_t chunks = 0;
        if (!take_child_spec(kJoinerVariable, "joiner", port, chunks) || port > 0xFFFF) continue;
        test::ServerContent content;
        test::add_client_settings(content.assets);
        auto made = SteamNetwork::client_ip("127.0.0.1:" + std::to_string(port), host::platform_client(kJoinerId),
                                            host::quiet_network());
        if (auto* error = std::get_if<std::string>(&made)) {
            write_all(kChildReportFd, "error " + *error + "\n");
            continue;
        }
        ClientSetup setup;
        setup.assets = content.shared_assets();
        setup.player_id = "STEAM_" + std::to_string(kJoinerId);
        setup.persona_name = "Joiner";
        setup.transport = std::get<std::unique_ptr<SteamNetwork>>(std::move(made));
        setup.world_name = "Joining";
        ClientStateCell client = ClientState::create(std::move(setup));
        InputState input;
        const auto holds_world = [&] { return client.borrow()->game_state().borrow()->world.chunks.size() >= chunks; };

        test::reset_resident_peak();
        const auto start = test::resident();
        const auto started = Clock::now();
        auto next_frame = started;
        while (!holds_world() && Clock::now() - started < std::chrono::seconds(120)) {
            ClientState::on_update(client, input, false, 0.01, Clock::now());
            input.swap();
            next_frame = std::max(next_frame + std::chrono::milliseconds(10), Clock::now());
            std::this_thread::sleep_until(next_frame);
        }
        const auto end = test::resident();
        if (!start || !end) {
            write_all(kChildReportFd, "error no resident memory\n");
            continue;
        }
        const double seconds = holds_world() ? std::chrono::duration<double>(Clock::now() - started).count() : -1.0;
        write_all(kChildReportFd, "joined " + std::to_string(end->peak - start->now) + " " +
                                      std::to_string(end->now - std::min(end->now, start->now)) + " " +
                                      std::to_string(seconds) + "\n");
    }
}

[[maybe_unused]] const bool kIsJoinerChild = register_child_benchmark(kJoinerVariable, kJoinerBenchmark, run_joining_game);

// A download body read from bytes this process holds.
class BytesBody final : public WorldBody {
public:
    explicit BytesBody(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
    std::size_t size() const override { return bytes_.size(); }
    void read(std::span<std::uint8_t> out) override {
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(read_), out.size(), out.begin());
        read_ += out.size();
    }

private:
    const std::vector<std::uint8_t>& bytes_;
    std::size_t read_ = 0;
};

// A world whose download is about `megabytes` MB, and its chunk count.
std::pair<std::vector<std::uint8_t>, std::size_t> large_world(const test::ServerContent& content, double megabytes) {
    const std::vector<VoxelVariantHandle> variants{content.variant("Stone:Kestrunia"), content.variant("Dirt:Kestrunia"),
                                                   content.variant("Grass:Kestrunia"), content.air_variant()};
    std::mt19937 draw(7);
    std::vector<Chunk> filled;
    std::size_t record = 0;
    for (int k = 0; k < 64; ++k) {
        filled.emplace_back(ChunkLocation{}, content.air_variant());
        test::fill_at_random(filled.back(), variants, draw);
        record += test::chunk_bytes(filled.back()).size();
    }
    const auto count = static_cast<std::size_t>(megabytes * kMb / (static_cast<double>(record) / 64.0));
    World world("Bench", 1);
    for (std::size_t i = 0; i < count; ++i) {
        const ChunkLocation at{static_cast<std::int64_t>(i % 32), static_cast<std::int64_t>(i / 32 % 32),
                               static_cast<std::int64_t>(i / 1024)};
        Chunk chunk = filled[i % filled.size()];  // shares the voxels of the one it copies
        chunk.location = at;
        world.chunks.insert_or_assign(at, std::move(chunk));
    }
    return {world.save(), count};
}

void BM_JoiningGameMemory(benchmark::State& state) {
    test::ServerContent content;
    const auto [bytes, chunks] = large_world(content, static_cast<double>(state.range(0)));
    double peak_mb = -1.0, held_mb = -1.0, seconds = -1.0;
    std::string error;
    for (auto _ : state) {
        auto made = SteamNetwork::host_ip("127.0.0.1:0", host::platform_client(1), host::quiet_network());
        if (auto* e = std::get_if<std::string>(&made)) {
            state.SkipWithError(e->c_str());
            return;
        }
        auto network = std::get<std::unique_ptr<SteamNetwork>>(std::move(made));
        std::atomic<bool> reported = false;
        std::mutex mutex;
        std::string report;
        {
            BenchChild joiner(kJoinerVariable,
                              child_spec(network->bound_port(), chunks),
                              kJoinerBenchmark, [&](std::string_view line) {
                                  std::lock_guard lock(mutex);
                                  report = line;
                                  reported = true;
                              });
            if (!joiner.error().empty()) {
                state.SkipWithError(joiner.error().c_str());
                return;
            }
            auto next = Clock::now();
            const auto deadline = next + std::chrono::seconds(150);
            for (std::uint64_t tick = 0; !reported && Clock::now() < deadline; ++tick) {
                network->process(tick);
                while (auto event = network->try_dequeue_event())
                    if (auto* joined = std::get_if<NetworkEvent::PlayerConnected>(&event->kind))
                        network->send_download(joined->player, std::make_unique<BytesBody>(bytes));
                next = std::max(next + host::kPeriod, Clock::now());
                std::this_thread::sleep_until(next);
            }
        }
        std::lock_guard lock(mutex);
        std::istringstream in(report);
        std::string kind;
        double peak = 0, held = 0;
        if (in >> kind && kind == "joined" && in >> peak >> held >> seconds) {
            peak_mb = peak / kMb;
            held_mb = held / kMb;
        } else {
            error = report.empty() ? "the joining game said nothing" : report;
        }
    }
    if (!error.empty()) state.SetLabel(error);
    state.counters["world_mb"] = static_cast<double>(bytes.size()) / kMb;
    state.counters["joiner_peak_mb"] = peak_mb;
    state.counters["joiner_held_mb"] = held_mb;
    state.counters["join_s"] = seconds;
}
BENCHMARK(BM_JoiningGameMemory)->ArgNames({"world_mb"})->Arg(300)->Iterations(1)->Unit(benchmark::kSecond);

// A joining game's load of its world: a world of about the first argument's megabytes (as above)
// loaded from a download (the room it arrived in, given back as it is read) and from the same
// bytes held elsewhere, one after the other in each iteration; with the second argument's threads
// of the process busy meanwhile (a game's own threads on other processors, which every give-back
// of memory must reach). Reported: the least milliseconds of each over the iterations and their
// ratio (download over bytes).
void BM_WorldLoadFromADownload(benchmark::State& state) {
    test::ServerContent content;
    const auto [bytes, chunks] = large_world(content, static_cast<double>(state.range(0)));
    std::atomic<bool> stop = false;
    std::vector<std::thread> busy;
    for (std::int64_t k = 0; k < state.range(1); ++k)
        busy.emplace_back([&] {
            std::uint64_t spun = 0;
            while (!stop.load(std::memory_order_relaxed)) benchmark::DoNotOptimize(++spun);
        });
    // Loading prints progress lines; keep them out of the benchmark output.
    std::ostringstream sink;
    std::streambuf* const printed = std::cout.rdbuf(sink.rdbuf());
    double download_s = 1e9, bytes_s = 1e9;
    const auto timed = [&](double& least, auto load) {
        const auto start = Clock::now();
        auto loaded = load();
        least = std::min(least, std::chrono::duration<double>(Clock::now() - start).count());
        if (!std::holds_alternative<World>(loaded) || std::get<World>(loaded).chunks.size() != chunks)
            state.SkipWithError("the world did not load");
    };
    for (auto _ : state) {
        // Written before the time starts, as the download's pieces are when they arrive.
        auto room = ReservedBytes::reserve(bytes.size());
        if (auto* error = std::get_if<std::string>(&room)) {
            state.SkipWithError(error->c_str());
            break;
        }
        std::get<ReservedBytes>(room).append(bytes);
        timed(download_s, [&] { return World::load_taking(std::get<ReservedBytes>(std::move(room)), "Joining", content.assets); });
        timed(bytes_s, [&] { return World::load_bytes(bytes, "Joining", content.assets); });
    }
    std::cout.rdbuf(printed);
    stop = true;
    for (auto& thread : busy) thread.join();
    state.counters["world_mb"] = static_cast<double>(bytes.size()) / kMb;
    state.counters["download_ms"] = download_s * 1e3;
    state.counters["bytes_ms"] = bytes_s * 1e3;
    state.counters["ratio"] = download_s / bytes_s;
}
BENCHMARK(BM_WorldLoadFromADownload)
    ->ArgNames({"world_mb", "busy"})
    ->Args({30, 0})->Args({100, 0})->Args({300, 0})
    ->Args({30, 3})->Args({100, 3})->Args({300, 3})
    ->Iterations(3)
    ->Unit(benchmark::kSecond);

}  // namespace
