// Meshing time per chunk on generated terrain (the surface chunk of 16 chunk columns), on a
// cave-like random fill and on a checkerboard (the worst case: every solid voxel shows six faces),
// on the fastest path this machine runs; terrain also on the baseline path.
// Read the median of the repetitions.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "chunk.hpp"
#include "chunk_mesh.hpp"
#include "noise/noise.hpp"
#include "util/rng.hpp"

using namespace kest;

namespace {

// Builds the voxel prefabs the generators place, once, without any mod on disk; `next_layer`
// counts the texture layers handed out so far.
struct Content {
    std::uint16_t next_layer = 0;
    VoxelVariantHandle air, floor, stone, dirt, grass, ore, leaves, blades, poppy;

    // Makes one prefab through the real builder with stub services: the script compiler gives back
    // no message, and each texture load is given the next layer number, so even a repeated image
    // name gets a layer of its own. A failed build throws with the builder's message.
    std::shared_ptr<const VoxelPrefab> make(std::string_view id, std::optional<VoxelModel> model) {
        VoxelLoadServices s;
        s.compile_script = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
        // Increments the member through the captured `this`, so the numbers run on across every
        // `make` call rather than restarting per prefab.
        s.load_texture = [this](std::string_view) -> std::variant<std::uint16_t, std::string> { return next_layer++; };
        s.watch_scripts = false;
        VoxelBuilder b = VoxelBuilder::create(id, std::string(id), "bench.lua");
        b.model = std::move(model);
        auto r = std::move(b).to_prefab(s);
        if (auto* e = std::get_if<std::string>(&r)) throw std::runtime_error(*e);
        return std::get<std::shared_ptr<const VoxelPrefab>>(std::move(r));
    }

