#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "assets/entity_event.hpp"
#include "assets/voxel_event.hpp"
#include "chunk.hpp"
#include "game_state.hpp"
#include "util/rng_draws.hpp"

namespace kest {
namespace {

// Face neighbours, always told in this order.
constexpr std::array<VoxelLocation, 6> kNeighbourOffsets{{
    {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {-1, 0, 0}, {0, -1, 0}, {0, 0, -1},
}};

const VoxelIdentifier& air_identifier() {
    static const VoxelIdentifier id{kAirIdentifier};
    return id;
}

std::optional<VoxelVariantHandle> voxel_at(const SharedCell<GameState>& game_state, const VoxelLocation& at) {
    auto gs = game_state.borrow();
    return gs->world.get_voxel(at);
}

// Tells each loaded face neighbour of `origin` about the edit; answers are ignored.
template <class Event>
void tell_neighbours(const VoxelLocation& origin, const Event& event, const SharedCell<GameState>& game_state) {
    for (const auto& d : kNeighbourOffsets) {
        const VoxelLocation n{origin.x + d.x, origin.y + d.y, origin.z + d.z};
        if (auto voxel = voxel_at(game_state, n)) send_voxel_event(*voxel, n, VoxelEvent(event), game_state);
    }
}

}  // namespace

EventResponse GameState::break_voxel(VoxelLocation location, const SharedCell<GameState>& game_state,
                                     const std::optional<EntityCell>& entity) {
    auto voxel = voxel_at(game_state, location);
    if (!voxel) return EventResponse::Cancel;
    if ((*voxel)->prefab->identifier == air_identifier()) return EventResponse::Accept;

    const VoxelEvent::Break event{location, entity};
    if (send_voxel_event(*voxel, location, VoxelEvent(event), game_state)) return EventResponse::Cancel;

    {
        auto gs = game_state.borrow_mut();
        auto air = Chunk::air_variant(*gs->assets);
        if (!air) {
            // Base content: without air no break can complete and the game cannot go on.
            std::fprintf(stderr, "%s\n", Chunk::missing_air_message().c_str());
            std::exit(1);
        }
        gs->world.set_voxel(location, *air);
    }
    tell_neighbours(location, event, game_state);
    return EventResponse::Accept;
}

EventResponse GameState::place_block(VoxelLocation location, const VoxelVariantHandle& variant,
                                     const SharedCell<GameState>& game_state, const std::optional<EntityCell>& entity) {
    // A null variant cannot be written nor receive an event.
    if (!variant) return EventResponse::Cancel;
    std::optional<VoxelVariantHandle> old;
    {
        auto gs = game_state.borrow_mut();
        if (!gs->world.get_chunk(ChunkLocation::containing(location))) return EventResponse::Cancel;
        old = gs->world.set_voxel(location, variant);
    }
    const VoxelEvent::Place event{location, entity};
    if (send_voxel_event(variant, location, VoxelEvent(event), game_state)) {
        // Written back even if a handler changed the voxel meanwhile.
        if (old) game_state.borrow_mut()->world.set_voxel(location, *old);
        return EventResponse::Cancel;
    }
    tell_neighbours(location, event, game_state);
    return EventResponse::Accept;
}

EventResponse GameState::interact(VoxelLocation location, const EntityCell& entity,
                                  const SharedCell<GameState>& game_state) {
    auto voxel = voxel_at(game_state, location);
    if (!voxel) return EventResponse::Accept;
    return send_voxel_event(*voxel, location, VoxelEvent::Interact{entity}, game_state) ? EventResponse::Cancel
                                                                                       : EventResponse::Accept;
}

void GameState::handle_action(const SharedCell<GameState>& game_state, const std::string& player,
                              const ActionTarget& target, const std::string& action,
                              const MetaDataContainer& metadata) {
    if (const auto* id = std::get_if<EntityId>(&target.kind)) {
        EntityCell entity = game_state.borrow()->world.get_entity(*id);
        if (!entity) return;
        std::shared_ptr<const EntityPrefab> prefab;
        {
            auto e = entity.try_borrow();
            if (!e) return;  // being changed by someone up the stack: nothing can run on it now
            prefab = e.value()->prefab;
        }
        if (!prefab) return;
        send_entity_event(prefab, entity, EntityEvent::Action{player, action, metadata}, game_state);
    } else if (const auto* at = std::get_if<VoxelLocation>(&target.kind)) {
        auto voxel = voxel_at(game_state, *at);
        if (!voxel) return;
        send_voxel_event(*voxel, *at, VoxelEvent::Action{player, action, metadata}, game_state);
    }
    // The world itself has no script to receive the action.
}

void GameState::tick(const SharedCell<GameState>& game_state) {
    // Tells the sink where the tick ends, even if a step throws.
    struct TickWindow {
        EventSink& sink = event_sink();
        TickWindow() { sink.tick_started(); }
        ~TickWindow() { sink.tick_finished(); }
        TickWindow(const TickWindow&) = delete;
        TickWindow& operator=(const TickWindow&) = delete;
    } window;
    World::generate_terrain(game_state);
    World::update_entities(game_state);
    World::update_chunks(game_state);
}

namespace {

// Lends the thread's scratch of type T to one pass and takes it back after, so that a steady
// tick allocates nothing; a pass nested in a handler gets a fresh one.
template <class T>
class ScratchLoan {
public:
    ScratchLoan() : scratch_(kept() ? std::move(kept()) : std::make_unique<T>()) {}
    ~ScratchLoan() { kept() = std::move(scratch_); }
    ScratchLoan(const ScratchLoan&) = delete;
    ScratchLoan& operator=(const ScratchLoan&) = delete;
    T* operator->() const { return scratch_.get(); }
    T& operator*() const { return *scratch_; }

private:
    static std::unique_ptr<T>& kept() {
        thread_local std::unique_ptr<T> scratch;
        return scratch;
    }
    std::unique_ptr<T> scratch_;
};

}  // namespace

void World::update_entities(const SharedCell<GameState>& game_state) {
    // Snapshot of the ids: handlers spawn and remove entities while the list is walked.
    ScratchLoan<std::vector<EntityId>> loan;
    std::vector<EntityId>& ids = *loan;
    ids.clear();
    {
        auto gs = game_state.lend();
        ids.reserve(gs->world.entities.size());
        for (const auto& [id, cell] : gs->world.entities)
            if (!gs->world.dormant_entities.count(id)) ids.push_back(id);
    }
    auto still_present = [&](EntityId id) { return game_state.lend()->world.get_entity(id); };
    for (EntityId id : ids) {
        EntityCell entity = still_present(id);
        if (!entity) continue;
        if (auto e = entity.try_borrow_mut()) e.value()->previous_heading = e.value()->heading;
    }
    for (EntityId id : ids) {
        EntityCell entity = still_present(id);  // a handler may have removed it
        if (!entity) continue;
        std::shared_ptr<const EntityPrefab> prefab;
        {
            auto e = entity.try_borrow();
            if (!e) continue;
            prefab = e.value()->prefab;
        }
        if (prefab) send_entity_event(prefab, entity, EntityEvent::Tick{}, game_state);
    }
}

namespace {

// The sink's answers for one tick: whether a prefab's voxels receive the Random event, asked once
// per prefab. Open addressing over prefab addresses; a slot belongs to the current tick when its
// stamp is the tick's, so starting a tick clears nothing. Past its load the sink is asked directly.
class RandomReceivers {
public:
    void start() {
        ++stamp_;
        used_ = 0;
    }
    // The remembered answer, or nothing.
    std::optional<bool> find(const VoxelPrefab* prefab) const {
        for (std::size_t i = slot_of(prefab);; i = (i + 1) & (kSlots - 1)) {
            const Slot& s = slots_[i];
            if (s.stamp != stamp_) return std::nullopt;
            if (s.prefab == prefab) return s.answer;
        }
    }
    void remember(const VoxelPrefab* prefab, bool answer) {
        if (used_ >= kSlots / 2) return;
        std::size_t i = slot_of(prefab);
        while (slots_[i].stamp == stamp_) i = (i + 1) & (kSlots - 1);
        slots_[i] = Slot{prefab, stamp_, answer};
        ++used_;
    }

private:
    static constexpr std::size_t kSlots = 256;
    struct Slot {
        const VoxelPrefab* prefab = nullptr;
        std::uint64_t stamp = 0;
        bool answer = false;
    };
    static std::size_t slot_of(const VoxelPrefab* p) {
        return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ULL >> 56);
    }
    std::array<Slot, kSlots> slots_{};
    std::uint64_t stamp_ = 0;
    std::size_t used_ = 0;
};

// The voxel types present in a chunk as the pass found them, kept while the chunk is the same and
// its volume's members stamp unchanged: a steady chunk is judged without reading its palette.
struct ChunkTypes {
    static constexpr std::uint32_t kListed = 16;
    const Chunk* chunk = nullptr;
    std::uint64_t members = 0;
    std::uint32_t count = 0;  // above kListed: too many to list, the palette is read each tick
    std::array<const VoxelPrefab*, kListed> prefabs{};

