// The host while the world changes faster than its players can take it: the base mod's world, the
// host server on the bench thread paced at one pass per 9.97 ms with a LAN lobby on 127.0.0.1, and
// two players of the game's transport who apply every update at once (a frame every 10 ms) and so
// read as fast as the link allows. They run in a process of their own (this program run again), so
// that their copies of the world do not count as the host's memory. Between two passes the bench
// fills chunks near the spawn with random blocks, as a script filling a region does: first
// argument, the chunks filled in one pass (216: a cube of 160 blocks a side, however it lies on the
// chunk grid); second, the chunks filled in each pass for 5 s after it, each another chunk; third,
// the round trip in ms of the link each player reaches the host through (0: straight on loopback;
// otherwise a relay for each player that holds every datagram half of it each way).
//
// Reported: the bytes of the records of the chunks as changed (every change counted); how many
// of the two players the host kept; the seconds from the last change until both players' worlds
// held every changed chunk as the host has it (-1: not within 60 s, or both were let go), and for a
// change made at once the megabytes a second that makes; the messages of owed chunks the host sent
// them (they were behind; -1 from a build that does not count them); the host
// thread's CPU time per pass while the world changed and until then (p50, p99, max); and by how
// much the memory the process's allocator has handed out at most exceeded what it was before the
// first change, and by how much it exceeds it 2 s after the players hold everything (or left):
// what is left then is the changed chunks themselves, each filled at random taking 64 KiB of
// voxels and its record (about 50 KB) where it took less before.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <sstream>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "bench_host.hpp"
#include "bench_stats.hpp"
#include "chunk.hpp"
#include "support/delay_relay.hpp"
#include "support/generation_fixture.hpp"
#include "support/process.hpp"
#include "support/test_client.hpp"
#include "terrain.hpp"

namespace {

using namespace kest;
using namespace kest::bench;
using namespace kest::bench::host;

double allocated_mb() {
    const struct mallinfo2 m = mallinfo2();
    return static_cast<double>(m.uordblks + m.hblkhd) / 1e6;
}

std::vector<std::uint8_t> record_of(const Chunk& chunk) {
    ByteListWriter w;
    chunk.save(w);
    return w.take();
}

std::size_t hash_of(const std::vector<std::uint8_t>& record) {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(record.data()), record.size()));
}

// The chunks touched, each once, with the hash of the record the host holds of each now.
std::vector<std::pair<ChunkLocation, std::size_t>> records_now(Host& host, std::vector<ChunkLocation> touched) {
    const auto order = [](const ChunkLocation& a, const ChunkLocation& b) {
        return std::tie(a.x, a.y, a.z) < std::tie(b.x, b.y, b.z);
    };
    std::sort(touched.begin(), touched.end(), order);
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    std::vector<std::pair<ChunkLocation, std::size_t>> records;
    auto gs = host.server->game_state.borrow();
    for (const ChunkLocation& at : touched) records.emplace_back(at, hash_of(record_of(*gs->world.get_chunk(at))));
    return records;
}

