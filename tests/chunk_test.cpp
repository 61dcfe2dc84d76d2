#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <unordered_map>
#include <unistd.h>

#include "chunk.hpp"
#include "support/record_bytes.hpp"
#include "support/test_content.hpp"
#include "util/rng.hpp"
#include "util/siphash.hpp"

using namespace kest;
using kest::test::TestContent;
using kest::test::voxel_builder;

namespace {

using namespace kest::test;

Bytes VAR(std::uint32_t v) {
    ByteListWriter w;
    bytehelper::write_var_u32(w, v);
    return w.data();
}

// Header of a current-form record at (0, 0, 0): location and sizes.
Bytes header(std::uint64_t size = 32) { return cat({U64(0), U64(0), U64(0), U64(size), U64(size), U64(size)}); }
// A current-form palette entry without metadata.
Bytes entry(std::string_view id, std::uint8_t rotation = 0) { return cat({S(id), B({rotation, 0})}); }
Bytes old_entry(std::string_view id, std::uint8_t rotation = 0) { return cat({L(id), B({rotation}), U64(0)}); }

MetaDataContainer meta_i64(std::string key, std::int64_t v) {
    MetaDataContainer m;
    m.set(std::move(key), MetaData::i64(v));
    return m;
}

// The volume's invariants: one count per entry, counts match the voxels, indices inside the
// palette, no two entries in use equal.
void expect_consistent(const VoxelVolume& v) {
    ASSERT_EQ(v.counts().size(), v.palette().size());
    ASSERT_EQ(v.voxels().size(), kChunkVoxels);
    std::vector<std::uint32_t> actual(v.palette().size(), 0);
    for (std::uint16_t i : v.voxels()) {
        ASSERT_LT(i, v.palette().size());
        ++actual[i];
    }
    std::unordered_multimap<std::uint64_t, std::size_t> in_use;
    for (std::size_t j = 0; j < actual.size(); ++j) {
        EXPECT_EQ(actual[j], v.counts()[j]) << "entry " << j;
        if (!actual[j]) continue;
        auto [lo, hi] = in_use.equal_range(v.palette()[j]->hash());
        for (auto it = lo; it != hi; ++it) EXPECT_FALSE(same_variant(v.palette()[it->second], v.palette()[j])) << it->second << " " << j;
        in_use.emplace(v.palette()[j]->hash(), j);
    }
}

// The sets hold exactly the voxels whose prefab ticks / renders.
void expect_sets_match_flags(const Chunk& c) {
    for (std::uint16_t i = 0; i < kChunkVoxels; ++i) {
        const auto& p = *c.volume.at(i)->prefab;
        ASSERT_EQ(c.ticking_voxels.contains(i), p.does_tick) << i;
        ASSERT_EQ(c.render_voxels.contains(i), p.does_render) << i;
    }
}

template <typename Rec>
Bytes save_bytes(const Rec& c) {
    ByteListWriter w;
    EXPECT_TRUE(c.save(w));
    return w.take();
}

std::optional<Chunk> load_bytes(const Bytes& b, std::string_view version, const Assets& assets) {
    ByteCursorReader r(b);
    return Chunk::load(r, version, assets);
}

class ChunkTest : public ::testing::Test {
protected:
    ChunkTest() {
        stone = content.variant("Stone:Test");
        dirt = content.variant("Dirt:Test");
        air = content.air_variant();
    }
    TestContent content = [] {
        TestContent c;
        c.add_voxel("Stone:Test");
        c.add_voxel("Dirt:Test");
        c.add_voxel(voxel_builder("Furnace:Test").with_tick());
        c.add_voxel(voxel_builder("Torch:Test").with_render());
        c.add_voxel(voxel_builder("Engine:Test").with_tick().with_render());
        return c;
    }();
    VoxelVariantHandle stone, dirt, air;
};

}  // namespace

TEST(ChunkLocationTest, AddressingAndNetworkForm) {
    EXPECT_EQ(ChunkLocation::containing({-1, 31, 32}), (ChunkLocation{-1, 0, 1}));
    EXPECT_EQ(ChunkLocation::containing({-33, -32, INT64_MIN}), (ChunkLocation{-2, -1, INT64_MIN >> 5}));
    EXPECT_EQ(ChunkLocation::local_index_of({-1, 0, 0}), 31);
    EXPECT_EQ(ChunkLocation::local_index_of({1, 2, 3}), 1 + 32 * 2 + 1024 * 3);
    EXPECT_EQ(local_position(local_index(5, 6, 7)), (LocalPosition{5, 6, 7}));
    EXPECT_EQ((ChunkLocation{-1, 2, 0}).voxel_location(local_index(31, 1, 0)), (VoxelLocation{-1, 65, 0}));

    compact::Writer w;
    ChunkLocation{-1, 0, INT64_MAX}.encode(w);
    EXPECT_EQ(w.data()[0], 1);  // zigzag -1
    compact::Reader r(w.data());
    EXPECT_EQ(ChunkLocation::decode(r), (ChunkLocation{-1, 0, INT64_MAX}));
    compact::Reader cut(std::span(w.data()).first(2));
    EXPECT_FALSE(ChunkLocation::decode(cut));
}

