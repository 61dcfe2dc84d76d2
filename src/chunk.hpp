#pragma once
// Chunks: cubes of 32 x 32 x 32 voxels kept palette-compressed, with the sets of voxels that need
// per-tick or per-frame script events, and their binary record.
//
// Chunk record (current form, all numbers little-endian):
//   location (3 x i64), size (3 x u64, always 32), palette length (u16), palette entries
//   (WeakVoxelVariant records), counts length (u16), counts (record varints), voxel runs
//   (run length, palette index: record varints, local-index order), generation state (u8).
// The old form ("v1", "v2") has a u64 palette length, old-form palette entries, a u64 counts
// length, u16 counts and runs of (u8 length, u16 index).
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "assets/mod.hpp"
#include "assets/voxel.hpp"
#include "assets/voxel_location.hpp"
#include "bytehelper.hpp"
#include "util/compact.hpp"
#include "util/default_init_allocator.hpp"

namespace kest {

inline constexpr std::uint64_t kChunkEdge = 32;
inline constexpr std::size_t kChunkVoxels = 32 * 32 * 32;

// Identifier of the voxel that fills new chunks and stands in for unknown ones.
inline constexpr std::string_view kAirIdentifier = "Air:Kestrunia";

// Local index of a voxel inside its chunk: x + 32 y + 1024 z, the same number as
// x | y << 5 | z << 10 (x fastest, then y, then z).
constexpr std::uint16_t local_index(std::uint64_t x, std::uint64_t y, std::uint64_t z) {
    return static_cast<std::uint16_t>((x & 31) | (y & 31) << 5 | (z & 31) << 10);
}
struct LocalPosition {
    std::uint8_t x = 0, y = 0, z = 0;
    friend bool operator==(const LocalPosition&, const LocalPosition&) = default;
};
constexpr LocalPosition local_position(std::uint16_t index) {
    return {static_cast<std::uint8_t>(index & 31), static_cast<std::uint8_t>((index >> 5) & 31),
            static_cast<std::uint8_t>((index >> 10) & 31)};
}

struct ChunkLocation {
    std::int64_t x = 0, y = 0, z = 0;

    friend bool operator==(const ChunkLocation&, const ChunkLocation&) = default;

    // The chunk holding a world voxel (arithmetic shift: -1 lies in chunk -1).
    static ChunkLocation containing(const VoxelLocation& v) { return {v.x >> 5, v.y >> 5, v.z >> 5}; }
    // The voxel's local index inside its chunk.
    static std::uint16_t local_index_of(const VoxelLocation& v) {
        return local_index(static_cast<std::uint64_t>(v.x), static_cast<std::uint64_t>(v.y),
                           static_cast<std::uint64_t>(v.z));
    }
    // World location of the voxel at a local index of this chunk (wrapping arithmetic).
    VoxelLocation voxel_location(std::uint16_t index) const {
        const LocalPosition p = local_position(index);
        return {static_cast<std::int64_t>(static_cast<std::uint64_t>(x) * 32 + p.x),
                static_cast<std::int64_t>(static_cast<std::uint64_t>(y) * 32 + p.y),
                static_cast<std::int64_t>(static_cast<std::uint64_t>(z) * 32 + p.z)};
    }

    Location3 as_location3() const { return {x, y, z}; }
    static ChunkLocation from(const Location3& l) { return {l.x, l.y, l.z}; }

    // Network form: x, y, z as zigzag varints.
    void encode(compact::Writer& w) const {
        w.zigzag(x);
        w.zigzag(y);
        w.zigzag(z);
    }
    static std::optional<ChunkLocation> decode(compact::Reader& r) {
        auto x = r.zigzag();
        auto y = r.zigzag();
        auto z = r.zigzag();
        if (!x || !y || !z) return std::nullopt;
        return ChunkLocation{*x, *y, *z};
    }
};

// Grows whenever any volume takes a new members stamp and whenever any set of local indices turns
// non-empty or is assigned (on any thread): while it stays the same, what was learnt of a chunk's
// variants and of its sets' emptiness still holds, without reading the chunk.
std::uint64_t chunk_contents_epoch();

// A set of local indices (0..32767), kept as a bit per voxel once non-empty. Iterates in
// ascending index order.
class LocalIndexSet {
public:
    LocalIndexSet() = default;
    LocalIndexSet(const LocalIndexSet&) = default;
    LocalIndexSet(LocalIndexSet&&) noexcept = default;
    // Both advance chunk_contents_epoch(): the set in place may turn non-empty.
    LocalIndexSet& operator=(const LocalIndexSet& other);
    LocalIndexSet& operator=(LocalIndexSet&& other) noexcept;