// Players who take everything at once, on a thread of their own; once told what to expect (each
// chunk's record by its hash), they check every frame whether their worlds hold it.
class Readers {
public:
    // Player k connects to `ports[k]`, or to the last port given.
    Readers(std::size_t n, std::vector<std::uint16_t> ports, std::uint64_t first_id) : n_(n) {
        thread_ = std::thread([this, n, ports = std::move(ports), first_id] { run(n, ports, first_id); });
    }
    ~Readers() {
        stop_ = true;
        thread_.join();
    }
    std::size_t joined() const { return joined_; }
    std::size_t lost() const { return lost_; }
    bool all_hold() const { return holding_; }
    void expect(std::vector<std::pair<ChunkLocation, std::size_t>> records) {
        std::lock_guard lock(mutex_);
        expected_ = std::move(records);
        restart_ = true;
    }

private:
    void run(std::size_t n, const std::vector<std::uint16_t>& ports, std::uint64_t first_id) {
        std::vector<std::unique_ptr<test::TestClient>> players;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint16_t port = ports[std::min(i, ports.size() - 1)];
            auto created = SteamNetwork::client_ip("127.0.0.1:" + std::to_string(port), platform_client(first_id + i),
                                                   quiet_network());
            players.push_back(std::make_unique<test::TestClient>(std::get<std::unique_ptr<SteamNetwork>>(std::move(created)),
                                                                 base_mod().assets));
        }
        auto next = Clock::now();
        std::vector<std::size_t> confirmed;  // by player: the expected chunks it holds, from the first on
        while (!stop_) {
            std::size_t joined = 0, lost = 0;
            for (auto& p : players) {
                p->pump();
                joined += p->downloaded;
                lost += p->disconnected || p->kicked;
            }
            joined_ = joined;
            lost_ = lost;
            // Each frame, every player's world is compared with what is expected from the first
            // chunk it did not hold yet on, up to the next it does not hold: a chunk that came is
            // not read back again.
            if (!holding_) {
                std::lock_guard lock(mutex_);
                if (std::exchange(restart_, false)) confirmed.clear();
                confirmed.resize(players.size());
                bool holding = !expected_.empty();
                for (std::size_t k = 0; k < players.size(); ++k) {
                    World& world = players[k]->world();
                    for (std::size_t& i = confirmed[k]; i < expected_.size(); ++i) {
                        const Chunk* chunk = world.get_chunk(expected_[i].first);
                        if (!chunk || hash_of(record_of(*chunk)) != expected_[i].second) break;
                    }
                    holding = holding && confirmed[k] == expected_.size();
                }
                holding_ = holding;
            }
            next = std::max(next + std::chrono::milliseconds(10), Clock::now());
            std::this_thread::sleep_until(next);
        }
    }

    std::size_t n_;
    std::thread thread_;
    std::atomic<bool> stop_ = false, holding_ = false;
    std::atomic<std::size_t> joined_ = 0, lost_ = 0;
    std::mutex mutex_;
    std::vector<std::pair<ChunkLocation, std::size_t>> expected_;
    bool restart_ = false;
};

// The readers run in a process of their own (this program run again), so that their worlds are not
// counted as the host's memory; their ids count from the one given, and each connects to its own
// port of those given (the last for the rest). The child takes "<x> <y> <z>
// <hash>" lines on its stdin, each a chunk to expect, and stops when its stdin closes; it reports
// "joined N", "lost N" and "holds" on descriptor 3.
constexpr std::string_view kReadersVariable = "KEST_BENCH_READERS";
constexpr const char* kReadersBenchmark = "ReaderProcess";

