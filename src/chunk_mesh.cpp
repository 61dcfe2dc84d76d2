#include "chunk_mesh.hpp"

#include <bit>

#include "chunk.hpp"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace kest {

namespace {

constexpr std::size_t kLines = 32 * 32;

// Flag bits per palette entry, placed at the top of the byte so that a byte's sign bit (what a
// byte mask instruction reads) is the solid flag, and adding the byte to itself moves the next
// flag up.
enum : std::uint8_t { kSolid = 0x80, kCube = 0x40, kCross = 0x20 };

// Line masks are doubled: the voxel at step i of a line owns bits 2i and 2i + 1. For a face mask
// bit 2i is its face toward +axis and bit 2i + 1 its face toward -axis, so walking the set bits in
// ascending order gives the words in output order.
constexpr std::uint64_t kEven = 0x5555555555555555ull;
constexpr std::uint64_t kOdd = ~kEven;
// Set in the unconditional rounds so that an empty mask still names a voxel of the chunk.
constexpr std::uint64_t kTop = std::uint64_t{1} << 63;

// A line's face mask from its doubled cube mask and the doubled solid masks of the voxels after
// (toward +axis) and before it: a cube face shows unless a solid cube lies across it.
constexpr std::uint64_t face_mask(std::uint64_t cube, std::uint64_t solid_after, std::uint64_t solid_before) {
    return cube & ~((solid_after & kEven) | (solid_before & kOdd));
}

constexpr std::uint32_t face_bits(std::uint32_t face, std::uint32_t layer) {
    return pack_voxel_face(0, 0, 0, face, layer);
}

// The face masks of one slice of 32 lines, turned into the lines across them. `cube` holds the
// slice's 32 doubled cube masks, `solid` its solid masks, readable one line before and after the
// slice. Line i's faces are those not covered by a solid cube on line i + 1 (toward +axis) or
// i - 1; the slice's first and last lines have nothing past them. The 32 face masks are then
// transposed, bit 2x + h of mask i moving to bit 2i + h of row x, into `rows`. Gives false, with
// `rows` unspecified, when the slice has no face.
//
// The transpose swaps row bit j with column bit j + 1 for each j: rows k and k + J exchange the
// bits that stand 2J apart.
template <unsigned J>
constexpr std::uint64_t kSwapMask = J == 16  ? 0x00000000FFFFFFFFull
                                    : J == 8 ? 0x0000FFFF0000FFFFull
                                    : J == 4 ? 0x00FF00FF00FF00FFull
                                    : J == 2 ? 0x0F0F0F0F0F0F0F0Full
                                             : 0x3333333333333333ull;

[[maybe_unused]] bool face_rows_portable(const std::uint64_t* cube, const std::uint64_t* solid, std::uint64_t* a) {
    std::uint64_t seen = 0;
    for (unsigned i = 0; i < 32; ++i) {
        a[i] = face_mask(cube[i], i < 31 ? solid[i + 1] : 0, i > 0 ? solid[i - 1] : 0);
        seen |= a[i];
    }
    if (seen == 0) return false;
    const auto step = [a]<unsigned J>() {
        for (unsigned k = 0; k < 32; k = ((k | J) + 1) & ~J) {
            const std::uint64_t t = ((a[k] >> 2 * J) ^ a[k | J]) & kSwapMask<J>;
            a[k | J] ^= t;
            a[k] ^= t << 2 * J;
        }
    };
    step.template operator()<16>();
    step.template operator()<8>();
    step.template operator()<4>();
    step.template operator()<2>();
    step.template operator()<1>();
    return true;
}

#if defined(__SSE2__)
// Two rows per register. Steps with J >= 2 pair whole registers J / 2 apart.
template <unsigned J>
inline void swap_registers_sse2(__m128i* r) {
    constexpr unsigned d = J / 2;
    const __m128i m = _mm_set1_epi64x(static_cast<long long>(kSwapMask<J>));
    for (unsigned b = 0; b < 16; b += 2 * d)
        for (unsigned i = 0; i < d; ++i) {
            __m128i& lo = r[b + i];
            __m128i& hi = r[b + i + d];
            const __m128i t = _mm_and_si128(_mm_xor_si128(_mm_srli_epi64(lo, 2 * J), hi), m);
            hi = _mm_xor_si128(hi, t);
            lo = _mm_xor_si128(lo, _mm_slli_epi64(t, 2 * J));
        }
}

bool face_rows_sse2(const std::uint64_t* cube, const std::uint64_t* solid, std::uint64_t* a) {
    const auto load = [](const std::uint64_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
    const __m128i even = _mm_set1_epi64x(static_cast<long long>(kEven));
    __m128i r[16];
    __m128i seen = _mm_setzero_si128();
    for (unsigned i = 0; i < 16; ++i) {
        __m128i after = load(solid + 2 * i + 1), before = load(solid + 2 * i - 1);
        if (i == 15) after = _mm_unpacklo_epi64(after, _mm_setzero_si128());  // nothing past the last line
        if (i == 0) before = _mm_unpackhi_epi64(_mm_setzero_si128(), before);
        const __m128i hidden = _mm_or_si128(_mm_and_si128(after, even), _mm_andnot_si128(even, before));
        r[i] = _mm_andnot_si128(hidden, load(cube + 2 * i));
        seen = _mm_or_si128(seen, r[i]);
    }
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(seen, _mm_setzero_si128())) == 0xFFFF) return false;
    swap_registers_sse2<16>(r);
    swap_registers_sse2<8>(r);
    swap_registers_sse2<4>(r);
    swap_registers_sse2<2>(r);
    // Rows 2i and 2i + 1 share a register: pair them up across two registers first.
    const __m128i m = _mm_set1_epi64x(static_cast<long long>(kSwapMask<1>));
    for (unsigned i = 0; i < 16; i += 2) {
        __m128i lo = _mm_unpacklo_epi64(r[i], r[i + 1]);
        __m128i hi = _mm_unpackhi_epi64(r[i], r[i + 1]);
        const __m128i t = _mm_and_si128(_mm_xor_si128(_mm_srli_epi64(lo, 2), hi), m);
        hi = _mm_xor_si128(hi, t);
        lo = _mm_xor_si128(lo, _mm_slli_epi64(t, 2));
        r[i] = _mm_unpacklo_epi64(lo, hi);
        r[i + 1] = _mm_unpackhi_epi64(lo, hi);
    }
    for (unsigned i = 0; i < 16; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(a + 2 * i), r[i]);
    return true;
}

