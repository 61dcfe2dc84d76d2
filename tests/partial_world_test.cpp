/*
 * Tests that a client replica driven only by PartialWorld updates ends up identical to the host
 * World. The fixture holds a host world and a ReplicaClient built over the same shared content.
 * Each round changes the host, ends the tick, packs it with create_partial, sends it through
 * serialize and deserialize, and applies it to the client. expect_converged then compares every
 * part of the two worlds, chunks and entities by their saved bytes. Other tests cover what
 * create_partial lists once and what it sends in full, the exact wire bytes, rejection of cut or
 * malformed messages, skipping of bad entries one at a time, and applying while the replica or one
 * entity is borrowed.
 */
#include "partial_world.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "support/test_world.hpp"

namespace kest {
namespace {

using test::WorldContent;

// Compares chunks by their saved form: the chunk writes itself into a fresh writer and the bytes
// are taken out, so two chunks are equal here exactly when their records are.
std::vector<std::uint8_t> chunk_bytes(const Chunk& c) {
    ByteListWriter w;
    c.save(w);
    return w.take();
}

// Entity counterpart of chunk_bytes, used both to compare entities and to build hand-made update
// records.
std::vector<std::uint8_t> entity_bytes(const Entity& e) {
    ByteListWriter w;
    e.save(w);
    return w.take();
}

// A host world and a client replica built from the same content.
class PartialWorldTest : public ::testing::Test {
protected:
    // Declared before assets on purpose: members are initialised in declaration order, and assets
    // is built from content.
    std::shared_ptr<WorldContent> content = std::make_shared<WorldContent>();
    // Aliasing pointer: it points at content->assets but shares ownership of the whole
    // WorldContent, so the assets live as long as either pointer.
    std::shared_ptr<const Assets> assets{content, &content->assets};
    World host{"host", 7};
    // The replica starts from its own World rather than a copy of host, so everything it ends up
    // holding must arrive through apply.
    ReplicaClient client{make_game_state(World("replica", 0), assets), {}};

    // Shorthand for a variant of a registered voxel id facing Up, with optional voxel metadata.
    VoxelVariantHandle v(std::string_view id, MetaDataContainer m = {}) {
        return content->variant(id, VoxelRotation::Up, std::move(m));
    }
    // One "Text" string entry, so two signs can differ in metadata alone.
    static MetaDataContainer text(std::string s) {
        MetaDataContainer m;
        m.set("Text", MetaData::string(std::move(s)));
        return m;
    }
    // Loads a varied chunk on the host and lists it as changed, as terrain generation does.
    void generate(ChunkLocation at, std::uint64_t salt) {
        // Each chunk gets its own salt so neighbouring chunks have different contents and a mix-up
        // between them would show.
        test::fill_varied(test::add_chunk(host, *content, at), *content, salt);
        // The true entry is the one the tick-2 test erases to keep "only the metadata change", and
        // chunks listed with it are the ones that get remeshed.
        host.changed_chunks.insert({at, true});
    }
    // The end of a host tick: the tick advances and the generator is reseeded from it.
    void end_tick() {
        // expect_converged compares the generator as well as the tick, so both steps must run on
        // the host before send_tick packs the tick.
        ++host.tick;
        host.random.reseed(host.tick);
    }
    void move_on_host(EntityId id, glm::dvec3 to) {
        // The borrow is held across the re-index. The old cell has to be unindexed from the old
        // position before it is overwritten, or that cell would keep a stale id.
        auto e = host.get_entity(id).borrow_mut();
        host.unindex_entity(World::entity_cell(e->position), id);
        e->position = to;
        host.index_entity(World::entity_cell(to), id);
    }
    // Packs the host's tick, sends it through the wire form and applies it to the replica.
    ApplyReport send_tick() {
        // Only STEAM_1 is listed as online, with value 0.
        PartialWorld update = PartialWorld::create_partial(host, {{"STEAM_1", 0.0f}});
        // Going through the bytes makes every fixture round also test the wire form. deserialize
        // yields either a PartialWorld or an error string.
        auto decoded = PartialWorld::deserialize(update.serialize());
        // The streamed message is only evaluated when the expectation fails, that is, when the
        // variant holds the error string.
        EXPECT_TRUE(std::holds_alternative<PartialWorld>(decoded)) << std::get<std::string>(decoded);
        return PartialWorld::apply(std::get<PartialWorld>(std::move(decoded)), client);
    }

