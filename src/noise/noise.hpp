#pragma once
// Coherent noise for terrain: surflet gradient noise, a ridged multifractal over it, scale and bias,
// terrace, and planar noise maps.
//
// How terrain generation uses it, once per chunk (x, y, z):
//
//     const noise::TerrainNoise terrain(world.seed);   // cheap, no allocation; the same seed always
//                                                      // gives the same function
//     noise::ChunkNoiseMap map;                        // 8 KiB; a reused one is simply overwritten
//     terrain.fill_chunk_map(chunk.x, chunk.z, map);   // map.at(i, j) = terrain.get(x + i/32, z + j/32, 0)
//     for (int lx = 0; lx < 32; ++lx)
//         for (int lz = 0; lz < 32; ++lz) {
//             const std::int64_t h = noise::column_height(map.at(lx, lz));  // -5 ..= 35
//             ... Floor at world y 0, Stone up to h - 2, Dirt at h - 1, Grass at h ...
//         }
//
// `TerrainNoise` is the fixed combination: octave i of the base noise is seeded with
// uint32(world_seed >> 32) + i, then the 3-octave ridged multifractal (frequency 0.1, lacunarity 2.16,
// persistence 0.5, attenuation 2), then value * 20 + 15, then a terrace on -5, 15, 20, 35. Its values
// lie in [-5, 35]. The world's z goes into the noise's y argument; the noise's z is 0.
//
// All evaluation is pure, allocation-free and bit-for-bit deterministic for a seed: plain IEEE
// arithmetic plus floor/fabs/fmod/fmin/fmax, which are exact, so the values do not depend on the
// optimisation level or the maths library. Building a TerrainNoise costs about 2 us (three table
// shuffles) and a chunk map about 70 us, so building it anew for every chunk is fine; keeping one per
// seed gives the same values. The building blocks are public so that they can be tested and reused;
// errors in their parameters come back as text rather than as a half-built object.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

namespace kest::noise {

// Three-dimensional gradient noise summed from surflets: every lattice corner of the cell holding the
// point contributes (1 - d^2)^4 * (g . d) for d^2 < 1, with g one of the twelve cube-edge gradients
// picked through a permutation table shuffled from the seed. Output in [-1, 1], 0 on lattice points,
// continuous with continuous derivatives, period 256 on every axis. A non-finite coordinate gives 0.
class Perlin {
public:
    // The identity table: a valid but regular noise. Only there so that arrays of Perlin can exist.
    Perlin();
    // Table shuffled (Fisher-Yates, 255 down to 1) with an xoshiro256++ seeded from `seed`.
    explicit Perlin(std::uint32_t seed);

    double get(double x, double y, double z) const;

    // The 256-entry permutation (stored twice to spare a wrap in the lattice hash).
    const std::array<std::uint8_t, 512>& table() const { return perm_; }

private:
    std::array<std::uint8_t, 512> perm_;
};

struct RidgedMultiParams {
    int octaves = 3;
    double frequency = 0.1;
    double lacunarity = 2.16;
    double persistence = 0.5;
    double attenuation = 2.0;
};

// Ridged multifractal over one Perlin per octave (octave i seeded with seed + i, wrapping).
// For a point p: p *= frequency; weight = 1, amplitude = 1, sum = 0; per octave
//   signal = 1 - |noise_i(p)|; signal = signal^2 * weight; sum += amplitude * signal;
//   weight = clamp(signal / attenuation, 0, 1); p *= lacunarity; amplitude *= persistence;
// result sum * k - 1 with k = normaliser(). With base noise in [-1, 1] the result lies in
// [-1, sum_max * k - 1] (for the terrain parameters about 1.074).
class RidgedMulti {
public:
    static constexpr int kMaxOctaves = 8;

    // Fails unless 1 <= octaves <= kMaxOctaves and the reals are finite with attenuation > 0.
    static std::variant<RidgedMulti, std::string> create(std::uint32_t seed, const RidgedMultiParams& params);

    double get(double x, double y, double z) const;