#define KEST_AVX2 __attribute__((target("avx2,bmi,bmi2,popcnt")))

KEST_AVX2 inline void swap_avx2(__m256i& lo, __m256i& hi, __m256i m, int shift) {
    const __m256i t = _mm256_and_si256(_mm256_xor_si256(_mm256_srli_epi64(lo, shift), hi), m);
    hi = _mm256_xor_si256(hi, t);
    lo = _mm256_xor_si256(lo, _mm256_slli_epi64(t, shift));
}

// Rows 4i..4i + 3 and 4i + 4..4i + 7: J = 2 swaps the 128-bit halves, J = 1 the 64-bit halves.
KEST_AVX2 inline void swap_within_avx2(__m256i& a, __m256i& b) {
    __m256i lo = _mm256_permute2x128_si256(a, b, 0x20);
    __m256i hi = _mm256_permute2x128_si256(a, b, 0x31);
    swap_avx2(lo, hi, _mm256_set1_epi64x(static_cast<long long>(kSwapMask<2>)), 4);
    __m256i even = _mm256_unpacklo_epi64(lo, hi);
    __m256i odd = _mm256_unpackhi_epi64(lo, hi);
    swap_avx2(even, odd, _mm256_set1_epi64x(static_cast<long long>(kSwapMask<1>)), 2);
    lo = _mm256_unpacklo_epi64(even, odd);
    hi = _mm256_unpackhi_epi64(even, odd);
    a = _mm256_permute2x128_si256(lo, hi, 0x20);
    b = _mm256_permute2x128_si256(lo, hi, 0x31);
}