TEST_F(ChunkTest, NewChunkAndItsRecord) {
    auto created = Chunk::create({0, 0, 0}, content.assets);
    ASSERT_TRUE(std::holds_alternative<Chunk>(created));
    const Chunk& c = std::get<Chunk>(created);
    ASSERT_EQ(c.volume.palette().size(), 1u);
    EXPECT_EQ(c.volume.palette()[0].get(), air.get());
    EXPECT_EQ(c.volume.counts(), (std::vector<std::uint16_t>{32768}));
    EXPECT_TRUE(std::all_of(c.volume.voxels().begin(), c.volume.voxels().end(), [](auto i) { return i == 0; }));
    EXPECT_TRUE(c.ticking_voxels.empty() && c.render_voxels.empty());
    EXPECT_EQ(c.generation_state, 0);

    const Bytes expected = cat({Bytes(24, 0), U64(32), U64(32), U64(32), U16(1), entry("Air:Kestrunia"), U16(1),
                                B({0x80, 0x80, 0x02}), B({0x80, 0x80, 0x02, 0x00}), B({0})});
    EXPECT_EQ(expected.size(), 76u);
    EXPECT_EQ(save_bytes(c), expected);

    // All three writer kinds give the same bytes.
    ByteCursorWriter cw;
    EXPECT_TRUE(c.save(cw));
    EXPECT_EQ(cw.data(), expected);
    const auto path = std::filesystem::temp_directory_path() / ("kest_chunk_" + std::to_string(::getpid()));
    {
        FileWriter fw(path);
        EXPECT_TRUE(c.save(fw));
        EXPECT_TRUE(fw.flush_and_sync());
    }
    FileReader fr(path);
    auto from_file = Chunk::load(fr, "v3", content.assets);
    ASSERT_TRUE(from_file);
    EXPECT_EQ(save_bytes(*from_file), expected);
    std::filesystem::remove(path);

    // Without air in the registry there is no chunk, and the caller gets the reason.
    Assets empty;
    auto missing = Chunk::create({0, 0, 0}, empty);
    ASSERT_TRUE(std::holds_alternative<std::string>(missing));
    EXPECT_NE(std::get<std::string>(missing).find("Air:Kestrunia"), std::string::npos);
}

TEST_F(ChunkTest, VoxelWritesKeepPaletteAndCounts) {
    // The same variant again: returned, palette and counts untouched.
    {
        Chunk c({0, 0, 0}, air);
        auto old = c.volume.set(1, 2, 3, air);
        ASSERT_TRUE(old);
        EXPECT_EQ(old->get(), air.get());
        EXPECT_EQ(c.volume.counts(), (std::vector<std::uint16_t>{32768}));
        EXPECT_EQ(c.volume.palette().size(), 1u);
    }
    // The only stone turned to dirt takes stone's entry instead of growing the palette.
    {
        Chunk c({0, 0, 0}, air);
        c.volume.set(0, 0, 0, stone);
        auto old = c.volume.set(0, 0, 0, dirt);
        EXPECT_EQ(old->get(), stone.get());
        ASSERT_EQ(c.volume.palette().size(), 2u);
        EXPECT_EQ(c.volume.palette()[1].get(), dirt.get());
        EXPECT_EQ(c.volume.counts(), (std::vector<std::uint16_t>{32767, 1}));
    }
    // A variant still in the palette with count 0 is reused at its own index, even past a lower
    // free entry.
    {
        Chunk c({0, 0, 0}, air);
        c.volume.set(0, 0, 0, stone);  // entry 1
        c.volume.set(1, 0, 0, dirt);   // entry 2
        c.volume.set(0, 0, 0, air);    // entry 1 free
        c.volume.set(1, 0, 0, air);    // entry 2 free, still dirt
        c.volume.set(5, 5, 5, dirt);
        EXPECT_EQ(c.volume.voxels()[local_index(5, 5, 5)], 2);
        EXPECT_EQ(c.volume.counts(), (std::vector<std::uint16_t>{32767, 0, 1}));
        expect_consistent(c.volume);
    }
    // Outside the chunk or without a variant: nothing changes, nothing is returned.
    {
        Chunk c({0, 0, 0}, air);
        EXPECT_FALSE(c.volume.set(32, 0, 0, stone));
        EXPECT_FALSE(c.volume.set(0, 0, ~std::uint64_t{0}, stone));
        EXPECT_FALSE(c.volume.set(0, 0, 0, nullptr));
        EXPECT_FALSE(c.set_voxel(0, 32, 0, stone));
        EXPECT_EQ(c.volume.get(0, 0, 32), nullptr);
        EXPECT_EQ(c.volume.palette().size(), 1u);
        EXPECT_EQ(c.volume.counts(), (std::vector<std::uint16_t>{32768}));
    }
}

