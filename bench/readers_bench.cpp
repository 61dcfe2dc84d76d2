// Players who read everything while the world changes, and a newcomer who joins meanwhile: the
// base mod's world, the host server on the bench thread paced at one pass per 9.97 ms with a LAN
// lobby on 127.0.0.1, and readers of the game's transport from 127.0.0.1 (ids 3000, 3001, ...)
// that pump every 10 ms, apply every update at once and acknowledge each, as the game's client
// does. The readers, and the newcomer (id 5000) on a thread of its own, run in a process of their
// own (this program run again), so that their worlds do not count as the host's memory; the
// host's memory is what the process's allocator has handed out (mallinfo2).
//
// BM_ReadersBehindFastChange: the grown world, the first argument's readers joined, then one
// chunk filled with random blocks every 2 passes (about 50 KB of chunk record each: 2.5 MB/s while
// the host keeps its pace), each one of the 500 loaded chunks farthest from the spawn the players
// stand at, the farthest first and none changed twice while others are left; for 25 s, and on
// until each of the 500 was changed (at most 45 s), so that the world's own growth is the same in
// every row whatever the host's pace. With the second argument set, a newcomer joins 5 s into the
// change. Reported: the host's memory over what it was before the change, at most (read every 10
// passes during the change and after it) and settled (once nothing waited for any reader for a
// second after the change; at most 15 s after it); the seconds until then (-1: not within them);
// how many readers the host kept; the seconds from the newcomer's connect until its world
// download arrived (-1: not within 20 s, all of them in the change, or it was let go); the host
// thread's CPU time per pass while the world changed, the passes a second and the change's MB/s;
// how many readers had more than 128 KiB waiting for them after a pass, at most in one pass and on
// average (one who keeps up has only that pass's update waiting; once what waits and the pass's
// chunks pass 256 KiB the host sends a reader only part of what changed, in an update of its
// own); the readers' frames (pumping them all) that took longer than their 10 ms, and the longest.
//
// BM_NewcomerDownloadRate: the grown world with enough of the loaded chunks nearest the spawn
// filled with random blocks (a record of about 50 KB each) that it saves as about 30 MB (under
// the 32 MiB a client takes), 2 readers joined, and the argument's chunks filled with random
// blocks a pass, cycling through those same chunks so the world stays as large. A newcomer joins
// 3 s into the change. Reported: the seconds from its connect until its world download arrived
// (-1: not within 40 s, or it was let go), the download's size and the MB/s that makes, the
// readers the host kept, the host's memory over what it was before the change at most, and the
// pass CPU time from the newcomer's start on.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_host.hpp"
#include "bench_stats.hpp"
#include "world_change.hpp"
#include "chunk.hpp"
#include "support/generation_fixture.hpp"
#include "support/process.hpp"
#include "support/test_client.hpp"
#include "terrain.hpp"

namespace {

using namespace kest;
using namespace kest::bench;
using namespace kest::bench::host;

constexpr std::uint64_t kFirstReaderId = 3000;
constexpr std::uint64_t kNewcomerId = 5000;

// A client's transport that notes when its world download comes out of it (once the whole
// message arrived), and how large it is; everything else passes through.
class TimedTransport final : public NetworkTransport {
public:
    // `started`: when the connection was asked for.
    TimedTransport(std::unique_ptr<NetworkTransport> inner, Clock::time_point started)
        : started(started), inner_(std::move(inner)) {}
    void send_to_player(std::string player, ServerNetworkMessage message) override {
        inner_->send_to_player(std::move(player), std::move(message));
    }
    void broadcast(ServerNetworkMessage message) override { inner_->broadcast(std::move(message)); }
    void send(ClientNetworkMessage message) override { inner_->send(std::move(message)); }
    void kick(std::string player, const std::string& reason) override { inner_->kick(std::move(player), reason); }
    void process(std::uint64_t tick) override { inner_->process(tick); }
    std::optional<NetworkEvent> try_dequeue_event() override {
        auto event = inner_->try_dequeue_event();
        const auto* m = event ? std::get_if<NetworkEvent::ServerMessage>(&event->kind) : nullptr;
        const auto* d = m ? std::get_if<ServerNetworkMessage::WorldDownload>(&m->message.kind) : nullptr;
        if (d && !download_at) {
            download_at = Clock::now();
            download_bytes = d->body.size();
        }
        return event;
    }

