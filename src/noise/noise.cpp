#include "noise/noise.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "util/rng.hpp"

namespace kest::noise {

namespace {

// The twelve cube-edge directions, four of them repeated so that a 4-bit hash picks one.
constexpr double kGradients[16][3] = {
    {1, 1, 0}, {-1, 1, 0}, {1, -1, 0}, {-1, -1, 0}, {1, 0, 1},  {-1, 0, 1}, {1, 0, -1}, {-1, 0, -1},
    {0, 1, 1}, {0, -1, 1}, {0, 1, -1}, {0, -1, -1}, {1, 1, 0},  {0, -1, 1}, {-1, 1, 0}, {0, -1, -1},
};

// The largest surflet sum any gradient choice can reach inside a cell is about 0.36431 (found by
// search over the cell; it lies on a face). Scaling by a bit less than its inverse keeps the output
// just inside [-1, 1] so that the ridged signal 1 - |n| stays in [0, 1]; the clamp guards rounding.
constexpr double kSurfletScale = 2.744;

// floor(v) reduced modulo the 256-cell period. Large values go through fmod, which is exact, so that
// no out-of-range double-to-integer conversion happens.
inline int lattice_index(double floored) {
    if (std::fabs(floored) < 0x1p62) return static_cast<int>(static_cast<std::int64_t>(floored) & 255);
    return static_cast<int>(static_cast<std::int64_t>(std::fmod(floored, 256.0)) & 255);
}

inline double clamp01(double v) { return std::fmin(std::fmax(v, 0.0), 1.0); }

// One corner's surflet: the falloff (1 - d2)^4 times the dot of the corner's gradient (picked by
// p[hash]) with the offset to it. Perlin::get and the planar chunk-map sum both add these, so the
// two give the same bits.
inline double surflet(const std::uint8_t* p, int hash, double dx, double dy, double dz, double d2) {
    double t = 1.0 - d2;
    t *= t;
    t *= t;
    const double* g = kGradients[p[hash] & 15];
    return t * (g[0] * dx + g[1] * dy + g[2] * dz);
}

}  // namespace

Perlin::Perlin() {
    for (int i = 0; i < 512; ++i) perm_[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i & 255);
}

Perlin::Perlin(std::uint32_t seed) : Perlin() {
    Xoshiro256pp rng(seed);
    for (std::uint32_t i = 255; i >= 1; --i) {
        // Top 32 bits scaled onto [0, i]: a multiply instead of a division, bias below 2^-24.
        const auto j = static_cast<std::size_t>(((rng.next_u64() >> 32) * (i + 1)) >> 32);
        std::swap(perm_[i], perm_[j]);
    }
    for (std::size_t i = 0; i < 256; ++i) perm_[i + 256] = perm_[i];
}

double Perlin::get(double x, double y, double z) const {
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) return 0.0;
    const double x0 = std::floor(x), y0 = std::floor(y), z0 = std::floor(z);
    const double fx = x - x0, fy = y - y0, fz = z - z0;  // exact
    const int ix = lattice_index(x0), iy = lattice_index(y0), iz = lattice_index(z0);
    const std::uint8_t* p = perm_.data();

    double sum = 0.0;
    for (int cx = 0; cx < 2; ++cx) {
        const double dx = fx - cx;
        const int hx = p[ix + cx];
        for (int cy = 0; cy < 2; ++cy) {
            const double dy = fy - cy;
            const double dxy = dx * dx + dy * dy;
            if (dxy >= 1.0) continue;
            const int hxy = p[hx + iy + cy];
            for (int cz = 0; cz < 2; ++cz) {
                const double dz = fz - cz;
                const double d2 = dxy + dz * dz;
                if (d2 >= 1.0) continue;
                sum += surflet(p, hxy + iz + cz, dx, dy, dz, d2);
            }
        }
    }
    return std::fmin(std::fmax(sum * kSurfletScale, -1.0), 1.0);
}

