#pragma once
// How long players take to hold the chunks the host changed: each change is noted with its chunk's
// record (as a hash) and when it was made, and each look at a player's replica notes when that
// player first held it, or a later change of the same chunk.
//
//   test::ChunkDelays delays(2);
//   delays.changed(chunk, Clock::now());           // after the host changed it
//   delays.look(0, player.world(), Clock::now());  // after each pass
//   const auto seconds = delays.delays(0, read_again, Clock::now());
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include "support/generation_fixture.hpp"

namespace kest::test {

class ChunkDelays {
public:
    using Clock = std::chrono::steady_clock;

    explicit ChunkDelays(std::size_t players) : held_(players) {}

    void changed(const Chunk& chunk, Clock::time_point at) {
        changes_.push_back(Change{chunk.location, siphash13(chunk_bytes(chunk)), at});
        for (auto& held : held_) held.emplace_back();
    }

    // Notes the changes `player` holds in `world` that it did not hold yet.
    void look(std::size_t player, const World& world, Clock::time_point now) {
        std::vector<std::optional<Clock::time_point>>& held = held_[player];
        // The newest change of each chunk not yet held: an older one is held with it.
        std::map<std::tuple<std::int64_t, std::int64_t, std::int64_t>, std::size_t> newest;
        for (std::size_t i = 0; i < changes_.size(); ++i)
            if (!held[i]) newest[key(changes_[i].at)] = i;
        for (const auto& [at, i] : newest) {
            const Chunk* chunk = world.get_chunk(changes_[i].at);
            if (!chunk || siphash13(chunk_bytes(*chunk)) != changes_[i].record) continue;
            for (std::size_t k = 0; k <= i; ++k)
                if (!held[k] && key(changes_[k].at) == at) held[k] = now;
        }
    }

    // Seconds from each change (or from `from`, when later) until `player` held it; until `now` for
    // those it does not hold.
    std::vector<double> delays(std::size_t player, Clock::time_point from, Clock::time_point now) const {
        std::vector<double> out;
        for (std::size_t i = 0; i < changes_.size(); ++i) {
            const Clock::time_point start = std::max(changes_[i].when, from);
            out.push_back(std::chrono::duration<double>(held_[player][i].value_or(now) - start).count());
        }
        return out;
    }
    bool all_held(std::size_t player) const {
        for (const auto& h : held_[player])
            if (!h) return false;
        return true;
    }
    std::size_t changes() const { return changes_.size(); }

private:
    struct Change {
        ChunkLocation at;
        std::uint64_t record = 0;
        Clock::time_point when;
    };
    static std::tuple<std::int64_t, std::int64_t, std::int64_t> key(const ChunkLocation& at) { return {at.x, at.y, at.z}; }

    std::vector<Change> changes_;
    std::vector<std::vector<std::optional<Clock::time_point>>> held_;  // by player, by change
};

}  // namespace kest::test
