/*
 * Keeps the host's encoded chunk and entity records, so that updates and downloads reuse bytes
 * rather than encoding the world again. `ChunkRecords` takes each tick's chunk records through
 * `note_update`, and `fill` encodes the chunks that lack one a bounded number per call. `snapshot`
 * then shares those records into a `RecordedWorld`, which streams them out part by part.
 * `OwedChunks` queues the locations a lagging player missed and later draws their current records
 * from `ChunkRecords`. `EntityRecords` re-encodes changed entities each tick and lists the removed
 * ones, which `FoldedUpdates` collects for a player who is behind.
 */
#include "host_sync.hpp"

#include <algorithm>

namespace kest {

// ---- chunks ------------------------------------------------------------------------------------

void RecordedWorld::read(std::span<std::uint8_t> out) {
    // Copies across part boundaries. With parts of 3 and 5 bytes and `out` of 4, it takes 3 bytes
    // from the first part (which is then let go) and 1 byte from the second, leaving `offset_` at
    // 1.
    while (!out.empty() && next_ < parts_.size()) {
        const std::vector<std::uint8_t>& part = *parts_[next_];
        const std::size_t n = std::min(out.size(), part.size() - offset_);
        std::copy_n(part.begin() + static_cast<std::ptrdiff_t>(offset_), n, out.begin());
        out = out.subspan(n);
        offset_ += n;
        if (offset_ < part.size()) continue;
        // This drops only the download's share; the bytes are freed here if `ChunkRecords` has
        // replaced that record since.
        parts_[next_++].reset();
        offset_ = 0;
    }
}

void ChunkRecords::note_update(const PartialWorld& update) {
    // Replaced, never changed: a download taken earlier keeps the record it holds.
    for (const PartialWorld::ChunkEntry& entry : update.chunks)
        records_.insert_or_assign(entry.location, std::make_shared<const std::vector<std::uint8_t>>(entry.record));
}

bool ChunkRecords::fill(const World& world, std::size_t& max_chunks) {
    // The list is rebuilt only once the previous one is worked off; the same pass drops records of
    // unloaded chunks.
    if (missing_.empty()) {
        std::erase_if(records_, [&](const auto& entry) { return !world.chunks.count(entry.first); });
        for (const auto& [at, chunk] : world.chunks)
            if (!records_.count(at)) missing_.push_back(at);
    }
    while (!missing_.empty()) {
        if (max_chunks == 0) return false;
        const ChunkLocation at = missing_.back();
        missing_.pop_back();
        const Chunk* chunk = world.get_chunk(at);
        // Chunks unloaded since listing, or recorded meanwhile by `note_update`, are skipped
        // without using up `max_chunks`.
        if (!chunk || records_.count(at)) continue;
        ByteListWriter w;
        chunk->save(w);
        records_.emplace(at, std::make_shared<const std::vector<std::uint8_t>>(w.take()));
        --max_chunks;
    }
    // This compares counts only.
    return records_.size() == world.chunks.size();
}

std::variant<RecordedWorld, std::string> ChunkRecords::snapshot(const World& world) const {
    RecordedWorld body;
    body.parts_.reserve(world.chunks.size() + 2);
    std::vector<std::uint8_t> head;
    world.save_head(head);
    AppendingWriter w(head);
    // The chunk count follows the head, so a reader knows how many chunk records come next.
    bytehelper::write_u64(w, world.chunks.size());
    body.parts_.push_back(std::make_shared<const std::vector<std::uint8_t>>(std::move(head)));
    for (const auto& [at, chunk] : world.chunks) {
        auto record = records_.find(at);
        // A chunk with no record fails the snapshot instead of being encoded here, which keeps the
        // cost at a pointer per chunk.
        if (record == records_.end()) return "Chunk (" + std::to_string(at.x) + ", " + std::to_string(at.y) + ", " +
                                             std::to_string(at.z) + ") has not been encoded yet";
        body.parts_.push_back(record->second);
    }
    std::vector<std::uint8_t> tail;
    if (auto error = world.save_tail(tail)) return std::move(*error);
    body.parts_.push_back(std::make_shared<const std::vector<std::uint8_t>>(std::move(tail)));
    // The size is summed once here, and `read` never changes it.
    for (const SharedBytes& part : body.parts_) body.size_ += part->size();
    return body;
}

const std::vector<std::uint8_t>* ChunkRecords::record(const ChunkLocation& at) const {
    const auto it = records_.find(at);
    return it == records_.end() ? nullptr : it->second.get();
}

void OwedChunks::owe(std::span<const PartialWorld::ChunkEntry> chunks) {
    for (const PartialWorld::ChunkEntry& entry : chunks) {
        // A chunk owed again keeps its first place in the order, and its remesh flags are ORed so
        // a needed remesh is not lost.
        auto [it, added] = remesh_.try_emplace(entry.location, entry.remesh);
        if (added) order_.push_back(entry.location);
        else it->second = it->second || entry.remesh;
    }
}

void OwedChunks::take(const ChunkRecords& records, std::size_t bytes, std::vector<PartialWorld::ChunkEntry>& out,
                      bool within) {
    std::size_t taken = 0;
    bool any = false;
    while (!order_.empty()) {
        const ChunkLocation at = order_.front();
        const std::vector<std::uint8_t>* record = records.record(at);
        // After the first chunk taken, or always when `within`, this stops before exceeding
        // `bytes`. Otherwise the first chunk goes whatever its size, unless `bytes` is 0. With
        // `bytes` 100 and records of 60 and 60, one chunk is taken; with `bytes` 50 and a record
        // of 60, one is taken only if not `within`.
        if (record && (any || within ? taken + record->size() > bytes : bytes == 0)) break;
        order_.pop_front();
        const auto owed = remesh_.find(at);
        // `owe` adds to `order_` and `remesh_` together, so this entry exists.
        const bool remesh = owed->second;
        remesh_.erase(owed);
        if (!record) continue;
        out.push_back(PartialWorld::ChunkEntry{at, *record, remesh});
        taken += record->size();
        any = true;
    }
}

// ---- entities ----------------------------------------------------------------------------------

void FoldedUpdates::fold(std::span<const EntityRecords::Forgotten> forgotten) {
    for (const EntityRecords::Forgotten& gone : forgotten)
        if (gone.seen <= since_ + 1) removed_.push_back(gone.id);
}

void EntityRecords::refresh(const World& world, std::span<const EntityId> removed) {
    // The list holds only this refresh's removals, for `fold` to take before the next refresh.
    forgotten_.clear();
    for (EntityId id : removed) {
        const auto record = records_.find(id);
        forgotten_.push_back(Forgotten{id, record == records_.end() ? world.tick : record->second.seen});
        if (record != records_.end()) records_.erase(record);
    }
    for (const auto& [id, cell] : world.entities) {
        auto record = records_.find(id);
        // Spread over the ticks by id, so the dormant ones do not all come due at once.
        const bool known = record != records_.end();
        const CellVersion version = cell.version();
        // Nothing can have changed an entity whose cell was not borrowed for writing since.
        if (known && record->second.version == version) continue;
        const bool due = !known || world.dormant_entities.empty() || !world.dormant_entities.count(id) ||
                         (world.tick + id.value) % kDormantRefreshTicks == 0;
        if (!due) continue;
        auto entity = cell.try_borrow();
        if (!entity) {
            // Being changed: compared again next tick. One seen for the first time is noted as
            // seen now all the same, with no bytes and a version no cell has.
            if (!known) records_.emplace(id, Record{{}, 0, CellVersion{}, world.tick});
            continue;
        }
        scratch_.clear();
        entity.value()->save(scratch_);
        const std::vector<std::uint8_t>& bytes = scratch_.data();
        if (!known) {
            records_.emplace(id, Record{bytes, world.tick, version, world.tick});
            continue;
        }
        // The change tick moves only when the bytes differ, so a write borrow that changed nothing
        // is not sent again.
        if (record->second.bytes != bytes) {
            record->second.bytes.assign(bytes.begin(), bytes.end());
            record->second.changed = world.tick;
        }
        record->second.version = version;
    }
    // Removed behind the update's back (a replaced world): forget what is gone.
    if (records_.size() > world.entities.size())
        std::erase_if(records_, [&](const auto& entry) { return !world.entities.count(entry.first); });
}

std::vector<PartialWorld::EntityEntry> EntityRecords::changed_since(std::uint64_t since) const {
    std::vector<PartialWorld::EntityEntry> out;
    for (const auto& [id, record] : records_)
        if (record.changed > since) out.push_back(PartialWorld::EntityEntry{id, record.bytes});
    return out;
}

}  // namespace kest