// The palette grows to hold every distinct variant in use, entries free up as their last voxel
// goes, and freed entries are filled before the palette grows again.
TEST_F(ChunkTest, PaletteGrowsAndShrinks) {
    auto counter = content.prefab("Furnace:Test");
    Chunk c({0, 0, 0}, air);
    constexpr int kDistinct = 4096;
    for (int i = 0; i < kDistinct; ++i) {
        c.volume.set_index(static_cast<std::uint16_t>(i * 8), counter->get_variant(VoxelRotation::Up, meta_i64("n", i)));
    }
    EXPECT_EQ(c.volume.palette().size(), kDistinct + 1u);
    expect_consistent(c.volume);

    // Half the variants lose their last voxel: their entries are free (count 0), not removed.
    for (int i = 0; i < kDistinct; i += 2) c.volume.set_index(static_cast<std::uint16_t>(i * 8), air);
    EXPECT_EQ(c.volume.palette().size(), kDistinct + 1u);
    EXPECT_EQ(std::count(c.volume.counts().begin(), c.volume.counts().end(), 0), kDistinct / 2);
    expect_consistent(c.volume);
    // A freed variant written again returns to its own entry, past lower free ones.
    c.volume.set_index(7, counter->get_variant(VoxelRotation::Up, meta_i64("n", 4)));
    EXPECT_EQ(c.volume.voxels()[7], 5);
    c.volume.set_index(7, air);

    // A copy edits independently of the original.
    VoxelVolume copy = c.volume;
    copy.set_index(9, counter->get_variant(VoxelRotation::Up, meta_i64("copy", 1)));
    copy.set_index(10, counter->get_variant(VoxelRotation::Up, meta_i64("n", 1)));
    expect_consistent(copy);
    EXPECT_EQ(copy.voxels()[9], 1);
    EXPECT_EQ(copy.voxels()[10], 2);
    EXPECT_EQ(c.volume.voxels()[9], 0);
    expect_consistent(c.volume);

    // New variants fill the free entries, lowest first, before anything is appended.
    for (int i = 0; i < kDistinct / 2; ++i) {
        c.volume.set_index(static_cast<std::uint16_t>(i * 8 + 1), counter->get_variant(VoxelRotation::Up, meta_i64("m", i)));
    }
    EXPECT_EQ(c.volume.palette().size(), kDistinct + 1u);
    EXPECT_EQ(c.volume.voxels()[1], 1);
    EXPECT_EQ(std::count(c.volume.counts().begin(), c.volume.counts().end(), 0), 0);
    c.volume.set_index(3, stone);
    EXPECT_EQ(c.volume.palette().size(), kDistinct + 2u);
    expect_consistent(c.volume);

    // Every voxel distinct: the palette reaches 32768 entries and indices still fit.
    Chunk full({0, 0, 0}, air);
    for (std::uint32_t i = 0; i < kChunkVoxels; ++i) {
        full.volume.set_index(static_cast<std::uint16_t>(i), counter->get_variant(VoxelRotation::Up, meta_i64("n", i)));
    }
    EXPECT_EQ(full.volume.palette().size(), kChunkVoxels);  // air's entry was reused by the last one
    expect_consistent(full.volume);
    auto back = load_bytes(save_bytes(full), "v3", content.assets);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->volume.voxels(), full.volume.voxels());
}

// Large palettes find entries through an index; the result must be exactly that of the plain
// first-equal, first-free scan, since palette order is stored in records.
TEST_F(ChunkTest, LargePaletteWritesMatchTheScan) {
    struct Reference {
        std::vector<const VoxelVariant*> palette;
        std::vector<std::uint16_t> counts;
        std::vector<std::uint16_t> voxels = std::vector<std::uint16_t>(kChunkVoxels, 0);
        void set(std::uint16_t i, const VoxelVariant* v) {
            --counts[voxels[i]];
            std::size_t free_entry = palette.size();
            for (std::size_t j = 0; j < palette.size(); ++j) {
                if (palette[j] == v) {
                    ++counts[j];
                    voxels[i] = static_cast<std::uint16_t>(j);
                    return;
                }
                if (free_entry == palette.size() && counts[j] == 0) free_entry = j;
            }
            if (free_entry == palette.size()) {
                palette.push_back(v);
                counts.push_back(0);
            }
            palette[free_entry] = v;
            counts[free_entry] = 1;
            voxels[i] = static_cast<std::uint16_t>(free_entry);
        }
    };
    auto counter = content.prefab("Furnace:Test");
    std::vector<VoxelVariantHandle> variants{air};
    for (int i = 0; i < 300; ++i) variants.push_back(counter->get_variant(VoxelRotation::Up, meta_i64("n", i)));

    Chunk c({0, 0, 0}, air);
    Reference ref{{air.get()}, {static_cast<std::uint16_t>(kChunkVoxels)}};
    Xoshiro256pp rng(5);
    for (int n = 0; n < 40000; ++n) {
        const std::uint64_t r = rng.next_u64();
        const auto i = static_cast<std::uint16_t>(r % 2048);  // a small region, so entries empty often
        // Phases favour few or many variants, so the palette both grows and drains.
        const std::size_t pool = (n / 5000) % 2 ? variants.size() : 8;
        const auto& v = variants[(r >> 16) % pool];
        c.volume.set_index(i, v);
        ref.set(i, v.get());
        if (n % 5000 == 4999) {
            // A copy carries on without the index and must agree too.
            Chunk copy = c;
            c = copy;
        }
    }
    ASSERT_EQ(c.volume.palette().size(), ref.palette.size());
    EXPECT_GT(ref.palette.size(), 64u);
    for (std::size_t j = 0; j < ref.palette.size(); ++j) {
        if (ref.counts[j]) {
            EXPECT_EQ(c.volume.palette()[j].get(), ref.palette[j]) << j;
        }
    }
    EXPECT_EQ(c.volume.counts(), ref.counts);
    EXPECT_TRUE(std::ranges::equal(c.volume.voxels(), ref.voxels));
    expect_consistent(c.volume);
}