    const Clock::time_point started;
    std::optional<Clock::time_point> download_at;
    std::size_t download_bytes = 0;

private:
    std::unique_ptr<NetworkTransport> inner_;
};

// Readers on a thread of their own, each a test::TestClient (which applies every update at once
// and acknowledges it) over the game's transport, pumped together every 10 ms; a frame that
// overran starts the next at once.
class ReaderGroup {
public:
    ReaderGroup(std::size_t n, std::uint64_t first_id, std::uint16_t port) : n_(n) {
        thread_ = std::thread([this, first_id, port] { run(first_id, port); });
    }
    ~ReaderGroup() {
        stop_ = true;
        thread_.join();
    }
    std::size_t joined() const { return joined_; }
    std::size_t lost() const { return lost_; }
    // The first reader's download: ms from its connect, and bytes.
    std::optional<std::pair<double, std::size_t>> first_download() const {
        std::lock_guard lock(mutex_);
        return first_download_;
    }
    std::string first_loss() const {
        std::lock_guard lock(mutex_);
        return first_loss_;
    }
    std::string error() const {
        std::lock_guard lock(mutex_);
        return error_;
    }
    // Frames from here on are counted.
    void count_frames() { reset_frames_ = true; }
    std::size_t frames() const { return frames_; }
    std::size_t late_frames() const { return late_frames_; }
    double longest_frame_ms() const { return longest_frame_us_ / 1000.0; }

private:
    void run(std::uint64_t first_id, std::uint16_t port) {
        std::vector<std::unique_ptr<test::TestClient>> readers;
        std::vector<TimedTransport*> timed;
        for (std::size_t i = 0; i < n_; ++i) {
            const auto started = Clock::now();
            auto created = SteamNetwork::client_ip("127.0.0.1:" + std::to_string(port), platform_client(first_id + i),
                                                   quiet_network());
            if (auto* why = std::get_if<std::string>(&created)) {
                std::lock_guard lock(mutex_);
                error_ = "a reader could not start: " + *why;
                return;
            }
            auto transport =
                std::make_unique<TimedTransport>(std::get<std::unique_ptr<SteamNetwork>>(std::move(created)), started);
            timed.push_back(transport.get());
            readers.push_back(std::make_unique<test::TestClient>(std::move(transport), base_mod().assets));
        }
        bool loss_noted = false, download_noted = false;
        auto next = Clock::now();
        while (!stop_) {
            const auto began = Clock::now();
            std::size_t joined = 0, lost = 0;
            for (std::size_t i = 0; i < readers.size(); ++i) {
                test::TestClient& r = *readers[i];
                r.pump();
                joined += r.downloaded;
                const bool gone = r.disconnected || r.kicked;
                lost += gone;
                if (gone && !loss_noted) {
                    loss_noted = true;
                    std::lock_guard lock(mutex_);
                    first_loss_ = r.kicked ? *r.kicked : *r.disconnected;
                    if (first_loss_.empty()) first_loss_ = "no reason given";
                }
                if (timed[i]->download_at && !download_noted) {
                    download_noted = true;
                    std::lock_guard lock(mutex_);
                    first_download_.emplace(
                        std::chrono::duration<double, std::milli>(*timed[i]->download_at - timed[i]->started).count(),
                        timed[i]->download_bytes);
                }
            }
            joined_ = joined;
            lost_ = lost;
            if (reset_frames_.exchange(false)) frames_ = late_frames_ = longest_frame_us_ = 0;
            const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began);
            ++frames_;
            late_frames_ += took > std::chrono::milliseconds(10);
            longest_frame_us_ = std::max<std::size_t>(longest_frame_us_, static_cast<std::size_t>(took.count()));
            next = std::max(next + std::chrono::milliseconds(10), Clock::now());
            std::this_thread::sleep_until(next);
        }
    }

    std::size_t n_;
    std::thread thread_;
    std::atomic<bool> stop_ = false, reset_frames_ = false;
    std::atomic<std::size_t> joined_ = 0, lost_ = 0, frames_ = 0, late_frames_ = 0, longest_frame_us_ = 0;
    mutable std::mutex mutex_;
    std::optional<std::pair<double, std::size_t>> first_download_;
    std::string first_loss_, error_;
};

