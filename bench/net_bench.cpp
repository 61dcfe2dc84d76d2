// The network transport over 127.0.0.1: how fast a world download reaches a client (pumped as
// fast as possible, and paced as in the game: the host every 9.97 ms tick, the client every
// 16.7 ms frame), and what one host tick costs to send a per-tick update to 8 connected clients.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "support/udp_support.hpp"

using namespace kest;
using namespace std::chrono_literals;

namespace {

std::vector<std::uint8_t> world_body(std::size_t size) {
    std::vector<std::uint8_t> body(size);
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
    return body;
}

SteamNetworkOptions quiet() {
    auto o = test::udp_options();
    o.socket.output = [](std::string_view) {};
    return o;
}

// A host and `clients` clients, connected, each sent its world so that broadcasts reach it.
struct Session {
    std::unique_ptr<SteamNetwork> host;
    std::vector<std::unique_ptr<SteamNetwork>> clients;

    explicit Session(std::size_t count) {
        host = test::udp_host_with(1000, quiet());
        for (std::size_t i = 0; i < count; ++i) clients.push_back(test::udp_client_with(1001 + i, host->bound_port(), quiet()));
        std::size_t joined = 0;
        pump([&] {
            while (auto e = host->try_dequeue_event()) {
                if (auto* c = std::get_if<NetworkEvent::PlayerConnected>(&e->kind)) {
                    host->send_to_player(c->player, ServerNetworkMessage{ServerNetworkMessage::WorldDownload{{1}}});
                    ++joined;
                }
            }
            return joined == clients.size();
        });
        for (auto& c : clients) test::drain(*c);
    }
    void pump(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            host->process(1);
            for (auto& c : clients) c->process(1);
        }
    }
};

bool is_world(const NetworkEvent& e) {
    auto* m = std::get_if<NetworkEvent::ServerMessage>(&e.kind);
    return m && std::holds_alternative<ServerNetworkMessage::WorldDownload>(m->message.kind);
}

void BM_WorldDownloadPumpedFlatOut(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    Session session(1);
    const auto body = world_body(size);
    for (auto _ : state) {
        session.host->send_to_player("STEAM_1001", ServerNetworkMessage{ServerNetworkMessage::WorldDownload{body}});
        bool arrived = false;
        session.pump([&] {
            while (auto e = session.clients[0]->try_dequeue_event()) arrived |= is_world(*e);
            return arrived;
        });
        if (!arrived) state.SkipWithError("the world did not arrive");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_WorldDownloadPumpedFlatOut)->Arg(8 << 20)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_WorldDownloadPacedAsInGame(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    Session session(1);
    const auto body = world_body(size);
    std::atomic<bool> send{false}, stop{false};
    // The host transport lives on its server thread from here on.
    std::thread server([&] {
        auto next = std::chrono::steady_clock::now();
        for (std::uint64_t tick = 1; !stop; ++tick) {
            if (send.exchange(false))
                session.host->send_to_player("STEAM_1001", ServerNetworkMessage{ServerNetworkMessage::WorldDownload{body}});
            session.host->process(tick);
            next += 9970us;
            std::this_thread::sleep_until(next);
        }
    });
    for (auto _ : state) {
        send = true;
        bool arrived = false;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!arrived && std::chrono::steady_clock::now() < deadline) {
            session.clients[0]->process(1);
            while (auto e = session.clients[0]->try_dequeue_event()) arrived |= is_world(*e);
            std::this_thread::sleep_for(16700us);
        }
        if (!arrived) state.SkipWithError("the world did not arrive");
    }
    stop = true;
    server.join();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_WorldDownloadPacedAsInGame)->Arg(8 << 20)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// An update the size of a host's per-tick partial world: 100 entity records, 8 players, and with
// the argument set one changed chunk record of 12 KiB.
ServerNetworkMessage partial_world(bool changed_chunk) {
    PartialWorld update;
    update.tick = 1234;
    for (std::uint64_t i = 0; i < 100; ++i) update.entities.push_back({EntityId{i + 1}, std::vector<std::uint8_t>(72, 7)});
    for (int i = 0; i < 8; ++i) {
        const std::string id = "STEAM_100" + std::to_string(i + 1);
        update.players.emplace_back(id, EntityId{static_cast<std::uint64_t>(i + 1)});
        update.online_players.push_back(OnlinePlayer{id, 0.0f});
    }
    if (changed_chunk) update.chunks.push_back({ChunkLocation{0, 0, 0}, std::vector<std::uint8_t>(12 * 1024, 3), true});
    return ServerNetworkMessage{ServerNetworkMessage::PartialWorld{std::move(update)}};
}

void BM_HostTickSendsPartialWorldToEightClients(benchmark::State& state) {
    Session session(8);
    const ServerNetworkMessage update = partial_world(state.range(0) != 0);
    state.counters["encoded_bytes"] = static_cast<double>(update.serialize().size());
    // The clients take their data on a thread of their own, as other machines would.
    std::atomic<bool> stop{false};
    std::thread clients([&] {
        while (!stop) {
            for (auto& c : session.clients) {
                c->process(1);
                test::drain(*c);
            }
            std::this_thread::sleep_for(200us);
        }
    });
    // Timed: the broadcast of the tick's update and the pump that hands it to the sockets. Ticks
    // are a millisecond apart, so that the clients keep up as they would at 100 ticks a second.
    std::uint64_t tick = 1;
    for (auto _ : state) {
        ServerNetworkMessage message = update;
        const auto start = std::chrono::steady_clock::now();
        session.host->broadcast(std::move(message));
        session.host->process(tick++);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        std::this_thread::sleep_for(1ms);
    }
    stop = true;
    clients.join();
    while (auto e = session.host->try_dequeue_event())
        if (std::holds_alternative<NetworkEvent::PlayerDisconnected>(e->kind)) state.SkipWithError("a client fell behind");
}
BENCHMARK(BM_HostTickSendsPartialWorldToEightClients)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseManualTime();

}  // namespace