    bool insert(std::uint16_t i);
    // Number of indices removed (0 or 1).
    std::size_t erase(std::uint16_t i);
    bool contains(std::uint16_t i) const {
        i &= kChunkVoxels - 1;
        return !bits_.empty() && (bits_[i >> 6] >> (i & 63) & 1);
    }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear() {
        bits_.clear();
        size_ = 0;
    }

    class const_iterator {
    public:
        using value_type = std::uint16_t;
        using difference_type = std::ptrdiff_t;
        const_iterator() = default;
        std::uint16_t operator*() const { return static_cast<std::uint16_t>(pos_); }
        const_iterator& operator++() {
            pos_ = set_->next(pos_ + 1);
            return *this;
        }
        const_iterator operator++(int) {
            auto old = *this;
            ++*this;
            return old;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.pos_ == b.pos_; }

    private:
        friend class LocalIndexSet;
        const_iterator(const LocalIndexSet* s, std::size_t pos) : set_(s), pos_(pos) {}
        const LocalIndexSet* set_ = nullptr;
        std::size_t pos_ = kChunkVoxels;
    };
    const_iterator begin() const { return const_iterator(this, next(0)); }
    const_iterator end() const { return const_iterator(this, kChunkVoxels); }
    std::vector<std::uint16_t> to_vector() const { return std::vector<std::uint16_t>(begin(), end()); }
    // The set whose bit i % 64 of word i / 64 tells whether it holds index i (kChunkVoxels / 64
    // words; any other length gives the empty set).
    static LocalIndexSet from_words(std::vector<std::uint64_t> words);

    friend bool operator==(const LocalIndexSet& a, const LocalIndexSet& b);

private:
    std::size_t next(std::size_t from) const;
    std::vector<std::uint64_t> bits_;  // empty, or kChunkVoxels / 64 words
    std::size_t size_ = 0;
};

// 32 x 32 x 32 palette indices. Invariants: one count per palette entry, each count is the number
// of voxels referring to that entry (0 marks a free entry that may be reused), every index is
// below the palette length, and no two entries in use are equal.
class VoxelVolume {
public:
    // Every voxel `fill`; palette [fill], counts [32768]. A null `fill` throws std::invalid_argument.
    explicit VoxelVolume(VoxelVariantHandle fill);
    // Copies share the variants; the lookup index of a large palette is rebuilt when needed.
    VoxelVolume(const VoxelVolume& other);
    VoxelVolume& operator=(const VoxelVolume& other);
    VoxelVolume(VoxelVolume&& other) noexcept;
    VoxelVolume& operator=(VoxelVolume&& other) noexcept;

    // The voxel at local coordinates, or null outside 0..31.
    const VoxelVariantHandle* get(std::uint64_t x, std::uint64_t y, std::uint64_t z) const {
        if (x >= kChunkEdge || y >= kChunkEdge || z >= kChunkEdge) return nullptr;
        return &palette_[(*voxels_)[x + 32 * (y + 32 * z)]];
    }
    const VoxelVariantHandle& at(std::uint16_t index) const {
        return palette_[(*voxels_)[index & (kChunkVoxels - 1)]];
    }

    // Writes one voxel, keeping palette and counts: an equal entry is reused (even a free one),
    // else the first free entry is replaced, else the variant is appended. Gives the previous
    // variant; outside 0..31 or with a null variant nothing changes and nothing is returned.
    std::optional<VoxelVariantHandle> set(std::uint64_t x, std::uint64_t y, std::uint64_t z,
                                          const VoxelVariantHandle& variant);
    std::optional<VoxelVariantHandle> set_index(std::uint16_t index, const VoxelVariantHandle& variant);

    const std::vector<VoxelVariantHandle>& palette() const { return palette_; }
    const std::vector<std::uint16_t>& counts() const { return counts_; }
    // Palette indices in local-index order; not zero-filled when sized (every index is written).
    using VoxelArray = std::vector<std::uint16_t, DefaultInitAllocator<std::uint16_t>>;
    // Empty only in a moved-from volume.
    const VoxelArray& voxels() const { return voxels_ ? *voxels_ : no_voxels(); }
    // The same array as a reference that keeps it: shared with this volume until either writes, as
    // a copy of the volume would (null in a moved-from volume).
    std::shared_ptr<const VoxelArray> shared_voxels() const { return voxels_; }
    std::array<std::uint64_t, 3> size() const { return {kChunkEdge, kChunkEdge, kChunkEdge}; }

