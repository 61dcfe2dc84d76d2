#pragma once
// The per-tick update that keeps a client's replica in step with the host's world.
//
// After every host tick, `PartialWorld::create_partial` packs the tick, the world metadata, the
// player mapping, every chunk changed since the previous update (whole chunk records), every
// entity (whole entity records), the ids removed since the previous update and the online
// players. An empty player mapping or online list means "as in the previous update": the host
// always has a player mapped and one online (the receiver) once anyone gets updates, so it leaves
// both lists empty while they are unchanged, and sends them whole in a tick that also sends a
// download. The host server sends only the entities whose record changed since its previous update
// (host_sync.hpp): every player has that update, since updates arrive in order and in full, and a
// joining player's download holds every entity. It empties the world's changed-chunk set and removed-entity list, so each change is
// sent in exactly one update. On the client, `PartialWorld::apply` writes an update into the
// replica; updates are applied one at a time, oldest first.
//
// Wire form (compact encoding), fields in this order:
//   tick                varint
//   metadata            bytes (long metadata map record, "v3")
//   players             varint count; (text, option byte [+ entity id varint])
//   chunks              varint count; (location as 3 zigzag varints, bytes: chunk record, flag byte)
//   entities            varint count; (entity id varint, bytes: entity record)
//   removed_entities    varint count; entity id varints
//   online_players      varint count; (text, f32 little-endian)
//
// Updates arrive from the network: decoding bounds every count and length by the bytes left, and
// `apply` never stops the client on a bad entry: it prints one line, skips the entry and applies
// the rest.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "assets/entity.hpp"
#include "chunk.hpp"
#include "game_state.hpp"
#include "util/compact.hpp"
#include "world.hpp"

namespace kest {

// One connected player as the host lists it. The host sets `value` to 0.0; the client keeps it.
struct OnlinePlayer {
    std::string name;  // the player identifier
    float value = 0.0f;
    friend bool operator==(const OnlinePlayer&, const OnlinePlayer&) = default;
};

// The client's record of one chunk's mesh. Applying an update only ever sets `needs_remesh`; the
// renderer re-meshes a chunk whose flag is set and clears it when the meshing job starts.
struct ChunkRenderRecord {
    struct FaceRange {
        std::uint64_t start = 0;  // position in the face ring; grows without end, slot = start mod capacity
        std::uint32_t count = 0;
        friend bool operator==(const FaceRange&, const FaceRange&) = default;
    };
    std::optional<FaceRange> faces;  // where the chunk's faces lie in the face buffer
    bool needs_remesh = false;
    bool meshing_pending = false;
};
using ChunkRenderRecords = std::unordered_map<ChunkLocation, ChunkRenderRecord>;

// What applying an update writes: the replica game state and the chunk render records. The client
// runtime owns these (as part of its client state); records are decoded with the replica's assets.
struct ReplicaClient {
    GameStateCell game_state;
    ChunkRenderRecords chunk_render_records;
};

// Entries of an update that were not applied (each also printed as one line).
struct ApplyReport {
    bool applied = false;  // false: the replica could not be borrowed and nothing was written
    bool metadata_skipped = false;
    std::size_t chunks_skipped = 0;
    std::size_t entities_skipped = 0;
};

struct PartialWorld {
    struct ChunkEntry {
        ChunkLocation location;
        std::vector<std::uint8_t> record;
        bool remesh = false;
    };
    struct EntityEntry {
        EntityId id;
        std::vector<std::uint8_t> record;
    };

    std::uint64_t tick = 0;
    std::vector<std::uint8_t> metadata;
    std::vector<std::pair<std::string, std::optional<EntityId>>> players;
    std::vector<ChunkEntry> chunks;
    std::vector<EntityEntry> entities;
    std::vector<EntityId> removed_entities;
    std::vector<OnlinePlayer> online_players;

    // Packs the world's current state and changes, emptying its changed-chunk set and
    // removed-entity list; nothing else in the world changes. An entity that is being changed
    // at the time (its cell cannot be borrowed) is left out of this update with a printed line.
    // `with_entities` false leaves the entity entries to the caller (the host sends only the
    // entities that changed).
    static PartialWorld create_partial(World& world, std::vector<OnlinePlayer> online_players,
                                       bool with_entities = true);

    // Writes the update into the replica. Bad entries (a record that does not decode, a chunk
    // or entity whose entry names another location or id than its record) are skipped with one
    // printed line each; the old state stays for them. Never throws for bad data.
    static ApplyReport apply(PartialWorld update, ReplicaClient& client);

    void serialize(compact::Writer& w) const;
    std::vector<std::uint8_t> serialize() const;
    // Reads one update. The error text names the first field that failed.
    static std::variant<PartialWorld, std::string> deserialize(compact::Reader& r);
    // The same over a whole message body: trailing bytes are an error.
    static std::variant<PartialWorld, std::string> deserialize(std::span<const std::uint8_t> bytes);
};

}  // namespace kest
