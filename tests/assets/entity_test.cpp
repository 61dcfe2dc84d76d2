/*
 * Tests how entities are built from builders, how entity ids are encoded, and how the entity
 * record is saved and loaded across the v1, v2 and v3 formats, plus how an entity cell is shared.
 * The fixture registers a walker prefab and a stone item in an Assets registry. Its sample()
 * builds an entity that uses every record field. save_v3 writes the current layout through
 * Entity::save, and save_old writes the wide layout used by v1 and v2. Entity::load takes a
 * reader, a version text and the registry, and its result holds an Entity, an UnknownEntityPrefab
 * or a MalformedEntityRecord.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <limits>
#include <unistd.h>

#include "support/record_bytes.hpp"
#include "assets/entity.hpp"
#include "assets/item.hpp"
#include "support/test_entities.hpp"

using namespace kest;

namespace {

using namespace kest::test;

// Shorthand so that assertions on a load result read as holds<Entity>(result).
template <typename T>
bool holds(const Entity::LoadResult& r) {
    return std::holds_alternative<T>(r);
}

// Loads in these tests resolve the walker prefab and the stone item through this fixture's
// registry. Tests that need a missing prefab or item build their own.
class EntityRecordTest : public ::testing::Test {
protected:
    EntityRecordTest() {
        walker = test::add_entity_prefab(assets, "Walker:Test");
        auto stone = std::make_shared<const ItemPrefab>(
            ItemBuilder::create("Stone:Test", "Stone", "", "StoneIcon:Test").to_prefab());
        // Keyed by the item identifier, which is how an inventory slot finds its item again on
        // load: clearing this map empties the slot.
        assets.items.emplace(stone->identifier, stone);
        this->stone = stone;
    }

    // An entity using every part of the record, its metadata including an inventory.
    Entity sample() const {
        Entity e;
        e.prefab = walker;
        e.id = EntityId{0x0102030405060708ULL};
        e.spawn_tick = 123456789;
        // One third is inexact, the middle value is large and the last is the smallest subnormal.
        // The round trip compares these bit for bit, so any narrowing of the position shows up.
        e.position = {1.0 / 3.0, -2.5e10, std::nextafter(0.0, 1.0)};
        // 0.1 and 1e-3 have no exact float form, so narrowing velocity to 32 bits changes the
        // loaded value.
        e.velocity = {0.1, -3.0, 1e-3};
        e.heading = {0.7, -1.25};
        // Differs from heading, so the round trip can show that this field is not stored and is
        // rebuilt from heading.
        e.previous_heading = {9.0, 9.0};
        e.metadata.set("Name", MetaData::string("Bob"));
        e.metadata.set("Health", MetaData::f64(17.5));
        // 1 << 40 lies beyond 32 bits, so it checks that the location's coordinates are written
        // wide enough.
        e.metadata.set("Home", MetaData::location(VoxelLocation{-5, 64, 1LL << 40}));
        e.metadata.set("Flag", MetaData::tag());
        Inventory inv(3);
        // The middle of three slots, with empty slots on both sides.
        inv[1] = ItemStack{stone, 42, {}};
        e.metadata.set("State:Inventory", MetaData::inventory(std::move(inv)));
        return e;
    }

    // The bool that save returns is ignored here. Tests that care about it call save directly.
    Bytes save_v3(const Entity& e) const {
        ByteListWriter w;
        e.save(w);
        return w.take();
    }
    // The same bytes serve both v1 and v2 loads, since both read the wide layout.
    Bytes save_old(const Entity& e) const {
        ByteListWriter w;
        test::save_entity_old_form(w, e);
        return w.take();
    }

    Assets assets;
    std::shared_ptr<const EntityPrefab> walker;
    std::shared_ptr<const ItemPrefab> stone;
};

// ---------------------------------------------------------------------------------------------
// Builders and prefabs

TEST(EntityBuilderTest, ScriptPathGetsTheModsPrefixAndNothingElse) {
    // The mods prefix is prepended to the given text unchanged. Empty, absolute, parent-relative
    // and backslash paths are not normalised.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"a/b", "./mods/a/b"},
        {"", "./mods/"},
        {"/x.lua", "./mods//x.lua"},
        {"../up.lua", "./mods/../up.lua"},
        {"dir\\win.lua", "./mods/dir\\win.lua"},
    };
    for (const auto& [given, kept] : cases) {
        EXPECT_EQ(EntityBuilder(EntityIdentifier("A:B"), "n", given).event_script, kept) << given;
    }
    // create takes the identifier as text and wraps it, so the wrapped and raw forms are both
    // checked.
    EntityBuilder b = EntityBuilder::create("Player:Kestrunia", "Player", "player.lua");
    EXPECT_EQ(b.identifier, EntityIdentifier("Player:Kestrunia"));
    EXPECT_EQ(b.identifier.identifier(), "Player:Kestrunia");
    EXPECT_EQ(b.name, "Player");
    EXPECT_EQ(b.event_script, "./mods/player.lua");
}

TEST(EntityBuilderTest, ConversionValidatesThenWatchesTheScriptPath) {
    std::vector<std::string> validated, watched;
    // Returning nullopt accepts the script, while returning a string would refuse it with that
    // text.
    auto validate = [&](const std::string& p) -> std::optional<std::string> {
        validated.push_back(p);
        return std::nullopt;
    };
    // Both callbacks record what they receive, so the test can show they each saw the prefixed
    // path, not the builder's raw text.
    auto watch = [&](std::string p) {
        watched.push_back(p);
        return Reloader::unwatched(std::move(p));
    };
    auto result = EntityBuilder::create("Cow:Test", "Cow", "farm/cow.lua").to_prefab(validate, watch);
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<const EntityPrefab>>(result));
    const auto& prefab = std::get<std::shared_ptr<const EntityPrefab>>(result);
    EXPECT_EQ(prefab->identifier, EntityIdentifier("Cow:Test"));
    EXPECT_EQ(prefab->name, "Cow");
    EXPECT_EQ(prefab->script_path(), "./mods/farm/cow.lua");
    EXPECT_EQ(validated, std::vector<std::string>{"./mods/farm/cow.lua"});
    EXPECT_EQ(watched, std::vector<std::string>{"./mods/farm/cow.lua"});
}

// None of the three refusals below may call watch. The flag only turns true at the accepted r4.
TEST(EntityBuilderTest, RefusalsCreateNoWatcher) {
    bool watched = false;
    auto watch = [&](std::string p) {
        watched = true;
        return Reloader::unwatched(std::move(p));
    };
    auto failing = [](const std::string&) -> std::optional<std::string> {
        return "Compilation error: unexpected symbol near 'end'";
    };

    // The compiler's text comes back unchanged.
    auto r1 = EntityBuilder::create("Bad:Test", "Bad", "bad.lua").to_prefab(failing, watch);
    ASSERT_TRUE(std::holds_alternative<std::string>(r1));
    EXPECT_EQ(std::get<std::string>(r1), "Compilation error: unexpected symbol near 'end'");

    // No validator is a refusal, never a silent pass.
    auto r2 = EntityBuilder::create("Bad:Test", "Bad", "bad.lua").to_prefab(ScriptValidator{}, watch);
    EXPECT_TRUE(std::holds_alternative<std::string>(r2));

    // An identifier the record's short string cannot hold would lose every such entity on load.
    const std::string longest(255, 'x');
    auto r3 = EntityBuilder::create(longest + "y", "Long", "l.lua").to_prefab(test::accept_any_script, watch);
    ASSERT_TRUE(std::holds_alternative<std::string>(r3));
    EXPECT_NE(std::get<std::string>(r3).find("longer than 255 bytes"), std::string::npos);
    // Checked only after every refusal, so a watcher created by any of them would fail here.
    EXPECT_FALSE(watched);

    auto r4 = EntityBuilder::create(longest, "Long", "l.lua").to_prefab(test::accept_any_script, watch);
    EXPECT_TRUE(std::holds_alternative<std::shared_ptr<const EntityPrefab>>(r4));
    EXPECT_TRUE(watched);
}

// ---------------------------------------------------------------------------------------------
// Entity ids

TEST(EntityIdTest, DisplayAndCompactEncoding) {
    // Ids are encoded as a little-endian base-128 varint: seven bits per byte, low group first,
    // high bit set on every byte but the last. For example, 300 has a low group of 0x2C, which
    // becomes 0xAC with the continuation bit, and 300 >> 7 = 2 gives the final 0x02. The maximum
    // value takes ten bytes: nine 0xFF bytes carry 63 bits and 0x01 carries the last one.
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const struct {
        std::uint64_t value;
        std::string text;
        Bytes bytes;
    } cases[] = {
        {0, "EntityId(0)", B({0x00})},
        {127, "EntityId(127)", B({0x7F})},
        {128, "EntityId(128)", B({0x80, 0x01})},
        {300, "EntityId(300)", B({0xAC, 0x02})},
        {1ULL << 63, "EntityId(9223372036854775808)", B({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01})},
        {max, "EntityId(18446744073709551615)", B({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
    };
    for (const auto& c : cases) {
        EntityId id{c.value};
        EXPECT_EQ(id.to_string(), c.text);
        compact::Writer w;
        id.serialize(w);
        EXPECT_EQ(w.data(), c.bytes) << c.text;
        compact::Reader r(w.data());
        auto back = EntityId::deserialize(r);
        ASSERT_TRUE(std::holds_alternative<EntityId>(back)) << c.text;
        EXPECT_EQ(std::get<EntityId>(back), id);
        // The decoder must consume exactly the encoded bytes and nothing after them.
        EXPECT_EQ(r.remaining(), 0u);
    }
}

// Running out of data while a continuation bit is still set is UnexpectedEnd. A tenth byte that
// needs more than the one remaining bit would overflow 64 bits, so it is BadVarint even if further
// bytes follow.
TEST(EntityIdTest, DecodingFailures) {
    using E = EntityId::DecodeError;
    const struct {
        Bytes bytes;
        E error;
    } cases[] = {
        {B({}), E::UnexpectedEnd},
        {B({0x80, 0x80}), E::UnexpectedEnd},
        {B({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), E::UnexpectedEnd},
        {B({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}), E::BadVarint},
        // A continuation bit on the tenth byte counts as "greater than 1".
        {B({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x00}), E::BadVarint},
    };
    for (const auto& c : cases) {
        compact::Reader r(c.bytes);
        auto got = EntityId::deserialize(r);
        // Cases are labelled by input size, since each case has a different length.
        ASSERT_TRUE(std::holds_alternative<E>(got)) << c.bytes.size();
        EXPECT_EQ(std::get<E>(got), c.error) << c.bytes.size();
    }
}

// ---------------------------------------------------------------------------------------------
// The record

TEST_F(EntityRecordTest, CurrentRecordLayout) {
    Entity e;
    e.prefab = walker;
    e.id = EntityId{0x0102030405060708ULL};
    e.spawn_tick = 5;
    e.position = {1.5, -2.0, 0.25};
    e.velocity = {0.1, 0.0, -1.0};
    e.heading = {0.5, -1.0};
    e.previous_heading = {3.0, 3.0};  // not written
    e.metadata.set("k", MetaData::i64(7));

    // Id and tick are fixed 64-bit fields and position is three f64 values. Velocity and heading
    // are narrowed to f32. Metadata is a one-byte count followed by key, kind name and value for
    // each entry. The prefab identifier comes last.
    const Bytes expected = cat({
        U64(0x0102030405060708ULL), U64(5),               // id, spawn tick
        F64(1.5), F64(-2.0), F64(0.25),                   // position
        F32(0.1f), F32(0.0f), F32(-1.0f),                 // velocity, rounded to 32 bits
        F32(0.5f), F32(-1.0f),                            // heading
        B({1}), S("k"), S("I64"), U64(7),                 // short metadata map
        S("Walker:Test"),                                 // prefab identifier
    });
    EXPECT_EQ(save_v3(e), expected);
}

// The list, cursor and file writers must emit the same bytes. Loads through the file and cursor
// readers must re-save to those bytes.
TEST_F(EntityRecordTest, WriterKindsProduceIdenticalBytesAndReadersAgree) {
    const Entity e = sample();
    const Bytes list = save_v3(e);

    ByteCursorWriter cursor;
    EXPECT_TRUE(e.save(cursor));
    EXPECT_EQ(cursor.data(), list);

    // The process id keeps test runs in separate processes from writing the same file.
    const auto path = std::filesystem::temp_directory_path() / ("kest_entity_" + std::to_string(::getpid()) + ".bin");
    {
        FileWriter file(path);
        ASSERT_TRUE(file.is_open());
        EXPECT_TRUE(e.save(file));
        // The file is flushed inside this scope before the writer goes away, so the reader opened
        // below sees the whole record. The size check confirms this.
        EXPECT_TRUE(file.flush_and_sync());
    }
    FileReader file_reader(path);
    ASSERT_TRUE(file_reader.is_open());
    EXPECT_EQ(file_reader.remaining(), list.size());
    auto from_file = Entity::load(file_reader, "v3", assets);
    ByteCursorReader list_reader(list);
    auto from_list = Entity::load(list_reader, "v3", assets);
    // Removed before the ASSERTs, because a failing ASSERT returns early and would leave the file
    // behind.
    std::filesystem::remove(path);

    ASSERT_TRUE(holds<Entity>(from_file));
    ASSERT_TRUE(holds<Entity>(from_list));
    // Re-saving compares every stored field at once, including metadata.
    EXPECT_EQ(save_v3(std::get<Entity>(from_file)), list);
    EXPECT_EQ(save_v3(std::get<Entity>(from_list)), list);
}

TEST_F(EntityRecordTest, RoundTripInEveryFormat) {
    const Entity e = sample();
    const struct {
        const char* version;
        bool wide;  // velocity and heading kept in 64 bits
    } formats[] = {{"v1", true}, {"v2", true}, {"v3", false}};

    for (const auto& f : formats) {
        SCOPED_TRACE(f.version);
        // v1 and v2 read the same wide bytes, while v3 reads the current layout.
        ByteCursorReader r(f.wide ? save_old(e) : save_v3(e));
        auto result = Entity::load(r, f.version, assets);
        ASSERT_TRUE(holds<Entity>(result));
        const Entity& got = std::get<Entity>(result);
        // The loader must stop exactly at the end of the record.
        EXPECT_EQ(r.remaining(), 0u);

        EXPECT_EQ(got.prefab, walker);
        EXPECT_EQ(got.id, e.id);
        EXPECT_EQ(got.spawn_tick, e.spawn_tick);
        // The position is kept to the last bit in every format.
        for (int a = 0; a < 3; ++a)
            EXPECT_EQ(std::bit_cast<std::uint64_t>(got.position[a]), std::bit_cast<std::uint64_t>(e.position[a]));
        for (int a = 0; a < 3; ++a) {
            // For v3 the expected value is the double rounded to float and widened back, which is
            // exactly what the loader can return.
            const double want = f.wide ? e.velocity[a] : double(float(e.velocity[a]));
            EXPECT_EQ(got.velocity[a], want) << a;
        }
        for (int a = 0; a < 2; ++a) {
            const double want = f.wide ? e.heading[a] : double(float(e.heading[a]));
            EXPECT_EQ(got.heading[a], want) << a;
        }
        // The previous heading is not stored: a loaded entity starts from its heading.
        EXPECT_EQ(got.previous_heading, got.heading);
        // The inventory resolved its item against the registry.
        EXPECT_EQ(got.metadata, e.metadata);
        const Inventory* inv = got.metadata.get_as<Inventory>("State:Inventory");
        ASSERT_NE(inv, nullptr);
        ASSERT_TRUE((*inv)[1].has_value());
        EXPECT_EQ((*inv)[1]->item, stone);
    }
    // 0.1 as 32 bits is not 0.1: the current format rounds once, and saving again is stable.
    ByteCursorReader r(save_v3(e));
    const Entity once = std::get<Entity>(Entity::load(r, "v3", assets));
    EXPECT_EQ(once.velocity.x, double(0.1f));
    EXPECT_NE(once.velocity.x, 0.1);
    // The loaded float value widens and narrows exactly, so a second save writes the same bytes.
    EXPECT_EQ(save_v3(once), save_v3(e));
}

// Only the exact texts "v1" and "v2" select the wide layout. A change of case, a trailing space,
// an empty text or an unknown number all read as current.
TEST_F(EntityRecordTest, VersionTextsOtherThanV1AndV2ReadTheCurrentLayout) {
    const Bytes current = save_v3(sample());
    for (const char* version : {"v3", "v4", "", "V2", "v2 "}) {
        ByteCursorReader r(current);
        EXPECT_TRUE(holds<Entity>(Entity::load(r, version, assets))) << version;
    }
}

TEST_F(EntityRecordTest, UnknownPrefabIsSkippedAndTheNextRecordReads) {
    Entity ghost = sample();
    // The prefab is built but never added to the fixture's registry.
    ghost.prefab = test::make_entity_prefab("Ghost:RemovedMod");  // not registered
    ghost.id = EntityId{1};
    Entity next = sample();
    next.id = EntityId{2};

    for (const char* version : {"v2", "v3"}) {
        SCOPED_TRACE(version);
        const bool old = std::string_view(version) == "v2";
        // Two records back to back in one stream, to show where the reader stops after the unknown
        // one.
        const Bytes stream = old ? cat({save_old(ghost), save_old(next)}) : cat({save_v3(ghost), save_v3(next)});
        ByteCursorReader r(stream);

        auto first = Entity::load(r, version, assets);
        // The identifier is the record's last field, so the loader has consumed the whole ghost
        // record by the time it finds the prefab missing. That is why the next load starts cleanly
        // at id 2.
        ASSERT_TRUE(holds<UnknownEntityPrefab>(first));
        EXPECT_EQ(std::get<UnknownEntityPrefab>(first).identifier.identifier(), "Ghost:RemovedMod");

        auto second = Entity::load(r, version, assets);
        ASSERT_TRUE(holds<Entity>(second));
        EXPECT_EQ(std::get<Entity>(second).id, EntityId{2});
        EXPECT_EQ(r.remaining(), 0u);
    }
}

TEST_F(EntityRecordTest, UnknownItemInTheInventoryEmptiesTheSlotOnly) {
    Entity e = sample();
    // Copy of the registry with only the items removed. The walker prefab still resolves.
    Assets without_stone = assets;
    without_stone.items.clear();
    ByteCursorReader r(save_v3(e));
    // The missing item is reported on stdout, so stdout is captured to check the message.
    testing::internal::CaptureStdout();
    auto result = Entity::load(r, "v3", without_stone);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(holds<Entity>(result));
    const Inventory* inv = std::get<Entity>(result).metadata.get_as<Inventory>("State:Inventory");
    ASSERT_NE(inv, nullptr);
    // Only the slot is emptied. The entity still loads, and the rest of its metadata is kept.
    EXPECT_FALSE((*inv)[1].has_value());
    EXPECT_NE(out.find("Failed to find item 'Stone:Test'"), std::string::npos);
}

TEST_F(EntityRecordTest, MetadataBeyondTheShortMapIsCutToWhatReadsBack) {
    Entity e = sample();
    e.metadata.clear();
    // 300 entries exceed the one-byte count. Every key has four digits after "k", so string order
    // and insertion order agree on which entries come first.
    for (int i = 0; i < 300; ++i) e.metadata.set("k" + std::to_string(1000 + i), MetaData::i64(i));
    ByteListWriter w;
    // save returns false when it had to cut the map, but it still writes a readable record.
    EXPECT_FALSE(e.save(w));  // reported, not silent
    ByteCursorReader r(w.take());
    auto result = Entity::load(r, "v3", assets);
    ASSERT_TRUE(holds<Entity>(result));
    const auto& m = std::get<Entity>(result).metadata;
    // The first 255 entries, k1000 through k1254, come back, and the rest are dropped.
    EXPECT_EQ(m.size(), 255u);
    EXPECT_TRUE(m.contains("k1254"));
    EXPECT_FALSE(m.contains("k1255"));
    // The written count matches the entries actually written, so the prefab identifier is still
    // found and the stream ends on time.
    EXPECT_EQ(r.remaining(), 0u);
}

// Every proper prefix of a record is cut short, whichever field the cut falls in; none of them may
// pass for an unknown prefab (the caller would then go on reading garbage as further records).
TEST_F(EntityRecordTest, EveryTruncationIsMalformedNeverUnknown) {
    // An unknown prefab is only known once the last field is read. A cut record must report
    // malformed first, or the caller would skip ahead as if a record ended.
    Entity unknown = sample();
    unknown.prefab = test::make_entity_prefab("Ghost:RemovedMod");
    for (const Entity& entity : {sample(), unknown}) {
        for (const char* version : {"v1", "v3"}) {
            const bool old = std::string_view(version) == "v1";
            const Bytes full = old ? save_old(entity) : save_v3(entity);
            // Every length from empty up to one byte short of the full record.
            for (std::size_t n = 0; n < full.size(); ++n) {
                ByteCursorReader r(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n)));
                auto result = Entity::load(r, version, assets);
                ASSERT_TRUE(holds<MalformedEntityRecord>(result)) << version << " cut at " << n;
            }
        }
    }
}

TEST_F(EntityRecordTest, MalformedRecordsFailCleanly) {
    // The fixed part in each layout: id 9 and tick 1, then five f32 values in v3 versus five f64
    // values in the wide layout.
    const Bytes fixed_v3 = cat({U64(9), U64(1), F64(0), F64(0), F64(0), F32(0), F32(0), F32(0), F32(0), F32(0)});
    const Bytes fixed_old = cat({U64(9), U64(1), F64(0), F64(0), F64(0), F64(0), F64(0), F64(0), F64(0), F64(0)});
    const Bytes pad(64, 0);  // bytes that follow, so that no case fails merely for lack of data
    const struct {
        const char* name;
        const char* version;
        Bytes record;
        // Text that the failure reason must contain, so each error names the field where reading
        // stopped.
        const char* field;
    } cases[] = {
        {"empty input", "v3", {}, "id"},
        {"cut inside the position", "v3", cat({U64(9), U64(1), F64(0)}), "position"},
        {"cut inside the velocity", "v3", cat({U64(9), U64(1), F64(0), F64(0), F64(0), F32(0)}), "velocity"},
        {"old layout cut inside the heading", "v2", cat({U64(9), U64(1), F64(0), F64(0), F64(0), F64(0), F64(0), F64(0), F64(0)}), "heading"},
        {"metadata count larger than the data", "v3", cat({fixed_v3, B({255}), S("k"), S("TAG")}), "metadata"},
        {"huge long metadata count", "v2", cat({fixed_old, U64(1ULL << 62), pad}), "metadata"},
        {"largest long metadata count", "v1", cat({fixed_old, U64(~0ULL), pad}), "metadata"},
        {"metadata key not UTF-8", "v3", cat({fixed_v3, B({1, 2, 0xC3, 0x28}), S("TAG"), S("Walker:Test")}), "metadata"},
        {"unknown metadata kind", "v3", cat({fixed_v3, B({1}), S("k"), S("NOPE"), S("Walker:Test")}), "metadata"},
        {"inventory with a huge slot count", "v3", cat({fixed_v3, B({1}), S("inv"), S("INV"), U64(1ULL << 60), pad}), "metadata"},
        {"identifier length beyond the data", "v3", cat({fixed_v3, B({0}), B({200}), B({'W', 'a'})}), "prefab identifier"},
        {"huge long identifier length", "v2", cat({fixed_old, U64(0), U64(1ULL << 63), pad}), "prefab identifier"},
        {"identifier not UTF-8", "v3", cat({fixed_v3, B({0}), B({3, 'W', 0xFF, 'x'}), pad}), "prefab identifier"},
        {"old identifier not UTF-8", "v1", cat({fixed_old, U64(0), U64(2), B({0xED, 0xA0}), pad}), "prefab identifier"},
    };
    // Huge counts and lengths are followed by only 64 padding bytes, and each must be reported as
    // malformed rather than read on.
    for (const auto& c : cases) {
        ByteCursorReader r(c.record);
        auto result = Entity::load(r, c.version, assets);
        ASSERT_TRUE(holds<MalformedEntityRecord>(result)) << c.name;
        // The reason text is printed on failure, so a mismatch shows which field the loader
        // blamed.
        EXPECT_NE(std::get<MalformedEntityRecord>(result).reason.find(c.field), std::string::npos)
            << c.name << ": " << std::get<MalformedEntityRecord>(result).reason;
    }
}

// The world holds each entity as a cell and handlers receive the same cell.
TEST_F(EntityRecordTest, EntityCellSharesTheLiveEntity) {
    // The copy shares the same entity as the world's cell, so a write through either one is seen
    // by both.
    EntityCell world_side = EntityCell::make(sample());
    EntityCell handler_side = world_side;
    {
        // The mutable borrow lasts until the end of this block. While it is held, try_borrow on
        // the other handle returns false.
        auto e = handler_side.borrow_mut();
        e->velocity = {1.0, 0.0, 0.0};
        // The world cannot read the entity while a handler writes it.
        EXPECT_FALSE(world_side.try_borrow());
    }
    // Once the guard is gone, a read through the world's handle sees the handler's write.
    EXPECT_EQ(world_side.borrow()->velocity, glm::dvec3(1.0, 0.0, 0.0));
}

}  // namespace
