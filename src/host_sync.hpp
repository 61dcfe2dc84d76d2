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
// - `FoldedUpdates` keeps, for a player whose transport holds too much for it to be sent updates
//   (its download is on its way, or it reads slowly), what it needs of the updates it missed: the
//   tick it holds the world of, and the entities removed since that it may know. The rest of what
//   brings it up to date is kept for everyone already (the entities' records and the ticks they
//   changed at, the owed chunks, the lists as they are), so what waits for it is bounded by the
//   world, not by the ticks it is behind.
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
    // `bytes` of records: at least one when `bytes` is not 0, unless `within` (then only those that
    // fit). Chunks without a record are dropped.
    void take(const ChunkRecords& records, std::size_t bytes, std::vector<PartialWorld::ChunkEntry>& out,
              bool within = false);

private:
    std::deque<ChunkLocation> order_;
    std::unordered_map<ChunkLocation, bool> remesh_;  // by chunk: whether its mesh must be made again
};

class EntityRecords {
public:
    static constexpr std::uint64_t kDormantRefreshTicks = 20;

    // An id the last refresh forgot, as its entity was removed, and the tick the host first saw
    // that entity at (the removal's, for one never recorded): a player who holds the world of a tick
    // before that one never knew it.
    struct Forgotten {
        EntityId id;
        std::uint64_t seen = 0;
    };

    // After a tick's update: encodes the entities (the dormant ones in turns), notes which
    // changed, and forgets the ids the update removed.
    void refresh(const World& world, std::span<const EntityId> removed);
    // The entities whose record changed after tick `since`, in the form of an update's entries.
    std::vector<PartialWorld::EntityEntry> changed_since(std::uint64_t since) const;
    // The ids the last refresh forgot.
    std::span<const Forgotten> forgotten() const { return forgotten_; }

    std::size_t size() const { return records_.size(); }

private:
    struct Record {
        std::vector<std::uint8_t> bytes;
        std::uint64_t changed = 0;
        CellVersion version;  // the cell's when `bytes` were taken
        std::uint64_t seen = 0;
    };
    std::unordered_map<EntityId, Record, EntityIdHash> records_;
    std::vector<Forgotten> forgotten_;
    ByteListWriter scratch_;
};

// The updates a remote player was not sent while it was behind, folded: it holds the world of tick
// `since` (its last update's, or its download's), and is owed the removals since of entities it may
// know. What else it missed is had from the host's records when it is sent the update that catches
// it up (Server::send_update): the entities whose records changed after `since`, the chunks it is
// owed, and the lists and metadata as they are then.
class FoldedUpdates {
public:
    explicit FoldedUpdates(std::uint64_t since) : since_(since) {}
    std::uint64_t since() const { return since_; }
    // Takes a later tick's removals: those of entities the host saw by the tick after `since` (a
    // download taken before a pass's tick holds what that pass did before it). At most the entities
    // there were then, however long the player is behind.
    void fold(std::span<const EntityRecords::Forgotten> forgotten);
    const std::vector<EntityId>& removed() const { return removed_; }

private:
    std::uint64_t since_ = 0;
    std::vector<EntityId> removed_;
};

}  // namespace kest