// The readers' process: this program run again with "<readers> <port> <parent's pid>" in an
// environment variable, which alone registers the benchmark that runs them. On its stdin it takes
// "newcomer" (start the newcomer) and "count" (count the readers' frames from now); it stops when
// its stdin closes. It reports on descriptor 3, a line a change: "ready", "joined N", "lost N",
// "loss <why>", "newcomer <ms> <bytes>", "newcomer_lost <why>", "frames <n> <late> <longest ms>",
// "error <why>".
constexpr std::string_view kReadersVariable = "KEST_BENCH_READING_PLAYERS";
constexpr const char* kReadersBenchmark = "ReadingPlayersProcess";

// A text as one report line.
std::string one_line(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

void run_child_readers(benchmark::State& state) {
    for (auto _ : state) {
        std::size_t n = 0;
        unsigned port = 0;
        if (!take_child_spec(kReadersVariable, "reader", n, port) || port > 0xFFFF) continue;
        ::signal(SIGPIPE, SIG_IGN);
        if (!base_mod().error.empty()) {
            write_all(kChildReportFd, "error " + one_line(base_mod().error) + "\n");
            continue;
        }
        ReaderGroup readers(n, kFirstReaderId, static_cast<std::uint16_t>(port));
        std::optional<ReaderGroup> newcomer;
        std::string input, report = "ready\n";
        std::size_t joined = 0, lost = 0, frames = 0;
        bool error_told = false, loss_told = false, newcomer_told = false, newcomer_loss_told = false;
        pollfd in{0, POLLIN, 0};
        for (;;) {
            if (!readers.error().empty() && !error_told) {
                error_told = true;
                report += "error " + one_line(readers.error()) + "\n";
            }
            if (readers.joined() != joined) report += "joined " + std::to_string(joined = readers.joined()) + "\n";
            if (readers.lost() && !loss_told) {
                loss_told = true;
                report += "loss " + one_line(readers.first_loss()) + "\n";
            }
            if (readers.lost() != lost) report += "lost " + std::to_string(lost = readers.lost()) + "\n";
            if (newcomer && !newcomer_told)
                if (auto got = newcomer->first_download()) {
                    newcomer_told = true;
                    report += "newcomer " + std::to_string(got->first) + " " + std::to_string(got->second) + "\n";
                }
            if (newcomer && newcomer->lost() && !newcomer_loss_told) {
                newcomer_loss_told = true;
                report += "newcomer_lost " + one_line(newcomer->first_loss()) + "\n";
            }
            if (newcomer && !newcomer->error().empty() && !newcomer_loss_told) {
                newcomer_loss_told = true;
                report += "newcomer_lost " + one_line(newcomer->error()) + "\n";
            }
            if (readers.frames() / 100 != frames / 100) {
                frames = readers.frames();
                report += "frames " + std::to_string(frames) + " " + std::to_string(readers.late_frames()) + " " +
                          std::to_string(readers.longest_frame_ms()) + "\n";
            }
            if (!report.empty() && !write_all(kChildReportFd, report)) break;
            report.clear();
            if (::poll(&in, 1, 10) <= 0) continue;
            char buffer[256];
            const ssize_t got = ::read(0, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            input.append(buffer, static_cast<std::size_t>(got));
            for (std::size_t end; (end = input.find('\n')) != std::string::npos; input.erase(0, end + 1)) {
                const std::string command = input.substr(0, end);
                if (command == "count") readers.count_frames();
                else if (command == "newcomer" && !newcomer)
                    newcomer.emplace(1, kNewcomerId, static_cast<std::uint16_t>(port));
            }
        }
    }
}

[[maybe_unused]] const bool kIsReadersChild = register_child_benchmark(kReadersVariable, kReadersBenchmark, run_child_readers);

// The readers' process as the bench sees it. Dropping it stops the readers and reaps the process;
// the process also ends with this one, however this one ends.
class ReadingPlayers {
public:
    ReadingPlayers(std::size_t n, std::uint16_t port)
        : n_(n),
          child_(kReadersVariable, child_spec(n, port), kReadersBenchmark, "the readers' process",
                 [this](std::string_view line) { take_report(line); }) {}
    ReadingPlayers(const ReadingPlayers&) = delete;
    ReadingPlayers& operator=(const ReadingPlayers&) = delete;

    bool ready() const { return ready_; }
    std::size_t joined() const { return joined_; }
    std::size_t lost() const { return lost_; }
    std::size_t kept() const { return n_ - std::min<std::size_t>(lost_, n_); }
    std::string first_loss() const {
        std::lock_guard lock(mutex_);
        return first_loss_;
    }
    // Why the process cannot run its readers; empty while it can.
    std::string error() const { return child_.error(); }
    void start_newcomer() { child_.tell("newcomer\n"); }
    void count_frames() { child_.tell("count\n"); }
    // The newcomer's download: ms from its connect, and bytes; nothing before it arrived.
    std::optional<std::pair<double, std::size_t>> newcomer() const {
        std::lock_guard lock(mutex_);
        return newcomer_;
    }
    std::optional<std::string> newcomer_lost() const {
        std::lock_guard lock(mutex_);
        return newcomer_lost_;
    }
    std::size_t frames() const { return frames_; }
    std::size_t late_frames() const { return late_frames_; }
    double longest_frame_ms() const { return longest_frame_ms_; }

private:
    void take_report(std::string_view line) {
        const std::size_t space = line.find(' ');
        const std::string_view key = line.substr(0, space);
        const std::string value(space == std::string_view::npos ? std::string_view() : line.substr(space + 1));
        std::istringstream values(value);
        std::lock_guard lock(mutex_);
        if (key == "ready") ready_ = true;
        else if (key == "joined") joined_ = std::strtoull(value.c_str(), nullptr, 10);
        else if (key == "lost") lost_ = std::strtoull(value.c_str(), nullptr, 10);
        else if (key == "loss") first_loss_ = value;
        else if (key == "newcomer_lost") newcomer_lost_ = value;
        else if (key == "newcomer") {
            double ms = 0.0;
            std::size_t bytes = 0;
            if (values >> ms >> bytes) newcomer_.emplace(ms, bytes);
        } else if (key == "frames") {
            std::size_t frames = 0, late = 0;
            double longest = 0.0;
            if (values >> frames >> late >> longest) {
                frames_ = frames;
                late_frames_ = late;
                longest_frame_ms_ = longest;
            }
        }
    }

    std::size_t n_;
    std::atomic<bool> ready_ = false;
    std::atomic<std::size_t> joined_ = 0, lost_ = 0, frames_ = 0, late_frames_ = 0;
    std::atomic<double> longest_frame_ms_ = 0.0;
    mutable std::mutex mutex_;
    std::optional<std::pair<double, std::size_t>> newcomer_;
    std::optional<std::string> newcomer_lost_;
    std::string first_loss_;
    WatchedChild child_;
};

// Starts the readers' process and paces the host until it has its readers joined (at most 60 s);
// the error when it does not.
std::optional<std::string> join_readers(Host& host, ReadingPlayers& readers, std::size_t n) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline && readers.error().empty() && (!readers.ready() || readers.joined() < n))
        host.paced_step();
    if (!readers.error().empty()) return readers.error();
    if (!readers.ready()) return std::string("the readers' process did not start within 60 s");
    if (readers.joined() < n)
        return "only " + std::to_string(readers.joined()) + " of " + std::to_string(n) + " readers joined within 60 s" +
               (readers.lost() ? ": " + readers.first_loss() : std::string());
    return std::nullopt;
}