std::variant<RidgedMulti, std::string> RidgedMulti::create(std::uint32_t seed, const RidgedMultiParams& params) {
    if (params.octaves < 1 || params.octaves > kMaxOctaves)
        return "ridged multifractal needs 1 to " + std::to_string(kMaxOctaves) + " octaves, got " +
               std::to_string(params.octaves);
    if (!std::isfinite(params.frequency) || !std::isfinite(params.lacunarity) || !std::isfinite(params.persistence))
        return std::string("ridged multifractal frequency, lacunarity and persistence must be finite");
    if (!std::isfinite(params.attenuation) || !(params.attenuation > 0.0))
        return std::string("ridged multifractal attenuation must be finite and positive");
    RidgedMulti ridged(seed, params);
    if (!std::isfinite(ridged.k_))
        return std::string("ridged multifractal parameters give no finite normaliser");
    return ridged;
}

RidgedMulti::RidgedMulti(std::uint32_t seed, const RidgedMultiParams& params) : params_(params) {
    double w = 1.0, total = 1.0, attenuation_j = 1.0, persistence_j = 1.0;
    for (int j = 1; j <= params.octaves; ++j) {
        attenuation_j *= params.attenuation;
        persistence_j *= params.persistence;
        w = clamp01(w / attenuation_j) * persistence_j;
        total += w;
    }
    k_ = 2.0 / total;
    for (int i = 0; i < params.octaves; ++i)
        octaves_[static_cast<std::size_t>(i)] = Perlin(seed + static_cast<std::uint32_t>(i));
}

double RidgedMulti::get(double x, double y, double z) const {
    x *= params_.frequency;
    y *= params_.frequency;
    z *= params_.frequency;
    double weight = 1.0, amplitude = 1.0, sum = 0.0;
    for (int i = 0; i < params_.octaves; ++i) {
        double signal = 1.0 - std::fabs(octaves_[static_cast<std::size_t>(i)].get(x, y, z));
        signal = signal * signal * weight;
        sum += amplitude * signal;
        weight = clamp01(signal / params_.attenuation);
        x *= params_.lacunarity;
        y *= params_.lacunarity;
        z *= params_.lacunarity;
        amplitude *= params_.persistence;
    }
    return sum * k_ - 1.0;
}

std::variant<Terrace, std::string> Terrace::create(std::span<const double> points) {
    if (points.empty() || points.size() > kMaxPoints)
        return "terrace needs 1 to " + std::to_string(kMaxPoints) + " control points, got " +
               std::to_string(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (!std::isfinite(points[i])) return std::string("terrace control points must be finite");
        if (i > 0 && !(points[i - 1] < points[i]))
            return std::string("terrace control points must be strictly ascending");
    }
    return Terrace(points);
}

Terrace::Terrace(std::span<const double> points) : count_(points.size()) {
    for (std::size_t i = 0; i < count_; ++i) points_[i] = points[i];
}

double Terrace::apply(double value) const {
    std::size_t index = 0;  // first point not below the value, or count_
    while (index < count_ && points_[index] < value) ++index;
    const std::size_t i0 = index == 0 ? 0 : (index - 1 < count_ ? index - 1 : count_ - 1);
    const std::size_t i1 = index < count_ ? index : count_ - 1;
    if (i0 == i1) return points_[i1];
    const double c0 = points_[i0], c1 = points_[i1];
    const double a = (value - c0) / (c1 - c0);
    return c0 + a * a * (c1 - c0);
}

TerrainNoise::TerrainNoise(std::uint64_t world_seed)
    : ridged_(static_cast<std::uint32_t>(world_seed >> 32), kRidged), terrace_(kTerracePoints) {}

double TerrainNoise::get(double x, double y, double z) const {
    return terrace_.apply(kScaleBias.apply(ridged_.get(x, y, z)));
}

