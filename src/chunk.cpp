#include "chunk.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kest {

namespace {

// Members stamps and the contents epoch: one counter, so that every new stamp advances the epoch.
std::atomic<std::uint64_t> g_contents_epoch{0};

std::uint64_t advance_contents_epoch() {
    return g_contents_epoch.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

std::uint64_t chunk_contents_epoch() {
    return g_contents_epoch.load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------------------------
// Local index sets

LocalIndexSet& LocalIndexSet::operator=(const LocalIndexSet& other) {
    bits_ = other.bits_;
    size_ = other.size_;
    advance_contents_epoch();
    return *this;
}

LocalIndexSet& LocalIndexSet::operator=(LocalIndexSet&& other) noexcept {
    bits_ = std::move(other.bits_);
    size_ = other.size_;
    advance_contents_epoch();
    return *this;
}

bool LocalIndexSet::insert(std::uint16_t i) {
    i &= kChunkVoxels - 1;
    if (bits_.empty()) {
        bits_.assign(kChunkVoxels / 64, 0);
        advance_contents_epoch();
    }
    std::uint64_t& word = bits_[i >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (i & 63);
    if (word & bit) return false;
    word |= bit;
    ++size_;
    return true;
}

std::size_t LocalIndexSet::erase(std::uint16_t i) {
    if (!contains(i)) return 0;
    i &= kChunkVoxels - 1;
    bits_[i >> 6] &= ~(std::uint64_t{1} << (i & 63));
    if (--size_ == 0) bits_.clear();  // an empty set keeps no storage
    return 1;
}

std::size_t LocalIndexSet::next(std::size_t from) const {
    if (bits_.empty()) return kChunkVoxels;
    std::size_t word = from >> 6;
    if (word >= bits_.size()) return kChunkVoxels;
    std::uint64_t w = bits_[word] & (~std::uint64_t{0} << (from & 63));
    while (w == 0) {
        if (++word == bits_.size()) return kChunkVoxels;
        w = bits_[word];
    }
    return word * 64 + static_cast<std::size_t>(std::countr_zero(w));
}

LocalIndexSet LocalIndexSet::from_words(std::vector<std::uint64_t> words) {
    LocalIndexSet set;
    if (words.size() != kChunkVoxels / 64) return set;
    for (std::uint64_t w : words) set.size_ += static_cast<std::size_t>(std::popcount(w));
    if (set.size_ != 0) set.bits_ = std::move(words);
    return set;
}

bool operator==(const LocalIndexSet& a, const LocalIndexSet& b) {
    if (a.size_ != b.size_) return false;
    return a.size_ == 0 || a.bits_ == b.bits_;
}

// ---------------------------------------------------------------------------------------------
// Volumes

namespace {
// Equal variants by handle: the same instance, or equal prefab identifier, rotation and metadata.
inline bool equal_handles(const VoxelVariantHandle& a, const VoxelVariantHandle& b) {
    return a.get() == b.get() || (a->hash() == b->hash() && *a == *b);
}
}  // namespace

namespace {
VoxelVariantHandle checked_fill(VoxelVariantHandle fill) {
    if (!fill) throw std::invalid_argument("a voxel volume needs a variant to fill it with");
    return fill;
}
}  // namespace

VoxelVolume::VoxelVolume(VoxelVariantHandle fill)
    : palette_{checked_fill(std::move(fill))},
      counts_{static_cast<std::uint16_t>(kChunkVoxels)},
      voxels_(zero_voxels()),
      hashes_{palette_[0]->hash()} {}

const std::shared_ptr<VoxelVolume::VoxelArray>& VoxelVolume::zero_voxels() {
    // Never written: it is always shared, at least with this reference.
    static const std::shared_ptr<VoxelArray> zeros = std::make_shared<VoxelArray>(kChunkVoxels, 0);
    return zeros;
}

const VoxelVolume::VoxelArray& VoxelVolume::no_voxels() {
    static const VoxelArray none;
    return none;
}

std::uint16_t* VoxelVolume::own_voxels() {
    if (voxels_.use_count() != 1) {
        voxels_ = std::make_shared<VoxelArray>(*voxels_);
    } else {
        // The last other owner may have been a reader on another thread that let go just now: its
        // reads must be over before this thread writes.
        std::atomic_thread_fence(std::memory_order_acquire);
    }
    return voxels_->data();
}

std::uint16_t* VoxelVolume::begin_bulk_fill(std::span<const VoxelVariantHandle> added,
                                            std::span<const std::uint16_t> counts) {
    if (palette_.size() != 1 || counts.size() != added.size() + 1 || added.size() >= kChunkVoxels) return nullptr;
    for (const auto& v : added)
        if (!v) return nullptr;
    palette_.insert(palette_.end(), added.begin(), added.end());
    hashes_.resize(1);
    for (const auto& v : added) hashes_.push_back(v->hash());
    counts_.assign(counts.begin(), counts.end());
    free_entries_ = static_cast<std::size_t>(std::count(counts_.begin(), counts_.end(), 0));
    index_.clear();
    indexed_ = false;
    members_ = next_members_stamp();
    // A fresh array rather than a copy of the shared zeros: the same cost without the read.
    if (voxels_.use_count() != 1) voxels_ = std::make_shared<VoxelArray>(kChunkVoxels, 0);
    return own_voxels();
}

std::optional<VoxelVariantHandle> VoxelVolume::set(std::uint64_t x, std::uint64_t y, std::uint64_t z,
                                                   const VoxelVariantHandle& variant) {
    if (x >= kChunkEdge || y >= kChunkEdge || z >= kChunkEdge) return std::nullopt;
    return set_index(static_cast<std::uint16_t>(x + 32 * (y + 32 * z)), variant);
}

VoxelVolume::VoxelVolume(const VoxelVolume& other)
    : palette_(other.palette_),
      counts_(other.counts_),
      voxels_(other.voxels_),
      hashes_(other.hashes_),
      free_entries_(other.free_entries_) {}

VoxelVolume& VoxelVolume::operator=(const VoxelVolume& other) {
    if (this != &other) *this = VoxelVolume(other);
    return *this;
}

VoxelVolume::VoxelVolume(VoxelVolume&& other) noexcept
    : palette_(std::move(other.palette_)),
      counts_(std::move(other.counts_)),
      voxels_(std::move(other.voxels_)),
      hashes_(std::move(other.hashes_)),
      free_entries_(other.free_entries_),
      index_(std::move(other.index_)),
      indexed_(other.indexed_) {
    other.members_ = next_members_stamp();
}

VoxelVolume& VoxelVolume::operator=(VoxelVolume&& other) noexcept {
    palette_ = std::move(other.palette_);
    counts_ = std::move(other.counts_);
    voxels_ = std::move(other.voxels_);
    hashes_ = std::move(other.hashes_);
    free_entries_ = other.free_entries_;
    index_ = std::move(other.index_);
    indexed_ = other.indexed_;
    members_ = next_members_stamp();
    other.members_ = next_members_stamp();
    return *this;
}

std::uint64_t VoxelVolume::next_members_stamp() {
    return advance_contents_epoch();
}

void VoxelVolume::build_index() {
    index_.clear();
    index_.reserve(palette_.size());
    for (std::size_t j = 0; j < palette_.size(); ++j) index_.emplace(hashes_[j], static_cast<std::uint16_t>(j));
    indexed_ = true;
}

std::optional<VoxelVariantHandle> VoxelVolume::set_index(std::uint16_t index, const VoxelVariantHandle& variant) {
    if (!variant) return std::nullopt;
    const std::size_t at = index & (kChunkVoxels - 1);
    const std::uint16_t current = (*voxels_)[at];
    VoxelVariantHandle old = palette_[current];
    if (equal_handles(old, variant)) return old;  // palette and counts stay as they are
    std::uint16_t& slot = own_voxels()[at];
    if (--counts_[current] == 0) {
        ++free_entries_;
        members_ = next_members_stamp();
    }

    constexpr std::size_t none = ~std::size_t{0};
    const std::size_t n = palette_.size();
    const std::uint64_t h = variant->hash();

    // The first entry equal to the variant, even a free one.
    std::size_t equal = none;
    std::size_t free_entry = none;
    if (n > kIndexedPalette) {
        if (!indexed_) build_index();
        auto [lo, hi] = index_.equal_range(h);
        for (auto it = lo; it != hi; ++it) {
            if (it->second < equal && equal_handles(palette_[it->second], variant)) equal = it->second;
        }
        if (equal == none && free_entries_ > 0) {
            free_entry = static_cast<std::size_t>(std::find(counts_.begin(), counts_.end(), 0) - counts_.begin());
        }
    } else {
        const std::uint64_t* hashes = hashes_.data();
        const std::uint16_t* counts = counts_.data();
        for (std::size_t j = 0; j < n; ++j) {
            if (hashes[j] == h && equal_handles(palette_[j], variant)) {
                equal = j;
                break;
            }
            if (free_entry == none && counts[j] == 0) free_entry = j;
        }
    }

    if (equal != none) {
        if (counts_[equal]++ == 0) {
            --free_entries_;
            members_ = next_members_stamp();
        }
        slot = static_cast<std::uint16_t>(equal);
        return old;
    }
    members_ = next_members_stamp();
    if (free_entry != none) {
        if (indexed_) {
            // Re-key the entry's index node in place: no allocation.
            auto [lo, hi] = index_.equal_range(hashes_[free_entry]);
            for (auto it = lo; it != hi; ++it) {
                if (it->second != free_entry) continue;
                auto node = index_.extract(it);
                node.key() = h;
                index_.insert(std::move(node));
                break;
            }
        }
        palette_[free_entry] = variant;
        hashes_[free_entry] = h;
        counts_[free_entry] = 1;
        --free_entries_;
        slot = static_cast<std::uint16_t>(free_entry);
    } else {
        // Every entry is in use, so there are at most 32767 of them: the new index fits.
        palette_.push_back(variant);
        counts_.push_back(1);
        hashes_.push_back(h);
        if (indexed_) index_.emplace(h, static_cast<std::uint16_t>(n));
        slot = static_cast<std::uint16_t>(n);
    }
    return old;
}

// ---------------------------------------------------------------------------------------------
// Chunks

Chunk::Chunk(ChunkLocation location_, VoxelVariantHandle air) : volume(std::move(air)), location(location_) {}

std::optional<VoxelVariantHandle> Chunk::air_variant(const Assets& assets) {
    auto air = assets.get_voxel_prefab(VoxelIdentifier(kAirIdentifier));
    if (!air) return std::nullopt;
    return air->get_variant(VoxelRotation::Up, {});
}

std::string Chunk::missing_air_message() {
    return "Failed to find base voxel '" + std::string(kAirIdentifier) + "'";
}

std::variant<Chunk, std::string> Chunk::create(ChunkLocation location, const Assets& assets) {
    auto air = air_variant(assets);
    if (!air) return missing_air_message();
    return Chunk(location, std::move(*air));
}

std::optional<VoxelVariantHandle> Chunk::set_voxel(std::uint64_t x, std::uint64_t y, std::uint64_t z,
                                                   const VoxelVariantHandle& variant) {
    auto old = volume.set(x, y, z, variant);
    if (!old) return old;
    const std::uint16_t i = local_index(x, y, z);
    ticking_voxels.erase(i);
    render_voxels.erase(i);
    if (variant->prefab->does_tick) ticking_voxels.insert(i);
    if (variant->prefab->does_render) render_voxels.insert(i);
    return old;
}

void Chunk::rebuild_sets() {
    ticking_voxels.clear();
    render_voxels.clear();
    const auto& palette = volume.palette_;
    const auto& counts = volume.counts_;
    std::vector<std::uint8_t> flags(palette.size());
    std::uint8_t any = 0;
    for (std::size_t j = 0; j < palette.size(); ++j) {
        if (counts[j] == 0) continue;  // no voxel refers to a free entry
        const VoxelPrefab& p = *palette[j]->prefab;
        flags[j] = static_cast<std::uint8_t>((p.does_tick ? 1 : 0) | (p.does_render ? 2 : 0));
        any |= flags[j];
    }
    if (!any) return;
    // A word of each set per 64 voxels, straight from the flags: no per-voxel insert.
    std::vector<std::uint64_t> ticking(kChunkVoxels / 64), render(kChunkVoxels / 64);
    const std::uint16_t* voxels = volume.voxels_->data();
    for (std::size_t w = 0; w < kChunkVoxels / 64; ++w) {
        std::uint64_t t = 0, r = 0;
        for (std::size_t b = 0; b < 64; ++b) {
            const std::uint64_t f = flags[voxels[w * 64 + b]];
            t |= (f & 1) << b;
            r |= (f >> 1 & 1) << b;
        }
        ticking[w] = t;
        render[w] = r;
    }
    if (any & 1) ticking_voxels = LocalIndexSet::from_words(std::move(ticking));
    if (any & 2) render_voxels = LocalIndexSet::from_words(std::move(render));
}

namespace {

// Collects small writes into one buffer so a record costs a handful of writer calls.
template <typename W>
class RecordBuffer {
public:
    explicit RecordBuffer(W& w) : w_(w) {}
    void var(std::uint32_t v) {
        if (n_ + 4 > buf_.size()) flush();
        while (v >= 0x80) {
            buf_[n_++] = static_cast<std::uint8_t>(v | 0x80);
            v >>= 7;
        }
        buf_[n_++] = static_cast<std::uint8_t>(v);
    }
    bool flush() {
        if (n_ > 0) ok_ &= w_.write_bytes(std::span(buf_.data(), n_));
        n_ = 0;
        return ok_;
    }

private:
    W& w_;
    std::array<std::uint8_t, 4096> buf_;
    std::size_t n_ = 0;
    bool ok_ = true;
};

}  // namespace

namespace {

// The end of the run that holds voxel from - 1: the first index at or after `from` whose voxel
// differs from its predecessor, or kChunkVoxels. Compares eight voxels at a time.
std::uint32_t next_run_end(const std::uint16_t* v, std::uint32_t from) {
    std::uint32_t i = from;
#if defined(__SSE2__)
    for (; i + 8 <= kChunkVoxels; i += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i - 1));
        const auto same = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi16(a, b)));
        if (same != 0xFFFF) return i + static_cast<std::uint32_t>(std::countr_one(same)) / 2;
    }
#else
    for (; i + 4 <= kChunkVoxels; i += 4) {
        std::uint64_t a, b;
        std::memcpy(&a, v + i, 8);
        std::memcpy(&b, v + i - 1, 8);
        if (a != b) break;
    }
#endif
    for (; i < kChunkVoxels; ++i)
        if (v[i] != v[i - 1]) return i;
    return static_cast<std::uint32_t>(kChunkVoxels);
}

}  // namespace

