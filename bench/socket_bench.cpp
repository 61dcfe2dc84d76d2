// BM_ListenPassBesideSilentPeers: what a host's pass costs the socket layer when some connections
// read nothing: silent peers (connected, then never acknowledging) that were each sent 2 MiB,
// beside one player that keeps up. Each pass is what the game's transport does: a pump, a message
// to the player, a flush.
//
// BM_TakenThroughALink/round_trip_ms/loss_per_mille: what a reader that takes everything gets
// through a relay that delays every datagram by half the round trip each way and drops the given
// share of them at random each way, the listen socket pumped every 10 ms and handed messages as
// the game's transport hands them (test::read_through_link): MB/s over 5 s after 3 s of warming up.
//
// BM_TakenThroughABottleneck: the same reader behind a relay that passes at most 4 MB/s towards it
// and drops what overflows a queue of 256 KiB there: MB/s, and the share of the datagrams towards
// the reader that the queue dropped while measured.
//
// BM_TwoReadersThroughOneBottleneck/round_trip_ms/second_late_ms: two such readers of one listen
// socket, each through a relay of its own, both through one bottleneck of 4 MB/s and one queue of
// 256 KiB towards them (test::read_through_links); the second connects the given time after the
// first. MB/s of each over the same 20 s after 3 s of warming up (from when both were connected),
// the split (the larger over the smaller), and the share of the datagrams towards each that the
// queue dropped while measured, of each and averaged over the two. Its relays keep two cores busy.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "bench_stats.hpp"
#include "platform/sockets.hpp"
#include "support/link_reader.hpp"
#include "support/raw_peer.hpp"
#include "support/udp_support.hpp"

using namespace kest;
using namespace std::chrono_literals;