// Face masks of lines 4i..4i + 3; the first and last block have nothing before or after them.
template <unsigned I>
KEST_AVX2 inline __m256i face_block_avx2(const std::uint64_t* cube, const std::uint64_t* solid, __m256i even) {
    __m256i after = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(solid + 4 * I + 1));
    __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(solid + 4 * I - 1));
    if constexpr (I == 7) after = _mm256_blend_epi32(after, _mm256_setzero_si256(), 0xC0);
    if constexpr (I == 0) before = _mm256_blend_epi32(before, _mm256_setzero_si256(), 0x03);
    const __m256i hidden = _mm256_or_si256(_mm256_and_si256(after, even), _mm256_andnot_si256(even, before));
    return _mm256_andnot_si256(hidden, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cube + 4 * I)));
}

// Four rows per register, in named registers: the compiler copies an array through the stack.
// J >= 4 pairs registers J / 4 apart.
KEST_AVX2 bool face_rows_avx2(const std::uint64_t* cube, const std::uint64_t* solid, std::uint64_t* a) {
    const __m256i even = _mm256_set1_epi64x(static_cast<long long>(kEven));
    __m256i r0 = face_block_avx2<0>(cube, solid, even), r1 = face_block_avx2<1>(cube, solid, even),
            r2 = face_block_avx2<2>(cube, solid, even), r3 = face_block_avx2<3>(cube, solid, even),
            r4 = face_block_avx2<4>(cube, solid, even), r5 = face_block_avx2<5>(cube, solid, even),
            r6 = face_block_avx2<6>(cube, solid, even), r7 = face_block_avx2<7>(cube, solid, even);
    const __m256i seen = _mm256_or_si256(_mm256_or_si256(_mm256_or_si256(r0, r1), _mm256_or_si256(r2, r3)),
                                         _mm256_or_si256(_mm256_or_si256(r4, r5), _mm256_or_si256(r6, r7)));
    if (_mm256_testz_si256(seen, seen)) return false;
    const __m256i m16 = _mm256_set1_epi64x(static_cast<long long>(kSwapMask<16>));
    swap_avx2(r0, r4, m16, 32);
    swap_avx2(r1, r5, m16, 32);
    swap_avx2(r2, r6, m16, 32);
    swap_avx2(r3, r7, m16, 32);
    const __m256i m8 = _mm256_set1_epi64x(static_cast<long long>(kSwapMask<8>));
    swap_avx2(r0, r2, m8, 16);
    swap_avx2(r1, r3, m8, 16);
    swap_avx2(r4, r6, m8, 16);
    swap_avx2(r5, r7, m8, 16);
    const __m256i m4 = _mm256_set1_epi64x(static_cast<long long>(kSwapMask<4>));
    swap_avx2(r0, r1, m4, 8);
    swap_avx2(r2, r3, m4, 8);
    swap_avx2(r4, r5, m4, 8);
    swap_avx2(r6, r7, m4, 8);
    swap_within_avx2(r0, r1);
    swap_within_avx2(r2, r3);
    swap_within_avx2(r4, r5);
    swap_within_avx2(r6, r7);
    auto* out = reinterpret_cast<__m256i*>(a);
    _mm256_store_si256(out, r0);
    _mm256_store_si256(out + 1, r1);
    _mm256_store_si256(out + 2, r2);
    _mm256_store_si256(out + 3, r3);
    _mm256_store_si256(out + 4, r4);
    _mm256_store_si256(out + 5, r5);
    _mm256_store_si256(out + 6, r6);
    _mm256_store_si256(out + 7, r7);
    return true;
}
#endif

}  // namespace