template <typename W>
bool Chunk::save(W& w) const {
    namespace bh = bytehelper;
    bool ok = bh::write_location(w, location.as_location3());
    for (int i = 0; i < 3; ++i) ok &= bh::write_u64(w, kChunkEdge);
    // Free palette entries (count 0) are left out and the indices renumbered, so a record depends
    // only on what the chunk holds: an edit that is undone leaves the same bytes behind.
    const auto& palette = volume.palette_;
    const auto& counts = volume.counts_;
    std::vector<std::uint16_t> renumber(palette.size());
    std::uint16_t kept = 0;
    for (std::size_t i = 0; i < palette.size(); ++i)
        if (counts[i] != 0) renumber[i] = kept++;
    ok &= bh::write_u16(w, kept);
    for (std::size_t i = 0; i < palette.size(); ++i)
        if (counts[i] != 0) ok &= palette[i]->save(w);
    ok &= bh::write_u16(w, kept);

    // Counts and runs are all below 2^16, well inside the record varint's range.
    RecordBuffer<W> buf(w);
    for (std::uint16_t c : counts)
        if (c != 0) buf.var(c);
    const std::uint16_t* voxels = volume.voxels_->data();
    if (kept == 1) {
        // One variant everywhere (most chunks of a world are air): one run, nothing to scan.
        buf.var(static_cast<std::uint32_t>(kChunkVoxels));
        buf.var(0);
    } else {
        for (std::uint32_t start = 0; start < kChunkVoxels;) {
            const std::uint32_t end = next_run_end(voxels, start + 1);
            buf.var(end - start);
            buf.var(renumber[voxels[start]]);
            start = end;
        }
    }
    ok &= buf.flush();
    ok &= bh::write_u8(w, generation_state);
    return ok;
}