// Fresh chunks, loaded chunks of one voxel and copies share their voxel array until written: a
// write must never show through in another chunk or copy.
TEST_F(ChunkTest, CopiesAndFreshChunksNeverSeeEachOthersWrites) {
    Chunk a({0, 0, 0}, air), b({1, 0, 0}, air);
    a.set_voxel(1, 2, 3, stone);
    EXPECT_EQ(b.get_voxel(1, 2, 3)->get(), air.get());
    const VoxelVolume snapshot = a.volume;
    a.set_voxel(4, 4, 4, dirt);
    b.set_voxel(4, 4, 4, stone);
    EXPECT_EQ(snapshot.get(4, 4, 4)->get(), air.get());
    EXPECT_EQ(snapshot.get(1, 2, 3)->get(), stone.get());
    EXPECT_EQ(a.get_voxel(4, 4, 4)->get(), dirt.get());
    expect_consistent(snapshot);

    auto loaded = load_bytes(save_bytes(Chunk({2, 0, 0}, air)), "v3", content.assets);
    ASSERT_TRUE(loaded);
    loaded->set_voxel(0, 0, 0, dirt);
    const Chunk fresh({3, 0, 0}, air);
    EXPECT_TRUE(std::all_of(fresh.volume.voxels().begin(), fresh.volume.voxels().end(), [](auto i) { return i == 0; }));
    EXPECT_EQ(loaded->get_voxel(0, 0, 0)->get(), dirt.get());
    expect_consistent(loaded->volume);
}

TEST_F(ChunkTest, TickingAndRenderSetsFollowEdits) {
    auto furnace = content.variant("Furnace:Test");
    auto torch = content.variant("Torch:Test");
    auto engine = content.variant("Engine:Test");
    Chunk c({0, 0, 0}, air);
    const std::uint16_t i = local_index(3, 4, 5);

    c.set_voxel(3, 4, 5, furnace);
    EXPECT_EQ(c.ticking_voxels.to_vector(), (std::vector<std::uint16_t>{i}));
    EXPECT_TRUE(c.render_voxels.empty());
    c.set_voxel(3, 4, 5, engine);
    EXPECT_TRUE(c.ticking_voxels.contains(i) && c.render_voxels.contains(i));
    c.set_voxel(3, 4, 5, torch);
    EXPECT_FALSE(c.ticking_voxels.contains(i));
    EXPECT_TRUE(c.render_voxels.contains(i));
    c.set_voxel(3, 4, 5, stone);
    EXPECT_TRUE(c.ticking_voxels.empty() && c.render_voxels.empty());

    // A random series of edits keeps both sets equal to the prefab flags.
    Xoshiro256pp rng(7);
    const VoxelVariantHandle choices[] = {air, stone, furnace, torch, engine};
    for (int n = 0; n < 5000; ++n) {
        const auto x = rng.next_u64() % 32, y = rng.next_u64() % 32, z = rng.next_u64() % 4;
        c.set_voxel(x, y, z, choices[rng.next_u64() % 5]);
    }
    expect_sets_match_flags(c);
    expect_consistent(c.volume);
    // Iteration is in ascending index order.
    auto ticking = c.ticking_voxels.to_vector();
    EXPECT_TRUE(std::is_sorted(ticking.begin(), ticking.end()));
    EXPECT_EQ(ticking.size(), c.ticking_voxels.size());

    // Writes that skip the sets (terrain generation) are picked up by a rebuild.
    Chunk terrain({0, 0, 0}, air);
    terrain.volume.set(0, 0, 0, engine);
    terrain.volume.set(31, 31, 31, furnace);
    EXPECT_TRUE(terrain.ticking_voxels.empty());
    terrain.rebuild_sets();
    EXPECT_EQ(terrain.ticking_voxels.to_vector(), (std::vector<std::uint16_t>{0, 32767}));
    EXPECT_EQ(terrain.render_voxels.to_vector(), (std::vector<std::uint16_t>{0}));
}

