#include "chunk_mesh.hpp"

#include <bit>

#include "chunk.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#include <tmmintrin.h>
#endif

namespace kest {

namespace {

constexpr std::size_t kLines = 32 * 32;

enum : std::uint8_t { kSolid = 1, kCube = 2, kCross = 4 };

// The face words of one palette entry, without the position. Cube entries fill words[0..5] by face id; cross entries words[0..3] for faces 6..9.
struct Entry {
    std::array<std::uint32_t, 8> words{};  // 6 used; 8 make an entry 32 bytes, one shift to index
};

constexpr std::uint32_t face_bits(std::uint32_t face, std::uint32_t layer) {
    return pack_voxel_face(0, 0, 0, face, layer);
}

// In-place transpose of two 32 x 32 bit matrices side by side, one in the low and one in the high
// half of each row: bit x of row y moves to bit y of row x in each half. The masks keep every
// step inside its half.
#if defined(__SSE2__)
// Two rows per register, each step with constant shifts: rows k and k + j swap the bits that
// stand j apart.
template <unsigned J>
inline void transpose_step(__m128i* r, __m128i m) {
    constexpr unsigned pairs = J / 2;  // registers per block half
    for (unsigned b = 0; b < 16; b += 2 * pairs) {
        for (unsigned i = 0; i < pairs; ++i) {
            __m128i& lo = r[b + i];
            __m128i& hi = r[b + i + pairs];
            const __m128i t = _mm_and_si128(_mm_xor_si128(_mm_srli_epi64(lo, J), hi), m);
            hi = _mm_xor_si128(hi, t);
            lo = _mm_xor_si128(lo, _mm_slli_epi64(t, J));
        }
    }
}

void transpose32x2(std::uint64_t* a) {
    __m128i r[16];
    for (unsigned i = 0; i < 16; ++i) r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 2 * i));
    transpose_step<16>(r, _mm_set1_epi64x(0x0000FFFF0000FFFFll));
    transpose_step<8>(r, _mm_set1_epi64x(0x00FF00FF00FF00FFll));
    transpose_step<4>(r, _mm_set1_epi64x(0x0F0F0F0F0F0F0F0Fll));
    transpose_step<2>(r, _mm_set1_epi64x(0x3333333333333333ll));
    // Rows 2i and 2i + 1 share a register: pair them up across two registers first.
    const __m128i m = _mm_set1_epi64x(0x5555555555555555ll);
    for (unsigned i = 0; i < 16; i += 2) {
        __m128i even = _mm_unpacklo_epi64(r[i], r[i + 1]);
        __m128i odd = _mm_unpackhi_epi64(r[i], r[i + 1]);
        const __m128i t = _mm_and_si128(_mm_xor_si128(_mm_srli_epi64(even, 1), odd), m);
        odd = _mm_xor_si128(odd, t);
        even = _mm_xor_si128(even, _mm_slli_epi64(t, 1));
        r[i] = _mm_unpacklo_epi64(even, odd);
        r[i + 1] = _mm_unpackhi_epi64(even, odd);
    }
    for (unsigned i = 0; i < 16; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(a + 2 * i), r[i]);
}
#else
void transpose32x2(std::uint64_t* a) {
    std::uint64_t m = 0x0000FFFF0000FFFFull;
    for (unsigned j = 16; j != 0; j >>= 1, m ^= m << j) {
        for (unsigned k = 0; k < 32; k = ((k | j) + 1) & ~j) {
            const std::uint64_t t = ((a[k] >> j) ^ a[k | j]) & m;
            a[k | j] ^= t;
            a[k] ^= t << j;
        }
    }
}
#endif

}  // namespace

