#include <algorithm>
#include <array>
#include <bit>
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
    // Snapshot of the entities: handlers spawn and remove entities while the list is walked. The
    // map's nodes stay where they are while nothing is removed, so the cells are reached through
    // them until a removal, and looked up by id after.
    ScratchLoan<std::vector<std::pair<EntityId, const EntityCell*>>> loan;
    auto& seen = *loan;
    seen.clear();
    std::uint64_t removals = 0;
    {
        auto gs = game_state.lend();
        const World& world = gs->world;
        removals = world.entity_removals;
        seen.reserve(world.entities.size());
        for (const auto& [id, cell] : world.entities) {
            if (!world.dormant_entities.empty() && world.dormant_entities.count(id)) continue;
            seen.emplace_back(id, &cell);
            // Borrowed for writing only when it turned, so that an entity at rest stays unchanged.
            bool turned = false;
            if (auto e = cell.try_lend()) turned = e.value()->previous_heading != e.value()->heading;
            if (!turned) continue;
            if (auto e = cell.try_lend_mut()) e.value()->previous_heading = e.value()->heading;
        }
    }
    for (const auto& [id, cell] : seen) {
        EntityCell entity;
        {
            auto gs = game_state.lend();
            entity = gs->world.entity_removals == removals ? *cell : gs->world.get_entity(id);
        }
        if (!entity) continue;  // a handler removed it
        std::shared_ptr<const EntityPrefab> prefab;
        {
            auto e = entity.try_lend();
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

// The voxel types the pass has met, each given a bit, so that a chunk's types are one mask.
// Kept until the world's chunks are listed anew; a chunk holding a type met past the last bit has
// its palette read each tick instead.
struct VoxelKinds {
    static constexpr std::size_t kBits = 64;
    // Held, so that a bit's prefab can be asked about however the chunks changed since.
    std::vector<std::shared_ptr<const VoxelPrefab>> prefabs;

    VoxelKinds() { prefabs.reserve(kBits); }
    // The prefab's bit, given now if it has none and one is free.
    std::optional<std::size_t> bit_of(const std::shared_ptr<const VoxelPrefab>& prefab) {
        for (std::size_t i = 0; i < prefabs.size(); ++i)
            if (prefabs[i] == prefab) return i;
        if (prefabs.size() == kBits) return std::nullopt;
        prefabs.push_back(prefab);
        return prefabs.size() - 1;
    }
};

// What the pass learnt of one listed chunk. It holds while chunk_contents_epoch() is the one it was
// checked at, so a steady chunk is judged without reading its record; otherwise it is checked
// again, its types taken anew only when the volume's members stamp changed.
struct ChunkSummary {
    std::uint64_t epoch = 0;    // 0: never checked
    std::uint64_t members = 0;  // the members stamp `kinds` describes (stamps are never 0)
    std::uint64_t kinds = 0;    // bit i: the volume holds a voxel of kind i
    bool all_kinds = false;     // false: some type present has no bit
    bool ticking = false;       // whether the chunk had ticking voxels

    void check(const Chunk& chunk, std::uint64_t epoch_now, VoxelKinds& known) {
        if (members != chunk.volume.members_stamp()) {
            members = chunk.volume.members_stamp();
            kinds = 0;
            all_kinds = true;
            const auto& palette = chunk.volume.palette();
            const auto& counts = chunk.volume.counts();
            for (std::size_t j = 0; j < palette.size(); ++j) {
                // Free entries (count 0) hold no voxel.
                if (counts[j] == 0 || !palette[j] || !palette[j]->prefab) continue;
                if (auto bit = known.bit_of(palette[j]->prefab)) kinds |= std::uint64_t{1} << *bit;
                else all_kinds = false;
            }
        }
        ticking = !chunk.ticking_voxels.empty();
        epoch = epoch_now;
    }
};

// What the chunk pass keeps between ticks, so that a steady tick allocates nothing.
struct ChunkPassScratch {
    std::vector<World::ListedChunk> chunks;
    std::uint64_t chunks_stamp = 0;       // the chunk map's stamp when `chunks` was copied (maps never have 0)
    std::vector<ChunkSummary> summaries;  // by place in `chunks`
    VoxelKinds kinds;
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
    auto& summaries = scratch->summaries;
    std::array<std::uint16_t, 5> cells{};
    {
        auto gs = game_state.borrow_mut();
        // A copy of the world's dense list, taken again only when chunks were added or removed:
        // handlers may add or remove chunks during the pass.
        if (scratch->chunks_stamp != gs->world.chunks.stamp()) {
            const auto listed = gs->world.chunk_list();
            chunks.assign(listed.begin(), listed.end());
            summaries.assign(chunks.size(), ChunkSummary{});
            scratch->kinds.prefabs.clear();
            scratch->chunks_stamp = gs->world.chunks.stamp();
        }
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
    // The sink is asked outside any borrow, once per type and tick.
    auto receives = [&](const VoxelPrefab* prefab) {
        if (auto known = scratch->receivers.find(prefab)) return *known;
        const bool answer = sink.voxel_receives(*prefab, random);
        scratch->receivers.remember(prefab, answer);
        return answer;
    };
    // Whether a kind of the mask receives Random: kinds are asked only until one does.
    std::uint64_t asked = 0, receiving = 0;  // kinds asked this tick, and those that receive
    auto kinds_receive = [&](std::uint64_t mask) {
        if (mask & receiving) return true;
        for (std::uint64_t open = mask & ~asked; open != 0; open &= open - 1) {
            const std::uint64_t bit = open & (~open + 1);
            asked |= bit;
            if (receives(scratch->kinds.prefabs[static_cast<std::size_t>(std::countr_zero(bit))].get())) {
                receiving |= bit;
                return true;
            }
        }
        return false;
    };
    // For a chunk with types that have no bit: whether a type in its palette is known to receive
    // Random this tick; those not asked yet are collected for asking once the borrow is released.
    auto palette_receives = [&](const Chunk& chunk) {
        const auto& palette = chunk.volume.palette();
        const auto& counts = chunk.volume.counts();
        for (std::size_t j = 0; j < palette.size(); ++j) {
            if (counts[j] == 0 || !palette[j] || !palette[j]->prefab) continue;
            const VoxelPrefab* prefab = palette[j]->prefab.get();
            if (auto known = scratch->receivers.find(prefab)) {
                if (*known) return true;
            } else {
                scratch->unanswered.push_back(prefab);
            }
        }
        return false;
    };
    // A chunk's record is read when its summary no longer holds, its palette when its types are
    // taken anew or have no mask. Chunks lie scattered in memory and, after the host's sleep
    // between ticks, out of the caches: the record of a chunk some steps ahead, and, where the
    // members stamp of a chunk half as far ahead changed, its palette and counts (their addresses
    // are in the record, fetched by then), are asked for early, so that their loads overlap
    // instead of each waiting in turn. Only hints, given while the addresses taken at the start hold.
    constexpr std::size_t kRecordsAhead = 16, kPalettesAhead = 8;
    auto stale = [&](std::size_t n, std::uint64_t epoch_now) {
        return summaries[n].epoch != epoch_now || !summaries[n].all_kinds || summaries[n].ticking;
    };
    auto prefetch_record = [&](std::size_t n) {
        const Chunk* chunk = chunks[n].chunk;
        __builtin_prefetch(&chunk->volume);
        __builtin_prefetch(reinterpret_cast<const char*>(&chunk->volume) + 64);
        __builtin_prefetch(&chunk->ticking_voxels);
        __builtin_prefetch(reinterpret_cast<const char*>(&chunk->ticking_voxels + 1) - 1);
    };
    auto prefetch = [&](std::size_t n, std::uint64_t epoch_now) {
        if (sent > 0) return;
        if (n + kRecordsAhead < chunks.size() && stale(n + kRecordsAhead, epoch_now)) prefetch_record(n + kRecordsAhead);
        const std::size_t p = n + kPalettesAhead;
        if (p < chunks.size() && stale(p, epoch_now) &&
            (!summaries[p].all_kinds || summaries[p].members != chunks[p].chunk->volume.members_stamp())) {
            const VoxelVolume& volume = chunks[p].chunk->volume;
            __builtin_prefetch(volume.palette().data());
            __builtin_prefetch(volume.counts().data());
        }
    };

    {
        const std::uint64_t epoch_now = chunk_contents_epoch();
        for (std::size_t n = 0; n < std::min(kRecordsAhead, chunks.size()); ++n)
            if (stale(n, epoch_now)) prefetch_record(n);
    }
    auto& ticking = scratch->ticking;
    for (std::size_t n = 0; n < chunks.size(); ++n) {
        const ChunkLocation c = chunks[n].location;
        ChunkSummary& summary = summaries[n];
        std::uint64_t epoch_now = chunk_contents_epoch();
        prefetch(n, epoch_now);
        bool receivers = false;
        scratch->unanswered.clear();
        if (summary.epoch != epoch_now || !summary.all_kinds) {
            auto gs = game_state.lend();
            const Chunk* chunk = chunk_at(gs->world, n);
            if (!chunk) {
                summary = ChunkSummary{};
                continue;
            }
            if (summary.epoch != epoch_now) summary.check(*chunk, epoch_now, scratch->kinds);
            if (!summary.all_kinds) receivers = palette_receives(*chunk);
        }
        if (!receivers) {
            if (summary.all_kinds) {
                receivers = kinds_receive(summary.kinds);
            } else {
                for (const VoxelPrefab* prefab : scratch->unanswered) {
                    if (scratch->receivers.find(prefab)) continue;  // twice in one palette
                    receivers = receives(prefab) || receivers;
                }
            }
        }
        if (receivers) {
            for (std::uint16_t cell : cells)
                if (auto voxel = voxel_in(n, cell)) send(*voxel, c, cell, random);
            epoch_now = chunk_contents_epoch();
        }
        // A handler that gave the chunk its first ticking voxel advanced the epoch.
        if (!summary.ticking && summary.epoch == epoch_now) continue;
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