namespace {

// One record varint from [p, e): seven bits per byte, at most four bytes, the fourth ending the
// value whatever its high bit. The position after it, or null when the bytes end first.
[[gnu::always_inline]] inline const std::uint8_t* read_record_varint(const std::uint8_t* p, const std::uint8_t* e, std::uint32_t& value) {
    if (p != e && *p < 0x80) {  // the common one-byte value
        value = *p;
        return p + 1;
    }
    value = 0;
    for (unsigned shift = 0; shift < 28; shift += 7) {
        if (p == e) return nullptr;
        const std::uint32_t b = *p++;
        value |= (b & 0x7F) << shift;
        if (!(b & 0x80)) break;
    }
    return p;
}

// A short run's whole stores reach at most this far past its start (a one-byte length is below
// 128, and the stores are whole multiples of 8 voxels).
constexpr std::size_t kShortRunRoom = 128;

// Writes `value` into out[0, length) for 0 < length < 128, and possibly into the rest of
// out[0, 128): several voxels per store, and with SSE2 the first sixteen voxels unconditionally.
[[gnu::always_inline]] inline void fill_short_run(std::uint16_t* out, std::uint32_t length, std::uint16_t value) {
#if defined(__SSE2__)
    const __m128i v = _mm_set1_epi16(static_cast<short>(value));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), v);
    for (std::uint32_t k = 16; k < length; k += 8) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), v);
