/*
 * Carries one tick's changes from the host world to a client replica. On the host, create_partial
 * drains the world's changed-chunk set and removed-entity list into a PartialWorld, and serialize
 * writes it in the compact wire form. On the client, deserialize reads that form back, checking
 * every count against the bytes left, and apply writes the entries into the replica, skipping bad
 * ones. Records are written with the world's own save routines and decoded on the client with
 * kVersion and the replica's assets.
 */
#include "partial_world.hpp"

#include <iostream>

#include "assets/item.hpp"  // completes ItemStack for metadata copies
#include "bytehelper.hpp"

namespace kest {

namespace {

// The version tag passed to every metadata, chunk and entity decode on the client side.
constexpr std::string_view kVersion = "v3";

// Formats a location for log lines, e.g. x 1, y -2, z 3 gives "(1, -2, 3)".
std::string location_text(const ChunkLocation& l) {
    return "(" + std::to_string(l.x) + ", " + std::to_string(l.y) + ", " + std::to_string(l.z) + ")";
}

// Flushes after each line so that a message is out before the next step runs.
void say(const std::string& line) { std::cout << line << '\n' << std::flush; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Host side

PartialWorld PartialWorld::create_partial(World& world, std::vector<OnlinePlayer> online_players, bool with_entities) {
    PartialWorld p;
    p.tick = world.tick;
    {
        ByteListWriter w;
        bytehelper::write_metadata(w, world.metadata);
        p.metadata = w.take();
    }
    for (const auto& [player, id] : world.players) p.players.emplace_back(player, id);

    // A moved-from container is valid but unspecified, so it is cleared to leave the world with an
    // empty set for the next tick's changes.
    World::ChangedChunks changed = std::move(world.changed_chunks);
    world.changed_chunks.clear();
    // A chunk changed in both ways is listed once per flag; its record is written once.
    std::unordered_map<ChunkLocation, std::size_t> written;
    for (const ChangedChunk& c : changed) {
        // An index rather than an iterator is stored, because the push_back calls below may
        // reallocate p.chunks; the duplicate entry copies the earlier record bytes and keeps its
        // own remesh flag.
        if (auto it = written.find(c.location); it != written.end()) {
            p.chunks.push_back(ChunkEntry{c.location, p.chunks[it->second].record, c.remesh});
            continue;
        }
        const Chunk* chunk = world.get_chunk(c.location);
        if (!chunk) continue;  // unloaded since it changed: nothing left to send
        ByteListWriter w;
        chunk->save(w);
        // Recorded before the push_back, so the stored size is the index the new entry is about to
        // get.
        written.emplace(c.location, p.chunks.size());
        p.chunks.push_back(ChunkEntry{c.location, w.take(), c.remesh});
    }

    for (const auto& [id, cell] : world.entities) {
        // With with_entities false the loop ends at its first entity, so no entity entries are
        // written.
        if (!with_entities) break;
        // Fails while the entity is mutably borrowed elsewhere; that entity is simply missing from
        // this update.
        auto entity = cell.try_borrow();
        if (!entity) {
            say("Entity " + id.to_string() + " is being changed and is left out of the update for tick " +
                std::to_string(world.tick));
            continue;
        }
        ByteListWriter w;
        entity.value()->save(w);
        p.entities.push_back(EntityEntry{id, w.take()});
    }

    // Moved then cleared for the same reason as the changed chunks, so each removal is sent once.
    p.removed_entities = std::move(world.removed_entities);
    world.removed_entities.clear();
    p.online_players = std::move(online_players);
    return p;
}

// ---------------------------------------------------------------------------------------------
// Client side

ApplyReport PartialWorld::apply(PartialWorld update, ReplicaClient& client) {
    ApplyReport report;
    const std::string tick_text = std::to_string(update.tick);
    // When the replica is already borrowed, the report goes back with applied still false and
    // nothing written.
    auto borrowed = client.game_state.try_borrow_mut();
    if (!borrowed) {
        say("Failed to apply the update for tick " + tick_text + ": " + borrowed.error().what());
        return report;
    }
    RefMut<GameState> state = std::move(borrowed).value();
    // Every record below is decoded against these assets, so without them no entry could be read.
    if (!state->assets) {
        say("Failed to apply the update for tick " + tick_text + ": the replica has no assets");
        return report;
    }
    const Assets& assets = *state->assets;
    World& world = state->world;
    // Set once the replica is reachable; later skipped entries only show in the counters.
    report.applied = true;

    {
        ByteCursorReader r(std::move(update.metadata));
        auto metadata = bytehelper::read_metadata(r, kVersion, assets);
        // Metadata is taken only when its record is read in full; leftover bytes count as a failed
        // read.
        if (metadata && r.remaining() == 0) {
            world.metadata = std::move(*metadata);
        } else {
            report.metadata_skipped = true;
            say("Failed to read the world metadata of the update for tick " + tick_text + ", keeping the old metadata");
        }
    }

    world.tick = update.tick;
    // Reseeded from the tick number alone, so the random sequence after an update depends only on
    // that tick.
    world.random.reseed(update.tick);

    // Empty: unchanged since the previous update.
    if (!update.players.empty()) {
        // The mapping is replaced, not merged: players missing from a non-empty list are dropped.
        world.players.clear();
        for (auto& [player, id] : update.players) world.players.insert_or_assign(std::move(player), id);
    }

    for (ChunkEntry& entry : update.chunks) {
        ByteCursorReader r(std::move(entry.record));
        std::optional<Chunk> chunk = Chunk::load(r, kVersion, assets);
        if (!chunk || r.remaining() != 0) {
            ++report.chunks_skipped;
            say("Failed to load chunk " + location_text(entry.location) + " from the update, skipping...");
            continue;
        }
        // A record that decodes but names another chunk is refused, so an entry never overwrites
        // the wrong location.
        if (!(chunk->location == entry.location)) {
            ++report.chunks_skipped;
            say("Skipping chunk " + location_text(entry.location) + " of the update: its record is for chunk " +
                location_text(chunk->location));
            continue;
        }
        world.chunks.insert_or_assign(entry.location, std::move(*chunk));
        world.settled_walks.clear();
        // Only an existing render record is flagged; a chunk with no record gets none created
        // here.
        if (entry.remesh) {
            if (auto it = client.chunk_render_records.find(entry.location); it != client.chunk_render_records.end()) {
                it->second.needs_remesh = true;
            }
        }
    }

    for (EntityEntry& entry : update.entities) {
        ByteCursorReader r(std::move(entry.record));
        Entity::LoadResult result = Entity::load(r, kVersion, assets);
        // This case prints a fixed message without the entry's id.
        if (std::holds_alternative<UnknownEntityPrefab>(result)) {
            ++report.entities_skipped;
            std::cout << kEntityLoadFailedMessage << std::flush;
            continue;
        }
        if (auto* bad = std::get_if<MalformedEntityRecord>(&result)) {
            ++report.entities_skipped;
            say("Failed to load entity " + entry.id.to_string() + " from the update (" + bad->reason + "), skipping...");
            continue;
        }
        Entity& entity = std::get<Entity>(result);
        if (r.remaining() != 0) {
            ++report.entities_skipped;
            say("Failed to load entity " + entry.id.to_string() + " from the update (trailing bytes), skipping...");
            continue;
        }
        if (!(entity.id == entry.id)) {
            ++report.entities_skipped;
            say("Skipping entity " + entry.id.to_string() + " of the update: its record is for " +
                entity.id.to_string());
            continue;
        }
        // Taken from the incoming state before it is moved into the world.
        const VoxelLocation new_cell = World::entity_cell(entity.position);
        EntitySet::node_type node;  // its index node, moved to the new cell
        // For a known id the entity leaves the index cell of its old position, and that node is
        // reused for the new cell; a new entity passes an empty node.
        if (auto it = world.entities.find(entry.id); it != world.entities.end()) {
            // Replaced inside its own cell, so every holder of the entity sees the new state.
            auto held = it->second.try_borrow_mut();
            if (!held) {
                ++report.entities_skipped;
                say("Skipping entity " + entry.id.to_string() + " of the update: it is in use (" +
                    held.error().what() + ")");
                continue;
            }
            RefMut<Entity> live = std::move(held).value();
            node = world.unindex_entity(World::entity_cell(live->position), entry.id);
            *live = std::move(entity);
        } else {
            world.entities.emplace(entry.id, EntityCell::make(std::move(entity)));
        }
        world.index_entity(new_cell, entry.id, std::move(node));
    }

    // The replica never sends updates of its own, so its removal list is not kept growing.
    const std::size_t kept = world.removed_entities.size();
    for (EntityId id : update.removed_entities) world.remove_entity(id);
    // Whatever remove_entity appended to the removal list is cut off again, leaving the list as
    // long as it was before.
    world.removed_entities.resize(kept);
    return report;
}

// ---------------------------------------------------------------------------------------------
// Wire form

void PartialWorld::serialize(compact::Writer& w) const {
    // Field order must match deserialize exactly; the wire form has no field tags.
    w.varint(tick);
    w.bytes(metadata);
    w.varint(players.size());
    for (const auto& [player, id] : players) {
        w.string(player);
        w.boolean(id.has_value());
        // The option byte alone tells the reader whether an id follows.
        if (id) id->serialize(w);
    }
    w.varint(chunks.size());
    for (const ChunkEntry& c : chunks) {
        c.location.encode(w);
        w.bytes(c.record);
        w.boolean(c.remesh);
    }
    w.varint(entities.size());
    for (const EntityEntry& e : entities) {
        e.id.serialize(w);
        w.bytes(e.record);
    }
    w.varint(removed_entities.size());
    for (EntityId id : removed_entities) id.serialize(w);
    w.varint(online_players.size());
    for (const OnlinePlayer& o : online_players) {
        w.string(o.name);
        w.f32(o.value);
    }
}

std::vector<std::uint8_t> PartialWorld::serialize() const {
    compact::Writer w;
    serialize(w);
    return w.take();
}

namespace {

// A list count, refused when the bytes left cannot hold that many entries of at least
// `min_entry` bytes each (so nothing is ever sized from an unchecked count).
std::optional<std::uint64_t> read_count(compact::Reader& r, std::size_t min_entry) {
    // Comparing against remaining / min_entry avoids overflowing n * min_entry; e.g. with 10 bytes
    // left and min_entry 5, counts up to 2 pass and 3 is refused.
    auto n = r.varint();
    if (!n || *n > r.remaining() / min_entry) return std::nullopt;
    return n;
}

std::optional<EntityId> read_id(compact::Reader& r) {
    // The decode error text is dropped; callers report only which field failed.
    auto id = EntityId::deserialize(r);
    if (auto* ok = std::get_if<EntityId>(&id)) return *ok;
    return std::nullopt;
}

}  // namespace

std::variant<PartialWorld, std::string> PartialWorld::deserialize(compact::Reader& r) {
    using Result = std::variant<PartialWorld, std::string>;
    // Produces messages such as "Failed partial world tick read".
    const auto fail = [](std::string_view what) { return Result(std::string("Failed partial world ") + std::string(what) + " read"); };
    PartialWorld p;

    auto tick = r.varint();
    if (!tick) return fail("tick");
    p.tick = *tick;
    auto metadata = r.bytes();
    if (!metadata) return fail("metadata");
    p.metadata = std::move(*metadata);

    // Smallest entries: player = empty text + option byte; chunk = 3 one-byte coordinates +
    // empty record + flag; entity = id + empty record; removed id = 1; online player = text + 4.
    auto players = read_count(r, 2);
    if (!players) return fail("player count");
    for (std::uint64_t i = 0; i < *players; ++i) {
        auto name = r.string();
        if (!name) return fail("player name");
        auto has_id = r.boolean();
        if (!has_id) return fail("player entity id");
        std::optional<EntityId> id;
        // A false option byte means no entity id follows.
        if (*has_id) {
            id = read_id(r);
            if (!id) return fail("player entity id");
        }
        p.players.emplace_back(std::move(*name), id);
    }

    auto chunks = read_count(r, 5);
    if (!chunks) return fail("chunk count");
    for (std::uint64_t i = 0; i < *chunks; ++i) {
        auto location = ChunkLocation::decode(r);
        if (!location) return fail("chunk location");
        auto record = r.bytes();
        if (!record) return fail("chunk record");
        auto remesh = r.boolean();
        if (!remesh) return fail("chunk flag");
        p.chunks.push_back(ChunkEntry{*location, std::move(*record), *remesh});
    }

    auto entities = read_count(r, 2);
    if (!entities) return fail("entity count");
    for (std::uint64_t i = 0; i < *entities; ++i) {
        auto id = read_id(r);
        if (!id) return fail("entity id");
        auto record = r.bytes();
        if (!record) return fail("entity record");
        p.entities.push_back(EntityEntry{*id, std::move(*record)});
    }

    auto removed = read_count(r, 1);
    if (!removed) return fail("removed entity count");
    for (std::uint64_t i = 0; i < *removed; ++i) {
        auto id = read_id(r);
        if (!id) return fail("removed entity id");
        p.removed_entities.push_back(*id);
    }

    // An online player needs at least an empty text plus a 4-byte f32, hence 5.
    auto online = read_count(r, 5);
    if (!online) return fail("online player count");
    for (std::uint64_t i = 0; i < *online; ++i) {
        auto name = r.string();
        if (!name) return fail("online player name");
        auto value = r.f32();
        if (!value) return fail("online player value");
        p.online_players.push_back(OnlinePlayer{std::move(*name), *value});
    }
    return p;
}

std::variant<PartialWorld, std::string> PartialWorld::deserialize(std::span<const std::uint8_t> bytes) {
    compact::Reader r(bytes);
    auto result = deserialize(r);
    // Trailing bytes are checked only after a successful read, so a failed read keeps its own
    // field message.
    if (std::holds_alternative<PartialWorld>(result) && r.remaining() != 0) {
        return std::string("Failed partial world read: ") + std::to_string(r.remaining()) + " trailing bytes";
    }
    return result;
}

}  // namespace kest
