#pragma once
// Bounded draws from a 64-bit generator (the world's Xoshiro256pp), with fixed algorithms: world
// generation replays the same values for a seed on every platform, so nothing here may be swapped for
// a <random> distribution, whose algorithms are left to the library.
//
// `Rng` is anything with `std::uint64_t next_u64()`.
#include <cstdint>

namespace kest::draws {

// The upper half of a 64-bit draw.
template <class Rng>
std::uint32_t next_u32(Rng& rng) {
    return static_cast<std::uint32_t>(rng.next_u64() >> 32);
}

// Uniform in [a, a + n) for 0 < n < 2^32 (widening multiply with a rare second draw to remove the
// bias): x = 32-bit draw, m = x * n; the result is a + (m >> 32), plus one when the low half of m
// exceeds 2^32 - n and adding the high half of (second draw * n) to it carries. n = 0 gives a, drawing
// nothing.
template <class Rng>
std::uint32_t uniform_u32(Rng& rng, std::uint32_t a, std::uint32_t n) {
    if (n == 0) return a;
    const std::uint64_t m = std::uint64_t{next_u32(rng)} * n;
    std::uint32_t result = static_cast<std::uint32_t>(m >> 32);
    const auto low = static_cast<std::uint32_t>(m);
    if (low > 0u - n) {
        const auto carry_in = static_cast<std::uint32_t>((std::uint64_t{next_u32(rng)} * n) >> 32);
        if (static_cast<std::uint32_t>(low + carry_in) < low) ++result;
    }
    return a + result;
}

// Uniform in [a, b] (a <= b): the same with n = b - a + 1, 64-bit draws and a 128-bit product. The
// full 64-bit range (n wraps to 0) gives a + one draw. b < a gives a, drawing nothing.
template <class Rng>
std::int64_t uniform_i64_inclusive(Rng& rng, std::int64_t a, std::int64_t b) {
    if (b < a) return a;
    const std::uint64_t n = static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a) + 1;
    if (n == 0) return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + rng.next_u64());
    const unsigned __int128 m = static_cast<unsigned __int128>(rng.next_u64()) * n;
    std::uint64_t result = static_cast<std::uint64_t>(m >> 64);
    const auto low = static_cast<std::uint64_t>(m);
    if (low > 0ull - n) {
        const auto carry_in = static_cast<std::uint64_t>((static_cast<unsigned __int128>(rng.next_u64()) * n) >> 64);
        if (low + carry_in < low) ++result;
    }
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + result);
}

// True with probability 0.4: the next 64-bit draw is below 0.4 * 2^64 as a double rounds it.
inline constexpr std::uint64_t kChance04Threshold = 0x6666666666666800ULL;
template <class Rng>
bool chance_04(Rng& rng) {
    return rng.next_u64() < kChance04Threshold;
}

}  // namespace kest::draws
