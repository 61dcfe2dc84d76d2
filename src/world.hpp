#pragma once
// The whole state of one voxel world: loaded chunks, live entities, the players' entities, the
// tick, the seed, the world's metadata and its random generator; and the world file, whose body is
// also the world download a joining player receives.
//
// World file body (all numbers little-endian, "string" = u64 byte count + UTF-8 bytes):
//   version string ("v3" written; "v1", "v2", "v3" read), seed u64, tick u64,
//   metadata (long metadata map; absent in "v1"), chunk count u64 + chunk records,
//   entity count u64 + entity records, player count u64 + (name string, entity id u64; 0 = none).
// Not stored: the name, removed entities, changed chunks, the entity index (rebuilt on loading)
// and the generator state (reseeded from the seed on loading).
//
// Nothing here runs scripts. Walks over the maps follow their unspecified order.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "assets/entity.hpp"
#include "assets/meta_data.hpp"
#include "assets/mod.hpp"
#include "assets/voxel.hpp"
#include "assets/voxel_location.hpp"
#include "bytehelper.hpp"
#include "chunk.hpp"
#include "util/rng.hpp"
#include "util/safe_write.hpp"

namespace kest {

struct GameState;

// One entry of the changed-chunk set: the chunk changed since the last per-tick update; `remesh`
// says its visible shape may have changed (false: only voxel metadata changed). One location may
// be present twice, once with each flag.
struct ChangedChunk {
    ChunkLocation location;
    bool remesh = false;
    friend bool operator==(const ChangedChunk&, const ChangedChunk&) = default;
};

struct ChangedChunkHash {
    std::size_t operator()(const ChangedChunk& c) const noexcept {
        return hash_location(c.location.x, c.location.y, c.location.z) ^ (c.remesh ? 0x9E3779B97F4A7C15ULL : 0);
    }
};

// Entity ids are random 64-bit draws; mixing them once more keeps the map fast even for ids
// that scripts or files chose.
struct EntityIdHash {
    std::size_t operator()(EntityId id) const noexcept {
        std::uint64_t z = id.value + 0x9E3779B97F4A7C15ULL;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return static_cast<std::size_t>(z ^ (z >> 31));
    }
};

using EntitySet = std::unordered_set<EntityId, EntityIdHash>;


// The loaded chunks by location: a hash map that takes a new stamp whenever a chunk is added or
// removed (or the map is copied or moved), so that a list of its chunks taken earlier knows
// whether it still holds. Chunks stay where they are in memory until removed.
class ChunkMap {
    using Map = std::unordered_map<ChunkLocation, Chunk>;

public:
    using key_type = Map::key_type;
    using mapped_type = Map::mapped_type;
    using value_type = Map::value_type;
    using size_type = Map::size_type;
    using iterator = Map::iterator;
    using const_iterator = Map::const_iterator;

    ChunkMap() = default;
    ChunkMap(const ChunkMap& other) : map_(other.map_) {}
    ChunkMap(ChunkMap&& other) noexcept : map_(std::move(other.map_)) { other.restamp(); }
    ChunkMap& operator=(const ChunkMap& other) {
        map_ = other.map_;
        restamp();
        return *this;
    }
    ChunkMap& operator=(ChunkMap&& other) noexcept {
        map_ = std::move(other.map_);
        restamp();
        other.restamp();
        return *this;
    }

    iterator begin() { return map_.begin(); }
    iterator end() { return map_.end(); }
    const_iterator begin() const { return map_.begin(); }
    const_iterator end() const { return map_.end(); }
    size_type size() const { return map_.size(); }
    bool empty() const { return map_.empty(); }
    iterator find(const ChunkLocation& at) { return map_.find(at); }
    const_iterator find(const ChunkLocation& at) const { return map_.find(at); }
    Chunk& at(const ChunkLocation& at) { return map_.at(at); }
    const Chunk& at(const ChunkLocation& at) const { return map_.at(at); }
    bool contains(const ChunkLocation& at) const { return map_.contains(at); }
    size_type count(const ChunkLocation& at) const { return map_.count(at); }
    void reserve(size_type n) { map_.reserve(n); }