struct ChunkMesher::Scratch {
    std::vector<Entry> entries;       // by palette index
    std::vector<std::uint8_t> flags;  // by palette index
    // Palette indices that carry a model, by kind; used while they are few.
    static constexpr std::size_t kCompareLimit = 16;
    std::array<std::uint16_t, kCompareLimit> solid_ids{}, clear_ids{}, cross_ids{};
    std::size_t n_solid = 0, n_clear = 0, n_cross = 0;
    // Per line along x (index z * 32 + y), bit x: solid cube, any cube, cross.
    std::array<std::uint32_t, kLines> solid{}, cube{}, cross{};
    std::array<std::uint64_t, 32> rows{};  // a pair of face masks per row
    // The palette indices as bytes when the palette has at most 16 entries: half the cache
    // footprint for the per-face look-ups.
    std::array<std::uint8_t, kChunkVoxels> ids{};
    // Worst case plus slack: the kernel stores a candidate word before deciding to keep it.
    std::unique_ptr<std::uint32_t[]> out;
};

ChunkMesher::ChunkMesher() : s_(std::make_unique<Scratch>()) {}
ChunkMesher::~ChunkMesher() = default;
ChunkMesher::ChunkMesher(ChunkMesher&&) noexcept = default;
ChunkMesher& ChunkMesher::operator=(ChunkMesher&&) noexcept = default;

namespace {

// What a palette entry's model draws: kSolid | kCube, kCube, kCross, or 0 for nothing (no model,
// or the reserved cube kind).
std::uint8_t model_flags(const VoxelVariant* variant) {
    if (!variant || !variant->prefab || !variant->prefab->model) return 0;
    const MeshedVoxel& model = *variant->prefab->model;
    switch (model.kind) {
        case VoxelModelKind::SolidCube: return model.cube() ? kSolid | kCube : 0;
        case VoxelModelKind::TransparentCube: return model.cube() ? kCube : 0;
        case VoxelModelKind::Cross: return model.cross() ? kCross : 0;
        default: return 0;
    }
}

// Reads the palette into per-entry words and flags. Returns false when no voxel of the chunk has a
// drawable model.
bool read_palette(const VoxelVolume& volume, ChunkMesher::Scratch& s) {
    const auto& palette = volume.palette();
    const auto& counts = volume.counts();
    const bool counted = counts.size() == palette.size();
    if (s.entries.size() < palette.size()) {
        s.entries.resize(palette.size());
        s.flags.resize(palette.size());
    }
    s.n_solid = s.n_clear = s.n_cross = 0;
    std::size_t drawable = 0;
    bool few = true;
    auto note = [&](std::array<std::uint16_t, ChunkMesher::Scratch::kCompareLimit>& ids, std::size_t& n,
                    std::size_t i) {
        if (n < ids.size())
            ids[n++] = static_cast<std::uint16_t>(i);
        else
            few = false;
    };
    for (std::size_t i = 0; i < palette.size(); ++i) {
        s.flags[i] = 0;
        if (counted && counts[i] == 0) continue;  // free entry: no voxel refers to it
        const VoxelVariant* variant = palette[i].get();
        const std::uint8_t flags = model_flags(variant);
        if (flags == 0) continue;
        const MeshedVoxel& model = *variant->prefab->model;
        Entry& e = s.entries[i];
        s.flags[i] = flags;
        if (flags & kCube) {
            const CubeModel* cube = model.cube();
            for (std::uint32_t f = 0; f < 6; ++f)
                e.words[f] = face_bits(f, cube->get_rotated_cube_texture(cube_face_direction(static_cast<FaceId>(f)),
                                                                          variant->rotation));
            if (flags & kSolid)
                note(s.solid_ids, s.n_solid, i);
            else
                note(s.clear_ids, s.n_clear, i);
        } else {
            const CrossModel* cross = model.cross();
            for (std::uint32_t q = 0; q < 4; ++q) e.words[q] = face_bits(6 + q, cross->layers[q / 2]);
            note(s.cross_ids, s.n_cross, i);
        }
        ++drawable;
    }
    if (!few) s.n_solid = s.n_clear = s.n_cross = ChunkMesher::Scratch::kCompareLimit + 1;
    return drawable != 0;
}

// Per line along x: which voxels are solid cubes, cubes and crosses, from a flag per palette entry.
void gather_by_table(const std::uint16_t* voxels, ChunkMesher::Scratch& s) {
    const std::uint8_t* flags = s.flags.data();
    for (std::size_t line = 0; line < kLines; ++line) {
        const std::uint16_t* v = voxels + line * 32;
        std::uint32_t solid = 0, cube = 0, cross = 0;
        for (std::uint32_t x = 0; x < 32; ++x) {
            const std::uint32_t f = flags[v[x]];
            solid |= (f & 1u) << x;
            cube |= (f >> 1 & 1u) << x;
            cross |= (f >> 2 & 1u) << x;
        }
        s.solid[line] = solid;
        s.cube[line] = cube;
        s.cross[line] = cross;
    }
}

#if defined(__SSE2__)
// The same by comparing each line against the few palette indices that carry a model, 8 voxels
// at a time.
std::uint32_t line_mask(const __m128i* v, const __m128i* ids, std::size_t n) {
    __m128i a = _mm_setzero_si128(), b = a, c = a, d = a;
    for (std::size_t i = 0; i < n; ++i) {
        a = _mm_or_si128(a, _mm_cmpeq_epi16(v[0], ids[i]));
        b = _mm_or_si128(b, _mm_cmpeq_epi16(v[1], ids[i]));
        c = _mm_or_si128(c, _mm_cmpeq_epi16(v[2], ids[i]));
        d = _mm_or_si128(d, _mm_cmpeq_epi16(v[3], ids[i]));
    }
    const auto lo = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(a, b)));
    const auto hi = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(c, d)));
    return lo | hi << 16;
}