struct ChunkMesher::Scratch {
    // Face words without the position, by palette index: per pass a table of word pairs (face
    // toward +axis, then -axis; 8 bytes, so one scaled index finds them), and the four cross quads.
    std::size_t capacity = 0;
    std::vector<std::uint32_t> pair_words;   // 3 passes * capacity * 2
    std::vector<std::uint32_t> cross_words;  // capacity * 4
    const std::uint32_t* pairs(unsigned pass) const { return pair_words.data() + pass * capacity * 2; }
    std::vector<std::uint8_t> flags;   // by palette index
    // Palette indices that carry a model, by kind; used while they are few.
    static constexpr std::size_t kCompareLimit = 16;
    std::array<std::uint16_t, kCompareLimit> solid_ids{}, clear_ids{}, cross_ids{};
    std::size_t n_solid = 0, n_clear = 0, n_cross = 0;
    // Doubled masks per line along x, by z * 32 + y (solid cube, any cube, cross), and the first
    // two again by y * 32 + z, so that the slices of both other passes are 32 lines in a row. The
    // solid masks keep a word before and after them, so that a slice's lines and their neighbours
    // can be read as whole blocks.
    std::array<std::uint64_t, kLines + 2> solid_by_zy{}, solid_by_yz{};
    std::array<std::uint64_t, kLines> cube_by_zy{}, cube_by_yz{}, cross{};
    alignas(32) std::array<std::uint64_t, 32> rows{};  // one slice's face masks

    std::uint64_t* solid() { return solid_by_zy.data() + 1; }
    std::uint64_t* solid_t() { return solid_by_yz.data() + 1; }
    void set_line(std::size_t line, std::uint64_t solid_mask, std::uint64_t cube_mask, std::uint64_t cross_mask) {
        const std::size_t t = (line & 31) << 5 | line >> 5;
        solid()[line] = solid_mask;
        solid_t()[t] = solid_mask;
        cube_by_zy[line] = cube_mask;
        cube_by_yz[t] = cube_mask;
        cross[line] = cross_mask;
    }
    // The palette indices as bytes when the palette has at most 16 entries: half the cache
    // footprint for the per-face look-ups.
    std::array<std::uint8_t, kChunkVoxels> ids{};
    // Worst case plus slack: the kernel stores two candidate words before deciding to keep them.
    std::unique_ptr<std::uint32_t[]> out;
};

ChunkMesher::ChunkMesher() : ChunkMesher(best_mesher_path()) {}
ChunkMesher::ChunkMesher(MesherPath path)
    : s_(std::make_unique<Scratch>()), path_(mesher_path_supported(path) ? path : MesherPath::Baseline) {}
ChunkMesher::~ChunkMesher() = default;
ChunkMesher::ChunkMesher(ChunkMesher&&) noexcept = default;
ChunkMesher& ChunkMesher::operator=(ChunkMesher&&) noexcept = default;

namespace {

// What the AVX2 kernel's functions are compiled for, and whether the system saves the registers.
bool cpu_runs_avx2_kernel() {
#if defined(__SSE2__)
    __builtin_cpu_init();  // in case this runs before the runtime has looked
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
           __builtin_cpu_supports("popcnt");
#else
    return false;
#endif
}

}  // namespace

bool mesher_path_supported(MesherPath path) {
    static const bool avx2 = cpu_runs_avx2_kernel();
    switch (path) {
        case MesherPath::Baseline: return true;
        case MesherPath::Avx2: return avx2;
    }
    return false;
}

MesherPath best_mesher_path() {
    return mesher_path_supported(MesherPath::Avx2) ? MesherPath::Avx2 : MesherPath::Baseline;
}