// What the world tick keeps of a chunk holds while the contents epoch stays: every change of the
// variants present, and every set that turns non-empty or is assigned, moves it; other writes
// leave it, so that steady chunks are not judged again.
TEST_F(ChunkTest, ContentsEpochMovesWithTheVariantsPresentAndTheSetsEmptiness) {
    Chunk c({0, 0, 0}, air);
    c.set_voxel(0, 0, 0, stone);
    const struct {
        const char* change;
        std::function<void()> apply;
        bool moves;
    } cases[] = {
        {"a new variant", [&] { c.set_voxel(1, 0, 0, dirt); }, true},
        {"a variant present elsewhere", [&] { c.set_voxel(2, 0, 0, stone); }, false},
        {"one of several of a variant overwritten", [&] { c.set_voxel(2, 0, 0, air); }, false},
        {"the last of a variant overwritten", [&] { c.set_voxel(1, 0, 0, air); }, true},
        {"a first index in an empty set", [&] { c.ticking_voxels.insert(5); }, true},
        {"a second index", [&] { c.ticking_voxels.insert(6); }, false},
        {"the set emptied", [&] { c.ticking_voxels.clear(); }, false},
        {"a set assigned", [&] { c.render_voxels = LocalIndexSet::from_words(std::vector<std::uint64_t>(512, 1)); }, true},
        {"a volume assigned", [&] { c.volume = VoxelVolume(stone); }, true},
    };
    for (const auto& k : cases) {
        const std::uint64_t epoch = chunk_contents_epoch(), members = c.volume.members_stamp();
        k.apply();
        EXPECT_EQ(chunk_contents_epoch() != epoch, k.moves) << k.change;
        // A new members stamp always moves the epoch.
        if (c.volume.members_stamp() != members) EXPECT_TRUE(k.moves) << k.change;
    }
}

TEST_F(ChunkTest, RecordRoundTrip) {
    auto furnace = content.prefab("Furnace:Test");
    auto engine = content.variant("Engine:Test", VoxelRotation::West);
    Chunk c({-3, 7, INT64_MIN}, air);
    c.generation_state = 2;
    Xoshiro256pp rng(11);
    for (int n = 0; n < 20000; ++n) {
        VoxelVariantHandle v;
        switch (rng.next_u64() % 4) {
            case 0: v = stone; break;
            case 1: v = engine; break;
            case 2: v = furnace->get_variant(static_cast<VoxelRotation>(rng.next_u64() % 24), meta_i64("fuel", rng.next_u64() % 8)); break;
            default: v = air; break;
        }
        c.volume.set_index(static_cast<std::uint16_t>(rng.next_u64() % kChunkVoxels), v);
    }
    const Bytes bytes = save_bytes(c);
    auto back = load_bytes(bytes, "v3", content.assets);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->location, c.location);
    EXPECT_EQ(back->generation_state, 2);
    EXPECT_EQ(back->volume.counts(), c.volume.counts());
    EXPECT_EQ(back->volume.voxels(), c.volume.voxels());
    ASSERT_EQ(back->volume.palette().size(), c.volume.palette().size());
    for (std::size_t j = 0; j < c.volume.palette().size(); ++j) {
        EXPECT_EQ(back->volume.palette()[j].get(), c.volume.palette()[j].get()) << j;  // interned
    }
    // The sets come from the prefab flags, including voxels written without them.
    expect_sets_match_flags(*back);
    EXPECT_FALSE(back->ticking_voxels.empty());
    EXPECT_EQ(save_bytes(*back), bytes);
}

TEST_F(ChunkTest, OldFormRecords) {
    for (const char* version : {"v1", "v2"}) {
        SCOPED_TRACE(version);
        // Stone then dirt for 300 voxels in runs of at most 255, the rest air: the last run
        // claims 255 voxels where fewer are left and is cut.
        Bytes runs;
        runs = cat({runs, B({255}), U16(1), B({45}), U16(2)});
        std::size_t filled = 300;
        while (filled < kChunkVoxels) {
            runs = cat({runs, B({255}), U16(0)});
            filled += 255;
        }
        const Bytes record = cat({header(), U64(0x30003), old_entry("Air:Kestrunia"), old_entry("Stone:Test", 5),
                                  old_entry("Dirt:Test"), U64(3), U16(1), U16(2), U16(3), runs, B({1})});
        auto c = load_bytes(record, version, content.assets);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->generation_state, 1);
        EXPECT_EQ(c->volume.palette()[1].get(), content.variant("Stone:Test", VoxelRotation::West).get());
        EXPECT_EQ(c->volume.counts(), (std::vector<std::uint16_t>{32768 - 300, 255, 45}));
        EXPECT_EQ(c->volume.voxels()[254], 1);
        EXPECT_EQ(c->volume.voxels()[255], 2);
        EXPECT_EQ(c->volume.voxels()[300], 0);
        // The same bytes under the current form are not a record.
        testing::internal::CaptureStdout();
        EXPECT_FALSE(load_bytes(record, "v3", content.assets));
        testing::internal::GetCapturedStdout();
    }
    // A run reaching past the last voxel is cut, and the byte after its index is the state.
    const Bytes cut = cat({header(), U64(1), old_entry("Air:Kestrunia"), U64(1), U16(1)});
    Bytes runs;
    for (std::size_t filled = 0; filled + 255 <= kChunkVoxels; filled += 255) runs = cat({runs, B({255}), U16(0)});
    runs = cat({runs, B({200}), U16(0)});  // 128 voxels were left
    auto c = load_bytes(cat({cut, runs, B({2})}), "v1", content.assets);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->generation_state, 2);
}