    bool holds(const Chunk& c) const { return chunk == &c && members == c.volume.members_stamp(); }
    void take(const Chunk& c) {
        chunk = &c;
        members = c.volume.members_stamp();
        count = 0;
        const auto& palette = c.volume.palette();
        const auto& counts = c.volume.counts();
        for (std::size_t j = 0; j < palette.size() && count <= kListed; ++j) {
            if (counts[j] == 0 || !palette[j] || !palette[j]->prefab) continue;
            const VoxelPrefab* prefab = palette[j]->prefab.get();
            const auto listed = prefabs.begin() + std::min(count, kListed);
            if (std::find(prefabs.begin(), listed, prefab) != listed) continue;
            if (count < kListed) prefabs[count] = prefab;
            ++count;
        }
    }
};

// What the chunk pass keeps between ticks, so that a steady tick allocates nothing.
struct ChunkPassScratch {
    std::vector<World::ListedChunk> chunks;
    std::vector<ChunkTypes> types;  // by place in `chunks`
    std::vector<std::uint16_t> ticking;
    // Prefabs belong to the content, which outlives the pass; nothing changes the world between
    // collecting them and asking the sink.
    std::vector<const VoxelPrefab*> unanswered;
    RandomReceivers receivers;
};

}  // namespace

void World::update_chunks(const SharedCell<GameState>& game_state) {
    // Reads below lend the cell rather than borrow it: the caller's handle outlives the pass, and
    // a borrow's share of the cell costs two atomic counts, several times per chunk.
    ScratchLoan<ChunkPassScratch> scratch;
    auto& chunks = scratch->chunks;
    std::array<std::uint16_t, 5> cells{};
    {
        auto gs = game_state.borrow_mut();
        // A copy of the world's dense list: handlers may add or remove chunks during the pass.
        const auto listed = gs->world.chunk_list();
        chunks.assign(listed.begin(), listed.end());
        scratch->types.resize(chunks.size());
        // Drawn once: every chunk gets its Random events at the same five cells this tick.
        for (auto& cell : cells) cell = static_cast<std::uint16_t>(draws::next_u32(gs->world.random) & 0x7FFF);
    }
    EventSink& sink = event_sink();
    const VoxelEvent random{VoxelEvent::Random{}};
    const VoxelEvent tick{VoxelEvent::Tick{}};
    scratch->receivers.start();

    // Nothing but handlers changes the world during the pass, so the chunk addresses taken above
    // hold until the first event is sent; from then on every read looks the chunk up again.
    std::uint64_t sent = 0;
    auto chunk_at = [&](const World& world, std::size_t n) -> const Chunk* {
        if (sent == 0) return chunks[n].chunk;
        return world.get_chunk(chunks[n].location);
    };
    auto send = [&](const VoxelVariantHandle& voxel, const ChunkLocation& c, std::uint16_t index, const VoxelEvent& event) {
        ++sent;
        send_voxel_event(voxel, c.voxel_location(index), event, game_state);
    };
    // Reads the voxel now at a cell (a handler may have changed it or the chunk's sets).
    auto voxel_in = [&](std::size_t n, std::uint16_t index) -> std::optional<VoxelVariantHandle> {
        auto gs = game_state.lend();
        const Chunk* chunk = chunk_at(gs->world, n);
        if (!chunk) return std::nullopt;
        return chunk->volume.at(index);
    };
    // Whether any voxel type present in the chunk receives Random; the sink is asked outside the
    // borrow, once per type and tick.
    auto random_received = [&](const Chunk& chunk, ChunkTypes& types) {
        scratch->unanswered.clear();
        auto receives = [&](const VoxelPrefab* prefab) {
            if (auto known = scratch->receivers.find(prefab)) return *known;
            scratch->unanswered.push_back(prefab);
            return false;
        };
        if (!types.holds(chunk)) types.take(chunk);
        if (types.count <= ChunkTypes::kListed) {
            for (std::uint32_t i = 0; i < types.count; ++i)
                if (receives(types.prefabs[i])) return true;
            return false;
        }
        const auto& palette = chunk.volume.palette();
        const auto& counts = chunk.volume.counts();
        for (std::size_t j = 0; j < palette.size(); ++j) {
            // Free entries (count 0) hold no voxel.
            if (counts[j] != 0 && palette[j] && palette[j]->prefab && receives(palette[j]->prefab.get())) return true;
        }
        return false;
    };
    // Chunks lie scattered in memory and, after the host's sleep between ticks, out of the caches:
    // the fields of the record read below for a chunk some steps ahead, and, where the types known
    // of a chunk half as far ahead no longer hold, its palette and counts (their addresses are in
    // the record, fetched by then), are asked for early, so that their loads overlap instead of
    // each waiting in turn. Only hints, given while the addresses taken at the start hold.
    constexpr std::size_t kRecordsAhead = 16, kPalettesAhead = 8;
    auto prefetch_record = [&](std::size_t n) {
        const Chunk* chunk = chunks[n].chunk;
        __builtin_prefetch(&chunk->volume);
        __builtin_prefetch(reinterpret_cast<const char*>(&chunk->volume) + 64);
        __builtin_prefetch(&chunk->ticking_voxels);
        __builtin_prefetch(reinterpret_cast<const char*>(&chunk->ticking_voxels + 1) - 1);
    };
    auto prefetch = [&](std::size_t n) {
        if (sent > 0) return;
        if (n + kRecordsAhead < chunks.size()) prefetch_record(n + kRecordsAhead);
        if (n + kPalettesAhead < chunks.size() && !scratch->types[n + kPalettesAhead].holds(*chunks[n + kPalettesAhead].chunk)) {
            const VoxelVolume& volume = chunks[n + kPalettesAhead].chunk->volume;
            __builtin_prefetch(volume.palette().data());
            __builtin_prefetch(volume.counts().data());
        }
    };

    for (std::size_t n = 0; n < std::min(kRecordsAhead, chunks.size()); ++n) prefetch_record(n);
    auto& ticking = scratch->ticking;
    for (std::size_t n = 0; n < chunks.size(); ++n) {
        const ChunkLocation c = chunks[n].location;
        prefetch(n);
        bool receivers = false;
        {
            auto gs = game_state.lend();
            const Chunk* chunk = chunk_at(gs->world, n);
            if (chunk) receivers = random_received(*chunk, scratch->types[n]);
        }
        if (!receivers) {
            for (const VoxelPrefab* prefab : scratch->unanswered) {
                if (scratch->receivers.find(prefab)) continue;  // twice in one palette
                const bool answer = sink.voxel_receives(*prefab, random);
                scratch->receivers.remember(prefab, answer);
                receivers = receivers || answer;
            }
        }
        if (receivers) {
            for (std::uint16_t cell : cells)
                if (auto voxel = voxel_in(n, cell)) send(*voxel, c, cell, random);
        }
        {
            // A copy: a voxel turned into a ticking one now is first ticked next tick.
            auto gs = game_state.lend();
            const Chunk* chunk = chunk_at(gs->world, n);
            if (!chunk || chunk->ticking_voxels.empty()) continue;
            ticking.assign(chunk->ticking_voxels.begin(), chunk->ticking_voxels.end());
        }
        for (std::uint16_t index : ticking)
            if (auto voxel = voxel_in(n, index)) send(*voxel, c, index, tick);
    }
    auto gs = game_state.borrow_mut();
    gs->world.tick += 1;
    gs->world.random.reseed(gs->world.tick);
}

}  // namespace kest
