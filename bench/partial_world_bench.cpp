// Per-tick updates of a host world with 50 loaded chunks of terrain-like fill, 100 entities and 8
// players: the encoded size of an idle tick and of a tick with one changed chunk, the host's cost
// to build and encode an update, and the client's cost to decode and apply it.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "partial_world.hpp"
#include "util/rng.hpp"

using namespace kest;

namespace {

// The script compiler always returns no error, and nothing is watched. to_prefab returns either an
// error text or the prefab, and an error throws, so a bad voxel stops Bench construction instead
// of yielding a null prefab.
std::shared_ptr<const VoxelPrefab> make_voxel(std::string_view id, bool air = false) {
    VoxelLoadServices s;
    s.compile_script = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    s.watch_scripts = false;
    auto b = VoxelBuilder::create(id, std::string(id), VoxelRotation::Up, "bench.lua");
    if (air) b.with_no_clip().clear_colliders();
    auto r = std::move(b).to_prefab(s);
    if (auto* e = std::get_if<std::string>(&r)) throw std::runtime_error(*e);
    return std::get<std::shared_ptr<const VoxelPrefab>>(std::move(r));
}

// Holds one host world and one replica client that every benchmark shares through bench().
struct Bench {
    std::shared_ptr<Assets> assets = std::make_shared<Assets>();
    World host{"host", 1};
    std::vector<VoxelVariantHandle> solids;
    ReplicaClient client;

    Bench() {
        auto air = make_voxel("Air:Kestrunia", true);
        assets->voxel_prefabs.insert_or_assign(air->identifier, air);
        for (const char* id : {"Stone:Bench", "Dirt:Bench", "Grass:Bench", "Ore:Bench"}) {
            auto p = make_voxel(id);
            assets->voxel_prefabs.insert_or_assign(p->identifier, p);
            solids.push_back(p->get_variant());
        }
        auto built = EntityBuilder::create("Mob:Bench", "Mob", "bench.lua")
                         .to_prefab([](const std::string&) { return std::optional<std::string>(); },
                                    [](std::string path) { return Reloader::unwatched(std::move(path)); });
        auto mob = std::get<std::shared_ptr<const EntityPrefab>>(std::move(built));
        assets->entity_prefabs.insert_or_assign(mob->identifier, mob);

        Xoshiro256pp rng(3);
        const auto air_variant = air->get_variant();
        // Builds a 5 by 5 grid of columns with x and z from -2 to 2, two chunks high, which makes
        // 50 chunks; each cy = 1 chunk stays all air.
        for (std::int64_t cx = -2; cx < 3; ++cx)
            for (std::int64_t cz = -2; cz < 3; ++cz)
                for (std::int64_t cy = 0; cy < 2; ++cy) {
                    const ChunkLocation at{cx, cy, cz};
                    Chunk& chunk = host.chunks.insert_or_assign(at, Chunk(at, air_variant)).first->second;
                    if (cy == 1) continue;  // sky
                    for (std::uint64_t z = 0; z < 32; ++z)
                        for (std::uint64_t x = 0; x < 32; ++x) {
                            // Column heights run from 20 to 22. For height 21, y = 20 is grass, y
                            // = 17 to 19 are dirt (y + 4 >= 21), and y = 0 to 16 are stone, with 1
                            // in 50 turned to ore.
                            const std::uint64_t height = 20 + rng.next_u64() % 3;
                            for (std::uint64_t y = 0; y < height; ++y) {
                                const auto& v = y + 1 == height ? solids[2]
                                                : y + 4 >= height ? solids[1]
                                                : rng.next_u64() % 50 == 0 ? solids[3]
                                                                           : solids[0];
                                chunk.set_voxel(x, y, z, v);
                            }
                        }
                    chunk.generation_state = 2;
                }
        for (int i = 0; i < 100; ++i) {
            Entity e;
            e.prefab = mob;
            // Places 100 mobs in a 10 by 10 grid spaced 3.1 by 2.7, at y 24, just above the
            // tallest terrain at 22.
            e.position = {double(i % 10) * 3.1, 24.0, double(i / 10) * 2.7};
            e.velocity = {0.5, 0.0, -0.25};
            e.metadata.set("Health", MetaData::i64(20));
            host.spawn_entity(std::move(e));
        }
        // The player keys match the ids that online() reports.
        for (int i = 0; i < 8; ++i) host.players["STEAM_7656119800000000" + std::to_string(i)] = std::nullopt;
        host.metadata.set("Weather", MetaData::string("clear"));

        client.game_state = make_game_state(World("replica", 0), assets);
        // The replica starts from the whole world, as after the world download.
        for (const auto& [at, chunk] : host.chunks) host.changed_chunks.insert({at, true});
        PartialWorld::apply(PartialWorld::create_partial(host, online()), client);
    }

    static std::vector<OnlinePlayer> online() {
        std::vector<OnlinePlayer> out;
        for (int i = 0; i < 8; ++i) out.push_back({"STEAM_7656119800000000" + std::to_string(i), 0.0f});
        return out;
    }

    // One voxel of chunk (0, 0, 0) set to a solid other than the one it holds.
    void change_one_chunk(std::uint64_t i) {
        const auto x = static_cast<std::int64_t>(i % 32);
        // Voxel y = 25 lies in chunk row 0 and above the terrain, so it starts as air. Each call
        // toggles it between stone and dirt, so the chunk always changes: the first call at x = 0
        // sets stone, and the call at i = 32 sets dirt.
        const bool first = same_variant(*host.get_voxel(x, 25, 3), solids[0]);
        host.set_voxel(x, 25, 3, solids[first ? 1 : 0]);
    }
};

Bench& bench() {
    // The function-local static builds the world once, on first use. Later benchmarks see any
    // voxel changes that earlier ones left behind.
    static Bench b;
    return b;
}

void BM_PartialWorldIdleTick(benchmark::State& state) {
    Bench& b = bench();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::vector<std::uint8_t> wire = PartialWorld::create_partial(b.host, Bench::online()).serialize();
        // Only the last iteration's encoded size is kept for the counter.
        bytes = wire.size();
        benchmark::DoNotOptimize(wire.data());
    }
    state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_PartialWorldIdleTick)->Unit(benchmark::kMicrosecond);

void BM_PartialWorldOneChangedChunk(benchmark::State& state) {
    Bench& b = bench();
    std::size_t bytes = 0;
    std::uint64_t i = 0;
    for (auto _ : state) {
        b.change_one_chunk(i++);
        std::vector<std::uint8_t> wire = PartialWorld::create_partial(b.host, Bench::online()).serialize();
        bytes = wire.size();
        benchmark::DoNotOptimize(wire.data());
    }
    state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_PartialWorldOneChangedChunk)->Unit(benchmark::kMicrosecond);

// Decode and apply on the client, for an idle tick (arg 0) and a one-chunk tick (arg 1).
void BM_PartialWorldDecodeApply(benchmark::State& state) {
    Bench& b = bench();
    // Argument 1 changes one voxel once, before encoding. Every iteration then decodes and applies
    // the same encoded update.
    if (state.range(0)) b.change_one_chunk(7);
    const std::vector<std::uint8_t> wire = PartialWorld::create_partial(b.host, Bench::online()).serialize();
    for (auto _ : state) {
        auto decoded = PartialWorld::deserialize(wire);
        // If decoding failed, std::get throws bad_variant_access and the benchmark stops.
        PartialWorld::apply(std::get<PartialWorld>(std::move(decoded)), b.client);
    }
    state.counters["bytes"] = double(wire.size());
}
BENCHMARK(BM_PartialWorldDecodeApply)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