    // Palette entries that some voxel refers to.
    std::size_t entries_in_use() const { return palette_.size() - free_entries_; }
    // Changes whenever the set of variants present (count above 0) may have changed, and is never
    // the same for two volumes: what was learnt of a volume's variants holds while it is unchanged.
    std::uint64_t members_stamp() const { return members_; }

    // Bulk writing for generators that fill a fresh volume (one entry, index 0 everywhere) faster
    // than voxel by voxel: the palette becomes that entry followed by `added`, the counts `counts`
    // (one per entry, the first included), and the caller writes palette indices through the
    // returned array, which holds zeros. The caller must make indices and counts agree and must not
    // add an entry equal to another. Null, with nothing changed, when the volume holds more than
    // one entry or the lengths do not fit.
    std::uint16_t* begin_bulk_fill(std::span<const VoxelVariantHandle> added, std::span<const std::uint16_t> counts);

private:
    friend class Chunk;
    VoxelVolume() = default;
    // The voxel array for writing: copied first when another volume shares it.
    std::uint16_t* own_voxels();
    static const std::shared_ptr<VoxelArray>& zero_voxels();
    static const VoxelArray& no_voxels();

    static std::uint64_t next_members_stamp();

    std::vector<VoxelVariantHandle> palette_;
    std::vector<std::uint16_t> counts_;
    std::uint64_t members_ = next_members_stamp();
    // Shared between copies until one of them writes, and among all volumes that hold a single
    // variant: a copy of a fresh chunk, or a meshing job's reference, costs no 64 KiB array.
    // Copies and references on other threads only read it, so the array is never written while
    // shared.
    std::shared_ptr<VoxelArray> voxels_;
    // hashes_[j] = palette_[j]->hash(): the palette scan compares these side by side instead of
    // following every handle.
    std::vector<std::uint64_t> hashes_;
    std::size_t free_entries_ = 0;  // entries whose count is 0
    // Past this many entries, equal entries are found through a hash index instead of the scan.
    static constexpr std::size_t kIndexedPalette = 64;
    // Hash -> palette entries; built on the first write that needs it, not copied with the volume.
    std::unordered_multimap<std::uint64_t, std::uint16_t> index_;
    bool indexed_ = false;
    void build_index();
};

class Chunk {
public:
    VoxelVolume volume;
    LocalIndexSet ticking_voxels;  // voxels whose prefab does_tick
    LocalIndexSet render_voxels;   // voxels whose prefab does_render
    ChunkLocation location;
    std::uint8_t generation_state = 0;  // 0 created, 1 terrain generated, 2 decorated

    // All air, empty sets, generation state 0.
    Chunk(ChunkLocation location, VoxelVariantHandle air);
    // The same with air from the registry; the error text when "Air:Kestrunia" is not registered
    // (base content: the caller ends the program).
    static std::variant<Chunk, std::string> create(ChunkLocation location, const Assets& assets);

    // "Air:Kestrunia" with rotation 0 and empty metadata, or nothing when it is not registered.
    static std::optional<VoxelVariantHandle> air_variant(const Assets& assets);
    static std::string missing_air_message();

    const VoxelVariantHandle* get_voxel(std::uint64_t x, std::uint64_t y, std::uint64_t z) const {
        return volume.get(x, y, z);
    }
    // A voxel write that also keeps the ticking and render sets (what every world edit does).
    std::optional<VoxelVariantHandle> set_voxel(std::uint64_t x, std::uint64_t y, std::uint64_t z,
                                                const VoxelVariantHandle& variant);
    // Derives both sets from the prefab flags of every voxel (after writes that skipped them).
    void rebuild_sets();

    // Appends the record in the current form. False when the writer failed or a palette entry
    // had to be cut to fit its record (see CutReport).
    template <typename W> bool save(W& w) const;

    // Reads one record of the given format version. Unknown voxels become air, each reported with
    // "Failed to find voxel '<id>', replacing with air..." on standard output. Nothing when the
    // data is truncated or malformed (a palette entry unreadable, a size other than 32, a palette
    // index past the palette, a generation state above 2) or air is needed but not registered.
    // Counts are recomputed from the voxels and palette entries that resolve to the same variant
    // are merged into the first, so the loaded volume keeps its invariants.
    template <typename R>
    static std::optional<Chunk> load(R& r, std::string_view version, const Assets& assets);

private:
    explicit Chunk(VoxelVolume v) : volume(std::move(v)) {}
};

}  // namespace kest

template <>
struct std::hash<kest::ChunkLocation> {
    std::size_t operator()(const kest::ChunkLocation& l) const noexcept { return kest::hash_location(l.x, l.y, l.z); }
};