    template <typename... Args>
    std::pair<iterator, bool> emplace(Args&&... args) {
        return stamped(map_.emplace(std::forward<Args>(args)...));
    }
    template <typename... Args>
    std::pair<iterator, bool> try_emplace(const ChunkLocation& at, Args&&... args) {
        return stamped(map_.try_emplace(at, std::forward<Args>(args)...));
    }
    template <typename C>
    std::pair<iterator, bool> insert_or_assign(const ChunkLocation& at, C&& chunk) {
        return stamped(map_.insert_or_assign(at, std::forward<C>(chunk)));
    }
    size_type erase(const ChunkLocation& at) {
        const size_type n = map_.erase(at);
        if (n != 0) restamp();
        return n;
    }
    iterator erase(const_iterator it) {
        restamp();
        return map_.erase(it);
    }
    iterator erase(iterator it) { return erase(const_iterator(it)); }
    void clear() {
        map_.clear();
        restamp();
    }

    // Changes whenever a chunk is added or removed; never the same for two different sets of chunks.
    std::uint64_t stamp() const { return stamp_; }

private:
    static std::uint64_t next_stamp();
    void restamp() { stamp_ = next_stamp(); }
    std::pair<iterator, bool> stamped(std::pair<iterator, bool> r) {
        if (r.second) restamp();
        return r;
    }

    Map map_;
    std::uint64_t stamp_ = next_stamp();
};

class World {
public:
    using ChunkMap = kest::ChunkMap;
    using EntityMap = std::unordered_map<EntityId, EntityCell, EntityIdHash>;
    using PlayerMap = std::unordered_map<std::string, std::optional<EntityId>>;
    // Cell (each coordinate of the position rounded down) -> ids indexed there.
    using EntityIndex = std::unordered_map<VoxelLocation, EntitySet>;
    using ChangedChunks = std::unordered_set<ChangedChunk, ChangedChunkHash>;

    // Not stored in the world file; callers name save files after it.
    std::string name;
    // Ids removed since the last per-tick update, in order of removal.
    std::vector<EntityId> removed_entities;
    // Entities ever removed from this world: while it stands still, every entity seen in the
    // map is still there.
    std::uint64_t entity_removals = 0;
    // Each chunk is stored under the location it records.
    ChunkMap chunks;
    // Each entity is stored under its own id.
    EntityMap entities;
    PlayerMap players;
    // Kept by spawn, removal, loading and the movement step at the entity's position at that
    // moment; a direct position write does not move the entity here. Empty sets stay.
    EntityIndex entity_index;
    ChangedChunks changed_chunks;
    // Entities that get no Tick event (the host's players who are not connected); they stay in
    // the world, its updates and its file. Not stored.
    EntitySet dormant_entities;
    std::uint64_t tick = 0;
    std::uint64_t seed = 0;
    MetaDataContainer metadata;
    // Reseeded from 0 by the constructor, from the seed by load, from the tick after every tick.
    Xoshiro256pp random;

    // A walk of the terrain scheduler (terrain.cpp) that found nothing to do: the next walk with the
    // same centre, length and content finds the same as long as no walk did anything and no chunk
    // was added or removed, so it is skipped. Not stored; code that replaces chunks in place
    // clears the list.
    struct SettledWalk {
        std::int64_t dx = 0, dz = 0;
        std::uint64_t columns = 0;
        std::size_t chunk_count = 0;
        const void* assets = nullptr;
    };
    std::vector<SettledWalk> settled_walks;

    // A new, empty world: tick 0, no metadata, generator seeded from 0 whatever the seed.
    World(std::string name, std::uint64_t seed);
    static World create(std::string name, std::uint64_t seed) { return World(std::move(name), seed); }
    // Move-only: a copy would share every entity cell with the original world.
    World(World&&) noexcept = default;
    World& operator=(World&&) noexcept = default;
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // ---- voxels

    // The voxel at world coordinates, or nothing when its chunk is not loaded.
    std::optional<VoxelVariantHandle> get_voxel(std::int64_t x, std::int64_t y, std::int64_t z) const;
    std::optional<VoxelVariantHandle> get_voxel(const VoxelLocation& at) const { return get_voxel(at.x, at.y, at.z); }
    // The same without copying the handle; valid until the chunk changes.
    const VoxelVariantHandle* voxel_at(std::int64_t x, std::int64_t y, std::int64_t z) const;

