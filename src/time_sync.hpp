#pragma once
// The client's playback clock against the host's tick stream: a jitter buffer.
//
// The host sends one update per tick (nominally every 0.01 s) but they arrive unevenly: several
// in one frame, then none. A player that was far behind (its download on its way) gets one update
// for all the ticks it missed, which plays as the next tick. Every update is buffered, and the oldest is applied only when the
// playback clock reaches its tick. The clock runs at the estimated rate of the host's ticks and
// is nudged faster or slower (by up to 10 % of nominal) to keep the buffer near a depth that
// grows with the measured jitter, so that replay is even.
//
// Main thread only. Times in seconds as 64-bit floats, ticks unsigned 64-bit.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "partial_world.hpp"

namespace kest {

class TimeSync {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr double tick_seconds = 0.01;
    static constexpr std::size_t max_arrivals = 200;

    // The most recent arrivals: tick and the instant the client handled it.
    std::deque<std::pair<std::uint64_t, Clock::time_point>> arrivals;
    // Received updates not yet applied, in arrival order.
    std::deque<PartialWorld> buffered;
    // Estimated speed of the host's ticks relative to nominal: the clock's base speed.
    double rate = 1.0;
    std::uint64_t last_server_tick = 0;
    // Playback time accumulated past the replica's current tick, including `delay`.
    double offset = 0.0;
    // Smoothed jitter estimate: playback lags the arrivals by this much.
    double delay = 0.0;
    bool playing = false;

    // A received update: buffers it, starts the clock, and updates the rate and jitter
    // estimates from the spacing of the recent arrivals. `now` is the arrival instant.
    void server_tick(PartialWorld update, Clock::time_point now = Clock::now());
    // Once per in-game frame, before the frame's network events: moves the clock on by
    // `frame_seconds` while playing.
    void advance(double frame_seconds);
    // The oldest buffered update when the clock has reached its tick, or the tick after
    // `world_tick` for an update past it (the clock then moves back one tick), else nothing. Only
    // the oldest is looked at. Works while stopped too.
    std::optional<PartialWorld> pop_due(std::uint64_t world_tick);
    // Paused, kicked or disconnected: the clock stops until the next update arrives.
    void stop() { playing = false; }

    // (offset - delay) + world_tick x 0.01.
    double playback_time(std::uint64_t world_tick) const;
    // How far the clock is between the last applied tick and the next, in [0, 1].
    double interpolation(std::uint64_t world_tick) const;
    // The networking debug window's eight lines, in order ("Current Offset: '...'", ...).
    std::vector<std::string> debug_lines(std::uint64_t world_tick) const;

private:
    std::vector<double> intervals_;  // scratch, kept between arrivals
};

// A float as its shortest round-trip decimal form, never with an exponent ("1", "0.01", "NaN").
std::string plain_decimal(double value);

}  // namespace kest