void run_child_readers(benchmark::State& state) {
    for (auto _ : state) {
        std::size_t n = 0;
        pid_t parent = 0;
        std::uint64_t first_id = 0;
        std::istringstream spec(std::getenv(kReadersVariable.data()));
        if (!(spec >> n >> parent >> first_id)) continue;
        std::vector<std::uint16_t> ports;
        for (unsigned port = 0; spec >> port && port <= 0xFFFF;) ports.push_back(static_cast<std::uint16_t>(port));
        if (ports.empty()) continue;
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) continue;
        ::signal(SIGPIPE, SIG_IGN);
        Readers readers(n, std::move(ports), first_id);
        ::fcntl(0, F_SETFL, ::fcntl(0, F_GETFL) | O_NONBLOCK);
        std::string input;
        std::vector<std::pair<ChunkLocation, std::size_t>> expected;
        std::size_t joined = 0, lost = 0;
        bool holds = false;
        for (;;) {
            char buffer[4096];
            const ssize_t got = ::read(0, buffer, sizeof buffer);
            if (got == 0) break;
            if (got > 0) input.append(buffer, static_cast<std::size_t>(got));
            for (std::size_t end; (end = input.find('\n')) != std::string::npos; input.erase(0, end + 1)) {
                std::istringstream line(input.substr(0, end));
                ChunkLocation at{};
                std::size_t hash = 0;
                if (line >> at.x >> at.y >> at.z >> hash) expected.emplace_back(at, hash);
                else readers.expect(std::move(expected));  // an empty line: that was all
            }
            std::string report;
            if (readers.joined() != joined) report += "joined " + std::to_string(joined = readers.joined()) + "\n";
            if (readers.lost() != lost) report += "lost " + std::to_string(lost = readers.lost()) + "\n";
            if (readers.all_hold() && !holds) {
                holds = true;
                report += "holds\n";
            }
            if (!report.empty() && !write_all(kChildReportFd, report)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

[[maybe_unused]] const bool kIsReadersChild = register_child_benchmark(kReadersVariable, kReadersBenchmark, run_child_readers);

class ReaderProcess {
public:
    ReaderProcess(std::size_t n, std::uint16_t port, std::uint64_t first_id = 3000)
        : ReaderProcess(n, std::vector<std::uint16_t>{port}, first_id) {}
    ReaderProcess(std::size_t n, const std::vector<std::uint16_t>& ports, std::uint64_t first_id)
        : child_(kReadersVariable, spec_of(n, ports, first_id), kReadersBenchmark,
                 [this](std::string_view line) { take_report(line); }) {}
    std::size_t joined() const { return joined_; }
    std::size_t lost() const { return lost_; }
    bool all_hold() const { return holds_; }
    void expect(const std::vector<std::pair<ChunkLocation, std::size_t>>& records) {
        std::string text;
        for (const auto& [at, hash] : records)
            text += std::to_string(at.x) + " " + std::to_string(at.y) + " " + std::to_string(at.z) + " " +
                    std::to_string(hash) + "\n";
        child_.tell(text + "\n");
    }

private:
    static std::string spec_of(std::size_t n, const std::vector<std::uint16_t>& ports, std::uint64_t first_id) {
        std::string spec = std::to_string(n) + " " + std::to_string(::getpid()) + " " + std::to_string(first_id);
        for (std::uint16_t port : ports) spec += " " + std::to_string(port);
        return spec;
    }
    void take_report(std::string_view line) {
        std::istringstream values{std::string(line)};
        std::string key;
        std::size_t value = 0;
        values >> key >> value;
        if (key == "joined") joined_ = value;
        else if (key == "lost") lost_ = value;
        else if (key == "holds") holds_ = true;
    }

    std::atomic<std::size_t> joined_ = 0, lost_ = 0;
    std::atomic<bool> holds_ = false;
    // Last, so that it stops before what its reports write to goes.
    BenchChild child_;
};

void BM_HostWorldChangeOverUdp(benchmark::State& state) {
    if (!base_mod().error.empty()) {
        state.SkipWithError(base_mod().error.c_str());
        return;
    }
    const auto at_once = static_cast<std::size_t>(state.range(0));
    const auto per_pass = static_cast<std::size_t>(state.range(1));
    const auto round_trip = std::chrono::milliseconds(state.range(2));
    constexpr std::size_t kChangingPasses = 500;
    const std::size_t passes_changing = per_pass ? kChangingPasses : 0;
    double changed_mb = 0.0, seconds_to_hold = -1.0, memory_over_start_mb = 0.0, memory_settled_mb = 0.0;
    double owed_messages = -1.0, most_owed_in_a_pass = -1.0;
    std::size_t distinct = 0;
    std::size_t kept = 0;
    std::vector<double> cpu;
    for (auto _ : state) {
        auto loaded = World::load_bytes(grown_world(), "Bench", *base_mod().assets);
        Host host(std::get<World>(std::move(loaded)));
        for (int i = 0; i < 100; ++i) host.paced_step();
        std::vector<std::unique_ptr<test::DelayRelay>> links;
        std::vector<std::uint16_t> ports{host.port.load()};
        if (round_trip.count() > 0) {
            ports.clear();
            for (int k = 0; k < 2; ++k) {
                links.push_back(std::make_unique<test::DelayRelay>(
                    host.port.load(), test::DelayRelay::Options{.delay = std::chrono::duration_cast<std::chrono::microseconds>(round_trip) / 2}));
                ports.push_back(links.back()->port());
            }
        }
        ReaderProcess readers(2, ports, 3000);
        for (int i = 0; i < 3000 && readers.joined() < 2; ++i) host.paced_step();
        if (readers.joined() < 2) {
            state.SkipWithError("the players did not join");
            return;
        }
        for (int i = 0; i < 50; ++i) host.paced_step();

        // The loaded chunks nearest the spawn, nearest first.
        std::vector<ChunkLocation> near;
        std::vector<VoxelVariantHandle> blocks;
        {
            auto gs = host.server->game_state.borrow();
            for (const auto& [at, chunk] : gs->world.chunks) near.push_back(at);
            const auto terrain = terrain::TerrainContent::resolve(*gs->assets);
            const auto& t = std::get<terrain::TerrainContent>(terrain);
            blocks = {t.grass, t.dirt, t.stone, t.floor};
        }
        const auto distance = [](const ChunkLocation& c) { return c.x * c.x + c.y * c.y + c.z * c.z; };
        std::sort(near.begin(), near.end(), [&](const auto& a, const auto& b) { return distance(a) < distance(b); });
        std::mt19937 draw(7);
        std::vector<ChunkLocation> touched;
        std::size_t next_chunk = 0;
        const auto fill = [&](std::size_t chunks) {
            auto gs = host.server->game_state.borrow_mut();
            for (std::size_t k = 0; k < chunks && !near.empty(); ++k) {
                const ChunkLocation at = near[next_chunk++ % near.size()];
                changed_mb += static_cast<double>(record_of(test::fill_at_random(gs->world, at, blocks, draw)).size()) / 1e6;
                touched.push_back(at);
            }
        };

        const double memory_start_mb = allocated_mb();
        fill(at_once);
        cpu.push_back(host.paced_step());
        for (std::size_t pass = 0; pass < passes_changing; ++pass) {
            fill(per_pass);
            cpu.push_back(host.paced_step());
            if (pass % 100 == 0) memory_over_start_mb = std::max(memory_over_start_mb, allocated_mb() - memory_start_mb);
        }
        const auto expected = records_now(host, touched);
        distinct = expected.size();
        readers.expect(expected);
        const auto changed = Clock::now();
        for (int pass = 0; pass < 6000 && !readers.all_hold() && readers.lost() < 2; ++pass) {
            cpu.push_back(host.paced_step());
            if (pass % 100 == 0) memory_over_start_mb = std::max(memory_over_start_mb, allocated_mb() - memory_start_mb);
        }
        const auto waited = Clock::now();
        memory_over_start_mb = std::max(memory_over_start_mb, allocated_mb() - memory_start_mb);
        // Once the players hold everything, or are gone, what is left is the world's own.
        for (int pass = 0; pass < 200; ++pass) host.paced_step();
        memory_settled_mb = allocated_mb() - memory_start_mb;
        if (readers.all_hold()) seconds_to_hold = std::chrono::duration<double>(waited - changed).count();
        kept = 2 - readers.lost();
        // Messages of owed chunks: the players were behind.
        std::tie(owed_messages, most_owed_in_a_pass) = owed_counts(*host.server);
    }
    state.counters["chunks_at_once"] = static_cast<double>(at_once);
    state.counters["chunks_per_pass"] = static_cast<double>(per_pass);
    state.counters["round_trip_ms"] = static_cast<double>(round_trip.count());
    state.counters["changed_mb"] = changed_mb;
    state.counters["players_kept"] = static_cast<double>(kept);
    state.counters["seconds_to_hold"] = seconds_to_hold;
    state.counters["tick_cpu_p50_ms"] = percentile(cpu, 0.5);
    state.counters["tick_cpu_p99_ms"] = percentile(cpu, 0.99);
    state.counters["tick_cpu_max_ms"] = percentile(cpu, 1.0);
    state.counters["memory_over_start_mb"] = memory_over_start_mb;
    state.counters["memory_settled_mb"] = memory_settled_mb;
    state.counters["chunks_changed"] = static_cast<double>(distinct);
    state.counters["owed_messages"] = owed_messages;
    state.counters["most_owed_messages_in_a_pass"] = most_owed_in_a_pass;
    // What a player took a second of a change made at once.
    state.counters["mb_per_s"] = !per_pass && seconds_to_hold > 0 ? changed_mb / seconds_to_hold : 0.0;
}
BENCHMARK(BM_HostWorldChangeOverUdp)
    ->ArgNames({"at_once", "per_pass", "round_trip_ms"})
    ->Args({80, 0, 0})
    ->Args({216, 0, 0})
    ->Args({216, 0, 150})
    ->Args({216, 0, 300})
    ->Args({0, 1, 0})
    ->Args({0, 2, 0})
    ->Args({216, 2, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// A player joins a world of about the argument's megabytes (30, 100) while it changes: the base
// mod's world with chunks near the spawn filled with random blocks until its download is that large
// (and past the loaded chunks, copies of such a chunk far below), two players of the game's
// transport who read everything (in a process of their own, as above), and two chunks filled with
// random blocks every pass. After 3 s of that a third player joins (in a process of its own too).
// Reported: the download's size; the host thread's CPU time of the pass that handles the
// connection and starts the download, and the most any pass took from then until the newcomer
// holds its world (or lost its connection: newcomer_joined 0); the passes a second over that time
// (the host paces one per 9.97 ms); how long it took; by how much the memory the host's allocator handed out grew over it; whether all three
// players then hold every changed chunk as the host has it; and, apart from the host, what
// loading such a download costs a client (World::load_bytes of the host's world, on this thread).
void BM_HostJoinWhileTheWorldChangesOverUdp(benchmark::State& state) {
    if (!base_mod().error.empty()) {
        state.SkipWithError(base_mod().error.c_str());
        return;
    }
    const auto world_target_mb = static_cast<double>(state.range(0));
    constexpr std::size_t kChunksPerPass = 2;
    double world_mb = 0.0, join_pass_cpu = 0.0, join_max_cpu = 0.0, ticks_per_s = 0.0, join_seconds = -1.0;
    double join_memory_mb = 0.0, client_load_ms = 0.0;
    bool hold = false;
    double owed_messages = -1.0, most_owed_in_a_pass = -1.0;
    bool newcomer_joined = false;
    for (auto _ : state) {
        auto loaded = World::load_bytes(grown_world(), "Bench", *base_mod().assets);
        World world = std::get<World>(std::move(loaded));
        std::vector<ChunkLocation> near;
        for (const auto& [at, chunk] : world.chunks) near.push_back(at);
        const auto distance = [](const ChunkLocation& c) { return c.x * c.x + c.y * c.y + c.z * c.z; };
        std::sort(near.begin(), near.end(), [&](const auto& a, const auto& b) { return distance(a) < distance(b); });
        std::vector<VoxelVariantHandle> blocks;
        {
            const auto terrain = terrain::TerrainContent::resolve(*base_mod().assets);
            const auto& t = std::get<terrain::TerrainContent>(terrain);
            blocks = {t.grass, t.dirt, t.stone, t.floor};
        }
        std::mt19937 draw(11);
        // The world grown to about that much download.
        double size_mb = static_cast<double>(grown_world().size()) / 1e6;
        std::size_t filled = 0;
        for (; filled < near.size() && size_mb < world_target_mb; ++filled) {
            const double before = static_cast<double>(record_of(*world.get_chunk(near[filled])).size()) / 1e6;
            test::fill_at_random(world, near[filled], blocks, draw);
            size_mb += static_cast<double>(record_of(*world.get_chunk(near[filled])).size()) / 1e6 - before;
        }
        // Past the loaded chunks, copies of the last one filled, far below where anyone plays.
        for (std::int64_t i = 0; size_mb < world_target_mb && filled > 0; ++i) {
            const ChunkLocation at{i % 64, -100 - i / 4096, i / 64 % 64};
            Chunk& copy = world.chunks.insert_or_assign(at, *world.get_chunk(near[filled - 1])).first->second;
            copy.location = at;
            size_mb += static_cast<double>(record_of(copy).size()) / 1e6;
        }
        world.changed_chunks.clear();
        {
            const std::vector<std::uint8_t> bytes = world.save();
            world_mb = static_cast<double>(bytes.size()) / 1e6;
            const double started = thread_cpu_ms();
            auto client_world = World::load_bytes(bytes, "Client", *base_mod().assets);
            client_load_ms = thread_cpu_ms() - started;
            if (!std::holds_alternative<World>(client_world)) {
                state.SkipWithError("the grown world does not load");
                return;
            }
        }

        Host host(std::move(world));
        for (int i = 0; i < 100; ++i) host.paced_step();
        ReaderProcess readers(2, host.port.load(), 3000);
        for (int i = 0; i < 12000 && readers.joined() < 2 && readers.lost() == 0; ++i) host.paced_step();
        if (readers.joined() < 2) {
            const std::string why = "the players did not join: " + std::to_string(readers.joined()) + " joined, " +
                                    std::to_string(readers.lost()) + " lost";
            state.SkipWithError(why.c_str());
            return;
        }
        for (int i = 0; i < 50; ++i) host.paced_step();

        std::vector<ChunkLocation> touched;
        std::size_t next_chunk = 0;
        const auto change = [&] {
            auto gs = host.server->game_state.borrow_mut();
            for (std::size_t k = 0; k < kChunksPerPass; ++k) {
                const ChunkLocation at = near[next_chunk++ % near.size()];
                test::fill_at_random(gs->world, at, blocks, draw);
                touched.push_back(at);
            }
        };
        for (int i = 0; i < 300; ++i) {
            change();
            host.paced_step();
        }
        const std::size_t players_before = host.server->players.size();
        const double memory_before_mb = allocated_mb();
        ReaderProcess newcomer(1, host.port.load(), 3100);
        std::optional<Clock::time_point> connected;
        std::size_t passes = 0;
        for (int i = 0; i < 6000 && newcomer.joined() < 1 && newcomer.lost() == 0; ++i) {
            change();
            const auto started = Clock::now();
            const double cpu = host.paced_step();
            if (!connected && host.server->players.size() > players_before) {
                connected = started;
                join_pass_cpu = cpu;
            }
            if (connected) {
                ++passes;
                join_max_cpu = std::max(join_max_cpu, cpu);
                join_memory_mb = std::max(join_memory_mb, allocated_mb() - memory_before_mb);
            }
        }
        if (!connected) {
            state.SkipWithError("the newcomer did not connect");
            return;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - *connected).count();
        ticks_per_s = static_cast<double>(passes) / seconds;
        // A newcomer that lost its connection is reported as such, with what its join cost the host.
        newcomer_joined = newcomer.joined() > 0;
        if (newcomer_joined) {
            join_seconds = seconds;

            // A second more of changes, then every player must come to hold every chunk as the host has it.
            for (int i = 0; i < 100; ++i) {
                change();
                host.paced_step();
            }
            const auto expected = records_now(host, touched);
            readers.expect(expected);
            newcomer.expect(expected);
            for (int pass = 0; pass < 6000 && !(readers.all_hold() && newcomer.all_hold()); ++pass) host.paced_step();
            hold = readers.all_hold() && newcomer.all_hold();
            std::tie(owed_messages, most_owed_in_a_pass) = owed_counts(*host.server);
        }
    }
    state.counters["world_mb"] = world_mb;
    state.counters["join_pass_cpu_ms"] = join_pass_cpu;
    state.counters["join_max_pass_cpu_ms"] = join_max_cpu;
    state.counters["join_ticks_per_s"] = ticks_per_s;
    state.counters["join_seconds"] = join_seconds;
    state.counters["join_memory_mb"] = join_memory_mb;
    state.counters["newcomer_joined"] = newcomer_joined ? 1.0 : 0.0;
    state.counters["all_hold"] = hold ? 1.0 : 0.0;
    state.counters["client_load_ms"] = client_load_ms;
    state.counters["owed_messages"] = owed_messages;
    state.counters["most_owed_messages_in_a_pass"] = most_owed_in_a_pass;
}
BENCHMARK(BM_HostJoinWhileTheWorldChangesOverUdp)->Arg(30)->Arg(100)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