// For palettes of at most 16 entries: a line's 32 indices packed into bytes pick their flags
// from a 16-byte table in one shuffle per 16 voxels.
__attribute__((target("ssse3"))) void gather_by_shuffle(const std::uint16_t* voxels, ChunkMesher::Scratch& s,
                                                        std::size_t palette_size) {
    alignas(16) std::uint8_t table[16] = {};
    for (std::size_t i = 0; i < palette_size; ++i) table[i] = s.flags[i];
    const __m128i t = _mm_load_si128(reinterpret_cast<const __m128i*>(table));
    const auto mask = [](__m128i lo, __m128i hi, int bit) {
        const __m128i shift = _mm_cvtsi32_si128(7 - bit);  // the flag bit to each byte's top
        return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_sll_epi16(lo, shift))) |
               static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_sll_epi16(hi, shift))) << 16;
    };
    for (std::size_t line = 0; line < kLines; ++line) {
        const auto* p = reinterpret_cast<const __m128i*>(voxels + line * 32);
        const __m128i lo = _mm_packus_epi16(_mm_loadu_si128(p), _mm_loadu_si128(p + 1));
        const __m128i hi = _mm_packus_epi16(_mm_loadu_si128(p + 2), _mm_loadu_si128(p + 3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(s.ids.data() + line * 32), lo);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(s.ids.data() + line * 32 + 16), hi);
        const __m128i flo = _mm_shuffle_epi8(t, lo), fhi = _mm_shuffle_epi8(t, hi);
        s.solid[line] = mask(flo, fhi, 0);
        s.cube[line] = mask(flo, fhi, 1);
        s.cross[line] = mask(flo, fhi, 2);
    }
}

bool has_ssse3() {
    static const bool yes = __builtin_cpu_supports("ssse3");
    return yes;
}

void gather_by_compare(const std::uint16_t* voxels, ChunkMesher::Scratch& s) {
    constexpr std::size_t L = ChunkMesher::Scratch::kCompareLimit;
    __m128i solid_ids[L], clear_ids[L], cross_ids[L];
    for (std::size_t i = 0; i < s.n_solid; ++i) solid_ids[i] = _mm_set1_epi16(static_cast<short>(s.solid_ids[i]));
    for (std::size_t i = 0; i < s.n_clear; ++i) clear_ids[i] = _mm_set1_epi16(static_cast<short>(s.clear_ids[i]));
    for (std::size_t i = 0; i < s.n_cross; ++i) cross_ids[i] = _mm_set1_epi16(static_cast<short>(s.cross_ids[i]));
    for (std::size_t line = 0; line < kLines; ++line) {
        const std::uint16_t* p = voxels + line * 32;
        const __m128i v[4] = {_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8)),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 24))};
        const std::uint32_t solid = line_mask(v, solid_ids, s.n_solid);
        s.solid[line] = solid;
        s.cube[line] = s.n_clear ? solid | line_mask(v, clear_ids, s.n_clear) : solid;
        s.cross[line] = s.n_cross ? line_mask(v, cross_ids, s.n_cross) : 0;
    }
}
#endif

}  // namespace