    // k = 2 / (1 + w1 + ... + w_octaves), w0 = 1, wj = clamp(w(j-1) / attenuation^j, 0, 1) * persistence^j.
    double normaliser() const { return k_; }
    const RidgedMultiParams& params() const { return params_; }
    const Perlin& octave(int i) const { return octaves_[static_cast<std::size_t>(i)]; }

private:
    friend class TerrainNoise;
    RidgedMulti(std::uint32_t seed, const RidgedMultiParams& params);

    RidgedMultiParams params_;
    double k_ = 1.0;
    std::array<Perlin, kMaxOctaves> octaves_;
};

struct ScaleBias {
    double scale = 1.0;
    double bias = 0.0;
    double apply(double value) const { return value * scale + bias; }
};

// Terrace over ascending control points, not inverted: find the first point not below the value (or the
// end); c0 is the point before it and c1 that point, both clamped to the list; equal points give that
// point, otherwise c0 + a^2 * (c1 - c0) with a = (value - c0) / (c1 - c0). The output always lies between
// the first and the last point; NaN gives the first point (NaN is "not below" nothing).
class Terrace {
public:
    static constexpr std::size_t kMaxPoints = 16;

    // Fails unless 1 to kMaxPoints finite points in strictly ascending order are given.
    static std::variant<Terrace, std::string> create(std::span<const double> points);

    double apply(double value) const;
    std::span<const double> points() const { return {points_.data(), count_}; }

private:
    friend class TerrainNoise;
    explicit Terrace(std::span<const double> points);
    std::array<double, kMaxPoints> points_{};
    std::size_t count_ = 0;
};

// A planar map area: entry (i, j) samples the source at (origin_x + i * step, origin_y + j * step, 0),
// for 0 <= i < width, 0 <= j < depth, stored at index i * depth + j.
struct PlaneArea {
    double origin_x = 0.0;
    double origin_y = 0.0;
    double step = 1.0;
    int width = 0;
    int depth = 0;
};

// Fills `out` from any source with `double get(double, double, double) const`. Returns false (and writes
// nothing) when the area has a negative side or `out` is smaller than width * depth.
template <class Source>
bool fill_plane(const Source& source, const PlaneArea& area, std::span<double> out) {
    if (area.width < 0 || area.depth < 0) return false;
    const auto w = static_cast<std::size_t>(area.width);
    const auto d = static_cast<std::size_t>(area.depth);
    if (d != 0 && w > out.size() / d) return false;
    for (std::size_t i = 0; i < w; ++i) {
        const double x = area.origin_x + static_cast<double>(i) * area.step;
        for (std::size_t j = 0; j < d; ++j)
            out[i * d + j] = source.get(x, area.origin_y + static_cast<double>(j) * area.step, 0.0);
    }
    return true;
}

inline constexpr int kChunkSide = 32;

// One chunk column's noise samples, x-major: at(x, z) for local x, z in 0..31.
struct ChunkNoiseMap {
    std::array<double, kChunkSide * kChunkSide> values{};
    double at(int x, int z) const { return values[static_cast<std::size_t>(x * kChunkSide + z)]; }
};

// The terrain height function of a world seed.
class TerrainNoise {
public:
    static constexpr RidgedMultiParams kRidged{3, 0.1, 2.16, 0.5, 2.0};
    static constexpr ScaleBias kScaleBias{20.0, 15.0};
    static constexpr std::array<double, 4> kTerracePoints{-5.0, 15.0, 20.0, 35.0};

    explicit TerrainNoise(std::uint64_t world_seed);

    // terrace(scale_bias(ridged(x, y, z))), in [-5, 35].
    double get(double x, double y, double z) const;

    // map.at(i, j) = get(chunk_x + i / 32, chunk_z + j / 32, 0), i.e. the noise at
    // (world x / 32, world z / 32, 0) for every column of the chunk column (chunk_x, chunk_z).
    void fill_chunk_map(std::int64_t chunk_x, std::int64_t chunk_z, ChunkNoiseMap& map) const;

    const RidgedMulti& ridged() const { return ridged_; }

private:
    RidgedMulti ridged_;
    Terrace terrace_;
};

// A map value as a column height: truncated toward zero, NaN gives 0, out-of-range values saturate.
std::int64_t column_height(double map_value);

}  // namespace kest::noise
