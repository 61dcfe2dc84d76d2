#pragma once
// The per-thread generator for everything that wants unpredictable rather than reproducible draws
// (eigen-solver start vectors, interface sound choices). Each thread seeds its own from the
// operating system on first use; the world keeps its own seeded generator and never uses this one.
#include <sys/random.h>

#include <cstdint>
#include <random>

#include "util/rng.hpp"

namespace kest {

inline std::uint64_t os_random_seed() {
    std::uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, 0) == static_cast<ssize_t>(sizeof seed)) return seed;
    std::random_device device;  // getrandom can only fail on very old kernels
    return (std::uint64_t{device()} << 32) ^ device();
}

inline Xoshiro256pp& thread_rng() {
    thread_local Xoshiro256pp rng(os_random_seed());
    return rng;
}

// Uniform in [0, 1) with 53 random bits.
template <class Rng>
double uniform_unit_double(Rng& rng) {
    return static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53;
}

}  // namespace kest
