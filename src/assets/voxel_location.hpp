/*
 * Holds a voxel's integer world coordinates with equality, conversion to Location3, a compact
 * zigzag encoding and a hash, so a location can key unordered containers; the wrapping helpers
 * give overflow-free arithmetic on it.
 */
#pragma once
#include <cstdint>
#include <functional>
#include <optional>

#include "bytehelper.hpp"
#include "util/compact.hpp"

namespace kest {

// One voxel's position in the world: east +x, up +y, north +z. Arithmetic on it wraps.
struct VoxelLocation {
    std::int64_t x = 0, y = 0, z = 0;

    friend bool operator==(const VoxelLocation&, const VoxelLocation&) = default;
    Location3 as_location3() const { return {x, y, z}; }
    static VoxelLocation from(const Location3& l) { return {l.x, l.y, l.z}; }

    void encode(compact::Writer& w) const {
        w.zigzag(x);
        w.zigzag(y);
        w.zigzag(z);
    }
    // Reads x, y, z in the order encode writes them; all three reads run before the check, and any
    // failure yields nullopt.
    static std::optional<VoxelLocation> decode(compact::Reader& r) {
        auto x = r.zigzag();
        auto y = r.zigzag();
        auto z = r.zigzag();
        if (!x || !y || !z) return std::nullopt;
        return VoxelLocation{*x, *y, *z};
    }
};

// Componentwise sum and difference in two's complement: they wrap at the limits, never overflow.
inline VoxelLocation wrapping_add(const VoxelLocation& a, const VoxelLocation& b) {
    // Unsigned addition is modulo 2^64 and the conversion back is modular, so INT64_MAX + 1 gives
    // INT64_MIN rather than signed overflow.
    auto add = [](std::int64_t p, std::int64_t q) {
        return static_cast<std::int64_t>(static_cast<std::uint64_t>(p) + static_cast<std::uint64_t>(q));
    };
    return {add(a.x, b.x), add(a.y, b.y), add(a.z, b.z)};
}
inline VoxelLocation wrapping_sub(const VoxelLocation& a, const VoxelLocation& b) {
    auto sub = [](std::int64_t p, std::int64_t q) {
        return static_cast<std::int64_t>(static_cast<std::uint64_t>(p) - static_cast<std::uint64_t>(q));
    };
    return {sub(a.x, b.x), sub(a.y, b.y), sub(a.z, b.z)};
}

// Each coordinate is scaled by its own multiplier before being xor-mixed in, so swapping
// coordinates changes their contribution; the final shift folds high bits into the low ones.
inline std::size_t hash_location(std::int64_t x, std::int64_t y, std::int64_t z) {
    std::uint64_t h = static_cast<std::uint64_t>(x) * 0x9E3779B97F4A7C15ULL;
    h ^= static_cast<std::uint64_t>(y) * 0xC2B2AE3D27D4EB4FULL + (h << 6) + (h >> 2);
    h ^= static_cast<std::uint64_t>(z) * 0x165667B19E3779F9ULL + (h << 6) + (h >> 2);
    return static_cast<std::size_t>(h ^ (h >> 29));
}

}  // namespace kest

template <>
struct std::hash<kest::VoxelLocation> {
    std::size_t operator()(const kest::VoxelLocation& l) const noexcept { return kest::hash_location(l.x, l.y, l.z); }
};