namespace {

// One axis of a chunk map's samples in one octave: per sample the lattice cell, the offset inside
// it, and whether the coordinate is finite.
struct AxisCells {
    std::array<double, kChunkSide> offset;
    std::array<int, kChunkSide> cell;
    std::array<bool, kChunkSide> finite;
};

// A corner of the surflet sum with the noise's z at 0: of the four z corners only those with
// cz = 0 lie closer than 1 (dz = 0), so the sum runs over cx and cy alone, in the same order as
// Perlin::get and through the same surflet.
inline double planar_perlin(const std::uint8_t* p, int ix, double fx, int iy, double fy) {
    double sum = 0.0;
    for (int cx = 0; cx < 2; ++cx) {
        const double dx = fx - cx;
        const int hx = p[ix + cx];
        for (int cy = 0; cy < 2; ++cy) {
            const double dy = fy - cy;
            const double dxy = dx * dx + dy * dy;
            if (dxy >= 1.0) continue;
            const int hxy = p[hx + iy + cy];
            const double dz = 0.0;
            sum += surflet(p, hxy, dx, dy, dz, dxy + dz * dz);
        }
    }
    const double v = sum * kSurfletScale;
    return v < -1.0 ? -1.0 : (v > 1.0 ? 1.0 : v);  // fmin/fmax for a value that is never NaN
}

}  // namespace

// The same values as `get` at every sample, computed apart: a row's or column's coordinates, cells
// and offsets are the same for all 32 samples along the other axis, so they are found once per
// octave, and the noise's z (always 0) drops out.
void TerrainNoise::fill_chunk_map(std::int64_t chunk_x, std::int64_t chunk_z, ChunkNoiseMap& map) const {
    const PlaneArea area{static_cast<double>(chunk_x), static_cast<double>(chunk_z), 1.0 / kChunkSide, kChunkSide,
                         kChunkSide};
    const RidgedMultiParams& params = ridged_.params_;
    const int octaves = params.octaves;
    std::array<AxisCells, RidgedMulti::kMaxOctaves> xs, ys;
    const auto cells = [&](double origin, std::array<AxisCells, RidgedMulti::kMaxOctaves>& out) {
        for (int i = 0; i < kChunkSide; ++i) {
            double v = origin + static_cast<double>(i) * area.step;
            v *= params.frequency;
            for (int o = 0; o < octaves; ++o) {
                AxisCells& a = out[static_cast<std::size_t>(o)];
                const auto k = static_cast<std::size_t>(i);
                a.finite[k] = std::isfinite(v);
                const double v0 = a.finite[k] ? std::floor(v) : 0.0;
                a.offset[k] = v - v0;
                a.cell[k] = a.finite[k] ? lattice_index(v0) : 0;
                v *= params.lacunarity;
            }
        }
    };
    cells(area.origin_x, xs);
    cells(area.origin_y, ys);
    // The z coordinate is 0 in every octave: finite, and 0 * frequency * lacunarity^o stays 0.

    for (int i = 0; i < kChunkSide; ++i) {
        const auto ki = static_cast<std::size_t>(i);
        for (int j = 0; j < kChunkSide; ++j) {
            const auto kj = static_cast<std::size_t>(j);
            double weight = 1.0, amplitude = 1.0, sum = 0.0;
            for (int o = 0; o < octaves; ++o) {
                const AxisCells& ax = xs[static_cast<std::size_t>(o)];
                const AxisCells& ay = ys[static_cast<std::size_t>(o)];
                const double n = ax.finite[ki] && ay.finite[kj]
                                     ? planar_perlin(ridged_.octaves_[static_cast<std::size_t>(o)].table().data(),
                                                     ax.cell[ki], ax.offset[ki], ay.cell[kj], ay.offset[kj])
                                     : 0.0;
                double signal = 1.0 - std::fabs(n);
                signal = signal * signal * weight;
                sum += amplitude * signal;
                const double w = signal / params.attenuation;  // never NaN: clamp01 without the calls
                weight = w < 0.0 ? 0.0 : (w > 1.0 ? 1.0 : w);
                amplitude *= params.persistence;
            }
            map.values[ki * kChunkSide + kj] = terrace_.apply(kScaleBias.apply(sum * ridged_.k_ - 1.0));
        }
    }
}

std::int64_t column_height(double map_value) {
    if (std::isnan(map_value)) return 0;
    if (map_value >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
    if (map_value < -0x1p63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(map_value);
}

}  // namespace kest::noise
