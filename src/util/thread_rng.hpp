#pragma once
// The calling thread's generator, seeded from the operating system on first use: for choices that
// need no replay (a chat command's random answer, a click sound). World generation never uses it.
#include <cstdint>
#include <random>

#include "util/rng.hpp"

namespace kest {

inline Xoshiro256pp& thread_rng() {
    thread_local Xoshiro256pp rng([] {
        std::random_device device;
        return (std::uint64_t{device()} << 32) ^ device();
    }());
    return rng;
}

}  // namespace kest