TEST_F(ChunkTest, UnknownVoxelsBecomeAir) {
    const Bytes record = cat({header(), U16(4), entry("Gone:Test", 3), entry("Air:Kestrunia"), entry("Stone:Test"),
                              entry("Lost:Test"), U16(4), VAR(100), VAR(100), VAR(100), VAR(32468), VAR(100), VAR(0),
                              VAR(100), VAR(1), VAR(100), VAR(2), VAR(32468), VAR(3), B({1})});
    testing::internal::CaptureStdout();
    auto c = load_bytes(record, "v3", content.assets);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Failed to find voxel 'Gone:Test', replacing with air...\n"
              "Failed to find voxel 'Lost:Test', replacing with air...\n");
    ASSERT_TRUE(c);
    ASSERT_EQ(c->volume.palette().size(), 4u);
    EXPECT_EQ(c->volume.palette()[0].get(), air.get());  // rotation and metadata dropped
    // Entries that became air are merged into the first air entry and counted again.
    EXPECT_EQ(c->volume.counts(), (std::vector<std::uint16_t>{32768 - 100, 0, 100, 0}));
    expect_consistent(c->volume);
    EXPECT_EQ(c->volume.at(100).get(), air.get());
    EXPECT_EQ(c->volume.at(200).get(), stone.get());

    // Later writes reuse only entries that no voxel refers to.
    c->volume.set_index(150, dirt);
    c->volume.set_index(250, content.variant("Furnace:Test"));
    expect_consistent(c->volume);
    EXPECT_EQ(c->volume.at(0).get(), air.get());

    // Without air registered, an unknown voxel makes the record unreadable.
    Assets no_air;
    no_air.voxel_prefabs.emplace(VoxelIdentifier("Stone:Test"), content.prefab("Stone:Test"));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(load_bytes(record, "v3", no_air));
    testing::internal::GetCapturedStdout();
}

TEST_F(ChunkTest, UntrustedCountsAndDuplicatesAreRepaired) {
    // Counts that disagree with the voxels, a counts list shorter than the palette and a palette
    // naming stone twice: the loaded volume is consistent and safe to edit.
    const Bytes record = cat({header(), U16(3), entry("Stone:Test"), entry("Air:Kestrunia"), entry("Stone:Test"),
                              U16(1), VAR(5), VAR(16384), VAR(2), VAR(16384), VAR(1), B({0})});
    auto c = load_bytes(record, "v3", content.assets);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->volume.counts(), (std::vector<std::uint16_t>{16384, 16384, 0}));
    expect_consistent(c->volume);
    for (std::uint16_t i = 0; i < 16384; ++i) c->volume.set_index(i, dirt);
    expect_consistent(c->volume);
    EXPECT_EQ(c->volume.at(20000).get(), air.get());
    EXPECT_EQ(c->volume.at(0).get(), dirt.get());

    // A run of length 0 fills the rest of the chunk.
    const Bytes zero_run = cat({header(), U16(2), entry("Air:Kestrunia"), entry("Stone:Test"), U16(2), VAR(1), VAR(1),
                                VAR(10), VAR(0), VAR(0), VAR(1), B({0})});
    auto z = load_bytes(zero_run, "v3", content.assets);
    ASSERT_TRUE(z);
    EXPECT_EQ(z->volume.counts(), (std::vector<std::uint16_t>{10, 32758}));
}

namespace {

// A record of air, stone and dirt built run by run, with the voxels and counts that reading
// those runs one at a time gives.
struct RunRecord {
    Bytes runs;
    std::vector<std::uint16_t> voxels = std::vector<std::uint16_t>(kChunkVoxels);
    std::vector<std::uint16_t> counts = std::vector<std::uint16_t>(3, 0);
    std::size_t at = 0;

    // A run of `length` (0: the rest of the chunk) whose index is written as `index_bytes`,
    // which must read as `index`.
    void add(std::uint32_t length, std::uint16_t index, const Bytes& index_bytes) {
        runs = cat({runs, VAR(length), index_bytes});
        const std::size_t n = length == 0 ? kChunkVoxels - at : std::min<std::size_t>(length, kChunkVoxels - at);
        std::fill_n(voxels.begin() + static_cast<std::ptrdiff_t>(at), n, index);
        counts[index] = static_cast<std::uint16_t>(counts[index] + n);
        at += n;
    }
    void add(std::uint32_t length, std::uint16_t index) { add(length, index, VAR(index)); }

    void expect_loads(const Assets& assets) const {
        const Bytes bytes = cat({header(), U16(3), entry("Air:Kestrunia"), entry("Stone:Test"), entry("Dirt:Test"),
                                 U16(3), VAR(1), VAR(1), VAR(1), runs, B({2})});
        ByteCursorReader r(bytes);
        auto c = Chunk::load(r, "v3", assets);
        ASSERT_TRUE(c);
        EXPECT_EQ(r.remaining(), 0u);
        EXPECT_EQ(c->generation_state, 2);
        ASSERT_TRUE(c->volume.voxels() == VoxelVolume::VoxelArray(voxels.begin(), voxels.end()));
        EXPECT_EQ(c->volume.counts(), counts);
    }
};

}  // namespace