namespace {

using Scratch = ChunkMesher::Scratch;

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
bool read_palette(const MeshSource& source, Scratch& s) {
    const auto& palette = source.palette;
    const auto& counts = source.counts;
    const bool counted = counts.size() == palette.size();
    if (s.capacity < palette.size()) {
        s.capacity = palette.size();
        s.pair_words.resize(3 * s.capacity * 2);
        s.cross_words.resize(s.capacity * 4);
        s.flags.resize(s.capacity);
    }
    s.n_solid = s.n_clear = s.n_cross = 0;
    std::size_t drawable = 0;
    bool few = true;
    auto note = [&](std::array<std::uint16_t, Scratch::kCompareLimit>& ids, std::size_t& n, std::size_t i) {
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
        s.flags[i] = flags;
        if (flags & kCube) {
            const CubeModel* cube = model.cube();
            for (std::uint32_t f = 0; f < 6; ++f)  // pass f % 3, toward -axis from face 3 on
                s.pair_words[(f % 3 * s.capacity + i) * 2 + f / 3] = face_bits(
                    f, cube->get_rotated_cube_texture(cube_face_direction(static_cast<FaceId>(f)), variant->rotation));
            if (flags & kSolid)
                note(s.solid_ids, s.n_solid, i);
            else
                note(s.clear_ids, s.n_clear, i);
        } else {
            const CrossModel* cross = model.cross();
            for (std::uint32_t q = 0; q < 4; ++q) s.cross_words[i * 4 + q] = face_bits(6 + q, cross->layers[q / 2]);
            note(s.cross_ids, s.n_cross, i);
        }
        ++drawable;
    }
    if (!few) s.n_solid = s.n_clear = s.n_cross = Scratch::kCompareLimit + 1;
    return drawable != 0;
}

// Per line along x: which voxels are solid cubes, cubes and crosses, from a flag per palette entry.
void gather_by_table(const std::uint16_t* voxels, Scratch& s) {
    const std::uint8_t* flags = s.flags.data();
    for (std::size_t line = 0; line < kLines; ++line) {
        const std::uint16_t* v = voxels + line * 32;
        std::uint64_t solid = 0, cube = 0, cross = 0;
        for (unsigned x = 0; x < 32; ++x) {
            const std::uint64_t f = flags[v[x]];
            solid |= (f >> 7 & 1) * 3 << 2 * x;
            cube |= (f >> 6 & 1) * 3 << 2 * x;
            cross |= (f >> 5 & 1) * 3 << 2 * x;
        }
        s.set_line(line, solid, cube, cross);
    }
}

#if defined(__SSE2__)
// The same by comparing each line against the few palette indices that carry a model, 8 voxels
// at a time. A 16-bit compare fills both bytes of a voxel, so the byte mask comes out doubled.
std::uint64_t line_mask(const __m128i* v, const __m128i* ids, std::size_t n) {
    __m128i a = _mm_setzero_si128(), b = a, c = a, d = a;
    for (std::size_t i = 0; i < n; ++i) {
        a = _mm_or_si128(a, _mm_cmpeq_epi16(v[0], ids[i]));
        b = _mm_or_si128(b, _mm_cmpeq_epi16(v[1], ids[i]));
        c = _mm_or_si128(c, _mm_cmpeq_epi16(v[2], ids[i]));
        d = _mm_or_si128(d, _mm_cmpeq_epi16(v[3], ids[i]));
    }
    const auto mask = [](__m128i x) { return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(x))); };
    return mask(a) | mask(b) << 16 | mask(c) << 32 | mask(d) << 48;
}

void gather_by_compare(const std::uint16_t* voxels, Scratch& s) {
    constexpr std::size_t L = Scratch::kCompareLimit;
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
        const std::uint64_t solid = line_mask(v, solid_ids, s.n_solid);
        s.set_line(line, solid, s.n_clear ? solid | line_mask(v, clear_ids, s.n_clear) : solid,
                   s.n_cross ? line_mask(v, cross_ids, s.n_cross) : 0);
    }
}