namespace {

// The three passes over the gathered masks, writing face words from `o` on; gives the end.
// `ids` are the palette indices, as bytes or as the volume's own 16-bit numbers.
// The cube faces of one line: for every set bit b of pos | neg in ascending order, the word of
// face `fp` if b is in pos, then that of face `fn` if b is in neg; the voxel of bit b is
// base | b << shift. Most lines have two such voxels (the chunk's border, the ground's top and
// bottom), so the first two are written without branches: a loop that ends after one, two or
// three rounds at random costs a mispredicted branch per line, the bulk of the time otherwise.
// A missing bit reads as bit 32, whose candidate word is overwritten or left past the end.
template <typename Index>
[[gnu::always_inline]] inline std::uint32_t* emit_line(std::uint32_t* o, const Index* ids, const Entry* entries,
                                                       std::uint32_t base, unsigned shift, std::uint64_t pos,
                                                       std::uint64_t neg, unsigned fp, unsigned fn) {
    std::uint64_t any = pos | neg;
    for (int k = 0; k < 2; ++k) {
        const auto b = static_cast<std::uint32_t>(std::countr_zero(any | std::uint64_t{1} << 32));
        const std::uint32_t idx = (base | b << shift) & (kChunkVoxels - 1);
        const Entry& e = entries[ids[idx]];
        *o = e.words[fp] | idx;
        o += pos >> b & 1;
        *o = e.words[fn] | idx;
        o += neg >> b & 1;
        any &= any - 1;
    }
    for (; any != 0; any &= any - 1) {
        const auto b = static_cast<std::uint32_t>(std::countr_zero(any));
        const std::uint32_t idx = base | b << shift;
        const Entry& e = entries[ids[idx]];
        *o = e.words[fp] | idx;
        o += pos >> b & 1;
        *o = e.words[fn] | idx;
        o += neg >> b & 1;
    }
    return o;
}

template <typename Index>
std::uint32_t* emit_faces(const Index* ids, ChunkMesher::Scratch& s, std::uint32_t* o) {
    const Entry* entries = s.entries.data();

    // Lines along x: faces 0 (+x) then 3 (-x), or the four cross quads.
    for (std::uint32_t line = 0; line < kLines; ++line) {
        const std::uint32_t cube = s.cube[line], cross = s.cross[line];
        if ((cube | cross) == 0) continue;
        const std::uint32_t solid = s.solid[line];
        const std::uint32_t pos = cube & ~(solid >> 1);  // x = 31 has no neighbour in the chunk
        const std::uint32_t neg = cube & ~(solid << 1);  // nor has x = 0
        const std::uint32_t base = line << 5;
        if (cross == 0) {
            o = emit_line(o, ids, entries, base, 0, pos, neg, 0, 3);
            continue;
        }
        for (std::uint32_t any = pos | neg | cross; any != 0; any &= any - 1) {
            const auto x = static_cast<std::uint32_t>(std::countr_zero(any));
            const std::uint32_t idx = base | x;
            const Entry& e = entries[ids[idx]];
            if (cross >> x & 1) {
                o[0] = e.words[0] | idx;
                o[1] = e.words[1] | idx;
                o[2] = e.words[2] | idx;
                o[3] = e.words[3] | idx;
                o += 4;
            } else {
                *o = e.words[0] | idx;
                o += pos >> x & 1;
                *o = e.words[3] | idx;
                o += neg >> x & 1;
            }
        }
    }

    // Lines along y: faces 1 (+y) then 4 (-y). The x-line masks of one z slice, shifted by a row,
    // give the faces; a transpose turns them into lines along y for the output order.
    std::uint64_t* rows = s.rows.data();
    for (std::uint32_t z = 0; z < 32; ++z) {
        const std::uint32_t* cube = &s.cube[z * 32];
        const std::uint32_t* solid = &s.solid[z * 32];
        std::uint64_t seen = 0;
        for (std::uint32_t y = 0; y < 32; ++y) {
            const std::uint64_t pos = cube[y] & ~(y < 31 ? solid[y + 1] : 0u);
            const std::uint64_t neg = cube[y] & ~(y > 0 ? solid[y - 1] : 0u);
            rows[y] = pos | neg << 32;
            seen |= rows[y];
        }
        if (seen == 0) continue;
        transpose32x2(rows);
        for (std::uint32_t x = 0; x < 32; ++x) {
            const auto pos = static_cast<std::uint32_t>(rows[x]), neg = static_cast<std::uint32_t>(rows[x] >> 32);
            o = emit_line(o, ids, entries, x | z << 10, 5, pos, neg, 1, 4);
        }
    }

    // Lines along z: faces 2 (+z) then 5 (-z), from the x-line masks of one y row across z.
    for (std::uint32_t y = 0; y < 32; ++y) {
        std::uint64_t seen = 0;
        for (std::uint32_t z = 0; z < 32; ++z) {
            const std::uint32_t cube = s.cube[z * 32 + y];
            const std::uint64_t pos = cube & ~(z < 31 ? s.solid[(z + 1) * 32 + y] : 0u);
            const std::uint64_t neg = cube & ~(z > 0 ? s.solid[(z - 1) * 32 + y] : 0u);
            rows[z] = pos | neg << 32;
            seen |= rows[z];
        }
        if (seen == 0) continue;
        transpose32x2(rows);
        for (std::uint32_t x = 0; x < 32; ++x) {
            const auto pos = static_cast<std::uint32_t>(rows[x]), neg = static_cast<std::uint32_t>(rows[x] >> 32);
            o = emit_line(o, ids, entries, x | y << 5, 10, pos, neg, 2, 5);
        }
    }

    return o;
}

}  // namespace