    void expect_converged() {
        const World& replica = client.game_state.borrow()->world;
        EXPECT_EQ(replica.tick, host.tick);
        EXPECT_EQ(replica.random, host.random);
        EXPECT_EQ(replica.metadata, host.metadata);
        EXPECT_EQ(replica.players, host.players);
        ASSERT_EQ(replica.chunks.size(), host.chunks.size());
        for (const auto& [at, chunk] : host.chunks) {
            ASSERT_TRUE(replica.chunks.contains(at));
            EXPECT_EQ(chunk_bytes(replica.chunks.at(at)), chunk_bytes(chunk));
        }
        ASSERT_EQ(replica.entities.size(), host.entities.size());
        for (const auto& [id, cell] : host.entities) {
            ASSERT_TRUE(replica.entities.contains(id)) << id;
            const auto mine = replica.entities.at(id).borrow();
            EXPECT_EQ(entity_bytes(*mine), entity_bytes(*cell.borrow()));
            // Checks that the replica indexes each entity under the cell of its own position, not
            // merely that the entity exists.
            EXPECT_TRUE(replica.entity_index.at(World::entity_cell(mine->position)).contains(id));
        }
        // The replica's own change trackers must come out of apply empty.
        EXPECT_TRUE(replica.removed_entities.empty());
        EXPECT_TRUE(replica.changed_chunks.empty());
    }
};

// Tick 1 loads everything from nothing. Tick 2 then mixes every kind of change in one update.
TEST_F(PartialWorldTest, ReplicaFollowsTheHostTickByTick) {
    // Tick 1: the first chunks, entities, players and metadata.
    generate({0, 0, 0}, 1);
    generate({-1, 0, 0}, 2);
    const EntityId a = host.spawn_entity(content->entity_at({1.5, 20, 3.25}));
    const EntityId b = host.spawn_entity(content->entity_at({-4.5, 12, 0.5}));
    const EntityId c = host.spawn_entity(content->entity_at({9, 9, 9}));
    host.get_entity(a).borrow_mut()->metadata.set("Health", MetaData::i64(20));
    host.players = {{"STEAM_1", a}, {"STEAM_2", std::nullopt}};
    host.metadata.set("Weather", MetaData::string("rain"));
    end_tick();
    EXPECT_TRUE(send_tick().applied);
    expect_converged();
    // create_partial clears the host's change lists as it packs them.
    EXPECT_TRUE(host.changed_chunks.empty() && host.removed_entities.empty());

    // Render records for both chunks, so tick 2 can show which of them was marked for a remesh.
    client.chunk_render_records[{0, 0, 0}] = {};
    client.chunk_render_records[{-1, 0, 0}] = {};
    // The replica's cell for a is kept so the test can later check that a's new state was written
    // into this same cell.
    const EntityCell a_cell = client.game_state.borrow()->world.get_entity(a);

    // Tick 2: a shape edit in one chunk, a metadata-only edit in the other, an entity moved,
    // one removed, one spawned, a player gone, metadata replaced.
    host.set_voxel(3, 3, 3, v("Lamp:Test"));
    host.set_voxel(-1, 30, 0, v("Sign:Test", text("a")));
    // Same variant, different text: the second edit at this spot changes only the voxel's
    // metadata.
    host.set_voxel(-1, 30, 0, v("Sign:Test", text("b")));
    host.changed_chunks.erase({{-1, 0, 0}, true});  // keep only the metadata change of that chunk
    move_on_host(a, {40.5, 20, 3.25});
    host.remove_entity(b);
    const EntityId d = host.spawn_entity(content->entity_at({0.5, 31.9, 0.5}));
    host.players.erase("STEAM_2");
    // The map is replaced, not extended, so the replica has to drop "Weather" as well as gain
    // "Day".
    host.metadata = MetaDataContainer{};
    host.metadata.set("Day", MetaData::u64(2));
    end_tick();
    const ApplyReport report = send_tick();
    // Nothing in this update may be skipped.
    EXPECT_EQ(report.chunks_skipped + report.entities_skipped, 0u);
    EXPECT_FALSE(report.metadata_skipped);
    expect_converged();

    const World& replica = client.game_state.borrow()->world;
    EXPECT_TRUE(replica.get_entity(a).same_cell(a_cell));  // replaced inside its cell
    EXPECT_EQ(a_cell.borrow()->position, glm::dvec3(40.5, 20, 3.25));
    // a began at (1.5, 20, 3.25), which floors to (1, 20, 3). That cell's entry stays in the index
    // after a leaves it.
    EXPECT_TRUE(replica.entity_index.contains({1, 20, 3}));  // emptied, still present
    EXPECT_FALSE(replica.entity_index.at({1, 20, 3}).contains(a));
    EXPECT_FALSE(replica.entities.contains(b));
    EXPECT_TRUE(replica.entities.contains(c) && replica.entities.contains(d));
    // d at (0.5, 31.9, 0.5) floors to cell (0, 31, 0).
    EXPECT_TRUE(replica.entity_index.at({0, 31, 0}).contains(d));
    EXPECT_TRUE(client.chunk_render_records.at({0, 0, 0}).needs_remesh);
    // Chunk (-1, 0, 0) arrived with only its non-remesh entry.
    EXPECT_FALSE(client.chunk_render_records.at({-1, 0, 0}).needs_remesh);  // metadata only
}

TEST_F(PartialWorldTest, EachChangeIsSentOnceAndIdleTicksCarryTheWholeState) {
    generate({0, 0, 0}, 3);
    host.spawn_entity(content->entity_at({1, 1, 1}));
    host.spawn_entity(content->entity_at({2, 2, 2}));
    host.players["STEAM_9"] = std::nullopt;
    host.metadata.set("K", MetaData::boolean(true));
    // The first update takes the generated chunk and empties the change lists, so later updates
    // reflect only what follows.
    PartialWorld first = PartialWorld::create_partial(host, {});
    ASSERT_EQ(first.chunks.size(), 1u);

    // Voxels and voxel metadata of one chunk changed before one update: listed once per flag,
    // both entries with the same record.
    host.set_voxel(5, 5, 5, v("Sign:Test", text("x")));
    host.set_voxel(5, 5, 5, v("Sign:Test", text("y")));
    // Spawned and removed between two updates: it appears only in removed_entities, and the idle
    // update below lists just the two earlier entities.
    const EntityId gone = host.spawn_entity(content->entity_at({3, 3, 3}));
    host.remove_entity(gone);
    PartialWorld second = PartialWorld::create_partial(host, {{"STEAM_9", 0.0f}});
    ASSERT_EQ(second.chunks.size(), 2u);
    EXPECT_NE(second.chunks[0].remesh, second.chunks[1].remesh);
    EXPECT_EQ(second.chunks[0].record, second.chunks[1].record);
    // The record is the chunk's current saved form, taken when the update is made.
    EXPECT_EQ(second.chunks[0].record, chunk_bytes(host.chunks.at({0, 0, 0})));
    EXPECT_EQ(second.removed_entities, std::vector<EntityId>{gone});

    // Nothing changed since: empty chunk and removal lists, everything else in full.
    PartialWorld idle = PartialWorld::create_partial(host, {});
    EXPECT_TRUE(idle.chunks.empty());
    EXPECT_TRUE(idle.removed_entities.empty());
    EXPECT_EQ(idle.players, second.players);
    EXPECT_EQ(idle.metadata, second.metadata);
    EXPECT_FALSE(idle.metadata.empty());
    // Compares entity ids as a set, so the order of entries doesn't matter.
    auto ids = [](const PartialWorld& p) {
        std::set<std::uint64_t> out;
        for (const auto& e : p.entities) out.insert(e.id.value);
        return out;
    };
    EXPECT_EQ(ids(idle), ids(second));
    EXPECT_EQ(idle.entities.size(), 2u);
}

TEST_F(PartialWorldTest, AnEntityBeingChangedIsLeftOutOfOneUpdateOnly) {
    const EntityId a = host.spawn_entity(content->entity_at({1, 1, 1}));
    const EntityId b = host.spawn_entity(content->entity_at({2, 2, 2}));
    PartialWorld update;
    {
        // A mutable borrow of a held while packing. create_partial prints a notice and leaves a
        // out instead of waiting or throwing.
        auto writing = host.get_entity(a).borrow_mut();
        testing::internal::CaptureStdout();
        update = PartialWorld::create_partial(host, {});
        EXPECT_NE(testing::internal::GetCapturedStdout().find("Entity " + a.to_string() + " is being changed"),
                  std::string::npos);
    }
    ASSERT_EQ(update.entities.size(), 1u);
    EXPECT_EQ(update.entities[0].id, b);
    // Once the borrow ends, the next update includes a again.
    EXPECT_EQ(PartialWorld::create_partial(host, {}).entities.size(), 2u);
}

TEST(PartialWorldWire, GoldenBytesAndRoundTrip) {
    PartialWorld p;
    p.tick = 300;
    // Metadata travels as raw bytes here.
    p.metadata = {0xAA};
    p.players = {{"ab", EntityId{5}}, {"c", std::nullopt}};
    p.chunks = {{ChunkLocation{-1, 2, 0}, {7, 8}, true}};
    p.entities = {{EntityId{200}, {9}}};
    p.removed_entities = {EntityId{1}};
    p.online_players = {{"p", 1.0f}};
    const std::vector<std::uint8_t> expected = {
        0xAC, 0x02,                                  // tick
        0x01, 0xAA,                                  // metadata
        0x02, 0x02, 'a', 'b', 0x01, 0x05, 0x01, 'c', 0x00,  // players
        0x01, 0x01, 0x04, 0x00, 0x02, 0x07, 0x08, 0x01,     // chunks
        0x01, 0xC8, 0x01, 0x01, 0x09,                // entities
        0x01, 0x01,                                  // removed
        0x01, 0x01, 'p', 0x00, 0x00, 0x80, 0x3F,     // online players
    };
    // The exact bytes pin the wire format. The section comments mark where each field begins.
    ASSERT_EQ(p.serialize(), expected);

    auto back = PartialWorld::deserialize(expected);
    ASSERT_TRUE(std::holds_alternative<PartialWorld>(back)) << std::get<std::string>(back);
    const PartialWorld& q = std::get<PartialWorld>(back);
    EXPECT_EQ(q.tick, 300u);
    EXPECT_EQ(q.metadata, p.metadata);
    EXPECT_EQ(q.players, p.players);
    ASSERT_EQ(q.chunks.size(), 1u);
    EXPECT_EQ(q.chunks[0].location, (ChunkLocation{-1, 2, 0}));
    EXPECT_EQ(q.chunks[0].record, p.chunks[0].record);
    EXPECT_TRUE(q.chunks[0].remesh);
    ASSERT_EQ(q.entities.size(), 1u);
    EXPECT_EQ(q.entities[0].id, EntityId{200});
    EXPECT_EQ(q.entities[0].record, p.entities[0].record);
    EXPECT_EQ(q.removed_entities, p.removed_entities);
    EXPECT_EQ(q.online_players, p.online_players);

    // Every cut of the message fails cleanly.
    for (std::size_t n = 0; n < expected.size(); ++n) {
        auto cut = PartialWorld::deserialize(std::span(expected).first(n));
        EXPECT_TRUE(std::holds_alternative<std::string>(cut)) << "prefix " << n;
    }
}

TEST(PartialWorldWire, HostileMessagesFailCleanly) {
    auto with = [](std::initializer_list<std::uint8_t> bytes) { return std::vector<std::uint8_t>(bytes); };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* error;
    };
    // Each case names the field whose check must appear in the error text.
    const Case cases[] = {
        {"tick varint over 64 bits", with({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}), "tick"},
        {"metadata longer than the message", with({0x00, 0x05, 0x01}), "metadata"},
        {"player count 2^32", with({0x00, 0x00, 0x80, 0x80, 0x80, 0x80, 0x10}), "player count"},
        {"player name not UTF-8", with({0x00, 0x00, 0x01, 0x01, 0xFF, 0x00}), "player name"},
        {"player option byte 2", with({0x00, 0x00, 0x01, 0x01, 'a', 0x02}), "player entity id"},
        {"player id with a bad tenth byte",
         with({0x00, 0x00, 0x01, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}),
         "player entity id"},
        {"chunk count beyond the bytes left", with({0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00}),
         "chunk count"},
        {"chunk flag byte 2", with({0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02}), "chunk flag"},
        {"entity count 2^63", with({0x00, 0x00, 0x00, 0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}),
         "entity count"},
        {"removed count beyond the bytes left", with({0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x01}),
         "removed entity count"},
        {"online player value cut short", with({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}),
         "online player count"},
        {"trailing bytes", with({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}), "trailing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = PartialWorld::deserialize(c.bytes);
        // An ASSERT, so the std::get below only runs on an error result.
        ASSERT_TRUE(std::holds_alternative<std::string>(result));
        EXPECT_NE(std::get<std::string>(result).find(c.error), std::string::npos) << std::get<std::string>(result);
    }
}

// The first update syncs two chunks, two entities and metadata. The second is then damaged entry
// by entry after create_partial and before apply.
TEST_F(PartialWorldTest, BadEntriesAreSkippedOneByOne) {
    generate({0, 0, 0}, 4);
    generate({1, 0, 0}, 5);
    const EntityId a = host.spawn_entity(content->entity_at({1, 1, 1}));
    const EntityId b = host.spawn_entity(content->entity_at({2, 2, 2}));
    host.metadata.set("Old", MetaData::boolean(true));
    end_tick();
    send_tick();
    expect_converged();

    // The next update: every kind of bad entry next to good ones.
    host.set_voxel(0, 0, 0, v("Lamp:Test"));
    host.set_voxel(32, 0, 0, v("Lamp:Test"));
    move_on_host(a, {5, 5, 5});
    move_on_host(b, {6, 6, 6});
    end_tick();
    PartialWorld update = PartialWorld::create_partial(host, {});
    ASSERT_EQ(update.chunks.size(), 2u);
    ASSERT_EQ(update.entities.size(), 2u);
    // The order of entries in the update isn't relied on: the good and bad entries are picked out
    // by location and by id.
    auto good_chunk = std::find_if(update.chunks.begin(), update.chunks.end(),
                                   [](const auto& c) { return c.location == ChunkLocation{1, 0, 0}; });
    auto bad_chunk = update.chunks.begin() == good_chunk ? update.chunks.begin() + 1 : update.chunks.begin();
    auto good_entity = update.entities[0].id == a ? update.entities.begin() : update.entities.begin() + 1;
    auto bad_entity = good_entity == update.entities.begin() ? update.entities.begin() + 1 : update.entities.begin();

    // Cut-short metadata is skipped alone: the replica keeps "Old" while everything else applies.
    update.metadata = {0x01, 0x00, 0x00};                                   // cut short
    bad_chunk->record.resize(bad_chunk->record.size() / 2);                  // cut short
    // The record belongs to (1, 0, 0) but is filed under (9, 9, 9). apply compares the two and
    // skips the entry.
    update.chunks.push_back({ChunkLocation{9, 9, 9}, good_chunk->record, true});  // record for (1,0,0)
    bad_entity->record = {1, 2, 3};                                          // malformed
    // A's record under an id it doesn't carry is skipped the same way.
    update.entities.push_back({EntityId{12345}, good_entity->record});       // record for a
    Entity stranger = content->entity_at({0, 0, 0});
    // The prefab isn't registered in the content, so loading this otherwise valid record fails.
    stranger.prefab = test::make_entity_prefab("Stranger:Test");             // not registered
    stranger.id = EntityId{777};
    update.entities.push_back({EntityId{777}, entity_bytes(stranger)});

    testing::internal::CaptureStdout();
    const ApplyReport report = PartialWorld::apply(std::move(update), client);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(report.applied);
    EXPECT_TRUE(report.metadata_skipped);
    // Skipped chunks: the halved (0, 0, 0) and the misfiled (9, 9, 9). Skipped entities: b's
    // malformed record, 12345 and 777.
    EXPECT_EQ(report.chunks_skipped, 2u);
    EXPECT_EQ(report.entities_skipped, 3u);
    EXPECT_NE(out.find("Failed to load chunk (0, 0, 0)"), std::string::npos) << out;
    EXPECT_NE(out.find("Skipping chunk (9, 9, 9) of the update: its record is for chunk (1, 0, 0)"), std::string::npos);
    EXPECT_NE(out.find("Failed to load entity...\n"), std::string::npos);
    EXPECT_NE(out.find("Skipping entity EntityId(12345)"), std::string::npos);

    // The good entries went in; the skipped ones left the replica as it was.
    const World& replica = client.game_state.borrow()->world;
    EXPECT_EQ(replica.tick, host.tick);
    EXPECT_TRUE(replica.metadata.contains("Old"));
    EXPECT_EQ(chunk_bytes(replica.chunks.at({1, 0, 0})), chunk_bytes(host.chunks.at({1, 0, 0})));
    // The skipped chunk keeps its state from the first update, so it differs from the host's
    // edited chunk.
    EXPECT_NE(chunk_bytes(replica.chunks.at({0, 0, 0})), chunk_bytes(host.chunks.at({0, 0, 0})));
    EXPECT_FALSE(replica.chunks.contains({9, 9, 9}));
    EXPECT_EQ(replica.get_entity(a).borrow()->position, glm::dvec3(5, 5, 5));
    EXPECT_EQ(replica.get_entity(b).borrow()->position, glm::dvec3(2, 2, 2));
    EXPECT_FALSE(replica.entities.contains(EntityId{12345}));
    EXPECT_FALSE(replica.entities.contains(EntityId{777}));
}

TEST_F(PartialWorldTest, ReplicaInUseIsNeverWrittenOrThrown) {
    const EntityId a = host.spawn_entity(content->entity_at({1, 1, 1}));
    const EntityId b = host.spawn_entity(content->entity_at({2, 2, 2}));
    // Syncs the replica at host tick 0. end_tick below makes the update carry tick 1.
    send_tick();
    move_on_host(a, {3, 3, 3});
    move_on_host(b, {4, 4, 4});
    end_tick();

    PartialWorld update = PartialWorld::create_partial(host, {});
    {
        // Someone holds the whole replica: nothing is applied, nothing thrown.
        auto held = client.game_state.borrow();
        testing::internal::CaptureStdout();
        // Passed as an lvalue so the same update is still there for the second apply below.
        EXPECT_FALSE(PartialWorld::apply(update, client).applied);
        EXPECT_NE(testing::internal::GetCapturedStdout().find("Failed to apply the update for tick 1"),
                  std::string::npos);
    }
    // The failed apply left the replica at the tick of the first sync.
    EXPECT_EQ(client.game_state.borrow()->world.tick, 0u);

    // Someone holds one entity: that entity keeps its state, the other is updated.
    const EntityCell a_cell = client.game_state.borrow()->world.get_entity(a);
    // A shared borrow of a's cell alone: apply skips only that entity and counts it.
    auto reading = a_cell.borrow();
    testing::internal::CaptureStdout();
    const ApplyReport report = PartialWorld::apply(std::move(update), client);
    // Only clears the capture. This apply's output isn't checked.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(report.entities_skipped, 1u);
    EXPECT_EQ(reading->position, glm::dvec3(1, 1, 1));
    EXPECT_EQ(client.game_state.borrow()->world.get_entity(b).borrow()->position, glm::dvec3(4, 4, 4));
}

TEST_F(PartialWorldTest, RemovalsAndPlayersFollowTheUpdateExactly) {
    const EntityId a = host.spawn_entity(content->entity_at({1, 1, 1}));
    send_tick();
    {
        // An entity only the replica holds stays; a player only the replica lists goes.
        auto gs = client.game_state.borrow_mut();
        // An entity the host never had and the update doesn't list as removed: apply leaves it
        // alone.
        gs->world.entities.emplace(EntityId{42}, EntityCell::make(content->entity_at({0, 0, 0})));
        // This mapping is dropped, because a non-empty player map in the update replaces the
        // replica's whole map.
        gs->world.players["STEAM_LOCAL"] = EntityId{42};
    }
    host.remove_entity(a);
    host.players["STEAM_HOST"] = std::nullopt;
    PartialWorld update = PartialWorld::create_partial(host, {});
    // A removal for an id the replica doesn't hold is ignored, not an error.
    update.removed_entities.push_back(EntityId{999});  // unknown to the replica: ignored
    PartialWorld::apply(std::move(update), client);
    const World& replica = client.game_state.borrow()->world;
    EXPECT_FALSE(replica.entities.contains(a));
    // a's old cell (1, 1, 1) stays in the index without a.
    EXPECT_FALSE(replica.entity_index.at({1, 1, 1}).contains(a));
    EXPECT_TRUE(replica.entities.contains(EntityId{42}));
    const World::PlayerMap expected = {{"STEAM_HOST", std::nullopt}};
    EXPECT_EQ(replica.players, expected);
    EXPECT_TRUE(replica.removed_entities.empty());

    // An update without a player mapping leaves the replica's as it was.
    PartialWorld unchanged = PartialWorld::create_partial(host, {});
    // An empty player map counts as "no mapping": the replica keeps what it had.
    unchanged.players.clear();
    PartialWorld::apply(std::move(unchanged), client);
    EXPECT_EQ(client.game_state.borrow()->world.players, expected);
}

}  // namespace
}  // namespace kest
