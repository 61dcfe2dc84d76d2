/*
 * Checks the world file format. Worlds saved with World::save are read back through load_bytes,
 * load_file and load with a FileReader, and every stored field is compared. Bodies are also built
 * by hand to cover versions v1 and v2, duplicate records, unknown prefabs, truncation at every
 * byte and damaged counts or strings. Loading prints progress lines to stdout, which load_bytes
 * captures beside the result so tests can assert how far reading got. The later tests save through
 * save_file, which writes "<name>.Kest.tmp" and replaces "<name>.Kest"; FailingFileSystem wraps
 * the POSIX file system so one chosen step fails, and each test checks that the previous file
 * stays.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <limits>

#include "assets/item.hpp"
#include "support/record_bytes.hpp"
#include "support/test_world.hpp"
#include "world.hpp"

namespace kest {
namespace {

namespace fs = std::filesystem;
using test::B;
using test::Bytes;
using test::cat;
using test::L;
using test::U64;

// This is the full run of progress lines for a load where every section reads. A load that stops
// early prints a prefix of it, and a skipped record adds its own line in the middle.
constexpr std::string_view kAllProgress =
    "Reading...\nLoaded world data!\nLoaded metadata!\nLoaded chunks!\nLoaded entities!\nLoaded player mapping!\n";

// Pairs a load result with what the load printed. error() returns "(loaded)" on success, so
// comparing it with an expected error text reports both outcomes in one message.
struct Loaded {
    std::variant<World, std::string> result;
    std::string printed;

    const World& world() const { return std::get<World>(result); }
    bool ok() const { return std::holds_alternative<World>(result); }
    std::string error() const { return ok() ? "(loaded)" : std::get<std::string>(result); }
};

Loaded load_bytes(const Bytes& bytes, const Assets& assets, std::string name = "loaded") {
    // Capture starts before the load and ends after it, because the loader prints progress to
    // stdout while it reads.
    testing::internal::CaptureStdout();
    auto result = World::load_bytes(bytes, std::move(name), assets);
    return Loaded{std::move(result), testing::internal::GetCapturedStdout()};
}

Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // Reads the whole file in binary mode; a missing file yields an empty Bytes, not an error.
    return Bytes(std::istreambuf_iterator<char>(in), {});
}
void write_file(const fs::path& p, const Bytes& bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Fixture holding the shared test content, with its assets, voxel variants and entity builders,
// plus a sample world and comparers for chunks and worlds.
class WorldFileTest : public ::testing::Test {
protected:
    test::WorldContent content;

    // Three varied chunks (one at negative coordinates), three entities with exactly
    // representable motion, world metadata and two players, one without an entity.
    World sample_world() {
        // The seed also starts the world's random generator, so the ids drawn by spawn_entity are
        // the same on every call; the v1 check depends on this.
        World w("sample", 0xABCDEF0123456789ULL);
        w.tick = 123456;
        w.metadata.set("Difficulty", MetaData::string("hard"));
        w.metadata.set("Visits", MetaData::u64(3));
        // Each chunk gets its own salt so the three fills differ from one another.
        std::uint64_t salt = 1;
        for (ChunkLocation at : {ChunkLocation{0, 0, 0}, ChunkLocation{-1, 2, -3}, ChunkLocation{5, -1, 0}})
            test::fill_varied(test::add_chunk(w, content, at), content, salt++);
        Entity a = content.entity_at({1.5, 20.25, -3.75});
        a.velocity = {0.5, -2.0, 0.0};
        a.heading = {0.25, 1.5};
        a.metadata.set("Health", MetaData::i64(17));
        const EntityId ida = w.spawn_entity(std::move(a));
        // Two entities at one position share an index cell, so the rebuilt index must hold both
        // ids in it.
        w.spawn_entity(content.entity_at({-40.0, 0.0, 7.0}));
        w.spawn_entity(content.entity_at({-40.0, 0.0, 7.0}));
        w.players["alice"] = ida;
        // A player with no entity, which the file stores as id 0.
        w.players["bob"] = std::nullopt;
        return w;
    }

    static void expect_same_chunk(const Chunk& a, const Chunk& b) {
        EXPECT_EQ(a.location, b.location);
        EXPECT_EQ(a.generation_state, b.generation_state);
        // Stops at the first differing voxel so a bad chunk adds one failure, not one per voxel.
        for (std::uint16_t i = 0; i < kChunkVoxels; ++i) {
            if (a.volume.at(i).get() != b.volume.at(i).get()) {
                ADD_FAILURE() << "voxel " << i << " differs";
                return;
            }
        }
        EXPECT_EQ(a.ticking_voxels, b.ticking_voxels);
        EXPECT_EQ(a.render_voxels, b.render_voxels);
    }

    // Everything the file stores, and the index rebuilt from the positions.
    static void expect_same_world(const World& expected, const World& got) {
        EXPECT_EQ(got.seed, expected.seed);
        EXPECT_EQ(got.tick, expected.tick);
        EXPECT_EQ(got.metadata, expected.metadata);
        // Matching sizes is required first, or extra records in the loaded world would go
        // unnoticed by the per-record checks.
        ASSERT_EQ(got.chunks.size(), expected.chunks.size());
        for (const auto& [at, chunk] : expected.chunks) {
            ASSERT_TRUE(got.chunks.contains(at));
            expect_same_chunk(chunk, got.chunks.at(at));
        }
        ASSERT_EQ(got.entities.size(), expected.entities.size());
        for (const auto& [id, cell] : expected.entities) {
            ASSERT_TRUE(got.entities.contains(id));
            // The expected and loaded worlds hold separate cells, so these two shared borrows
            // cannot conflict.
            auto e = cell.borrow();
            auto g = got.entities.at(id).borrow();
            EXPECT_EQ(g->id, id);
            EXPECT_EQ(g->spawn_tick, e->spawn_tick);
            EXPECT_EQ(g->position, e->position);
            EXPECT_EQ(g->velocity, e->velocity);
            EXPECT_EQ(g->heading, e->heading);
            EXPECT_EQ(g->metadata, e->metadata);
            // Prefabs are compared by pointer: the loader must resolve the stored identifier to
            // the very prefab registered in the assets.
            EXPECT_EQ(g->prefab.get(), e->prefab.get());
            // The index is not stored in the file; this checks that it was rebuilt from each
            // entity's position.
            EXPECT_TRUE(got.entity_index.at(World::entity_cell(e->position)).contains(id));
        }
        EXPECT_EQ(got.players, expected.players);
    }
};

TEST_F(WorldFileTest, EmptyWorldBodyIsFiftyEightBytes) {
    World w("empty", 0x0102030405060708ULL);
    w.tick = 9;
    // Layout: a little-endian u64 length 2 with "v3", then seed, tick and four zero counts for
    // metadata, chunks, entities and players, so 10 + 8 * 6 = 58 bytes.
    const Bytes body = w.save();
    EXPECT_EQ(body, cat({B({2, 0, 0, 0, 0, 0, 0, 0, 'v', '3'}), U64(0x0102030405060708ULL), U64(9), U64(0), U64(0),
                         U64(0), U64(0)}));
    ASSERT_EQ(body.size(), 58u);

    Loaded back = load_bytes(body, content.assets, "again");
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back.printed, kAllProgress);
    // The name comes from the caller, not from the file.
    EXPECT_EQ(back.world().name, "again");
    expect_same_world(w, back.world());
}

TEST_F(WorldFileTest, RoundTripKeepsWhatIsStoredAndStartsAFreshTickState) {
    World w = sample_world();
    test::add_chunk(w, content, {9, 9, 9});
    // Changing a voxel and removing an entity put entries into changed_chunks and
    // removed_entities; the file does not store these, so the load must start with both empty.
    w.set_voxel(9 * 32, 9 * 32, 9 * 32, content.variant("Lamp:Test"));  // marks a changed chunk
    w.remove_entity(w.spawn_entity(content.entity_at({0, 0, 0})));      // and a removed entity
    std::vector<std::uint8_t> out{0xEE};                                  // save appends
    // A falsy result means success. The leading 0xEE must still be there, since save writes after
    // existing bytes.
    ASSERT_FALSE(w.save(out));
    EXPECT_EQ(out.front(), 0xEE);

    // Skips the marker byte so only the saved body is loaded.
    Loaded back = load_bytes(Bytes(out.begin() + 1, out.end()), content.assets);
    ASSERT_TRUE(back.ok()) << back.error();
    const World& got = back.world();
    expect_same_world(w, got);
    EXPECT_TRUE(got.changed_chunks.empty());
    EXPECT_TRUE(got.removed_entities.empty());
    // The generator restarts from the seed, not the tick: every load draws the same ids.
    EXPECT_EQ(got.random, Xoshiro256pp(w.seed));
    Loaded again = load_bytes(Bytes(out.begin() + 1, out.end()), content.assets);
    World a = std::get<World>(std::move(back.result));
    World b = std::get<World>(std::move(again.result));
    // Two separately loaded copies draw the same id for their next spawn.
    EXPECT_EQ(a.spawn_entity(content.entity_at({0, 0, 0})), b.spawn_entity(content.entity_at({0, 0, 0})));
}

// Player entries: id 0 stands for "no entity", whichever way it got there.
TEST_F(WorldFileTest, PlayersWithoutEntities) {
    // This is a v3 body with seed 1, tick 2, zero metadata, chunk and entity counts, and three
    // player entries. "zero" appears twice with id 0, and the loaded map still holds one entry for
    // it, with no entity.
    const Bytes body = cat({L("v3"), U64(1), U64(2), U64(0), U64(0), U64(0), U64(3), L("zero"), U64(0), L("seven"),
                            U64(7), L("zero"), U64(0)});
    Loaded back = load_bytes(body, content.assets);
    ASSERT_TRUE(back.ok()) << back.error();
    World::PlayerMap expected{{"zero", std::nullopt}, {"seven", EntityId{7}}};
    EXPECT_EQ(back.world().players, expected);

    World w("w", 1);
    // An explicit EntityId of 0 is written as 0 and so also loads back as no entity.
    w.players["someone"] = EntityId{0};
    Loaded written = load_bytes(w.save(), content.assets);
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(written.world().players.at("someone"), std::nullopt);
}

// Bodies of the older versions, built the way those versions wrote them.
TEST_F(WorldFileTest, ReadsVersionOneAndTwoBodies) {
    World w = sample_world();
    for (std::string_view version : {"v1", "v2"}) {
        SCOPED_TRACE(version);
        // Each body is written field by field in its version's layout, with the old record forms
        // supplied by the test helpers.
        ByteListWriter body;
        bytehelper::write_string(body, version);
        bytehelper::write_u64(body, w.seed);
        bytehelper::write_u64(body, w.tick);
        if (version == "v2") test::save_metadata_old_form(body, w.metadata);  // "v1" has no metadata field
        bytehelper::write_u64(body, w.chunks.size());
        for (const auto& [at, chunk] : w.chunks) test::save_chunk_old_form(body, chunk);
        bytehelper::write_u64(body, w.entities.size());
        for (const auto& [id, cell] : w.entities) test::save_entity_old_form(body, *cell.borrow());
        bytehelper::write_u64(body, w.players.size());
        for (const auto& [player, id] : w.players) {
            bytehelper::write_string(body, player);
            // A player without an entity is written as id 0.
            bytehelper::write_u64(body, id ? id->value : 0);
        }

        Loaded back = load_bytes(body.data(), content.assets);
        ASSERT_TRUE(back.ok()) << back.error();
        EXPECT_EQ(back.printed, kAllProgress);
        if (version == "v1") {
            // Calling sample_world again gives the same entity ids, because its generator starts
            // from the same seed.
            World expected = sample_world();  // the same content: ids come from the same draws
            expected.metadata.clear();
            expect_same_world(expected, back.world());
        } else {
            expect_same_world(w, back.world());
        }
    }
}

TEST_F(WorldFileTest, LaterDuplicatesReplaceEarlierRecords) {
    World w("dup", 5);
    Chunk first(ChunkLocation{1, 1, 1}, content.air_variant());
    Chunk second = first;
    first.set_voxel(0, 0, 0, content.variant("Stone:Test"));
    second.set_voxel(0, 0, 0, content.variant("Dirt:Test"));
    Entity e1 = content.entity_at({0.5, 0.5, 0.5});
    e1.id = EntityId{77};
    Entity e2 = content.entity_at({10.5, 0.5, 0.5});
    e2.id = EntityId{77};

    // This v3 body has seed 5, tick 0 and empty metadata. It holds two chunk records for location
    // {1,1,1} and two entity records with id 77, so each second record meets an existing key.
    ByteListWriter body;
    bytehelper::write_string(body, "v3");
    bytehelper::write_u64(body, 5);
    bytehelper::write_u64(body, 0);
    bytehelper::write_metadata(body, MetaDataContainer{});
    bytehelper::write_u64(body, 2);
    first.save(body);
    second.save(body);
    bytehelper::write_u64(body, 2);
    e1.save(body);
    e2.save(body);
    bytehelper::write_u64(body, 0);
    body.write_bytes(B({1, 2, 3}));  // bytes after the players are not read

    Loaded back = load_bytes(body.data(), content.assets);
    ASSERT_TRUE(back.ok()) << back.error();
    const World& got = back.world();
    ASSERT_EQ(got.chunks.size(), 1u);
    // Voxel (32, 32, 32) is voxel (0, 0, 0) of chunk {1,1,1}, where the later record placed dirt.
    EXPECT_EQ(got.get_voxel(32, 32, 32)->get(), content.variant("Dirt:Test").get());
    ASSERT_EQ(got.entities.size(), 1u);
    EXPECT_EQ(got.entities.at(EntityId{77}).borrow()->position.x, 10.5);
    // The id stays in the index cells of both positions.
    EXPECT_TRUE(got.entity_index.at({0, 0, 0}).contains(EntityId{77}));
    // The first record's position was indexed before the second record replaced it, so both cells
    // hold id 77.
    EXPECT_TRUE(got.entity_index.at({10, 0, 0}).contains(EntityId{77}));
}

TEST_F(WorldFileTest, EntityRecordsOfUnknownPrefabsAreSkipped) {
    auto ghost = test::make_entity_prefab("Ghost:Test");  // not registered
    Entity a = content.entity_at({1, 1, 1});
    a.id = EntityId{1};
    Entity g = content.entity_at({2, 2, 2});
    g.prefab = ghost;
    g.id = EntityId{2};
    g.metadata.set("Haunts", MetaData::boolean(true));
    Entity c = content.entity_at({3, 3, 3});
    c.id = EntityId{3};

    ByteListWriter body;
    // The header has version v3, seed 0, tick 0, and zero metadata and chunk counts, followed by
    // an entity count of 3, the three saved entities and a player count of 0.
    body.write_bytes(cat({L("v3"), U64(0), U64(0), U64(0), U64(0), U64(3)}));
    a.save(body);
    g.save(body);
    c.save(body);
    bytehelper::write_u64(body, 0);

    Loaded back = load_bytes(body.data(), content.assets);
    ASSERT_TRUE(back.ok()) << back.error();
    // The record with the unknown prefab prints one line, and the entity after it still loads. So
    // the skipped record's bytes are consumed in full and reading stays aligned.
    EXPECT_EQ(back.printed,
              "Reading...\nLoaded world data!\nLoaded metadata!\nLoaded chunks!\nFailed to load entity...\n"
              "Loaded entities!\nLoaded player mapping!\n");
    EXPECT_TRUE(back.world().entities.contains(EntityId{1}));
    EXPECT_FALSE(back.world().entities.contains(EntityId{2}));
    EXPECT_TRUE(back.world().entities.contains(EntityId{3}));
}

// A body cut at any byte fails with the error of the field it was cut in, and never crashes.
TEST_F(WorldFileTest, TruncatedBodiesFailAtTheFieldTheyWereCutIn) {
    World w("cut", 3);
    w.metadata.set("K", MetaData::i64(1));
    Chunk& small = test::add_chunk(w, content, {0, -1, 0});
    small.set_voxel(1, 2, 3, content.variant("Lamp:Test"));
    small.set_voxel(4, 5, 6, content.variant("Sign:Test", VoxelRotation::Up, w.metadata));
    const EntityId id = w.spawn_entity(content.entity_at({1, 2, 3}));
    w.players["p"] = id;

    // Field boundaries, measured from bodies written piece by piece.
    struct Field {
        std::size_t end;
        std::string_view error;
    };
    ByteListWriter meta, chunk, entity;
    bytehelper::write_metadata(meta, w.metadata);
    // The world has one chunk and one entity, so each section's length equals one saved record.
    w.chunks.begin()->second.save(chunk);
    w.entities.begin()->second.borrow()->save(entity);
    std::size_t at = 0;
    // Each call advances the running offset by the field's length and records the new end.
    const auto next = [&](std::size_t n, std::string_view error) { return Field{at += n, error}; };
    using namespace world_file;
    // The version is a u64 length plus "v3" (8 + 2 = 10 bytes); the player name "p" takes 8 + 1 =
    // 9 bytes.
    const Field fields[] = {
        next(10, kFailedVersionRead),        next(8, kFailedSeedRead),
        next(8, kFailedTickRead),            next(meta.data().size(), kFailedMetadataRead),
        next(8, kFailedChunkCountRead),      next(chunk.data().size(), kFailedChunkRead),
        next(8, kFailedEntityCountRead),     next(entity.data().size(), kFailedEntityRead),
        next(8, kFailedPlayerCountRead),     next(9, kFailedPlayerNameRead),
        next(8, kFailedPlayerEntityIdRead),
    };
    const Bytes body = w.save();
    // The measured pieces must add up to the whole body, which confirms every field boundary.
    ASSERT_EQ(body.size(), at);

    std::size_t field = 0;
    // A cut of len bytes lies in the first field whose end exceeds len. A cut exactly at a
    // boundary is reported by the next field, whose read finds no bytes.
    for (std::size_t len = 0; len < body.size(); ++len) {
        while (len >= fields[field].end) ++field;
        Loaded cut = load_bytes(Bytes(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(len)), content.assets);
        ASSERT_FALSE(cut.ok()) << "cut at " << len;
        ASSERT_EQ(cut.error(), fields[field].error) << "cut at " << len;
    }
    // Cut inside the tick: only the first progress line was printed.
    Loaded in_tick = load_bytes(Bytes(body.begin(), body.begin() + 20), content.assets);
    EXPECT_EQ(in_tick.printed, "Reading...\n");
    EXPECT_TRUE(load_bytes(body, content.assets).ok());
}

TEST_F(WorldFileTest, DamagedBodiesEndInCleanErrors) {
    constexpr std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max();
    // head is a v3 header with seed 1 and tick 2; no_meta adds a metadata count of 0.
    const Bytes head = cat({L("v3"), U64(1), U64(2)});
    const Bytes no_meta = cat({head, U64(0)});
    // This single entity record is built byte by byte and ends with a length-2 identifier whose
    // bytes are not valid UTF-8.
    Bytes bad_utf8_entity = cat({U64(1), U64(0), U64(0), U64(0), U64(0), B({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
                                 B({0, 0, 0, 0, 0, 0, 0, 0}), B({0}), B({2, 0xC3, 0x28})});
    struct Case {
        const char* what;
        Bytes body;
        std::string error;
    };
    // A version is matched as a whole string, so "v3x", "V3" and "" are mismatches. A huge count
    // reads fine by itself, and the error comes from the first record it promises, which is why
    // the huge player count reports the name.
    const Case cases[] = {
        {"empty input", {}, "Failed version read"},
        {"version v4", cat({L("v4"), U64(0)}), world_file::version_mismatch("v4")},
        {"three-byte version starting v3", cat({L("v3x"), U64(0)}), world_file::version_mismatch("v3x")},
        {"upper-case version", cat({L("V3"), U64(0)}), world_file::version_mismatch("V3")},
        {"empty version", cat({L(""), U64(0)}), world_file::version_mismatch("")},
        {"huge version length", cat({U64(kHuge), B({'v', '3'})}), "Failed version read"},
        {"version not UTF-8", cat({U64(2), B({0xFF, 0xFE})}), "Failed version read"},
        {"huge metadata count", cat({head, U64(kHuge), L("k")}), "Failed metadata read"},
        {"huge chunk count", cat({no_meta, U64(kHuge)}), "Failed chunk read"},
        {"chunk of the wrong size", cat({no_meta, U64(1), U64(0), U64(0), U64(0), U64(16), U64(16), U64(16)}),
         "Failed chunk read"},
        {"huge entity count", cat({no_meta, U64(0), U64(kHuge)}), "Failed entity read"},
        {"entity identifier not UTF-8", cat({no_meta, U64(0), U64(1), bad_utf8_entity, U64(0)}), "Failed entity read"},
        {"huge player count", cat({no_meta, U64(0), U64(0), U64(kHuge)}), "Failed player name read"},
        {"huge player name length", cat({no_meta, U64(0), U64(0), U64(1), U64(kHuge / 2), B({'a'})}),
         "Failed player name read"},
        {"player without id", cat({no_meta, U64(0), U64(0), U64(1), L("p"), B({1, 2})}),
         "Failed player entity id read"},
        {"no player count", cat({no_meta, U64(0), U64(0)}), "Failed player count read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Loaded got = load_bytes(c.body, content.assets);
        EXPECT_EQ(got.error(), c.error);
    }
}

TEST_F(WorldFileTest, LoadsFromAFile) {
    // The folder name is per process and is cleared first in case an earlier run left it behind.
    const fs::path dir = fs::path(testing::TempDir()) / ("kest_world_load_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    World w = sample_world();
    write_file(dir / "w.Kest", w.save());
    testing::internal::CaptureStdout();
    auto result = World::load_file(dir / "w.Kest", "w", content.assets);
    // A missing file gives an error string, not a world.
    auto missing = World::load_file(dir / "none.Kest", "none", content.assets);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(std::holds_alternative<World>(result));
    expect_same_world(w, std::get<World>(result));
    EXPECT_TRUE(std::holds_alternative<std::string>(missing));

    // The buffered file reader behaves as the byte reader, for whole and for cut files.
    const Bytes body = w.save();
    // Removing three bytes cuts into the last player's 8-byte entity id, hence that error.
    write_file(dir / "cut.Kest", Bytes(body.begin(), body.end() - 3));
    testing::internal::CaptureStdout();
    FileReader whole(dir / "w.Kest"), cut(dir / "cut.Kest");
    auto from_file = World::load(whole, "w", content.assets);
    auto from_cut = World::load(cut, "cut", content.assets);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(std::holds_alternative<World>(from_file));
    expect_same_world(w, std::get<World>(from_file));
    ASSERT_TRUE(std::holds_alternative<std::string>(from_cut));
    EXPECT_EQ(std::get<std::string>(from_cut), world_file::kFailedPlayerEntityIdRead);
    fs::remove_all(dir);
}

// ---------------------------------------------------------------------------------------------
// Saving to a file

// The real file system with one step made to fail.
class FailingFileSystem : public SaveFileSystem {
public:
    // Each value except None names the single step that fails.
    enum class Step { None, Remove, Create, Write, Sync, Close, Rename };
    Step fail = Step::None;
    int fail_write = 0;  // with Step::Write: the write (counted from 0) that fails
    int writes = 0;

    std::error_code remove(const fs::path& p) override {
        // Fails without touching the disk, so the earlier save stays in place.
        if (fail == Step::Remove) return std::make_error_code(std::errc::permission_denied);
        return real().remove(p);
    }
    std::unique_ptr<File> create_exclusive(const fs::path& p, FileAccess access, std::error_code& error) override {
        if (fail == Step::Create) {
            error = std::make_error_code(std::errc::read_only_file_system);
            return nullptr;
        }
        // Real files are wrapped so that write, sync and close can be made to fail.
        auto file = real().create_exclusive(p, access, error);
        if (!file) return nullptr;
        return std::make_unique<Wrapped>(std::move(file), *this);
    }
    std::error_code rename(const fs::path& from, const fs::path& to) override {
        if (fail == Step::Rename) return std::make_error_code(std::errc::cross_device_link);
        return real().rename(from, to);
    }

private:
    // Every step not chosen to fail is passed to the POSIX file system.
    static SaveFileSystem& real() { return posix_save_file_system(); }
    struct Wrapped : File {
        Wrapped(std::unique_ptr<File> f, FailingFileSystem& o) : inner(std::move(f)), owner(o) {}
        std::error_code write(std::span<const std::uint8_t> bytes) override {
            // writes counts every call, and the comparison uses its value before the increment.
            // With fail_write 1, the first buffer writes in full and the second fails.
            if (owner.fail == Step::Write && owner.writes++ == owner.fail_write) {
                // A partial write, as a full disk gives.
                inner->write(bytes.first(bytes.size() / 2));
                return std::make_error_code(std::errc::no_space_on_device);
            }
            return inner->write(bytes);
        }
        std::error_code sync() override {
            if (owner.fail == Step::Sync) return std::make_error_code(std::errc::io_error);
            return inner->sync();
        }
        std::error_code close() override {
            // The real file is closed first even when failing, so no descriptor stays open.
            auto e = inner->close();
            if (owner.fail == Step::Close) return std::make_error_code(std::errc::io_error);
            return e;
        }
        std::unique_ptr<File> inner;
        FailingFileSystem& owner;
    };
};

class WorldSaveFileTest : public WorldFileTest {
protected:
    fs::path dir;
    void SetUp() override {
        // Unique per process: builds in other folders may run these tests at the same time.
        dir = fs::path(testing::TempDir()) /
              ("kest_saves_" + std::to_string(::getpid()) + "_" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        // dir ends up pointing at a "saves" folder inside the per-test folder, so tests can check
        // that nothing is written beside it.
        fs::create_directories(dir / "saves");
        dir /= "saves";
    }
    // Removes the per-test folder, not only the saves folder in it.
    void TearDown() override { fs::remove_all(dir.parent_path()); }
    std::vector<std::string> listing(const fs::path& d) const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(WorldSaveFileTest, SavesThroughATemporaryFileAndReplaces) {
    World w = sample_world();
    // The target file is the save name followed by ".Kest".
    ASSERT_EQ(w.save_file("My World", dir), std::nullopt);
    EXPECT_EQ(listing(dir), std::vector<std::string>{"My World.Kest"});
    EXPECT_EQ(read_file(dir / "My World.Kest"), w.save());
    // Only the owner-read bit is checked; the rest of the mode is not tested here.
    EXPECT_EQ(fs::status(dir / "My World.Kest").permissions() & fs::perms::owner_read, fs::perms::owner_read);

    // Saving again replaces the file; a temporary file left by an interrupted save goes first.
    write_file(dir / "My World.Kest.tmp", B({1, 2, 3}));
    World empty("My World", 1);
    ASSERT_EQ(empty.save_file("My World", dir), std::nullopt);
    EXPECT_EQ(listing(dir), std::vector<std::string>{"My World.Kest"});
    EXPECT_EQ(read_file(dir / "My World.Kest"), empty.save());

    testing::internal::CaptureStdout();
    auto back = World::load_file(dir / "My World.Kest", "My World", content.assets);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(std::holds_alternative<World>(back));
    expect_same_world(empty, std::get<World>(back));
}

TEST_F(WorldSaveFileTest, RefusesNamesThatLeaveTheSavesFolder) {
    World w("w", 1);
    // Each name is empty, a dot entry, contains a slash or contains a NUL, so it would not name a
    // plain file directly in dir. All of them get the same message.
    for (std::string name : {std::string(""), std::string("."), std::string(".."), std::string("../escape"),
                             std::string("a/b"), std::string("/abs"), std::string("nul\0here", 8)}) {
        SCOPED_TRACE(name);
        auto error = w.save_file(name, dir);
        ASSERT_TRUE(error);
        EXPECT_NE(error->find("a save name must not be empty"), std::string::npos) << *error;
    }
    EXPECT_TRUE(listing(dir).empty());
    // Nothing was written beside the saves folder either.
    EXPECT_EQ(listing(dir.parent_path()), std::vector<std::string>{"saves"});
    // Names with dots that stay inside are fine.
    EXPECT_EQ(w.save_file("..world.v2", dir), std::nullopt);
    // The folder is not created.
    EXPECT_TRUE(w.save_file("w", dir / "missing"));
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

// Whatever step fails, the caller gets the error, the previous save stays as it was and no
// temporary file is left behind.
TEST_F(WorldSaveFileTest, AFailedSaveLeavesThePreviousFileIntact) {
    World old_world("w", 1);
    ASSERT_EQ(old_world.save_file("w", dir), std::nullopt);
    const Bytes previous = read_file(dir / "w.Kest");
    World w = sample_world();  // more than one buffer: a full one, then the rest at the flush
    // A body over 8192 bytes means at least two writes, so the case that fails write 1 is
    // reachable.
    ASSERT_GT(w.save().size(), 8192u);

    using Step = FailingFileSystem::Step;
    struct Case {
        Step step;
        int write = 0;
        const char* text;
    };
    // One case per step; the error text must name the step that failed.
    const Case cases[] = {
        {Step::Remove, 0, "could not remove"},  {Step::Create, 0, "could not create"},
        {Step::Write, 0, "could not write"},    {Step::Write, 1, "could not write"},
        {Step::Sync, 0, "could not sync"},      {Step::Close, 0, "could not close"},
        {Step::Rename, 0, "could not rename"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + std::to_string(c.write));
        FailingFileSystem failing;
        failing.fail = c.step;
        failing.fail_write = c.write;
        auto error = w.save_file("w", dir, failing);
        ASSERT_TRUE(error);
        EXPECT_NE(error->find(c.text), std::string::npos) << *error;
        // Every failure message starts with the same prefix naming the world.
        EXPECT_EQ(error->rfind("Failed to save world 'w': ", 0), 0u) << *error;
        EXPECT_EQ(read_file(dir / "w.Kest"), previous);
        EXPECT_EQ(listing(dir), std::vector<std::string>{"w.Kest"});
    }
    // On the real file system: a temporary path that cannot be removed stops the save.
    fs::create_directories(dir / "w.Kest.tmp" / "inside");
    // A folder with content at the temporary path cannot be removed as a file, so the save fails
    // before anything replaces the target.
    EXPECT_TRUE(w.save_file("w", dir));
    EXPECT_EQ(read_file(dir / "w.Kest"), previous);
}

// An old world holds texts of any length; the current form holds 255 bytes. Converting it must
// not lose them silently: the save is refused with a text naming what does not fit, and the
// previous file stays.
TEST_F(WorldSaveFileTest, DataTheFileCannotHoldStopsTheSaveAndIsNamed) {
    World old_world = sample_world();
    // A 300-byte string loads from the v2 form but is over the 255 bytes the current form holds.
    old_world.metadata.set("Story", MetaData::string(std::string(300, 's')));
    ByteListWriter body;
    bytehelper::write_string(body, "v2");
    bytehelper::write_u64(body, old_world.seed);
    bytehelper::write_u64(body, old_world.tick);
    test::save_metadata_old_form(body, old_world.metadata);
    for (int i = 0; i < 3; ++i) bytehelper::write_u64(body, 0);  // no chunks, entities or players
    Loaded converted = load_bytes(body.data(), content.assets);
    ASSERT_TRUE(converted.ok()) << converted.error();
    ASSERT_EQ(*converted.world().metadata.get("Story"), MetaData::string(std::string(300, 's')));

    ASSERT_EQ(World("w", 1).save_file("w", dir), std::nullopt);
    const Bytes previous = read_file(dir / "w.Kest");
    auto error = converted.world().save_file("w", dir);
    ASSERT_TRUE(error);
    // The message quotes the first 32 bytes of the text followed by "...".
    EXPECT_EQ(*error,
              "Failed to save world 'w': it holds more than the world file can store, so the previous save is kept: "
              "a text of 300 bytes, at most 255 fit: '" + std::string(32, 's') + "...'");
    EXPECT_EQ(read_file(dir / "w.Kest"), previous);
    EXPECT_EQ(listing(dir), std::vector<std::string>{"w.Kest"});

    // An entity's metadata counts the same; a world that fits saves as before.
    World w = sample_world();
    // 256 bytes is one over the limit, and 255 below saves normally.
    w.entities.begin()->second.borrow_mut()->metadata.set("Name", MetaData::string(std::string(256, 'n')));
    error = w.save_file("w", dir);
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("a text of 256 bytes"), std::string::npos) << *error;
    w.entities.begin()->second.borrow_mut()->metadata.set("Name", MetaData::string(std::string(255, 'n')));
    EXPECT_EQ(w.save_file("w", dir), std::nullopt);
    EXPECT_EQ(read_file(dir / "w.Kest"), w.save());
}

// An old world may hold a stack larger than any stack can be (its form stored 32 bits). It loads
// with the stack cut to the most a stack holds, one line saying so, and saves and loads again
// unchanged from then on.
TEST_F(WorldSaveFileTest, AnOldStackTooLargeToStoreLoadsCutAndTheWorldSavesAgain) {
    // Registering the prefab lets the stored inventory entry resolve to it on load.
    auto stone = std::make_shared<const ItemPrefab>(
        ItemBuilder::create("Stone:Kestrunia", "Stone", "", "StoneIcon:Kestrunia").to_prefab());
    content.assets.items.emplace(stone->identifier, stone);
    // A "v2" world holding, in its own metadata, an inventory of one stack of 4294967295 stones.
    const Bytes body = cat({L("v2"), U64(12345), U64(100), U64(1), L("State:Inventory"), L("INV"), U64(1), B({1}),
                            L("Stone:Kestrunia"), U64(0xFFFFFFFFu), U64(0), B({0}), U64(0), U64(0), U64(0)});
    // The length pins the hand-built layout, so an error in the bytes fails here and not as a
    // confusing load error.
    ASSERT_EQ(body.size(), 141u);
    write_file(dir / "stack.Kest", body);

    testing::internal::CaptureStdout();
    auto loaded = World::load_file(dir / "stack.Kest", "stack", content.assets);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(std::holds_alternative<World>(loaded)) << std::get<std::string>(loaded);
    // The printed 268435455 is the kept quantity, which must equal kMaxStoredQuantity below.
    EXPECT_EQ(printed, "Reading...\nLoaded world data!\n"
                       "Stack of 4294967295 'Stone:Kestrunia' is larger than a stack can be. Keeping 268435455...\n"
                       "Loaded metadata!\nLoaded chunks!\nLoaded entities!\nLoaded player mapping!\n");
    const World& world = std::get<World>(loaded);
    const Inventory* slots = world.metadata.get_as<Inventory>("State:Inventory");
    ASSERT_TRUE(slots && slots->size() == 1 && (*slots)[0]);
    EXPECT_EQ((*slots)[0]->quantity, kMaxStoredQuantity);

    ASSERT_EQ(world.save_file("stack", dir), std::nullopt);
    testing::internal::CaptureStdout();
    auto again = World::load_file(dir / "stack.Kest", "stack", content.assets);
    // The reload prints no cut line, since the stored stack already fits.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kAllProgress);
    ASSERT_TRUE(std::holds_alternative<World>(again));
    EXPECT_EQ(std::get<World>(again).metadata, world.metadata);
    // Saving the reloaded world gives the same bytes, so the cut value stays stable across further
    // saves.
    EXPECT_EQ(std::get<World>(again).save(), world.save());
}

TEST_F(WorldSaveFileTest, AnEntityBeingChangedStopsTheSaveBeforeAnythingIsWritten) {
    World w = sample_world();
    ASSERT_EQ(w.save_file("w", dir), std::nullopt);
    const Bytes previous = read_file(dir / "w.Kest");
    // Holding a mutable borrow on an entity cell makes the save's read of that entity fail.
    auto writing = w.entities.begin()->second.borrow_mut();
    auto error = w.save_file("w", dir);
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("is being changed"), std::string::npos) << *error;
    EXPECT_EQ(read_file(dir / "w.Kest"), previous);
    EXPECT_EQ(listing(dir), std::vector<std::string>{"w.Kest"});
    std::vector<std::uint8_t> out{1};
    // save(out) also reports the conflict and leaves out holding only its original byte, so
    // nothing partial is added.
    EXPECT_TRUE(w.save(out));
    EXPECT_EQ(out, std::vector<std::uint8_t>{1});
}

}  // namespace
}  // namespace kest