// For palettes of at most 16 entries: a line's 32 indices packed into bytes pick their flags from
// a 16-byte table in one shuffle. The pack leaves the quarters in the order 0, 2, 1, 3, which is
// the order in which unpacking each half with itself gives the doubled masks.
KEST_AVX2 inline std::uint64_t doubled_mask_avx2(__m256i lo, __m256i hi) {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(lo))) |
           static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(hi))) << 32;
}

KEST_AVX2 void gather_by_shuffle_avx2(const std::uint16_t* voxels, Scratch& s, std::size_t palette_size) {
    alignas(16) std::uint8_t table[16] = {};
    for (std::size_t i = 0; i < palette_size; ++i) table[i] = s.flags[i];
    const __m256i t = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(table)));
    for (std::size_t line = 0; line < kLines; ++line) {
        const auto* p = reinterpret_cast<const __m256i*>(voxels + line * 32);
        const __m256i packed = _mm256_packus_epi16(_mm256_loadu_si256(p), _mm256_loadu_si256(p + 1));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(s.ids.data() + line * 32),
                            _mm256_permute4x64_epi64(packed, 0xD8));
        const __m256i f = _mm256_shuffle_epi8(t, packed);
        __m256i lo = _mm256_unpacklo_epi8(f, f), hi = _mm256_unpackhi_epi8(f, f);
        const std::uint64_t solid = doubled_mask_avx2(lo, hi);
        lo = _mm256_add_epi8(lo, lo);
        hi = _mm256_add_epi8(hi, hi);
        const std::uint64_t cube = doubled_mask_avx2(lo, hi);
        lo = _mm256_add_epi8(lo, lo);
        hi = _mm256_add_epi8(hi, hi);
        s.set_line(line, solid, cube, doubled_mask_avx2(lo, hi));
    }
}
#endif

// The words of one line's faces, from its face mask `m` (see kEven): the voxel at step i is
// base | i << shift, and the word of its face toward +axis is `pairs[id * 2]`, toward -axis the
// word after it.
// Most lines have at most two faces (a run of ground ends at the chunk's border or the surface),
// so the first two are written without branches: a loop that ends after one or two rounds at
// random costs a mispredicted branch per line. A missing face reads as the line's last voxel,
// whose candidate word is overwritten by the next line or left past the end.
template <bool kPopcnt, typename Index>
[[gnu::always_inline]] inline std::uint32_t* emit_line(std::uint32_t* o, const Index* ids, const std::uint32_t* pairs,
                                                       std::uint32_t base, unsigned shift, std::uint64_t m) {
    const auto word = [&](unsigned k) {
        const std::size_t idx = base | std::size_t{k >> 1} << shift;
        return pairs[std::size_t{ids[idx]} * 2 + (k & 1)] | static_cast<std::uint32_t>(idx);
    };
    const std::uint64_t m1 = m & (m - 1), m2 = m1 & (m1 - 1);
    o[0] = word(static_cast<unsigned>(__builtin_ctzll(m | kTop)));
    o[1] = word(static_cast<unsigned>(__builtin_ctzll(m1 | kTop)));
    if (m2 == 0) [[likely]] {
        if constexpr (kPopcnt)
            return o + std::popcount(m);
        else
            return o + (m != 0) + (m1 != 0);
    }
    o += 2;
    // The rest face by face, or voxel by voxel where most voxels show both faces (one look-up then
    // serves two words).
    const std::uint64_t voxels = (m2 | m2 >> 1) & kEven;
    if (5 * std::popcount(voxels) >= 3 * std::popcount(m2)) {
        for (m = m2; m != 0;) {
            const std::uint64_t n = m & (m - 1);
            o[0] = word(static_cast<unsigned>(__builtin_ctzll(m)));
            o[1] = word(static_cast<unsigned>(__builtin_ctzll(n | kTop)));
            o += 1 + (n != 0);
            m = n & (n - 1);
        }
        return o;
    }
    for (std::uint64_t v = voxels; v != 0; v &= v - 1) {
        const auto k = static_cast<unsigned>(__builtin_ctzll(v));  // even: k / 2 << shift in one shift
        const std::size_t idx = base | (shift == 0 ? std::size_t{k >> 1} : std::size_t{k} << (shift - 1));
        const std::uint32_t* w = pairs + std::size_t{ids[idx]} * 2;
        const auto faces = static_cast<unsigned>(m2 >> k) & 3;  // 1: toward +axis, 2: -axis, 3: both
        *o = w[0] | static_cast<std::uint32_t>(idx);
        o += faces & 1;
        *o = w[1] | static_cast<std::uint32_t>(idx);
        o += faces >> 1;
    }
    return o;
}