// Runs of every shape: short ones packed densely, lengths that need two varint bytes, indices
// written with more bytes than they need or with bits above 16, runs cut at the last voxel, a run
// of length 0 that fills the rest, and the longest one-byte run starting at every place near the
// end of the chunk.
TEST_F(ChunkTest, RunsOfEveryShapeLoadAsWritten) {
    Xoshiro256pp rng(31);
    for (int n = 0; n < 60; ++n) {
        SCOPED_TRACE(n);
        RunRecord record;
        while (record.at < kChunkVoxels) {
            const std::uint64_t r = rng.next_u64();
            const auto index = static_cast<std::uint16_t>(r % 3);
            std::uint32_t length = 0;
            switch (r >> 8 & 15) {
                case 0: length = 128 + static_cast<std::uint32_t>(r >> 16) % 3000; break;
                case 1: length = 21 + static_cast<std::uint32_t>(r >> 16) % 107; break;
                case 2: length = (r >> 16) % 64 == 0 ? 0 : 1; break;  // now and then the rest of the chunk
                default: length = 1 + static_cast<std::uint32_t>(r >> 16) % 20; break;
            }
            switch (r >> 40 & 31) {
                case 0: record.add(length, index, B({0x80 | index, 0x00})); break;  // not the shortest form
                case 1: record.add(length, index, VAR(0x10000u + index)); break;      // bits past 16 dropped
                default: record.add(length, index); break;
            }
        }
        record.expect_loads(content.assets);
    }
    for (std::uint32_t start = kChunkVoxels - 200; start < kChunkVoxels; ++start) {
        SCOPED_TRACE(start);
        RunRecord record;
        record.add(start, 1);
        record.add(127, 2);
        if (record.at < kChunkVoxels) record.add(0, 1);
        record.expect_loads(content.assets);
    }
}

// Every malformed record is refused cleanly: no crash, no huge allocation, no loop over a count.
TEST_F(ChunkTest, MalformedRecordsFail) {
    Chunk c({1, 2, 3}, air);
    c.volume.set(0, 0, 0, stone);
    c.volume.set(1, 0, 0, content.variant("Furnace:Test", VoxelRotation::Up, meta_i64("fuel", 3)));
    const Bytes good = save_bytes(c);
    ASSERT_TRUE(load_bytes(good, "v3", content.assets));

    // Every truncation of a good record.
    for (std::size_t n = 0; n < good.size(); ++n) {
        ASSERT_FALSE(load_bytes(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)), "v3", content.assets))
            << "prefix of " << n << " bytes";
    }

    const Bytes air_runs = cat({U16(1), VAR(32768), VAR(32768), VAR(0)});
    struct Case {
        const char* name;
        const char* version;
        Bytes bytes;
    };
    const Case cases[] = {
        {"size 16", "v3", cat({header(16), U16(1), entry("Air:Kestrunia"), air_runs, B({0})})},
        {"one size 33", "v3", cat({U64(0), U64(0), U64(0), U64(32), U64(33), U64(32), U16(1), entry("Air:Kestrunia"), air_runs, B({0})})},
        {"generation state 3", "v3", cat({header(), U16(1), entry("Air:Kestrunia"), air_runs, B({3})})},
        {"empty palette", "v3", cat({header(), U16(0), U16(0), VAR(32768), VAR(0), B({0})})},
        {"index past the palette", "v3", cat({header(), U16(1), entry("Air:Kestrunia"), U16(1), VAR(32768), VAR(16384), VAR(1), B({0})})},
        {"index past the palette in a short run", "v3", cat({header(), U16(2), entry("Air:Kestrunia"), entry("Stone:Test"), U16(2), VAR(1), VAR(1), VAR(5), VAR(1), VAR(5), VAR(2), VAR(0), VAR(0), B({0})})},
        {"index past the palette in a later run", "v3", cat({header(), U16(1), entry("Air:Kestrunia"), U16(1), VAR(32768), VAR(100), VAR(0), VAR(0), VAR(7), B({0})})},
        {"invalid UTF-8 identifier", "v3", cat({header(), U16(1), B({2, 0xC3, 0x28, 0, 0}), air_runs, B({0})})},
        {"rotation 24", "v3", cat({header(), U16(1), entry("Air:Kestrunia", 24), air_runs, B({0})})},
        {"palette length beyond the data", "v3", cat({header(), U16(65535), entry("Air:Kestrunia"), air_runs, B({0})})},
        {"counts length beyond the data", "v3", cat({header(), U16(1), entry("Air:Kestrunia"), U16(65535), VAR(32768), VAR(32768), VAR(0), B({0})})},
        {"runs end early", "v3", cat({header(), U16(1), entry("Air:Kestrunia"), U16(1), VAR(32768), VAR(1000), VAR(0)})},
        {"no generation state", "v3", cat({header(), U16(1), entry("Air:Kestrunia"), air_runs})},
        {"huge old palette length", "v2", cat({header(), U64(0xFFFFFFFFFFFFFFFFull), old_entry("Air:Kestrunia"), U64(1), U16(1), B({0})})},
        {"huge old counts length", "v1", cat({header(), U64(1), old_entry("Air:Kestrunia"), U64(1ull << 62), U16(1), B({255}), U16(0), B({0})})},
        {"huge old string length", "v1", cat({header(), U64(1), U64(1ull << 60), B({'A', 0}), U64(0), U64(0)})},
        {"old index past the palette", "v1", cat({header(), U64(1), old_entry("Air:Kestrunia"), U64(1), U16(1), B({255}), U16(1), B({0})})},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        ByteCursorReader r(k.bytes);
        EXPECT_FALSE(Chunk::load(r, k.version, content.assets));
    }
}