bool has_drawable_voxels(const VoxelVolume& volume) {
    const auto& palette = volume.palette();
    const auto& counts = volume.counts();
    for (std::size_t i = 0; i < palette.size(); ++i)
        if ((i >= counts.size() || counts[i] != 0) && model_flags(palette[i].get()) != 0) return true;
    return false;
}

std::span<const VoxelFace> ChunkMesher::collect_vertices(const Chunk& chunk) { return collect_vertices(chunk.volume); }

std::span<const VoxelFace> ChunkMesher::collect_vertices(const VoxelVolume& volume) {
    Scratch& s = *s_;
    if (!s.out) s.out = std::make_unique_for_overwrite<std::uint32_t[]>(kMaxFaces + 2);
    const VoxelVolume::VoxelArray& voxel_list = volume.voxels();
    if (voxel_list.size() != kChunkVoxels || !read_palette(volume, s)) return {};
    const std::uint16_t* voxels = voxel_list.data();

    bool bytes = false;
#if defined(__SSE2__)
    bytes = volume.palette().size() <= 16 && has_ssse3();
    if (bytes)
        gather_by_shuffle(voxels, s, volume.palette().size());
    else if (s.n_solid <= Scratch::kCompareLimit && s.n_clear <= Scratch::kCompareLimit &&
        s.n_cross <= Scratch::kCompareLimit)
        gather_by_compare(voxels, s);
    else
        gather_by_table(voxels, s);
#else
    gather_by_table(voxels, s);
#endif

    std::uint32_t* const first = s.out.get();
    std::uint32_t* const o = bytes ? emit_faces(s.ids.data(), s, first) : emit_faces(voxels, s, first);
    return {first, static_cast<std::size_t>(o - first)};
}

std::vector<VoxelFace> collect_vertices(const Chunk& chunk) {
    thread_local ChunkMesher mesher;
    const auto faces = mesher.collect_vertices(chunk);
    return {faces.begin(), faces.end()};
}

}  // namespace kest
