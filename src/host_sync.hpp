#pragma once
// The host's memory of what its players were sent, so that neither a join nor a crowd costs a
// tick much:
//
// - `ChunkRecords` keeps every loaded chunk's record as last sent. The tick's own updates keep it
//   current (each changed chunk is encoded once for the update anyway, and new chunks are changed
//   chunks); chunks it lacks (those of a world read from its file) are encoded a bounded number at
//   a time. A world download is then put together from these records with copies only, instead
//   of encoding the whole world in one tick.
// - `EntityRecords` keeps every entity's record and the tick at which it last changed, so a player
//   is sent only the entities that changed after the last update it acknowledged (or after its
//   download). Dormant entities (players who are not connected) are re-encoded only every
//   `kDormantRefreshTicks` ticks, since nothing of their own changes them.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "bytehelper.hpp"
#include "partial_world.hpp"
#include "world.hpp"

namespace kest {

class ChunkRecords {
public:
    // Takes the records the tick's update carries (they are the chunks' current state).
    void note_update(const PartialWorld& update);
    // Encodes at most `max_chunks` chunks that have no record yet and subtracts them from it;
    // true when every loaded chunk has a record. Records of chunks no longer loaded are dropped.
    bool fill(const World& world, std::size_t& max_chunks);
    // The world body (World::save's form) from the records; fill must have returned true since the
    // world last changed. Fails as World::save does.
    std::optional<std::string> write_body(const World& world, std::vector<std::uint8_t>& out) const;

    std::size_t size() const { return records_.size(); }

private:
    std::unordered_map<ChunkLocation, std::vector<std::uint8_t>> records_;
    std::vector<ChunkLocation> missing_;  // chunks still to encode, worked off from the back
};

class EntityRecords {
public:
    static constexpr std::uint64_t kDormantRefreshTicks = 20;

    // After a tick's update: encodes the entities (the dormant ones in turns), notes which
    // changed, and forgets the ids the update removed.
    void refresh(const World& world, std::span<const EntityId> removed);
    // The entities whose record changed after tick `since`, in the form of an update's entries.
    std::vector<PartialWorld::EntityEntry> changed_since(std::uint64_t since) const;

    std::size_t size() const { return records_.size(); }

private:
    struct Record {
        std::vector<std::uint8_t> bytes;
        std::uint64_t changed = 0;
        CellVersion version;  // the cell's when `bytes` were taken
    };
    std::unordered_map<EntityId, Record, EntityIdHash> records_;
    ByteListWriter scratch_;
};

}  // namespace kest
