// Voxel writes and reads on chunks of 1, 16 and 4096 distinct variants, and chunk record
// save plus load throughput.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <vector>

#include "chunk.hpp"
#include "util/rng.hpp"

using namespace kest;

namespace {

// Builds a prefab whose script compile never reports an error and whose scripts are not watched; a
// builder error is thrown, so a bad fixture stops the run instead of timing a chunk without its
// prefab.
std::shared_ptr<const VoxelPrefab> make_prefab(std::string_view id) {
    VoxelLoadServices s;
    s.compile_script = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    s.watch_scripts = false;
    auto r = VoxelBuilder::create(id, std::string(id), "bench.lua").to_prefab(s);
    if (auto* e = std::get_if<std::string>(&r)) throw std::runtime_error(*e);
    return std::get<std::shared_ptr<const VoxelPrefab>>(std::move(r));
}

// Variants are air plus blocks told apart only by their "n" metadata, so `distinct` 16 gives air
// and the block with n = 1 to 15, and `distinct` 1 gives air alone.
struct Fixture {
    Assets assets;
    std::shared_ptr<const VoxelPrefab> air, block;
    std::vector<VoxelVariantHandle> variants;  // the distinct variants, air first

    explicit Fixture(std::size_t distinct) {
        air = make_prefab("Air:Kestrunia");
        block = make_prefab("Block:Bench");
        assets.voxel_prefabs.emplace(air->identifier, air);
        assets.voxel_prefabs.emplace(block->identifier, block);
        variants.push_back(air->get_variant());
        for (std::size_t i = 1; i < distinct; ++i) {
            MetaDataContainer m;
            m.set("n", MetaData::i64(static_cast<std::int64_t>(i)));
            variants.push_back(block->get_variant(VoxelRotation::Up, std::move(m)));
        }
    }

    // A chunk holding every variant, scattered at random.
    Chunk filled_chunk() const {
        Chunk c({0, 0, 0}, variants[0]);
        Xoshiro256pp rng(1);
        // Index bits map to coordinates: x from the low 5, y from the next 5, z from the rest, so
        // i = 1057 (1024 + 32 + 1) is voxel (1, 1, 1).
        for (std::size_t i = 0; i < kChunkVoxels; ++i) {
            // The first voxels take each variant in turn so every one is in the chunk; the rest
            // are drawn with seed 1, giving the same chunk each run.
            const auto& v = i < variants.size() ? variants[i] : variants[rng.next_u64() % variants.size()];
            c.set_voxel(i & 31, (i >> 5) & 31, i >> 10, v);
        }
        return c;
    }
};

// Random positions and variant choices drawn up front, so the loop measures the chunk alone.
struct Plan {
    std::vector<std::array<std::uint8_t, 3>> positions;
    std::vector<std::uint32_t> choices;
    Plan(std::size_t n, std::size_t distinct) {
        // Seed 2 keeps the plan apart from the chunk's layout; bits 0 to 14 of each draw give the
        // position and bits 16 up the variant.
        Xoshiro256pp rng(2);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t r = rng.next_u64();
            positions.push_back({static_cast<std::uint8_t>(r & 31), static_cast<std::uint8_t>((r >> 5) & 31),
                                 static_cast<std::uint8_t>((r >> 10) & 31)});
            choices.push_back(static_cast<std::uint32_t>((r >> 16) % distinct));
        }
    }
};

void BM_SetVoxel(benchmark::State& state) {
    const auto distinct = static_cast<std::size_t>(state.range(0));
    Fixture f(distinct);
    Chunk c = f.filled_chunk();
    // The plan holds 65536 entries because the index wraps with the mask 0xFFFF; a size that is
    // not that power of two would read past it or skip entries.
    Plan plan(1 << 16, distinct);
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& p = plan.positions[i];
        // Keeping the returned old variant alive stops the write from being optimized away.
        auto old = c.set_voxel(p[0], p[1], p[2], f.variants[plan.choices[i]]);
        benchmark::DoNotOptimize(old);
        i = (i + 1) & 0xFFFF;
    }
    state.SetItemsProcessed(state.iterations());
    // The palette size after all the writes shows how many distinct entries the chunk keeps for
    // this `distinct`.
    state.counters["palette"] = static_cast<double>(c.volume.palette().size());
}
BENCHMARK(BM_SetVoxel)->Arg(1)->Arg(16)->Arg(4096);

void BM_GetVoxel(benchmark::State& state) {
    const auto distinct = static_cast<std::size_t>(state.range(0));
    Fixture f(distinct);
    const Chunk c = f.filled_chunk();
    Plan plan(1 << 16, distinct);
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& p = plan.positions[i];
        const VoxelVariantHandle* v = c.get_voxel(p[0], p[1], p[2]);
        benchmark::DoNotOptimize(v->get());
        i = (i + 1) & 0xFFFF;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetVoxel)->Arg(1)->Arg(16)->Arg(4096);

// One iteration writes the record and reads it back; bytes processed count the record twice.
void BM_ChunkRecordSaveLoad(benchmark::State& state) {
    const auto distinct = static_cast<std::size_t>(state.range(0));
    Fixture f(distinct);
    const Chunk c = f.filled_chunk();
    std::size_t record = 0;
    for (auto _ : state) {
        ByteListWriter w;
        c.save(w);
        // The size is read before `take` moves the bytes out of the writer.
        record = w.data().size();
        ByteCursorReader r(w.take());
        // `f.assets` holds both prefabs, which is what the loaded record's voxels are looked up
        // in.
        auto back = Chunk::load(r, "v3", f.assets);
        if (!back) state.SkipWithError("record did not load");
        benchmark::DoNotOptimize(back);
    }
    // Each record counts once written and once read: 1000 iterations of a 5000-byte record report
    // 10,000,000 bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * record * 2));
    state.SetItemsProcessed(state.iterations());  // chunks saved and loaded
    state.counters["record_bytes"] = static_cast<double>(record);
}
BENCHMARK(BM_ChunkRecordSaveLoad)->Arg(1)->Arg(16)->Arg(4096);

}  // namespace