// A line along x with crosses (bit pairs set in `cross`): voxel by voxel, a cross's four words
// from `cross_words[id * 4]`, a cube's faces as above.
template <typename Index>
std::uint32_t* emit_cross_line(std::uint32_t* o, const Index* ids, const std::uint32_t* pairs,
                               const std::uint32_t* cross_words, std::uint32_t base, std::uint64_t m,
                               std::uint64_t cross) {
    for (std::uint64_t voxels = (m | m >> 1 | cross) & kEven; voxels != 0; voxels &= voxels - 1) {
        const auto k = static_cast<unsigned>(__builtin_ctzll(voxels));
        const std::uint32_t idx = base | k >> 1;
        const std::uint32_t id = ids[idx];
        if (cross >> k & 1) {
            for (unsigned q = 0; q < 4; ++q) o[q] = cross_words[id * 4 + q] | idx;
            o += 4;
            continue;
        }
        const auto pair = static_cast<unsigned>(m >> k);
        *o = pairs[id * 2] | idx;
        o += pair & 1;
        *o = pairs[id * 2 + 1] | idx;
        o += pair >> 1 & 1;
    }
    return o;
}

// The three passes over the gathered masks, writing face words from `o` on; gives the end.
// `ids` are the palette indices, as bytes or as the volume's own 16-bit numbers.
template <bool kPopcnt, bool (*FaceRows)(const std::uint64_t*, const std::uint64_t*, std::uint64_t*), typename Index>
[[gnu::always_inline]] inline std::uint32_t* emit_faces(const Index* ids, Scratch& s, std::uint32_t* o) {
    // Lines along x: faces 0 (+x) then 3 (-x), or the four cross quads. Within a line the
    // neighbours are the masks shifted by one voxel (two bits); nothing lies past either end.
    const std::uint64_t* solid = s.solid();
    for (std::uint32_t line = 0; line < kLines; ++line) {
        const std::uint64_t cube = s.cube_by_zy[line], cross = s.cross[line];
        if ((cube | cross) == 0) continue;
        const std::uint64_t m = face_mask(cube, solid[line] >> 2, solid[line] << 2);
        if (cross == 0)
            o = emit_line<kPopcnt>(o, ids, s.pairs(0), line << 5, 0, m);
        else
            o = emit_cross_line(o, ids, s.pairs(0), s.cross_words.data(), line << 5, m, cross);
    }

    // Lines along y: faces 1 (+y) then 4 (-y), from the x lines of one z slice against the lines
    // above and below, turned into lines along y.
    std::uint64_t* rows = s.rows.data();
    for (std::uint32_t z = 0; z < 32; ++z) {
        if (!FaceRows(&s.cube_by_zy[z * 32], solid + z * 32, rows)) continue;
        for (std::uint32_t x = 0; x < 32; ++x) o = emit_line<kPopcnt>(o, ids, s.pairs(1), x | z << 10, 5, rows[x]);
    }

    // Lines along z: faces 2 (+z) then 5 (-z), the same from the x lines of one y row across z.
    const std::uint64_t* solid_t = s.solid_t();
    for (std::uint32_t y = 0; y < 32; ++y) {
        if (!FaceRows(&s.cube_by_yz[y * 32], solid_t + y * 32, rows)) continue;
        for (std::uint32_t x = 0; x < 32; ++x) o = emit_line<kPopcnt>(o, ids, s.pairs(2), x | y << 5, 10, rows[x]);
    }

    return o;
}