TEST_F(ChunkTest, RecordsLeaveFreePaletteEntriesOut) {
    Chunk c({0, 0, 0}, air);
    c.set_voxel(1, 2, 3, stone);
    c.set_voxel(4, 5, 6, dirt);
    const Bytes before = save_bytes(c);
    // A new variant placed and taken back leaves a free entry behind, at the end ...
    c.set_voxel(7, 7, 7, content.variant("Torch:Test"));
    c.set_voxel(7, 7, 7, air);
    EXPECT_EQ(save_bytes(c), before);
    // ... or in the middle; the record renumbers the entries that are still used.
    c.set_voxel(1, 2, 3, air);
    Chunk fresh({0, 0, 0}, air);
    fresh.set_voxel(4, 5, 6, dirt);
    const Bytes compacted = save_bytes(c);
    EXPECT_EQ(compacted, save_bytes(fresh));
    auto back = load_bytes(compacted, "v3", content.assets);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->get_voxel(4, 5, 6)->get(), dirt.get());
    EXPECT_EQ(back->get_voxel(1, 2, 3)->get(), air.get());
}

// Chunks built every way a world builds them: all air, all of one voxel, scattered voxels with
// ticking and render sets, runs long enough for two- and three-byte varints, edits that free
// entries in the middle of the palette, and a palette past the size that gets a lookup index.
// Their records are pinned (stored worlds and peers read them), and each loads back into the
// same chunk and the same bytes.
TEST_F(ChunkTest, RecordsArePinnedAndLoadBackUnchanged) {
    const auto furnace = content.prefab("Furnace:Test");
    const auto torch = content.variant("Torch:Test");
    const auto engine = content.variant("Engine:Test", VoxelRotation::North);
    std::vector<Chunk> chunks;
    chunks.emplace_back(ChunkLocation{1, 2, 3}, air);
    chunks.emplace_back(ChunkLocation{-1, 0, 7}, engine);
    {
        Chunk& c = chunks.emplace_back(ChunkLocation{0, -5, 0}, air);
        Xoshiro256pp rng(5);
        const VoxelVariantHandle kinds[] = {stone, dirt, torch, engine, air};
        for (int n = 0; n < 3000; ++n) {
            const std::uint64_t r = rng.next_u64();
            c.set_voxel(r & 31, r >> 5 & 31, r >> 10 & 31, kinds[(r >> 20) % 5]);
        }
        c.generation_state = 2;
    }
    {
        Chunk& c = chunks.emplace_back(ChunkLocation{4, 4, 4}, air);
        for (std::uint16_t i = 0; i < 20000; ++i) c.volume.set_index(i, i < 200 ? dirt : stone);
        for (std::uint16_t i = 30000; i < 30300; ++i) c.set_voxel(i & 31, i >> 5 & 31, i >> 10, torch);
        c.rebuild_sets();
    }
    {
        Chunk& c = chunks.emplace_back(ChunkLocation{INT64_MIN, INT64_MAX, 0}, air);
        Xoshiro256pp rng(9);
        for (int n = 0; n < 12000; ++n) {
            const std::uint64_t r = rng.next_u64();
            c.set_voxel(r & 31, r >> 5 & 31, r >> 10 & 31,
                        furnace->get_variant(static_cast<VoxelRotation>(r >> 20 & 3), meta_i64("fuel", static_cast<std::int64_t>(r >> 30) % 150)));
        }
        for (std::uint16_t i = 0; i < 4000; ++i) c.set_voxel(i & 31, i >> 5 & 31, i >> 10, stone);
        c.generation_state = 1;
    }
    std::vector<std::uint8_t> all;
    for (const Chunk& c : chunks) {
        SCOPED_TRACE(testing::Message() << c.location.x << "," << c.location.y << "," << c.location.z);
        const Bytes bytes = save_bytes(c);
        all.insert(all.end(), bytes.begin(), bytes.end());
        auto back = load_bytes(bytes, "v3", content.assets);
        ASSERT_TRUE(back);
        expect_consistent(back->volume);
        expect_sets_match_flags(*back);
        EXPECT_EQ(back->generation_state, c.generation_state);
        for (std::uint16_t i = 0; i < kChunkVoxels; ++i) ASSERT_TRUE(same_variant(back->volume.at(i), c.volume.at(i))) << i;
        EXPECT_EQ(save_bytes(*back), bytes);
    }
    EXPECT_EQ(siphash13(all), 0x8415949d168742c2ULL) << std::hex << siphash13(all);
}