    // Writes a voxel, keeping the chunk's ticking and render sets, and records the change:
    // nothing when prefab, rotation and metadata are unchanged, (chunk, false) when only the
    // metadata differs, (chunk, true) otherwise. Gives the previous voxel; nothing (and no
    // change) when the chunk is not loaded or `variant` is null.
    std::optional<VoxelVariantHandle> set_voxel(std::int64_t x, std::int64_t y, std::int64_t z,
                                                const VoxelVariantHandle& variant);
    std::optional<VoxelVariantHandle> set_voxel(const VoxelLocation& at, const VoxelVariantHandle& variant) {
        return set_voxel(at.x, at.y, at.z, variant);
    }

    Chunk* get_chunk(const ChunkLocation& at);
    const Chunk* get_chunk(const ChunkLocation& at) const;

    // Light values of every voxel in the box min..max (both included), x fastest, then y, then
    // z; 0 where the chunk is not loaded. The extent of each axis is |max - min| + 1 even when
    // max < min. A box of more than kMaxLightVolume values gives an empty list.
    static constexpr std::uint64_t kMaxLightVolume = std::uint64_t{1} << 26;
    std::vector<VoxelLightValue> get_voxel_light(const VoxelLocation& min, const VoxelLocation& max) const;

    // ---- entities

    // Stores the entity under a fresh random id (drawn again on a collision, with a printed
    // line), indexes it at its position's cell and sets its id and spawn tick.
    EntityId spawn_entity(Entity entity);
    // Removes the entity if present: its id is appended to removed_entities and taken out of
    // the index cell of its current position. Scripts holding its cell keep a detached entity.
    void remove_entity(EntityId id);
    EntityCell get_entity(EntityId id) const;

    // The index cell of a position: each coordinate rounded down, NaN as 0, saturated.
    static VoxelLocation entity_cell(const glm::dvec3& position);
    // Takes the id out of the cell and gives its node back (empty when it was not there): handed to
    // index_entity with the same id, it moves the entity to its new cell without allocating.
    EntitySet::node_type unindex_entity(const VoxelLocation& cell, EntityId id);
    void index_entity(const VoxelLocation& cell, EntityId id, EntitySet::node_type node = {});

    // ---- generation

    // The terrain scheduler (terrain.hpp), the first step of every tick: borrows the game state
    // exclusively for the whole call. Ends the program, with a message on standard error, when a
    // generation setting or base voxel is missing.
    static void generate_terrain(const SharedCell<GameState>& game_state);

    // ---- tick passes (run script handlers; the caller holds no borrow of the game state)

    // Every entity present at the start gets previous_heading = heading, then the Tick event, in
    // map order; entities removed meanwhile are skipped, those spawned meanwhile wait a tick.
    static void update_entities(const SharedCell<GameState>& game_state);
    // Five local cells drawn once get the Random event in every loaded chunk, then each chunk's
    // ticking voxels the Tick event; last the tick count goes up and the generator is reseeded.
    static void update_chunks(const SharedCell<GameState>& game_state);

    // The loaded chunks in map order, for the passes that visit every chunk each tick: a dense list
    // walks without waiting on each of the map's scattered nodes in turn. Taken again when chunks
    // were added or removed since; valid until then.
    struct ListedChunk {
        ChunkLocation location;
        Chunk* chunk = nullptr;
    };
    std::span<const ListedChunk> chunk_list();

    // ---- world file

    // Appends the body ("v3") to `out` (the world download). Fails only when an entity is being
    // changed at the time (its cell cannot be borrowed); then `out` is unchanged. Texts too long
    // for their records are cut to fit; a caller that must know opens a CutReport around it.
    std::optional<std::string> save(std::vector<std::uint8_t>& out) const;
    std::vector<std::uint8_t> save() const;

    // The same body written in parts, for a download put together from records encoded earlier:
    // the head (version to metadata), then the chunk count and each chunk's record as
    // `Chunk::save` writes it, then the tail (entities and players), which fails as `save` does.
    void save_head(std::vector<std::uint8_t>& out) const;
    std::optional<std::string> save_tail(std::vector<std::uint8_t>& out) const;

    // Writes `<saves_dir>/<name>.Kest` safely (util/safe_write.hpp) through an 8192-byte
    // buffer. Gives the error text when the save fails (the temporary file is removed again and
    // the old file stays as it was), also when anything would have to be cut to fit the file (a
    // text over 255 bytes, a short map over 255 entries): the text names what. A name that is
    // empty, "." or "..", or holds '/' or NUL is refused. The folder is not created.
    std::optional<std::string> save_file(std::string_view file_name,
                                         const std::filesystem::path& saves_dir = "./saves",
                                         SaveFileSystem& fs = posix_save_file_system()) const;
    // Nothing when the name can be used, else the refusal text.
    static std::optional<std::string> check_save_name(std::string_view file_name);

    // Reads one body ("v1", "v2" or "v3"), printing progress lines. The first failure gives its
    // error text and no world. Entity records of unregistered prefabs are skipped with
    // "Failed to load entity...\n"; a malformed entity record ends the load ("Failed entity read").
    template <typename R>
    static std::variant<World, std::string> load(R& r, std::string name, const Assets& assets);
    static std::variant<World, std::string> load_bytes(std::span<const std::uint8_t> bytes, std::string name,
                                                       const Assets& assets);
    // The same from bytes it takes and gives back as it reads them: a world loaded from its
    // download never holds both the download and the chunks it became.
    static std::variant<World, std::string> load_taking(ReservedBytes bytes, std::string name, const Assets& assets);
    // Reads the whole file, then loads it from memory.
    static std::variant<World, std::string> load_file(const std::filesystem::path& path, std::string name,
                                                      const Assets& assets);

private:
    std::vector<ListedChunk> chunk_list_;
    std::uint64_t chunk_list_stamp_ = 0;  // the map's stamp when the list was taken (maps never have 0)

    template <typename W>
    void write_body(W& w, std::span<const Ref<Entity>> borrowed) const;
    template <typename W>
    void write_head(W& w) const;
    template <typename W>
    void write_tail(W& w, std::span<const Ref<Entity>> borrowed) const;
};

// Autosaves are written as this prefix followed by the world's name.
inline constexpr std::string_view kAutosavePrefix = "AUTOSAVE_";

// The longest world name whose autosave is "AUTOSAVE_" and the name as it is: every file the game
// writes for it fits in one 255-byte file name, the autosave's temporary file
// "AUTOSAVE_<name>.Kest.tmp" being the longest.
inline constexpr std::size_t kMaxSaveNameBytes =
    255 - kAutosavePrefix.size() - std::string_view(".Kest.tmp").size();

// The file name (without ".Kest") of the world's autosave: "AUTOSAVE_" followed by the name when
// it is at most kMaxSaveNameBytes long. A longer name (a save made by hand, or by an older copy of
// the game) keeps its first bytes, cut between characters, followed by "~" and 16 hexadecimal
// digits of a hash of the whole name, so that two long names that begin alike never share an
// autosave. A short name that reads like such a hashed form is hashed too, so that it cannot take
// a long name's autosave.
std::string autosave_name(std::string_view world_name);

// Error texts of the world reader.
namespace world_file {
inline constexpr std::string_view kFailedVersionRead = "Failed version read";
inline constexpr std::string_view kFailedSeedRead = "Failed seed read";
inline constexpr std::string_view kFailedTickRead = "Failed tick read";
inline constexpr std::string_view kFailedMetadataRead = "Failed metadata read";
inline constexpr std::string_view kFailedChunkCountRead = "Failed chunk count read";
inline constexpr std::string_view kFailedChunkRead = "Failed chunk read";
inline constexpr std::string_view kFailedEntityCountRead = "Failed entity count read";
inline constexpr std::string_view kFailedEntityRead = "Failed entity read";
inline constexpr std::string_view kFailedPlayerCountRead = "Failed player count read";
inline constexpr std::string_view kFailedPlayerNameRead = "Failed player name read";
inline constexpr std::string_view kFailedPlayerEntityIdRead = "Failed player entity id read";
std::string version_mismatch(std::string_view version);
}  // namespace world_file

}  // namespace kest