#else
    const std::uint64_t v = value * 0x0001000100010001ULL;
    for (std::uint32_t k = 0; k < length; k += 4) std::memcpy(out + k, &v, sizeof v);
#endif
}

}  // namespace

template <typename R>
std::optional<Chunk> Chunk::load(R& r, std::string_view version, const Assets& assets) {
    namespace bh = bytehelper;
    const bool old_form = meta_detail::is_old_form(version);

    auto loc = bh::read_location(r);
    if (!loc) return std::nullopt;
    for (int i = 0; i < 3; ++i) {
        auto s = bh::read_u64(r);
        if (!s || *s != kChunkEdge) return std::nullopt;
    }

    // Palette. Only the low 16 bits of the old form's length count.
    std::uint64_t palette_length = 0;
    if (old_form) {
        auto n = bh::read_u64(r);
        if (!n) return std::nullopt;
        palette_length = *n & 0xFFFF;
    } else {
        auto n = bh::read_u16(r);
        if (!n) return std::nullopt;
        palette_length = *n;
    }
    // An entry takes at least 3 bytes (17 in the old form); an empty palette leaves the voxels
    // nothing to refer to.
    const std::uint64_t min_entry = old_form ? 17 : 3;
    if (palette_length == 0 || palette_length > r.remaining() / min_entry) return std::nullopt;

    std::vector<VoxelVariantHandle> palette;
    std::optional<VoxelVariantHandle> air;
    for (std::uint64_t j = 0; j < palette_length; ++j) {
        auto weak = WeakVoxelVariant::load(r, version, assets);
        if (!weak) return std::nullopt;
        if (auto prefab = assets.get_voxel_prefab(weak->identifier)) {
            palette.push_back(prefab->get_variant(weak->rotation, std::move(weak->metadata)));
            continue;
        }
        std::cout << "Failed to find voxel '" << weak->identifier.identifier() << "', replacing with air...\n";
        if (!air) air = air_variant(assets);
        if (!air) return std::nullopt;
        palette.push_back(*air);
    }

    // Counts: read past and recomputed below, never trusted.
    std::uint64_t counts_length = 0;
    if (old_form) {
        auto n = bh::read_u64(r);
        if (!n) return std::nullopt;
        counts_length = *n;
    } else {
        auto n = bh::read_u16(r);
        if (!n) return std::nullopt;
        counts_length = *n;
    }
    if (counts_length > r.remaining() / (old_form ? 2 : 1)) return std::nullopt;
    for (std::uint64_t j = 0; j < counts_length; ++j) {
        if (!(old_form ? bh::read_u16(r).has_value() : bh::read_var_u32(r).has_value())) return std::nullopt;
    }

    // Runs in local-index order. A run reaching past the last voxel is cut there; a run of
    // length 0 fills every voxel that is left.
    VoxelVolume v;
    // Sized at the first run that does not cover the whole chunk (a chunk of one run, most of a
    // world being air, needs none) and written in full, run by run, never zero-filled first.
    std::shared_ptr<VoxelVolume::VoxelArray> voxels;
    std::vector<std::uint32_t> counted(palette.size(), 0);  // per run, not per voxel
    std::size_t filled = 0;
    std::uint32_t index = 0;
    // One run; false when its index lies past the palette.
    const auto take_run = [&](std::uint32_t length, std::uint32_t run_index) {
        if (run_index >= palette.size()) return false;
        index = run_index;
        const std::size_t left = kChunkVoxels - filled;
        const std::size_t n = length == 0 || length > left ? left : length;
        counted[run_index] += static_cast<std::uint32_t>(n);
        if (!voxels) {
            if (n == kChunkVoxels) {
                filled = n;
                return true;
            }
            voxels = std::make_shared<VoxelVolume::VoxelArray>(kChunkVoxels);
        }
        std::uint16_t* p = voxels->data() + filled;
        const auto value = static_cast<std::uint16_t>(run_index);
        if (n <= 8) {
            for (std::size_t k = 0; k < n; ++k) p[k] = value;  // most runs are short
        } else {
            std::fill_n(p, n, value);
        }
        filled += n;
        return true;
    };
    if constexpr (requires { r.unread(); }) {
        if (!old_form) {
            // Straight from the bytes in memory rather than a read call per byte.
            const std::span<const std::uint8_t> bytes = r.unread();
            const std::uint8_t* p = bytes.data();
            const std::uint8_t* const e = p + bytes.size();
            std::uint32_t length = 0, run_index = 0;
            const auto read_run = [&p, e, &length, &run_index]() __attribute__((always_inline)) {
                p = read_record_varint(p, e, length);
                if (p) p = read_record_varint(p, e, run_index);
                run_index &= 0xFFFF;
                return p != nullptr;
            };
            if (!read_run()) {
                r.skip_to_end();
                return std::nullopt;
            }
            if (!take_run(length, run_index)) return std::nullopt;
            if (filled < kChunkVoxels) {
                // The rest in a loop of its own, with its state in registers.
                std::uint16_t* const out = voxels->data();
                std::uint32_t* const counts = counted.data();
                const std::size_t entries = palette.size();
                std::size_t at = filled;
                while (at < kChunkVoxels) {
                    // Most runs are short with a one-byte length and index. While 128 voxels are
                    // left, such a run is written with whole stores of several voxels that may
                    // reach past it (the next runs write over the excess): no branch on its length.
                    while (at <= kChunkVoxels - kShortRunRoom && e - p >= 2) {
                        const std::uint32_t length = p[0], run_index = p[1];
                        if (((length | run_index) & 0x80) != 0 || length == 0 || run_index >= entries) break;
                        p += 2;
                        fill_short_run(out + at, length, static_cast<std::uint16_t>(run_index));
                        counts[run_index] += length;
                        at += length;
                    }
                    if (!read_run()) {
                        r.skip_to_end();
                        return std::nullopt;
                    }
                    if (run_index >= entries) return std::nullopt;
                    const std::size_t left = kChunkVoxels - at;
                    const std::size_t n = length == 0 || length > left ? left : length;
                    std::fill_n(out + at, n, static_cast<std::uint16_t>(run_index));
                    counts[run_index] += static_cast<std::uint32_t>(n);
                    at += n;
                }
                filled = at;
            }
            r.advance(static_cast<std::size_t>(p - bytes.data()));
        }
    }
    while (filled < kChunkVoxels) {
        std::uint32_t length = 0, run_index = 0;
        if (old_form) {
            auto l = bh::read_u8(r);
            auto i = l ? bh::read_u16(r) : std::nullopt;
            if (!i) return std::nullopt;
            length = *l;
            run_index = *i;
        } else {
            auto l = bh::read_var_u32(r);
            auto i = l ? bh::read_var_u32(r) : std::nullopt;
            if (!i) return std::nullopt;
            length = *l;
            run_index = *i & 0xFFFF;
        }
        if (!take_run(length, run_index)) return std::nullopt;
    }

    auto state = bh::read_u8(r);
    if (!state || *state > 2) return std::nullopt;

    // Entries that resolve to equal variants (an unknown voxel turned air beside air, or a
    // record that repeats an entry) are merged into the first: later writes must never reuse
    // an entry that voxels still refer to, nor find two entries for one variant.
    std::vector<std::uint16_t> remap(palette.size());
    bool merged = false;
    {
        std::unordered_multimap<std::uint64_t, std::uint16_t> first_by_hash;
        for (std::size_t j = 0; j < palette.size(); ++j) {
            remap[j] = static_cast<std::uint16_t>(j);
            auto [lo, hi] = first_by_hash.equal_range(palette[j]->hash());
            for (auto it = lo; it != hi; ++it) {
                if (equal_handles(palette[it->second], palette[j])) {
                    remap[j] = it->second;
                    merged = true;
                    break;
                }
            }
            if (remap[j] == j) first_by_hash.emplace(palette[j]->hash(), static_cast<std::uint16_t>(j));
        }
    }
    v.counts_.assign(palette.size(), 0);
    for (std::size_t j = 0; j < palette.size(); ++j) v.counts_[remap[j]] += static_cast<std::uint16_t>(counted[j]);
    if (!voxels) {
        // One run: entry 0 shares the zeros that every such volume shares.
        const std::uint16_t only = remap[index];
        voxels = only == 0 ? VoxelVolume::zero_voxels() : std::make_shared<VoxelVolume::VoxelArray>(kChunkVoxels, only);
    } else if (merged) {
        for (std::uint16_t& i : *voxels) i = remap[i];
    }
    v.voxels_ = std::move(voxels);
    v.palette_ = std::move(palette);
    for (const auto& entry : v.palette_) v.hashes_.push_back(entry->hash());
    v.free_entries_ = static_cast<std::size_t>(std::count(v.counts_.begin(), v.counts_.end(), 0));

    Chunk chunk(std::move(v));
    chunk.location = ChunkLocation::from(*loc);
    chunk.generation_state = *state;
    chunk.rebuild_sets();
    return chunk;
}

#define KEST_CHUNK_WRITER(W) template bool Chunk::save<W>(W&) const;
#define KEST_CHUNK_READER(R) template std::optional<Chunk> Chunk::load<R>(R&, std::string_view, const Assets&);

KEST_CHUNK_WRITER(ByteListWriter)
KEST_CHUNK_WRITER(ByteCursorWriter)
KEST_CHUNK_WRITER(FileWriter)
KEST_CHUNK_READER(ByteCursorReader)
KEST_CHUNK_READER(FileReader)

#undef KEST_CHUNK_WRITER
#undef KEST_CHUNK_READER

}  // namespace kest
