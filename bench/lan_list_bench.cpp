// The LAN servers list under forged announcements, as the servers window runs it: one update and
// one look at the list per 16.7 ms frame, for 20 s, with a real host on 127.0.0.2 announcing once
// a second (every hundredth tick of 9.97 ms) and forgers on 127.0.0.3 onwards. The datagrams go over loopback; the listener's clock
// is the benchmark's own, moved one frame at a time, so every row is the same schedule however
// loaded the machine is.
//
// Arguments: forging addresses; ports each announces; how often each port is announced, in ms;
// and how:
//   0  already running when the window opens (their first announcements spread over one period);
//   1  the same, but they begin 6 s after the window opened, when the host has long been listed;
//   2  each address announces a new port every time;
//   3  they begin all at once 1 ms after the host's first announcement was read.
//
// Reported: `listed`, the fraction of frames in which the host is listed, counted from its first
// announcement (from the forgers' start in modes 1 and 3); `shown`, the mean number of entries listed;
// `frame_cpu_mean_us`, `frame_cpu_p99_us` and `frame_cpu_max_us`, the thread CPU time of one
// frame's update and look at the list.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench_stats.hpp"
#include "networking/steam_discovery.hpp"
#include "platform/datagram_socket.hpp"
#include "server_discover.hpp"

using namespace kest;
using kest::bench::thread_cpu_ms;
using platform::DatagramSocket;
using platform::SocketAddress;

namespace {

using Clock = ServerDiscover::Clock;
constexpr auto kFrame = std::chrono::nanoseconds(16'666'667);
constexpr auto kRun = std::chrono::seconds(20);

DatagramSocket socket_at(std::uint32_t address) {
    return std::get<DatagramSocket>(DatagramSocket::bind(SocketAddress{address, 0}));
}

struct Sender {
    std::size_t socket;  // of the sender's address
    Clock::duration next;
    Clock::duration period;
    std::uint16_t port;
};

void BM_LanListUnderForgers(benchmark::State& state) {
    const auto addresses = static_cast<std::uint32_t>(state.range(0));
    const auto ports = static_cast<std::uint32_t>(state.range(1));
    const auto period = std::chrono::milliseconds(state.range(2));
    const auto mode = state.range(3);
    constexpr auto host_first = std::chrono::milliseconds(300);
    // In mode 3 the host's first announcement is read in the frame at 300 ms.
    const auto forgers_start = mode == 1   ? Clock::duration(std::chrono::seconds(6))
                               : mode == 3 ? Clock::duration(host_first + std::chrono::milliseconds(1))
                                           : Clock::duration::zero();

    double listed = 0, counted = 0, shown = 0, frames = 0;
    std::vector<double> cpu;
    for (auto _ : state) {
        Clock::time_point now{};
        ServerDiscover::Options options;
        options.listen = SocketAddress{SocketAddress::kLoopback, 0};
        options.output = [](std::string_view) {};
        options.now = [&] { return now; };
        ServerDiscover discover(options);
        discover.update();
        const SocketAddress to{SocketAddress::kLoopback, discover.local_port()};

        // Each address's first port first, so that every address has an early entry.
        const auto spread = mode == 3 ? Clock::duration::zero() : Clock::duration(period);
        std::vector<DatagramSocket> sockets;
        sockets.push_back(socket_at(SocketAddress::kLoopback + 1));
        Sender host{0, host_first, std::chrono::milliseconds(997), 42202};
        std::vector<Sender> forgers;
        for (std::uint32_t i = 0; i < addresses; ++i) {
            sockets.push_back(socket_at(SocketAddress::kLoopback + 2 + i));
            for (std::uint32_t p = 0; p < ports; ++p) {
                const auto phase = spread * (p * addresses + i) / (addresses * ports);
                forgers.push_back({sockets.size() - 1, forgers_start + phase, period,
                                   static_cast<std::uint16_t>(20000 + i * ports + p)});
            }
        }
        std::uint16_t fresh = 1;
        const std::string real = "127.0.0.2:42202";
        const auto count_from = std::max(Clock::duration(host_first), forgers_start);

        for (Clock::duration t{}; t < kRun; t += kFrame) {
            now = Clock::time_point{} + t;
            if (host.next <= t) {
                benchmark::DoNotOptimize(sockets[host.socket].send_to(discovery_datagram(host.port), to));
                host.next += host.period;
            }
            for (auto& f : forgers) {
                while (f.next <= t) {
                    if (mode == 2) {
                        f.port = fresh;
                        fresh = static_cast<std::uint16_t>(fresh % 65535 + 1);
                    }
                    benchmark::DoNotOptimize(sockets[f.socket].send_to(discovery_datagram(f.port), to));
                    f.next += f.period;
                }
            }
            const double before = thread_cpu_ms();
            discover.update();
            const auto servers = discover.servers();
            cpu.push_back((thread_cpu_ms() - before) * 1000.0);
            frames += 1;
            shown += static_cast<double>(servers.size());
            if (t >= count_from) {
                counted += 1;
                if (std::find(servers.begin(), servers.end(), real) != servers.end()) listed += 1;
            }
        }
    }
    state.counters["listed"] = counted ? listed / counted : 0.0;
    state.counters["shown"] = frames ? shown / frames : 0.0;
    double sum = 0;
    for (double c : cpu) sum += c;
    state.counters["frame_cpu_mean_us"] = cpu.empty() ? 0.0 : sum / static_cast<double>(cpu.size());
    state.counters["frame_cpu_p99_us"] = bench::percentile(cpu, 0.99);
    state.counters["frame_cpu_max_us"] = bench::percentile(cpu, 1.0);
}
BENCHMARK(BM_LanListUnderForgers)
    ->ArgNames({"addresses", "ports", "period_ms", "mode"})
    ->Args({0, 1, 1000, 0})
    ->Args({40, 1, 500, 0})
    ->Args({40, 1, 800, 0})
    ->Args({32, 8, 900, 0})
    ->Args({200, 1, 250, 0})
    ->Args({200, 1, 1000, 0})
    ->Args({200, 1, 1000, 1})
    ->Args({32, 8, 800, 3})
    ->Args({32, 8, 900, 3})
    ->Args({32, 8, 990, 3})
    ->Args({32, 8, 1000, 3})
    ->Args({200, 1, 250, 2})
    ->Args({200, 1, 20, 2})
    ->Args({1000, 1, 100, 2})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