// What went wrong for the readers and the newcomer, for the row's label; empty when nothing did.
std::string mishaps(const ReadingPlayers& readers) {
    std::vector<std::string> lines;
    if (readers.lost()) lines.push_back("a reader was let go: " + readers.first_loss());
    if (auto why = readers.newcomer_lost()) lines.push_back("the newcomer was let go: " + *why);
    if (!readers.error().empty()) lines.push_back(readers.error());
    std::string text;
    for (const std::string& line : lines) text += (text.empty() ? "" : "; ") + line;
    return text;
}

// The bytes waiting in the lobby's transport for a player (0 when none reports it).
std::size_t waiting_for(const Server& server, const std::string& player) {
    for (const auto& transport : server.transports)
        if (auto waiting = transport->waiting_bytes(player)) return *waiting;
    return 0;
}

void BM_ReadersBehindFastChange(benchmark::State& state) {
    if (!base_mod().error.empty()) {
        state.SkipWithError(base_mod().error.c_str());
        return;
    }
    const auto n = static_cast<std::size_t>(state.range(0));
    const bool with_newcomer = state.range(1) != 0;
    // Timed by the clock, not by passes, so that passes that overrun do not stretch the run; but
    // the change goes on until it has changed every chunk of its pool, so that the world's own
    // growth is the same in every row.
    constexpr auto kChange = std::chrono::seconds(25);
    constexpr auto kChangeBound = std::chrono::seconds(45);
    constexpr std::size_t kPool = 500;
    constexpr auto kNewcomerAt = std::chrono::seconds(5);  // into the change
    constexpr double kNewcomerBound = 20.0;                // seconds: until the change ends
    constexpr auto kSettleBound = std::chrono::seconds(15);
    constexpr std::int64_t kNear = 3;  // chunks this close to the spawn (in x and z) stay as they are
    constexpr std::size_t kBehindBytes = 128 * 1024;
    double memory_peak_mb = 0.0, memory_settled_mb = 0.0, newcomer_s = -1.0, changed_mb = 0.0, behind_sum = 0.0;
    std::size_t kept = 0, behind_max = 0, changed = 0, distinct = 0, pool_chunks = 0, world_chunks = 0;
    std::size_t frames = 0, late = 0, passes = 0;
    double longest_frame = 0.0, settle_s = -1.0, change_s = 0.0, join_s = 0.0;
    std::vector<double> cpu;
    std::string label;
    for (auto _ : state) {
        auto loaded = World::load_bytes(grown_world(), "Bench", *base_mod().assets);
        Host host(std::get<World>(std::move(loaded)));
        Filler filler(*base_mod().assets);
        if (!filler.usable()) {
            state.SkipWithError("the base mod lacks the terrain's blocks");
            return;
        }
        for (int i = 0; i < 100; ++i) host.paced_step();
        const auto joining = Clock::now();
        ReadingPlayers readers(n, host.port.load());
        if (auto error = join_readers(host, readers, n)) {
            state.SkipWithError(error->c_str());
            return;
        }
        join_s = std::chrono::duration<double>(Clock::now() - joining).count();
        for (int i = 0; i < 50; ++i) host.paced_step();

        // The loaded chunks away from the spawn, the farthest first.
        std::vector<ChunkLocation> far;
        {
            const World& world = host.server->game_state.borrow()->world;
            world_chunks = world.chunks.size();
            far = far_chunks(world, kPool, kNear);
        }
        if (far.empty()) {
            state.SkipWithError("no loaded chunk lies away from the spawn");
            return;
        }
        pool_chunks = far.size();
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < n; ++i) ids.push_back("STEAM_" + std::to_string(kFirstReaderId + i));

        readers.count_frames();
        const double memory_start_mb = allocated_mb();
        const auto sample_memory = [&] { memory_peak_mb = std::max(memory_peak_mb, allocated_mb() - memory_start_mb); };
        const auto changing = Clock::now();
        bool newcomer_started = false;
        for (passes = 0; Clock::now() - changing < (changed < far.size() ? kChangeBound : kChange); ++passes) {
            if (passes % 2 == 0) {
                auto gs = host.server->game_state.borrow_mut();
                const ChunkLocation at = far[changed++ % far.size()];
                Chunk* chunk = gs->world.get_chunk(at);
                filler.fill(*chunk);
                gs->world.changed_chunks.insert(ChangedChunk{at, true});
                changed_mb += static_cast<double>(record_size(*chunk)) / 1e6;
            }
            if (with_newcomer && !newcomer_started && Clock::now() - changing >= kNewcomerAt) {
                readers.start_newcomer();
                newcomer_started = true;
            }
            cpu.push_back(host.step());
            std::size_t behind = 0;
            for (const std::string& id : ids) behind += waiting_for(*host.server, id) > kBehindBytes;
            behind_max = std::max(behind_max, behind);
            behind_sum += static_cast<double>(behind);
            if (passes % 10 == 0) sample_memory();
            host.next = std::max(host.next + kPeriod, Clock::now());
            std::this_thread::sleep_until(host.next);
        }
        change_s = std::chrono::duration<double>(Clock::now() - changing).count();
        sample_memory();
        frames = readers.frames();
        late = readers.late_frames();
        longest_frame = readers.longest_frame_ms();
        distinct = std::min(changed, far.size());

        // What is left once the readers hold everything (nothing waits for any of them for a
        // second), or are gone.
        const auto settling = Clock::now();
        std::size_t quiet = 0;
        for (std::size_t pass = 0; Clock::now() - settling < kSettleBound && quiet < 100; ++pass) {
            host.paced_step();
            const bool all_quiet = std::all_of(
                ids.begin(), ids.end(), [&](const std::string& id) { return waiting_for(*host.server, id) < 4096; });
            quiet = all_quiet ? quiet + 1 : 0;
            if (pass % 10 == 0) sample_memory();
        }
        if (quiet >= 100) settle_s = std::chrono::duration<double>(Clock::now() - settling).count();
        memory_settled_mb = allocated_mb() - memory_start_mb;
        kept = readers.kept();
        label = mishaps(readers);
        if (auto got = readers.newcomer()) {
            if (got->first <= kNewcomerBound * 1000.0) newcomer_s = got->first / 1000.0;
            else
                label += (label.empty() ? "" : "; ") +
                         ("the newcomer's world came after " + std::to_string(got->first / 1000.0) + " s");
        }
    }
    if (!label.empty()) state.SetLabel(label);
    state.counters["readers"] = static_cast<double>(n);
    state.counters["readers_kept"] = static_cast<double>(kept);
    state.counters["join_s"] = join_s;
    state.counters["world_mb"] = static_cast<double>(grown_world().size()) / 1e6;
    state.counters["change_mb_per_s"] = change_s > 0.0 ? changed_mb / change_s : 0.0;
    state.counters["passes_per_s"] = change_s > 0.0 ? static_cast<double>(passes) / change_s : 0.0;
    state.counters["chunks_changed"] = static_cast<double>(distinct);
    state.counters["pool_chunks"] = static_cast<double>(pool_chunks);
    state.counters["world_chunks"] = static_cast<double>(world_chunks);
    state.counters["memory_peak_mb"] = memory_peak_mb;
    state.counters["memory_settled_mb"] = memory_settled_mb;
    state.counters["settle_s"] = settle_s;
    if (with_newcomer) state.counters["newcomer_s"] = newcomer_s;
    state.counters["tick_cpu_p50_ms"] = percentile(cpu, 0.5);
    state.counters["tick_cpu_p99_ms"] = percentile(cpu, 0.99);
    state.counters["tick_cpu_max_ms"] = percentile(cpu, 1.0);
    if (n == 0) return;
    state.counters["behind_max"] = static_cast<double>(behind_max);
    state.counters["behind_mean"] = passes ? behind_sum / static_cast<double>(passes) : 0.0;
    state.counters["reader_frames_late_pct"] =
        frames ? 100.0 * static_cast<double>(late) / static_cast<double>(frames) : 0.0;
    state.counters["reader_frame_max_ms"] = longest_frame;
}
BENCHMARK(BM_ReadersBehindFastChange)
    ->ArgNames({"readers", "newcomer"})
    ->Args({48, 1})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// The grown world with the loaded chunks nearest the spawn filled with random blocks, the nearest