    // Layer numbers follow the order of these calls, since all of them share the one counter.
    Content() {
        air = make("Air:Kestrunia", std::nullopt)->get_variant();
        floor = make("Floor:Kestrunia", VoxelModel::solid_cube_all_sides("floor.png"))->get_variant();
        stone = make("Stone:Kestrunia", VoxelModel::solid_cube_all_sides("stone.png"))->get_variant();
        dirt = make("Dirt:Kestrunia", VoxelModel::solid_cube_all_sides("dirt.png"))->get_variant();
        grass = make("Grass:Kestrunia", VoxelModel::solid_cube("grass_top.png", "grass_side.png", "dirt.png"))
                    ->get_variant();
        ore = make("CoalOre:Kestrunia", VoxelModel::solid_cube_all_sides("coal.png"))->get_variant();
        leaves = make("OakLeaves:Kestrunia", VoxelModel::transparent_cube_all_sides("leaves.png"))->get_variant();
        blades = make("GrassBlades:Kestrunia", VoxelModel::cross("blades.png"))->get_variant();
        poppy = make("Poppy:Kestrunia", VoxelModel::cross("poppy.png"))->get_variant();
    }
};

// A function-local static, so the prefabs are built on first use and shared by every chunk any
// benchmark here generates.
const Content& content() {
    static const Content c;
    return c;
}

// The chunk at height 0 of chunk column (cx, cz): floor at y 0, stone, dirt, grass on top, and a
// plant on about one grass voxel in eight.
Chunk terrain_chunk(const noise::TerrainNoise& terrain, std::int64_t cx, std::int64_t cz) {
    const Content& c = content();
    Chunk chunk(ChunkLocation{cx, 0, cz}, c.air);
    noise::ChunkNoiseMap map;
    terrain.fill_chunk_map(cx, cz, map);
    // The seed depends only on the column, so each run places the same plants; for column (-5, -5)
    // it is -39600, wrapped to an unsigned value.
    SplitMix64 rng{static_cast<std::uint64_t>(cx * 7919 + cz)};
    for (int x = 0; x < 32; ++x)
        for (int z = 0; z < 32; ++z) {
            const std::int64_t h = noise::column_height(map.at(x, z));
            // Stops at y 31, the chunk's top, even where the column is taller.
            for (std::int64_t y = 0; y <= h && y < 32; ++y) {
                // Floor wins at y 0, then grass at the top and dirt just below. For h = 5: floor
                // at 0, stone at 1 to 3, dirt at 4, grass at 5. A column taller than the chunk
                // ends in stone, or in dirt when h is 32.
                const VoxelVariantHandle& v = y == 0 ? c.floor : y == h ? c.grass : y == h - 1 ? c.dirt : c.stone;
                chunk.volume.set(x, y, z, v);
            }
            // Drawn for every column, planted or not, so each column uses exactly one number.
            const std::uint64_t r = rng.next();
            // Needs a top above the floor and room above it inside the chunk. `r % 8 == 0` keeps
            // one column in eight, and of those `r % 3 == 0` picks a poppy over blades.
            if (h >= 1 && h + 1 < 32 && r % 8 == 0) chunk.volume.set(x, h + 1, z, r % 3 == 0 ? c.poppy : c.blades);
        }
    return chunk;
}

std::vector<Chunk> terrain_chunks() {
    const noise::TerrainNoise terrain(0x5EEDF00DCAFEull);
    std::vector<Chunk> chunks;
    // Sixteen columns with cx and cz each taking -5, -2, 1 and 4.
    for (std::int64_t cx = 0; cx < 4; ++cx)
        for (std::int64_t cz = 0; cz < 4; ++cz) chunks.push_back(terrain_chunk(terrain, cx * 3 - 5, cz * 3 - 5));
    return chunks;
}

// Random stone with ore, dirt and some leaves, smoothed twice so that solid and open space
// gather into blobs and tunnels.
Chunk cave_chunk(std::uint64_t seed) {
    const Content& c = content();
    Xoshiro256pp rng(seed);
    std::vector<std::uint8_t> solid(kChunkVoxels);
    // Each voxel starts solid with a 55 in 100 chance.
    for (auto& s : solid) s = rng.next_u64() % 100 < 55;
    auto at = [&](int x, int y, int z) {
        // Cells outside the chunk count as solid, which pulls the edges towards solid.
        if (x < 0 || y < 0 || z < 0 || x > 31 || y > 31 || z > 31) return 1;
        return int(solid[local_index(x, y, z)]);
    };
    for (int step = 0; step < 2; ++step) {
        std::vector<std::uint8_t> next(kChunkVoxels);
        for (int z = 0; z < 32; ++z)
            for (int y = 0; y < 32; ++y)
                for (int x = 0; x < 32; ++x) {
                    int n = 0;
                    for (int dz = -1; dz <= 1; ++dz)
                        for (int dy = -1; dy <= 1; ++dy)
                            for (int dx = -1; dx <= 1; ++dx) n += at(x + dx, y + dy, z + dz);
                    // `n` sums 27 cells, the voxel and its 26 neighbours. At least 14 is a
                    // majority, so the voxel becomes solid.
                    next[local_index(x, y, z)] = n >= 14;
                }
        // `at` holds `solid` by reference, so after the swap the second pass reads the first
        // pass's result.
        solid.swap(next);
    }
    Chunk chunk(ChunkLocation{}, c.air);
    for (std::uint32_t i = 0; i < kChunkVoxels; ++i) {
        if (!solid[i]) continue;
        const std::uint64_t r = rng.next_u64() % 100;
        // The same generator goes on after smoothing: 0 to 4 is ore (5%), 5 to 14 dirt (10%), 15
        // and 16 leaves (2%), and the rest stone.
        chunk.volume.set_index(static_cast<std::uint16_t>(i), r < 5 ? c.ore : r < 15 ? c.dirt : r < 17 ? c.leaves : c.stone);
    }
    return chunk;
}

Chunk checkerboard_chunk() {
    const Content& c = content();
    Chunk chunk(ChunkLocation{}, c.air);
    for (std::uint32_t i = 0; i < kChunkVoxels; ++i) {
        const LocalPosition p = local_position(static_cast<std::uint16_t>(i));
        // Stone where x + y + z is even: 16384 voxels, none sharing a face with another.
        if ((p.x + p.y + p.z) % 2 == 0) chunk.volume.set_index(static_cast<std::uint16_t>(i), c.stone);
    }
    return chunk;
}

// One mesher is kept for the whole run while the chunks are taken in turn. The first counter is
// the mean number of elements returned per call; the second is divided by the elapsed time.
void run(benchmark::State& state, const std::vector<Chunk>& chunks, MesherPath path = best_mesher_path()) {
    ChunkMesher mesher(path);
    std::size_t i = 0, faces = 0;
    for (auto _ : state) {
        const auto out = mesher.collect_vertices(chunks[i]);
        benchmark::DoNotOptimize(out.data());
        faces += out.size();
        i = (i + 1) % chunks.size();
    }
    state.counters["faces/chunk"] = benchmark::Counter(static_cast<double>(faces) / static_cast<double>(state.iterations()));
    state.counters["chunks/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_MeshTerrain(benchmark::State& state) {
    // Built once on the first call, outside the timed loop, and reused by all nine repetitions.
    static const std::vector<Chunk> chunks = terrain_chunks();
    run(state, chunks);
}
BENCHMARK(BM_MeshTerrain)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

// The same on the path every x86-64 machine runs.
void BM_MeshTerrainBaseline(benchmark::State& state) {
    // A static of its own, so this benchmark generates the same sixteen chunks once more.
    static const std::vector<Chunk> chunks = terrain_chunks();
    run(state, chunks, MesherPath::Baseline);
}
BENCHMARK(BM_MeshTerrainBaseline)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_MeshCave(benchmark::State& state) {
    static const std::vector<Chunk> chunks = [] {
        std::vector<Chunk> v;
        for (std::uint64_t s = 1; s <= 4; ++s) v.push_back(cave_chunk(s));
        return v;
    }();
    run(state, chunks);
}
BENCHMARK(BM_MeshCave)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_MeshCheckerboard(benchmark::State& state) {
    static const std::vector<Chunk> chunks = [] {
        std::vector<Chunk> v;
        v.push_back(checkerboard_chunk());
        return v;
    }();
    run(state, chunks);
}
BENCHMARK(BM_MeshCheckerboard)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

// The owned-list form a meshing job hands on: the kernel plus one allocation and copy.
void BM_MeshTerrainOwnedList(benchmark::State& state) {
    // Uses the free `collect_vertices`, with no mesher kept between calls.
    static const std::vector<Chunk> chunks = terrain_chunks();
    std::size_t i = 0;
    for (auto _ : state) {
        auto out = collect_vertices(chunks[i]);
        benchmark::DoNotOptimize(out.data());
        i = (i + 1) % chunks.size();
    }
}
BENCHMARK(BM_MeshTerrainOwnedList)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace
