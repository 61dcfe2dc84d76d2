/*
 * Keeps a world's chunks, entities and player mapping, and reads and writes the world file. Voxel
 * coordinates are split into a chunk location (coordinate shifted right by 5) and a local index
 * (low 5 bits), so each chunk covers 32 voxels per axis. Entities live in cells keyed by id and
 * are also indexed by the voxel cell they stand in; spawning, removing and loading keep that index
 * in step. A save writes a head (version, seed, tick, metadata), the chunk count and chunk
 * records, then a tail (entities and players), and `load` reads them back in the same order. Every
 * save path first borrows all entities, so one entity that is being changed stops the whole save
 * before anything is written.
 */
#include "world.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <type_traits>

#include "assets/item.hpp"  // completes ItemStack for metadata copies
#include "physics.hpp"
#include "util/siphash.hpp"
#include "util/utf8.hpp"

namespace kest {

// One counter for the whole process, shared by every map. The relaxed order is enough because only
// distinct values matter. Adding 1 to the value fetch_add returns makes the first stamp 1.
std::uint64_t ChunkMap::next_stamp() {
    static std::atomic<std::uint64_t> last = 0;
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// `random` starts from 0 rather than from `seed`; `load` reseeds it with the file's seed.
World::World(std::string name_, std::uint64_t seed_) : name(std::move(name_)), seed(seed_), random(0) {}

// The cached list holds pointers into `chunks`. It is rebuilt only when the map's stamp differs
// from the one recorded at the last rebuild, so repeated calls between changes cost nothing.
std::span<const World::ListedChunk> World::chunk_list() {
    if (chunk_list_stamp_ != chunks.stamp()) {
        chunk_list_.clear();
        chunk_list_.reserve(chunks.size());
        for (auto& [at, chunk] : chunks) chunk_list_.push_back({at, &chunk});
        chunk_list_stamp_ = chunks.stamp();
    }
    return chunk_list_;
}

// ---------------------------------------------------------------------------------------------
// Voxels

Chunk* World::get_chunk(const ChunkLocation& at) {
    auto it = chunks.find(at);
    return it == chunks.end() ? nullptr : &it->second;
}

const Chunk* World::get_chunk(const ChunkLocation& at) const {
    auto it = chunks.find(at);
    return it == chunks.end() ? nullptr : &it->second;
}

// The shift is arithmetic in C++20, so it floors negative coordinates. For example, x = -1 gives
// chunk -1, and the unsigned mask gives local 31; x = 33 gives chunk 1, local 1. The result is
// null when the chunk is not loaded.
const VoxelVariantHandle* World::voxel_at(std::int64_t x, std::int64_t y, std::int64_t z) const {
    const Chunk* chunk = get_chunk(ChunkLocation{x >> 5, y >> 5, z >> 5});
    if (!chunk) return nullptr;
    return chunk->get_voxel(static_cast<std::uint64_t>(x) & 31, static_cast<std::uint64_t>(y) & 31,
                            static_cast<std::uint64_t>(z) & 31);
}

std::optional<VoxelVariantHandle> World::get_voxel(std::int64_t x, std::int64_t y, std::int64_t z) const {
    const VoxelVariantHandle* v = voxel_at(x, y, z);
    if (!v) return std::nullopt;
    return *v;
}

std::optional<VoxelVariantHandle> World::set_voxel(std::int64_t x, std::int64_t y, std::int64_t z,
                                                   const VoxelVariantHandle& variant) {
    // A null handle is refused. So is a position whose chunk is not loaded; in both cases nothing
    // changes and nothing is marked.
    if (!variant) return std::nullopt;
    Chunk* chunk = get_chunk(ChunkLocation{x >> 5, y >> 5, z >> 5});
    if (!chunk) return std::nullopt;
    auto old = chunk->set_voxel(static_cast<std::uint64_t>(x) & 31, static_cast<std::uint64_t>(y) & 31,
                                static_cast<std::uint64_t>(z) & 31, variant);
    // When the chunk reports no previous voxel, nothing is recorded as changed.
    if (!old) return old;
    const VoxelVariant& a = **old;
    const VoxelVariant& b = *variant;
    // Same prefab and rotation means only the metadata can differ. The chunk is then recorded with
    // `false`, and only when the metadata really differs; an identical voxel records nothing. A
    // different shape records `true`.
    const bool same_shape = a.prefab->identifier == b.prefab->identifier && a.rotation == b.rotation;
    if (same_shape) {
        if (!(a.metadata == b.metadata)) changed_chunks.insert(ChangedChunk{chunk->location, false});
    } else {
        changed_chunks.insert(ChangedChunk{chunk->location, true});
    }
    return old;
}

namespace {

// |max - min| + 1 without overflow; nothing when it cannot be represented.
std::optional<std::uint64_t> axis_extent(std::int64_t min, std::int64_t max) {
    // Subtracting as unsigned gives the exact distance, because the true difference always lies in
    // 0..2^64-1. For example, min -3 and max 2 give d = 5 and an extent of 6. min INT64_MIN and
    // max INT64_MAX give d = UINT64_MAX, whose +1 would wrap, so the result is nothing.
    const auto a = static_cast<std::uint64_t>(min);
    const auto b = static_cast<std::uint64_t>(max);
    const std::uint64_t d = max >= min ? b - a : a - b;
    if (d == UINT64_MAX) return std::nullopt;
    return d + 1;
}

}  // namespace

std::vector<VoxelLightValue> World::get_voxel_light(const VoxelLocation& min, const VoxelLocation& max) const {
    const auto ex = axis_extent(min.x, max.x);
    const auto ey = axis_extent(min.y, max.y);
    const auto ez = axis_extent(min.z, max.z);
    // Each axis is checked alone first, so the products below start from bounded factors.
    if (!ex || !ey || !ez || *ex > kMaxLightVolume || *ey > kMaxLightVolume || *ez > kMaxLightVolume) return {};
    const std::uint64_t sx = *ex, sy = *ey, sz = *ez;
    // Each factor is at most 2^26, so the partial products fit before the comparison.
    if (sx * sy > kMaxLightVolume || sx * sy * sz > kMaxLightVolume) return {};
    // Zero-filled, so voxels in chunks that are not loaded read as 0. The index is (x - min.x) +
    // sx * ((y - min.y) + sy * (z - min.z)), with x running fastest.
    std::vector<VoxelLightValue> out(static_cast<std::size_t>(sx * sy * sz), 0);

    std::vector<VoxelLightValue> table;
    // The shifted bounds enumerate every chunk the box touches, including negative chunk
    // coordinates.
    for (std::int64_t cz = min.z >> 5; cz <= max.z >> 5; ++cz) {
        for (std::int64_t cy = min.y >> 5; cy <= max.y >> 5; ++cy) {
            for (std::int64_t cx = min.x >> 5; cx <= max.x >> 5; ++cx) {
                const Chunk* chunk = get_chunk(ChunkLocation{cx, cy, cz});
                if (!chunk) continue;
                // The box is small (bounded above), so none of these differences overflow.
                const std::int64_t bx = cx * 32, by = cy * 32, bz = cz * 32;
                // The box is clamped to this chunk's local range. Example: min.x = -40 and max.x =
                // 10 in chunk cx = -2 (bx = -64) give x0 = 24 and x1 = 31; in chunk 0 they give x0
                // = 0 and x1 = 10.
                const std::int64_t x0 = std::max<std::int64_t>(min.x - bx, 0), x1 = std::min<std::int64_t>(max.x - bx, 31);
                const std::int64_t y0 = std::max<std::int64_t>(min.y - by, 0), y1 = std::min<std::int64_t>(max.y - by, 31);
                const std::int64_t z0 = std::max<std::int64_t>(min.z - bz, 0), z1 = std::min<std::int64_t>(max.z - bz, 31);
                if (x0 > x1 || y0 > y1 || z0 > z1) continue;

                // Palettes belong to one chunk each, so the palette-index-to-lighting table is
                // rebuilt for every chunk. Voxels hold palette indices in the order x + 32 * (y +
                // 32 * z), as `row` below assumes.
                const auto& palette = chunk->volume.palette();
                table.resize(palette.size());
                for (std::size_t j = 0; j < palette.size(); ++j) table[j] = palette[j]->prefab->lighting;
                const auto& voxels = chunk->volume.voxels();

                for (std::int64_t lz = z0; lz <= z1; ++lz) {
                    const auto oz = static_cast<std::uint64_t>(bz + lz - min.z) * sx * sy;
                    for (std::int64_t ly = y0; ly <= y1; ++ly) {
                        const auto oy = oz + static_cast<std::uint64_t>(by + ly - min.y) * sx;
                        const std::size_t row = static_cast<std::size_t>(32 * (ly + 32 * lz));
                        // This points at the output position of the first voxel of this row inside
                        // the box.
                        VoxelLightValue* dst = out.data() + oy + static_cast<std::uint64_t>(bx + x0 - min.x);
                        for (std::int64_t lx = x0; lx <= x1; ++lx) *dst++ = table[voxels[row + static_cast<std::size_t>(lx)]];
                    }
                }
            }
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Entities

VoxelLocation World::entity_cell(const glm::dvec3& position) { return physics::floor_cell(position); }

// `entity_index[cell]` creates the cell's set when it is missing. An empty node inserts the id
// afresh; otherwise the node taken out by `unindex_entity` is reinserted, which reuses its
// storage.
void World::index_entity(const VoxelLocation& cell, EntityId id, EntitySet::node_type node) {
    EntitySet& ids = entity_index[cell];
    if (node.empty()) ids.insert(id);
    else ids.insert(std::move(node));
}

// This gives an empty node when the cell has no set or the set lacks the id. The cell's set stays
// in the index even when it becomes empty.
EntitySet::node_type World::unindex_entity(const VoxelLocation& cell, EntityId id) {
    auto it = entity_index.find(cell);
    if (it == entity_index.end()) return {};
    return it->second.extract(id);
}

// Ids come from the world's seeded generator. A draw that is already in use is logged and drawn
// again until it is free.
EntityId World::spawn_entity(Entity entity) {
    EntityId id{random.next_u64()};
    while (entities.contains(id)) {
        std::cout << "Entity ID conflict for '" << id.to_string() << "', respawning entity...\n";
        id = EntityId{random.next_u64()};
    }
    // The cell is computed before `entity` is moved into its cell below.
    const VoxelLocation cell = entity_cell(entity.position);
    entity.id = id;
    entity.spawn_tick = tick;
    entities.emplace(id, EntityCell::make(std::move(entity)));
    index_entity(cell, id);
    return id;
}

// The cell is moved out before erasing, so the entity can still be read for its position. Each
// removal is counted and its id queued in `removed_entities`.
void World::remove_entity(EntityId id) {
    auto it = entities.find(id);
    if (it == entities.end()) return;
    EntityCell cell = std::move(it->second);
    entities.erase(it);
    ++entity_removals;
    removed_entities.push_back(id);
    if (auto entity = cell.try_borrow()) {
        unindex_entity(entity_cell(entity.value()->position), id);
    } else {
        // Its position cannot be read while someone changes it: take the id out of every cell.
        for (auto& [where, ids] : entity_index) ids.erase(id);
    }
}

// This returns the stored cell handle, or a default cell when the id is unknown.
EntityCell World::get_entity(EntityId id) const {
    auto it = entities.find(id);
    return it == entities.end() ? EntityCell{} : it->second;
}

// ---------------------------------------------------------------------------------------------
// World file: writing

namespace {

// Only v3 is written; `load` still accepts v1, v2 and v3.
constexpr std::string_view kWrittenVersion = "v3";

// Records of other types are instantiated for the library's own writers only; any other writer
// receives them through a scratch list.
template <typename W>
constexpr bool kRecordWriter =
    std::is_same_v<W, ByteListWriter> || std::is_same_v<W, ByteCursorWriter> || std::is_same_v<W, FileWriter>;

// For any writer other than the three listed (`AppendingWriter` and `BufferedSaveWriter` here),
// each record is built in a fresh `ByteListWriter` and handed over with a single `write_bytes`.
template <typename W, typename Fn>
void write_record(W& w, Fn&& fn) {
    if constexpr (kRecordWriter<W>) {
        fn(w);
    } else {
        ByteListWriter scratch;
        fn(scratch);
        w.write_bytes(scratch.data());
    }
}

}  // namespace

// The order here (head, chunk count, chunk records, tail) must match the order `load` reads.
template <typename W>
void World::write_body(W& w, std::span<const Ref<Entity>> borrowed) const {
    namespace bh = bytehelper;
    write_head(w);
    bh::write_u64(w, chunks.size());
    for (const auto& [location, chunk] : chunks) write_record(w, [&](auto& out) { chunk.save(out); });
    write_tail(w, borrowed);
}

template <typename W>
void World::write_head(W& w) const {
    namespace bh = bytehelper;
    bh::write_string(w, kWrittenVersion);
    bh::write_u64(w, seed);
    bh::write_u64(w, tick);
    write_record(w, [&](auto& out) { bh::write_metadata(out, metadata); });
}

// A player without an entity is written with id 0, and `load` turns 0 back into no entity.
template <typename W>
void World::write_tail(W& w, std::span<const Ref<Entity>> borrowed) const {
    namespace bh = bytehelper;
    bh::write_u64(w, borrowed.size());
    for (const Ref<Entity>& entity : borrowed) write_record(w, [&](auto& out) { entity->save(out); });
    bh::write_u64(w, players.size());
    for (const auto& [player, id] : players) {
        bh::write_string(w, player);
        bh::write_u64(w, id ? id->value : 0);
    }
}

namespace {

// Every entity borrowed for reading, or the text naming one that is being changed.
std::variant<std::vector<Ref<Entity>>, std::string> borrow_entities(const World::EntityMap& entities) {
    // All or nothing: the first entity that cannot be borrowed ends the scan with its id in the
    // message. The references stay in the returned vector for as long as the caller keeps it,
    // which covers the whole write.
    std::vector<Ref<Entity>> out;
    out.reserve(entities.size());
    for (const auto& [id, cell] : entities) {
        auto ref = cell.try_borrow();
        if (!ref) return "Entity " + id.to_string() + " is being changed and cannot be saved now";
        out.push_back(std::move(ref).value());
    }
    return out;
}

}  // namespace

// The body goes through an AppendingWriter: records come through a small scratch list each, which
// keeps the large body from being copied again as it grows.
std::optional<std::string> World::save(std::vector<std::uint8_t>& out) const {
    // On failure nothing has been appended, so `out` is unchanged.
    auto borrowed = borrow_entities(entities);
    if (auto* error = std::get_if<std::string>(&borrowed)) return std::move(*error);
    AppendingWriter w(out);
    write_body(w, std::get<std::vector<Ref<Entity>>>(borrowed));
    return std::nullopt;
}

// The error is dropped here. When an entity is being changed, the returned bytes are empty.
std::vector<std::uint8_t> World::save() const {
    std::vector<std::uint8_t> out;
    save(out);
    return out;
}

// The head needs no entity borrowing, so this cannot fail.
void World::save_head(std::vector<std::uint8_t>& out) const {
    AppendingWriter w(out);
    write_head(w);
}

// This can fail like `save`, for the same reason and with `out` likewise untouched.
std::optional<std::string> World::save_tail(std::vector<std::uint8_t>& out) const {
    auto borrowed = borrow_entities(entities);
    if (auto* error = std::get_if<std::string>(&borrowed)) return std::move(*error);
    AppendingWriter w(out);
    write_tail(w, std::get<std::vector<Ref<Entity>>>(borrowed));
    return std::nullopt;
}

namespace {

// The temporary file's writer: an 8192-byte buffer in front of the file; the first failure
// sticks and later writes are dropped.
class BufferedSaveWriter {
public:
    explicit BufferedSaveWriter(SaveFileSystem::File& file) : file_(file) {}

    // The bytes are copied into the buffer piece by piece, and the buffer is drained whenever it
    // fills. Copying stops at the first failure, and the result is false from then on.
    bool write_bytes(std::span<const std::uint8_t> bytes) {
        while (!bytes.empty() && !error_) {
            const std::size_t n = std::min(bytes.size(), buffer_.size() - used_);
            std::copy_n(bytes.begin(), n, buffer_.begin() + static_cast<std::ptrdiff_t>(used_));
            used_ += n;
            bytes = bytes.subspan(n);
            if (used_ == buffer_.size()) drain();
        }
        return !error_;
    }
    // Only a partly filled buffer is written out. The result is the sticky error, empty when every
    // write succeeded.
    std::error_code flush() {
        if (!error_ && used_ > 0) drain();
        return error_;
    }
    std::error_code error() const { return error_; }

private:
    void drain() {
        // `used_` is reset even on failure. Once `error_` is set, `write_bytes` and `flush` stop
        // calling here, so the first failure stays.
        error_ = file_.write(std::span(buffer_.data(), used_));
        used_ = 0;
    }
    SaveFileSystem::File& file_;
    std::array<std::uint8_t, 8192> buffer_{};
    std::size_t used_ = 0;
    std::error_code error_;
};

// An embedded NUL is shown as the two characters `\0` in the message; every other byte passes
// through unchanged.
std::string printable_name(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c == '\0') out += "\\0";
        else out += c;
    }
    return out;
}

}  // namespace

// Only the shape of the name is checked here, not its length. A name that passes cannot leave
// `saves_dir` or name it.
std::optional<std::string> World::check_save_name(std::string_view file_name) {
    if (file_name.empty() || file_name == "." || file_name == ".." ||
        file_name.find('/') != std::string_view::npos || file_name.find('\0') != std::string_view::npos) {
        return "Can't save the world as '" + printable_name(file_name) +
               "': a save name must not be empty, \".\" or \"..\", nor hold '/' or NUL";
    }
    return std::nullopt;
}

namespace {

// A hashed autosave name ends in "~" and 16 hexadecimal digits, after what it keeps of the world's
// name: kKeptNameBytes at most, and at most three bytes fewer (the tail of a character cut off).
constexpr std::size_t kHashMarkBytes = 17;
// This is what is left of the name limit after the '~' and 16 hex digits of the mark.
constexpr std::size_t kKeptNameBytes = kMaxSaveNameBytes - kHashMarkBytes;
constexpr std::size_t kShortestKeptName = kKeptNameBytes - 3;

// Whether a name that fits reads like the hashed form of a longer one. Such a name is hashed too:
// kept as it is, it would be the autosave of the long name that the form stands for.
bool reads_as_hashed(std::string_view name) {
    // A name this short cannot hold both the shortest kept prefix and the mark.
    if (name.size() < kShortestKeptName + kHashMarkBytes) return false;
    const std::string_view mark = name.substr(name.size() - kHashMarkBytes);
    // Only lowercase hex counts, because that is what `%016llx` produces for the mark.
    return mark[0] == '~' && mark.find_first_not_of("0123456789abcdef", 1) == std::string_view::npos;
}

}  // namespace

// A name that fits and does not look hashed is kept as it is after the prefix. Any other name
// becomes its kept prefix plus a mark hashed from the whole name, so long names that share a
// prefix still get different marks.
std::string autosave_name(std::string_view world_name) {
    std::string name(kAutosavePrefix);
    if (world_name.size() <= kMaxSaveNameBytes && !reads_as_hashed(world_name)) return name.append(world_name);
    const auto hash = siphash13(std::span(reinterpret_cast<const std::uint8_t*>(world_name.data()), world_name.size()));
    char mark[kHashMarkBytes + 1];
    std::snprintf(mark, sizeof mark, "~%016llx", static_cast<unsigned long long>(hash));
    // This backs off to a character boundary, at most `kKeptNameBytes` bytes.
    std::size_t keep = utf8_prefix_length(world_name, kKeptNameBytes);
    // More than three bytes to back off over is no UTF-8 character: such a name is cut where it
    // is, so that every hashed form reads as one.
    if (keep < kShortestKeptName) keep = kKeptNameBytes;
    return name.append(world_name.substr(0, keep)).append(mark);
}

std::optional<std::string> World::save_file(std::string_view file_name, const std::filesystem::path& saves_dir,
                                            SaveFileSystem& fs) const {
    if (auto refused = check_save_name(file_name)) return refused;
    // The saved file is the checked name plus ".Kest" inside `saves_dir`.
    const std::filesystem::path path = saves_dir / (std::string(file_name) + ".Kest");

    // Borrowing happens before `safe_write`, so a busy entity fails the save without touching any
    // file.
    auto borrowed = borrow_entities(entities);
    if (auto* error = std::get_if<std::string>(&borrowed)) {
        return "Failed to save world '" + std::string(file_name) + "': " + *error;
    }
    auto error = safe_write(
        path,
        [&](SaveFileSystem::File& file) -> std::variant<std::error_code, std::string> {
            BufferedSaveWriter w(file);
            CutReport cuts;
            write_body(w, std::get<std::vector<Ref<Entity>>>(borrowed));
            // A save that stored less than the world holds would lose it on the next load.
            if (!cuts.empty())
                return "it holds more than the world file can store, so the previous save is kept: " + cuts.summary();
            // The buffered tail reaches the file only here, and a failed final write is reported
            // like any earlier one.
            return w.flush();
        },
        SafeWriteOptions{FileAccess::Shared, &fs});
    // Every failure, whether the writer's or `safe_write`'s own, is reported with the save name in
    // front.
    if (error) return "Failed to save world '" + std::string(file_name) + "': " + *error;
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// World file: reading

std::string world_file::version_mismatch(std::string_view version) {
    return "Failed to load world. File version '" + std::string(version) +
           "' does not match supported version 'v1' or 'v2' or 'v3'.";
}

template <typename R>
std::variant<World, std::string> World::load(R& r, std::string name, const Assets& assets) {
    namespace bh = bytehelper;
    using namespace world_file;
    // `fail` wraps a message as the error alternative, so every early return has one type.
    const auto fail = [](std::string_view text) { return std::variant<World, std::string>(std::string(text)); };
    const auto say = [](std::string_view line) { std::cout << line << std::flush; };

    say("Reading...\n");
    auto version = bh::read_string(r);
    if (!version) return fail(kFailedVersionRead);
    // Any other version string stops loading before the seed is read.
    if (*version != "v1" && *version != "v2" && *version != "v3") return fail(version_mismatch(*version));

    auto seed = bh::read_u64(r);
    if (!seed) return fail(kFailedSeedRead);
    auto tick = bh::read_u64(r);
    if (!tick) return fail(kFailedTickRead);
    say("Loaded world data!\n");

    World world(std::move(name), *seed);
    world.tick = *tick;
    // The generator restarts from the seed on each load, not from its state at save time.
    world.random.reseed(*seed);

    // v1 files have no metadata record, so such a world keeps its default metadata.
    if (*version != "v1") {
        auto metadata = bh::read_metadata(r, *version, assets);
        if (!metadata) return fail(kFailedMetadataRead);
        world.metadata = std::move(*metadata);
    }
    say("Loaded metadata!\n");

    // Counts are never trusted ahead: every record consumes bytes, so a count larger than the
    // data ends at the first missing record.
    auto chunk_count = bh::read_u64(r);
    if (!chunk_count) return fail(kFailedChunkCountRead);
    for (std::uint64_t i = 0; i < *chunk_count; ++i) {
        auto chunk = Chunk::load(r, *version, assets);
        if (!chunk) return fail(kFailedChunkRead);
        const ChunkLocation at = chunk->location;
        // A location that appears twice keeps the later chunk.
        world.chunks.insert_or_assign(at, std::move(*chunk));
        r.let_go_read();
    }
    say("Loaded chunks!\n");

    auto entity_count = bh::read_u64(r);
    if (!entity_count) return fail(kFailedEntityCountRead);
    for (std::uint64_t i = 0; i < *entity_count; ++i) {
        auto result = Entity::load(r, *version, assets);
        if (auto* entity = std::get_if<Entity>(&result)) {
            const EntityId id = entity->id;
            // The entity is indexed at the cell of its loaded position before it is moved into the
            // map.
            world.index_entity(entity_cell(entity->position), id);
            world.entities.insert_or_assign(id, EntityCell::make(std::move(*entity)));
        } else if (std::holds_alternative<UnknownEntityPrefab>(result)) {
            // An entity whose prefab is unknown is reported and skipped, and loading goes on.
            say(kEntityLoadFailedMessage);
        } else {
            return fail(kFailedEntityRead);
        }
    }
    say("Loaded entities!\n");

    auto player_count = bh::read_u64(r);
    if (!player_count) return fail(kFailedPlayerCountRead);
    for (std::uint64_t i = 0; i < *player_count; ++i) {
        auto player = bh::read_string(r);
        if (!player) return fail(kFailedPlayerNameRead);
        auto id = bh::read_u64(r);
        if (!id) return fail(kFailedPlayerEntityIdRead);
        // Id 0 means the player has no entity, mirroring `write_tail`.
        world.players.insert_or_assign(std::move(*player), *id == 0 ? std::nullopt : std::optional(EntityId{*id}));
    }
    say("Loaded player mapping!\n");
    return world;
}

std::variant<World, std::string> World::load_bytes(std::span<const std::uint8_t> bytes, std::string name,
                                                   const Assets& assets) {
    auto r = ByteCursorReader::viewing(bytes);
    return load(r, std::move(name), assets);
}

std::variant<World, std::string> World::load_taking(ReservedBytes bytes, std::string name, const Assets& assets) {
    auto r = ByteCursorReader::taking(std::move(bytes));
    return load(r, std::move(name), assets);
}

std::variant<World, std::string> World::load_file(const std::filesystem::path& path, std::string name,
                                                  const Assets& assets) {
    // The whole file is read first: parsing from memory is about twice as fast as many small
    // buffered reads, and the loaded chunks take far more memory than their records anyway.
    std::FILE* file = std::fopen(path.c_str(), "rb");
    // A file that cannot be opened gives a message naming the path.
    if (!file) return "Failed to open world file '" + path.string() + "'";
    std::vector<std::uint8_t> bytes;
    std::array<std::uint8_t, 1 << 16> piece;
    std::size_t got = 0;
    while ((got = std::fread(piece.data(), 1, piece.size(), file)) > 0) bytes.insert(bytes.end(), piece.begin(), piece.begin() + got);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) return "Failed to read world file '" + path.string() + "'";
    ByteCursorReader r(std::move(bytes));
    return load(r, std::move(name), assets);
}

// `load` is defined only in this file, so these two reader types are the only ones other files can
// load with.
template std::variant<World, std::string> World::load<ByteCursorReader>(ByteCursorReader&, std::string,
                                                                        const Assets&);
template std::variant<World, std::string> World::load<FileReader>(FileReader&, std::string, const Assets&);

}  // namespace kest
