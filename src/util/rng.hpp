/*
 * Keeps the world generator's four-word state and steps it. reseed expands one seed through
 * SplitMix64 into all four words, and each next_u64 returns a value mixed from the current words
 * before it updates them. state and set_state let a caller save a position in the sequence and
 * resume from it later.
 */
#pragma once
#include <array>
#include <cstdint>

namespace kest {

// SplitMix64: expands one 64-bit seed into the xoshiro state.
struct SplitMix64 {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
};

// xoshiro256++, the world's generator. Deterministic for a seed: generation depends on it.
class Xoshiro256pp {
public:
    Xoshiro256pp() : Xoshiro256pp(0) {}
    explicit Xoshiro256pp(std::uint64_t seed) { reseed(seed); }

    void reseed(std::uint64_t seed) {
        SplitMix64 sm{seed};
        for (auto& word : s_) word = sm.next();
    }

    std::uint64_t next_u64() {
        // The result is taken from the words before the update below, so reordering these lines
        // would change every value drawn.
        const std::uint64_t result = rotl(s_[0] + s_[3], 23) + s_[0];
        const std::uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return result;
    }

    const std::array<std::uint64_t, 4>& state() const { return s_; }
    void set_state(const std::array<std::uint64_t, 4>& s) { s_ = s; }
    friend bool operator==(const Xoshiro256pp&, const Xoshiro256pp&) = default;

private:
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    std::array<std::uint64_t, 4> s_{};
};

}  // namespace kest