namespace {

using platform::ConnectionHandle;
using platform::ConnectionState;
using platform::SocketHost;

void BM_ListenPassBesideSilentPeers(benchmark::State& state) {
    const auto silent_count = static_cast<std::size_t>(state.range(0));
    platform::SocketConfig config;
    config.output = [](std::string_view) {};
    config.max_handshakes_per_address = 64;
    auto listen = std::get<std::unique_ptr<SocketHost>>(SocketHost::listen_ip(
        *test::platform_client(1), platform::SocketAddress{platform::SocketAddress::kLoopback, 0}, config));
    const std::uint16_t port = listen->bound_port();
    std::vector<ConnectionHandle> accepted;
    const auto accept_all = [&] {
        while (auto change = listen->next_status_change())
            if (change->state == ConnectionState::Connecting && listen->accept(change->connection) == platform::Result::OK)
                accepted.push_back(change->connection);
    };
    const auto message = [&](std::size_t size) {
        platform::Message m = listen->allocate_message(size);
        std::fill(m.data().begin(), m.data().end(), std::uint8_t{5});
        return m;
    };

    // The silent peers connect and greet from their own addresses, are sent 2 MiB each, then
    // acknowledge nothing more.
    std::vector<std::unique_ptr<test::RawPeer>> silent;
    for (std::size_t i = 0; i < silent_count; ++i) {
        const std::string from = "127.0.1." + std::to_string(i + 1);
        silent.push_back(std::make_unique<test::RawPeer>(port, std::nullopt, from.c_str()));
    }
    std::vector<bool> greeted(silent_count, false);
    for (int i = 0; i < 5000 && accepted.size() < silent_count; ++i) {
        listen->pump();
        for (std::size_t p = 0; p < silent_count; ++p) {
            silent[p]->pump();
            if (silent[p]->connected && !greeted[p]) {
                silent[p]->greet(2000 + p);
                greeted[p] = true;
            }
        }
        accept_all();
        std::this_thread::sleep_for(200us);
    }
    if (accepted.size() < silent_count) return state.SkipWithError("the silent peers did not all connect");
    for (ConnectionHandle c : accepted)
        for (int i = 0; i < 128; ++i) listen->send_message(c, message(SocketHost::kMaxMessageSize));
    listen->pump();

    // The player that keeps up.
    auto player = std::get<SocketHost::Outgoing>(SocketHost::connect_ip(
        *test::platform_client(1000), platform::SocketAddress{platform::SocketAddress::kLoopback, port}, {}));
    for (int i = 0; i < 5000 && accepted.size() == silent_count; ++i) {
        listen->pump();
        player.host->pump();
        accept_all();
        std::this_thread::sleep_for(200us);
    }
    if (accepted.size() == silent_count) return state.SkipWithError("the player did not connect");
    const ConnectionHandle to_player = accepted.back();

    std::vector<double> cpu;
    std::vector<platform::Message> received;
    std::size_t delivered = 0;
    for (auto _ : state) {
        const double before = bench::thread_cpu_ms();
        listen->pump();
        listen->send_message(to_player, message(1000));
        listen->flush(to_player);
        cpu.push_back(bench::thread_cpu_ms() - before);
        player.host->pump();
        delivered += static_cast<std::size_t>(std::max(0, player.host->receive(player.connection, received, 1000)));
        received.clear();
        std::this_thread::sleep_for(10ms);  // a pass
    }
    state.counters["pass_cpu_p50_ms"] = bench::percentile(cpu, 0.5);
    state.counters["pass_cpu_p99_ms"] = bench::percentile(cpu, 0.99);
    state.counters["delivered"] = static_cast<double>(delivered);
}
BENCHMARK(BM_ListenPassBesideSilentPeers)->Arg(8)->Arg(48)->Iterations(300)->Unit(benchmark::kMillisecond);

void BM_TakenThroughALink(benchmark::State& state) {
    const auto round_trip = std::chrono::milliseconds(state.range(0));
    const double loss = static_cast<double>(state.range(1)) / 1000.0;
    test::LinkReading got;
    for (auto _ : state) {
        got = test::read_through_link({.delay = std::chrono::duration_cast<std::chrono::microseconds>(round_trip) / 2, .loss = loss},
                                      3s, 5s);
    }
    if (!got.error.empty()) state.SetLabel(got.error);
    state.counters["mb_per_s"] = got.mb_per_s;
    state.counters["read_in_bursts"] = got.read_in_bursts ? 1.0 : 0.0;
}
BENCHMARK(BM_TakenThroughALink)
    ->ArgNames({"round_trip_ms", "loss_per_mille"})
    ->ArgsProduct({{0, 40, 80, 150, 300}, {0, 10, 30}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

void BM_TakenThroughABottleneck(benchmark::State& state) {
    const auto round_trip = std::chrono::milliseconds(state.range(0));
    test::LinkReading got;
    for (auto _ : state) {
        got = test::read_through_link(
            {.delay = std::chrono::duration_cast<std::chrono::microseconds>(round_trip) / 2, .rate = 4'000'000, .queue = 256 * 1024},
            3s, 5s);
    }
    if (!got.error.empty()) state.SetLabel(got.error);
    state.counters["mb_per_s"] = got.mb_per_s;
    state.counters["overflowed_pct"] = 100.0 * got.overflowed;
}
BENCHMARK(BM_TakenThroughABottleneck)->ArgNames({"round_trip_ms"})->Arg(0)->Arg(150)->Iterations(1)->Unit(benchmark::kSecond);

void BM_TwoReadersThroughOneBottleneck(benchmark::State& state) {
    const auto round_trip = std::chrono::milliseconds(state.range(0));
    const auto second_late = std::chrono::milliseconds(state.range(1));
    test::DelayRelay::SharedBottleneck bottleneck;
    const test::DelayRelay::Options link{.delay = std::chrono::duration_cast<std::chrono::microseconds>(round_trip) / 2,
                                         .rate = 4'000'000,
                                         .queue = 256 * 1024,
                                         .shared = &bottleneck};
    std::vector<test::LinkReading> got;
    for (auto _ : state) got = test::read_through_links({link, link}, 3s, 20s, second_late);
    if (!got.front().error.empty()) state.SetLabel(got.front().error);
    const double first = got[0].mb_per_s, second = got[1].mb_per_s;
    state.counters["first_mb_per_s"] = first;
    state.counters["second_mb_per_s"] = second;
    state.counters["split"] = std::max(first, second) / std::max(std::min(first, second), 1e-9);
    state.counters["first_overflowed_pct"] = 100.0 * got[0].overflowed;
    state.counters["second_overflowed_pct"] = 100.0 * got[1].overflowed;
    state.counters["overflowed_pct"] = 50.0 * (got[0].overflowed + got[1].overflowed);
}
BENCHMARK(BM_TwoReadersThroughOneBottleneck)
    ->ArgNames({"round_trip_ms", "second_late_ms"})
    ->Args({0, 0})
    ->Args({150, 0})
    ->Args({0, 3000})
    ->Args({150, 3000})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