// first, until it saves as about `target` bytes (kept under the 32 MiB a client takes); made once.
struct LargeWorld {
    std::vector<std::uint8_t> bytes;
    std::vector<ChunkLocation> filled;  // nearest the spawn first
};

const LargeWorld& large_world() {
    static const LargeWorld made = [] {
        constexpr std::size_t kTarget = 30'000'000;
        LargeWorld large;
        auto loaded = World::load_bytes(grown_world(), "Bench", *base_mod().assets);
        auto* world = std::get_if<World>(&loaded);
        Filler filler(*base_mod().assets);
        if (!world || !filler.usable()) return large;
        const ChunkLocation spawn = spawn_chunk(*world);
        std::vector<ChunkLocation> near;
        for (const auto& [at, chunk] : world->chunks) near.push_back(at);
        const auto distance = [&](const ChunkLocation& c) {
            const std::int64_t dx = c.x - spawn.x, dy = c.y - spawn.y, dz = c.z - spawn.z;
            return dx * dx + dy * dy + dz * dz;
        };
        std::stable_sort(near.begin(), near.end(),
                         [&](const auto& a, const auto& b) { return distance(a) < distance(b); });
        std::size_t size = world->save().size();
        for (const ChunkLocation& at : near) {
            if (size >= kTarget) break;
            Chunk* chunk = world->get_chunk(at);
            const std::size_t before = record_size(*chunk);
            filler.fill(*chunk);
            const std::size_t after = record_size(*chunk);
            size += after - std::min(before, after);
            large.filled.push_back(at);
        }
        large.bytes = world->save();
        return large;
    }();
    return made;
}

