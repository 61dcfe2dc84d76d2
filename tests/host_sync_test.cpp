#include "host_sync.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "partial_world.hpp"
#include "support/generation_fixture.hpp"
#include "support/test_entities.hpp"

namespace kest {
namespace {

// The ids whose records changed after tick `since`.
std::vector<EntityId> changed_ids(const EntityRecords& records, std::uint64_t since) {
    std::vector<EntityId> ids;
    for (const auto& entry : records.changed_since(since)) ids.push_back(entry.id);
    return ids;
}

// Every way the host changes an entity, or seems to, and whether clients must hear of it. The
// records skip entities nothing borrowed for writing, so a write that leaves the bytes as they
// were, and a new cell that has seen as few writes as the old one, must still be told apart.
TEST(EntityRecords, AnEntityIsSentAgainExactlyWhenItsRecordChanged) {
    struct Case {
        std::string name;
        std::function<void(World&, EntityId)> change;
        bool sent;
    };
    const std::vector<Case> cases = {
        {"nothing done", [](World&, EntityId) {}, false},
        {"read only", [](World& w, EntityId id) { (void)w.get_entity(id).borrow()->position; }, false},
        {"borrowed for writing, nothing changed", [](World& w, EntityId id) { (void)w.get_entity(id).borrow_mut(); },
         false},
        {"moved", [](World& w, EntityId id) { w.get_entity(id).borrow_mut()->position.x += 1.0; }, true},
        {"metadata set through a lent borrow",
         [](World& w, EntityId id) {
             const EntityCell cell = w.get_entity(id);
             cell.try_lend_mut().value()->metadata.set("Lit", MetaData::boolean(true));
         },
         true},
        {"replaced by a new cell that was never written",
         [](World& w, EntityId id) {
             Entity copy = *w.get_entity(id).borrow();
             copy.velocity.y = -3.0;
             w.entities.insert_or_assign(id, EntityCell::make(std::move(copy)));
         },
         true},
    };
    const auto prefab = test::make_entity_prefab("Mob:Test");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World world("records", 1);
        Entity e;
        e.prefab = prefab;
        e.position = {1.5, 2.0, 3.5};
        const EntityId id = world.spawn_entity(std::move(e));
        EntityRecords records;
        records.refresh(world, {});
        ++world.tick;
        records.refresh(world, {});
        EXPECT_TRUE(changed_ids(records, world.tick - 1).empty());

        ++world.tick;
        c.change(world, id);
        records.refresh(world, {});
        EXPECT_EQ(changed_ids(records, world.tick - 1), c.sent ? std::vector<EntityId>{id} : std::vector<EntityId>{});

        // Told once: the next refresh with nothing done sends nothing more.
        ++world.tick;
        records.refresh(world, {});
        EXPECT_TRUE(changed_ids(records, world.tick - 1).empty());
    }
}

// What a player who fell behind is owed goes out oldest first, once per chunk however often it
// changed meanwhile, as the chunk is when it goes, a little at a time.
TEST(OwedChunks, ChunksGoOldestFirstOnceEachAsTheyAreThenWithinTheBytesGiven) {
    ChunkRecords records;
    const auto update_of = [](std::vector<std::pair<ChunkLocation, bool>> changed, std::size_t record_size) {
        PartialWorld p;
        for (const auto& [at, remesh] : changed)
            p.chunks.push_back(PartialWorld::ChunkEntry{at, std::vector<std::uint8_t>(record_size, 1), remesh});
        return p;
    };
    const ChunkLocation a{0, 0, 0}, b{1, 0, 0}, c{2, 0, 0};
    OwedChunks owed;
    // a, then b (metadata only), then a and b again (b now reshaped) and c.
    for (const PartialWorld& update : {update_of({{a, true}}, 100), update_of({{b, false}}, 100),
                                        update_of({{a, true}, {b, true}, {c, false}}, 300)}) {
        records.note_update(update);
        owed.owe(update.chunks);
    }
    EXPECT_EQ(owed.size(), 3u);

    std::vector<PartialWorld::ChunkEntry> out;
    owed.take(records, 0, out);
    EXPECT_TRUE(out.empty());  // no room: nothing, not even one
    owed.take(records, 299, out, true);
    EXPECT_TRUE(out.empty());  // only what fits: not one larger than the room
    owed.take(records, 100, out);
    ASSERT_EQ(out.size(), 1u);  // one at least, though larger than the room
    EXPECT_EQ(out[0].location, a);
    EXPECT_EQ(out[0].record.size(), 300u);  // as it is now
    EXPECT_TRUE(out[0].remesh);
    out.clear();
    owed.take(records, 600, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].location, b);
    EXPECT_TRUE(out[0].remesh);  // reshaped in one of its changes
    EXPECT_EQ(out[1].location, c);
    EXPECT_FALSE(out[1].remesh);
    EXPECT_TRUE(owed.empty());

    // A chunk with no record any more (unloaded) is not sent.
    owed.owe(update_of({{ChunkLocation{9, 9, 9}, true}, {a, false}}, 10).chunks);
    out.clear();
    owed.take(records, 1000, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].location, a);
}

// A download is the world of the tick it was taken in, byte for byte as World::save writes it, read
// in any steps, however the chunks change after it: records are replaced, never changed.
TEST(ChunkRecords, ADownloadHoldsTheWorldOfItsTickWhateverChangesAfter) {
    test::GenerationContent content;
    World world("records", 1);
    std::mt19937 draw(2);
    const std::vector<VoxelVariantHandle> variants = {content.variant("Stone:Kestrunia"), content.variant("Dirt:Kestrunia")};
    for (std::int64_t x = 0; x < 3; ++x) test::fill_at_random(world, content, ChunkLocation{x, 0, 0}, variants, draw);
    Entity e;
    e.prefab = test::make_entity_prefab("Mob:Test");
    world.spawn_entity(std::move(e));
    ChunkRecords records;
    std::size_t budget = 2;
    EXPECT_FALSE(records.fill(world, budget));  // a few at a time
    budget = 16;
    ASSERT_TRUE(records.fill(world, budget));
    world.changed_chunks.clear();

    const std::vector<std::uint8_t> then = world.save();
    auto taken = records.snapshot(world);
    ASSERT_TRUE(std::holds_alternative<RecordedWorld>(taken)) << std::get<std::string>(taken);
    RecordedWorld body = std::get<RecordedWorld>(std::move(taken));
    EXPECT_EQ(body.size(), then.size());

    // The next ticks change a chunk and add one; their updates replace the records.
    test::fill_at_random(world, content, ChunkLocation{1, 0, 0}, variants, draw);
    test::fill_at_random(world, content, ChunkLocation{5, 0, 0}, variants, draw);
    records.note_update(PartialWorld::create_partial(world, {}));
    ASSERT_NE(world.save(), then);

    std::vector<std::uint8_t> read(then.size());
    for (std::size_t at = 0, step = 1; at < read.size(); at += step, step = step * 3 + 1)
        body.read(std::span(read).subspan(at, std::min(step, read.size() - at)));
    EXPECT_TRUE(read == then);

    // A chunk not encoded yet makes no download.
    test::put_chunk(world, content, ChunkLocation{9, 9, 9}, 2);
    EXPECT_TRUE(std::holds_alternative<std::string>(records.snapshot(world)));
}

}  // namespace
}  // namespace kest
