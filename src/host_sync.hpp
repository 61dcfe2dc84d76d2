#pragma once
// The host's memory of what its players were sent, so that neither a join nor a crowd costs a
// tick much:
//
// - `ChunkRecords` keeps every loaded chunk's record as last sent. The tick's own updates keep it
//   current (each changed chunk is encoded once for the update anyway, and new chunks are changed
//   chunks); chunks it lacks (those of a world read from its file) are encoded a bounded number at
//   a time. A record is never changed, only replaced, so a world download (`RecordedWorld`) is
//   the world of one tick held as the records of that tick, shared, and written out only as it
//   is sent: a join costs the tick neither the world's encoding nor a copy of it.
// - `EntityRecords` keeps every entity's record and the tick at which it last changed, so a player
//   is sent only the entities that changed after the last update it acknowledged (or after its
//   download). Dormant entities (players who are not connected) are re-encoded only every
//   `kDormantRefreshTicks` ticks, since nothing of their own changes them.
// - `OwedChunks` keeps, for a player who fell behind, the chunks its updates left out.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "bytehelper.hpp"
#include "networking/messages.hpp"
#include "partial_world.hpp"
#include "world.hpp"

namespace kest {

using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// A world download's body (World::save's form) as of the tick it was taken in: the world's head,
// the records its chunks had then and the entities and players, written out as it is read. Each
// record is let go once read, so what it holds shrinks as the download goes out; records of
// chunks changed since stay only until then.
class RecordedWorld final : public WorldBody {
public:
    std::size_t size() const override { return size_; }
    void read(std::span<std::uint8_t> out) override;

private:
    friend class ChunkRecords;
    std::vector<SharedBytes> parts_;  // in order; each let go once read
    std::size_t size_ = 0;
    std::size_t next_ = 0;    // the part read next
    std::size_t offset_ = 0;  // bytes of it read already
};

class ChunkRecords {
public:
    // Takes the records the tick's update carries (they are the chunks' current state).
    void note_update(const PartialWorld& update);
    // Encodes at most `max_chunks` chunks that have no record yet and subtracts them from it;
    // true when every loaded chunk has a record. Records of chunks no longer loaded are dropped.
    bool fill(const World& world, std::size_t& max_chunks);
    // The world as the records hold it (World::save's form); fill must have returned true since the
    // world last changed. Fails as World::save does. Costs a pointer per chunk, whatever their size.
    std::variant<RecordedWorld, std::string> snapshot(const World& world) const;

    std::size_t size() const { return records_.size(); }
    // The chunk's record as last sent; null when it has none.
    const std::vector<std::uint8_t>* record(const ChunkLocation& at) const;

private:
    std::unordered_map<ChunkLocation, SharedBytes> records_;
    std::vector<ChunkLocation> missing_;  // chunks still to encode, worked off from the back
};

// The chunks owed to a remote player who fell behind. While its transport holds much for it, its
// updates carry none of the tick's chunks; they are noted here and sent later, as they are then,
// oldest first, as its queue empties. So a player who reads slower than the world changes is
// behind by at most the world, not by every tick's copy of it, and nothing piles up for it.
class OwedChunks {
public:
    void owe(std::span<const PartialWorld::ChunkEntry> chunks);
    bool empty() const { return order_.empty(); }
    std::size_t size() const { return order_.size(); }
    // Moves owed chunks, oldest first, to `out` with their records as `records` hold them now, up to
    // `bytes` of records: at least one when `bytes` is not 0. Chunks without a record are dropped.
    void take(const ChunkRecords& records, std::size_t bytes, std::vector<PartialWorld::ChunkEntry>& out);

private:
    std::deque<ChunkLocation> order_;
    std::unordered_map<ChunkLocation, bool> remesh_;  // by chunk: whether its mesh must be made again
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