void BM_NewcomerDownloadRate(benchmark::State& state) {
    if (!base_mod().error.empty()) {
        state.SkipWithError(base_mod().error.c_str());
        return;
    }
    const auto per_pass = static_cast<std::size_t>(state.range(0));
    constexpr std::size_t kReaders = 2;
    constexpr auto kNewcomerAt = std::chrono::seconds(3);  // into the change
    constexpr auto kWait = std::chrono::seconds(40);       // for the newcomer
    const LargeWorld& large = large_world();
    if (large.bytes.empty() || large.filled.empty()) {
        state.SkipWithError("the large world could not be made");
        return;
    }
    double seconds = -1.0, download_mb = 0.0, memory_peak_mb = 0.0;
    std::size_t kept = 0;
    std::vector<double> cpu;
    std::string label;
    for (auto _ : state) {
        auto loaded = World::load_bytes(large.bytes, "Bench", *base_mod().assets);
        auto* world = std::get_if<World>(&loaded);
        if (!world) {
            state.SkipWithError(std::get<std::string>(loaded).c_str());
            return;
        }
        Host host(std::move(*world));
        Filler filler(*base_mod().assets);
        for (int i = 0; i < 100; ++i) host.paced_step();
        ReadingPlayers readers(kReaders, host.port.load());
        if (auto error = join_readers(host, readers, kReaders)) {
            state.SkipWithError(error->c_str());
            return;
        }
        for (int i = 0; i < 50; ++i) host.paced_step();

        const double memory_start_mb = allocated_mb();
        std::size_t next_chunk = 0;
        const auto changing = Clock::now();
        std::optional<Clock::time_point> newcomer_started;
        for (std::size_t pass = 0; !newcomer_started || Clock::now() - *newcomer_started < kWait; ++pass) {
            {
                auto gs = host.server->game_state.borrow_mut();
                for (std::size_t k = 0; k < per_pass; ++k) {
                    const ChunkLocation at = large.filled[next_chunk++ % large.filled.size()];
                    filler.fill(*gs->world.get_chunk(at));
                    gs->world.changed_chunks.insert(ChangedChunk{at, true});
                }
            }
            if (!newcomer_started && Clock::now() - changing >= kNewcomerAt) {
                readers.start_newcomer();
                newcomer_started = Clock::now();
            }
            const double pass_cpu = host.paced_step();
            if (newcomer_started) cpu.push_back(pass_cpu);
            if (pass % 10 == 0) memory_peak_mb = std::max(memory_peak_mb, allocated_mb() - memory_start_mb);
            if (readers.newcomer() || readers.newcomer_lost() || !readers.error().empty()) break;
        }
        memory_peak_mb = std::max(memory_peak_mb, allocated_mb() - memory_start_mb);
        kept = readers.kept();
        if (auto got = readers.newcomer()) {
            seconds = got->first / 1000.0;
            download_mb = static_cast<double>(got->second) / 1e6;
        }
        label = mishaps(readers);
    }
    if (!label.empty()) state.SetLabel(label);
    state.counters["chunks_per_pass"] = static_cast<double>(per_pass);
    state.counters["world_mb"] = static_cast<double>(large.bytes.size()) / 1e6;
    state.counters["chunks_filled"] = static_cast<double>(large.filled.size());
    state.counters["readers_kept"] = static_cast<double>(kept);
    state.counters["newcomer_s"] = seconds;
    state.counters["download_mb"] = download_mb;
    state.counters["download_mb_per_s"] = seconds > 0.0 ? download_mb / seconds : 0.0;
    state.counters["memory_peak_mb"] = memory_peak_mb;
    state.counters["tick_cpu_p50_ms"] = percentile(cpu, 0.5);
    state.counters["tick_cpu_p99_ms"] = percentile(cpu, 0.99);
    state.counters["tick_cpu_max_ms"] = percentile(cpu, 1.0);
}
BENCHMARK(BM_NewcomerDownloadRate)
    ->ArgNames({"per_pass"})
    ->Arg(2)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