// The masks of a palette too large for byte look-ups, from its indices with models if they are few.
void gather_wide(const std::uint16_t* voxels, Scratch& s) {
#if defined(__SSE2__)
    constexpr std::size_t L = Scratch::kCompareLimit;
    if (s.n_solid <= L && s.n_clear <= L && s.n_cross <= L) return gather_by_compare(voxels, s);
#endif
    gather_by_table(voxels, s);
}

// One kernel per instruction set. The baseline one runs on every x86-64 machine (and, without the
// SSE2 parts, anywhere else).
std::uint32_t* mesh_baseline(const std::uint16_t* voxels, Scratch& s, std::uint32_t* o) {
    gather_wide(voxels, s);
#if defined(__SSE2__)
    return emit_faces<false, face_rows_sse2>(voxels, s, o);
#else
    return emit_faces<false, face_rows_portable>(voxels, s, o);
#endif
}

#if defined(__SSE2__)
KEST_AVX2 std::uint32_t* mesh_avx2(const std::uint16_t* voxels, Scratch& s, std::uint32_t* o, std::size_t palette_size) {
    if (palette_size <= 16) {
        gather_by_shuffle_avx2(voxels, s, palette_size);
        return emit_faces<true, face_rows_avx2>(s.ids.data(), s, o);
    }
    gather_wide(voxels, s);
    return emit_faces<true, face_rows_avx2>(voxels, s, o);
}
#endif

}  // namespace

namespace {

// Whether palette entry i is in use (no count, or a count above 0) and has a model that gives faces.
bool entry_draws(const VoxelVolume& volume, std::size_t i) {
    const auto& counts = volume.counts();
    return (i >= counts.size() || counts[i] != 0) && model_flags(volume.palette()[i].get()) != 0;
}

}  // namespace

bool has_drawable_voxels(const VoxelVolume& volume) {
    for (std::size_t i = 0; i < volume.palette().size(); ++i)
        if (entry_draws(volume, i)) return true;
    return false;
}

bool drawable_palette(const VoxelVolume& volume, std::vector<std::shared_ptr<const VoxelVariant>>& out) {
    const auto& palette = volume.palette();
    out.clear();
    out.resize(palette.size());
    bool any = false;
    for (std::size_t i = 0; i < palette.size(); ++i) {
        const bool draws = entry_draws(volume, i);
        if (draws) out[i] = palette[i];
        any |= draws;
    }
    return any;
}

std::span<const VoxelFace> ChunkMesher::collect_vertices(const Chunk& chunk) { return collect_vertices(chunk.volume); }

std::span<const VoxelFace> ChunkMesher::collect_vertices(const VoxelVolume& volume) {
    return collect_vertices(MeshSource{volume.voxels(), volume.palette(), volume.counts()});
}

std::span<const VoxelFace> ChunkMesher::collect_vertices(const MeshSource& source) {
    Scratch& s = *s_;
    if (!s.out) s.out = std::make_unique_for_overwrite<std::uint32_t[]>(kMaxFaces + 2);
    if (source.voxels.size() != kChunkVoxels || !read_palette(source, s)) return {};
    const std::uint16_t* voxels = source.voxels.data();

    std::uint32_t* const first = s.out.get();
    std::uint32_t* o = nullptr;
#if defined(__SSE2__)
    if (path_ == MesherPath::Avx2)
        o = mesh_avx2(voxels, s, first, source.palette.size());
    else
#endif
        o = mesh_baseline(voxels, s, first);
    return {first, static_cast<std::size_t>(o - first)};
}

std::vector<VoxelFace> collect_vertices(const Chunk& chunk) {
    thread_local ChunkMesher mesher;
    const auto faces = mesher.collect_vertices(chunk);
    return {faces.begin(), faces.end()};
}

}  // namespace kest
