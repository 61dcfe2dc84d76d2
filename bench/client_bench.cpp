// The client's per-frame follow-up (ClientState::on_update) of a hosted world of five chunks
// with the player's entity: a frame that receives and applies one update with one changed chunk,
// and a frame with nothing to apply. Both include the input pass that sends the player's "Input".
#include <benchmark/benchmark.h>

#include <chrono>

#include "client_state.hpp"
#include "input.hpp"
#include "support/client_content.hpp"

using namespace kest;

namespace {

struct ClientBench {
    test::ServerContent content;
    World host;
    std::shared_ptr<test::ScriptedLink> link = std::make_shared<test::ScriptedLink>();
    ClientStateCell client;
    InputState input;
    ClientState::Clock::time_point now = ClientState::Clock::now();
    VoxelVariantHandle stone, dirt;

    ClientBench() : host(test::flat_world(content, "Bench")) {
        test::add_client_settings(content.assets);
        stone = content.variant("Stone:Kestrunia");
        dirt = content.variant("Dirt:Kestrunia");
        Entity player;
        player.prefab = content.player;
        player.position = {0.5, 10.0, 0.5};
        host.players[test::kClientPlayer] = host.spawn_entity(std::move(player));
        ClientSetup setup;
        setup.assets = content.shared_assets();
        setup.player_id = test::kClientPlayer;
        setup.transport = std::make_unique<test::ScriptedTransport>(link);
        setup.world_name = "Bench";
        client = ClientState::create(std::move(setup));
        input.focused = true;
        // The whole world first, as after the download; then frames until it is applied.
        for (const auto& [at, chunk] : host.chunks) host.changed_chunks.insert({at, true});
        send_tick();
        while (!client.borrow()->player_entity()) frame();
        for (int i = 0; i < 50; ++i) {  // a steady clock: one update a frame
            send_tick();
            frame();
        }
    }

    void send_tick() {
        ++host.tick;
        link->push({ServerNetworkMessage::PartialWorld{PartialWorld::create_partial(host, {{test::kClientPlayer, 0.0f}})}});
    }
    void change_one_chunk(std::uint64_t i) {
        const auto x = static_cast<std::int64_t>(i % 32);
        host.set_voxel(x, 9, 3, same_variant(*host.get_voxel(x, 9, 3), stone) ? dirt : stone);
    }
    // One frame of 10 ms, timed.
    double frame() {
        now += std::chrono::milliseconds(10);
        const auto start = std::chrono::steady_clock::now();
        ClientState::on_update(client, input, false, 0.01, now);
        const auto end = std::chrono::steady_clock::now();
        input.swap();
        link->sent.clear();
        return std::chrono::duration<double>(end - start).count();
    }
};

void BM_ClientFrameApplyingOneChangedChunk(benchmark::State& state) {
    ClientBench b;
    std::uint64_t i = 0;
    for (auto _ : state) {
        b.change_one_chunk(i++);
        b.send_tick();
        state.SetIterationTime(b.frame());
    }
    state.counters["tick"] = double(b.client.borrow()->game_state().borrow()->world.tick);
}
BENCHMARK(BM_ClientFrameApplyingOneChangedChunk)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ClientFrameWithNothingToApply(benchmark::State& state) {
    ClientBench b;
    for (auto _ : state) state.SetIterationTime(b.frame());
}
BENCHMARK(BM_ClientFrameWithNothingToApply)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
