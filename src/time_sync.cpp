/*
 * Implements the jitter buffer on the fields declared with TimeSync. Each call to server_tick
 * records when an update arrived and buffers it. It then re-estimates `rate` from the trimmed mean
 * of the recent arrival spacings and `delay` from how unevenly the slowest of them arrived.
 * `advance` moves `offset` on at that rate, corrected toward a buffer depth that grows with
 * `delay`. `pop_due` releases the oldest update once `offset - delay` reaches its tick, taking one
 * tick off `offset`.
 */
#include "time_sync.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>

namespace kest {

void TimeSync::server_tick(PartialWorld update, Clock::time_point now) {
    playing = true;
    // The clock ran ahead of the stream with nothing left to play: pull it back and slow it.
    if (buffered.empty() && offset - delay > 0.02) {
        offset = delay;
        rate *= 0.9;
    }

    const std::uint64_t tick = update.tick;
    // Popping before the push keeps at most max_arrivals (200) entries, so at most 199 intervals.
    if (arrivals.size() > max_arrivals - 1) arrivals.pop_front();
    arrivals.emplace_back(tick, now);
    buffered.push_back(std::move(update));

    intervals_.clear();
    for (std::size_t i = 1; i < arrivals.size(); ++i) {
        // An arrival stamped earlier than the one before it counts as a zero interval rather than
        // a negative one.
        const auto span = std::max(arrivals[i].second - arrivals[i - 1].second, Clock::duration::zero());
        const auto whole = std::chrono::duration_cast<std::chrono::seconds>(span);
        const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(span - whole);
        intervals_.push_back(static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9);
    }
    std::sort(intervals_.begin(), intervals_.end());

    // Drop the fastest and slowest fortieth, then estimate from what is left.
    const std::size_t n = intervals_.size();
    // For example 199 intervals give trim 4 and k 191; below 40 intervals nothing is trimmed.
    const std::size_t trim = n / 40;
    const std::size_t k = n - 2 * trim;
    const auto first = intervals_.begin() + static_cast<std::ptrdiff_t>(trim);
    const auto last = first + static_cast<std::ptrdiff_t>(k);

    double target_rate = 1.0;
    double jitter = 0.0;
    // With fewer than 25 kept intervals the estimate falls back to nominal speed and no jitter;
    // from 25 on, `slow` is at least 2, so the division below never divides by zero.
    if (k >= 25) {
        const double mean = std::accumulate(first, last, 0.0) / static_cast<double>(k);
        // A mean of 0 gives infinity, clamped to the fastest rate.
        target_rate = std::clamp(1.0 / (mean / tick_seconds), 0.1, 5.0);
        const double expected = tick_seconds * target_rate;
        // Jitter: how far the slowest tenth of the kept intervals strays from the expected one.
        const std::size_t slow = k / 10;
        double deviation = 0.0;
        for (auto it = last - static_cast<std::ptrdiff_t>(slow); it != last; ++it) deviation += std::abs(*it - expected);
        jitter = deviation / static_cast<double>(slow) * tick_seconds;
    }
    // The old delay decays by 1 % per arrival, so a steady jitter j settles the delay near 100 j.
    delay = delay * 0.99 + jitter;
    last_server_tick = tick;

    // The relative gap sets how fast the rate moves: rate 1.0 and target 0.8 give weight 0.25 and
    // a blend of 0.95. A positive offset then shaves a little more off: 0.05 s takes 0.0000475
    // from 0.95.
    const double weight = std::clamp(std::abs(rate - target_rate) / target_rate, 0.01, 1.0);
    const double blended = weight * target_rate + (1.0 - weight) * rate;
    rate = blended + offset * blended * 0.01 * (-0.1);
}

void TimeSync::advance(double frame_seconds) {
    if (!playing) return;
    // For example delay 0.05 gives a target depth of 8 updates; with 4 buffered the error is -0.5,
    // slowing the clock by 0.025. The clamp to ±2 caps the nudge at ±0.1.
    const double target_depth = delay * 1.2 / tick_seconds + 2.0;
    const double error = std::clamp((static_cast<double>(buffered.size()) - target_depth) / target_depth, -2.0, 2.0);
    offset += frame_seconds * (rate + error * 0.01 * 5.0);
}

std::optional<PartialWorld> TimeSync::pop_due(std::uint64_t world_tick) {
    if (buffered.empty()) return std::nullopt;
    const double reached = (offset - delay) / tick_seconds + static_cast<double>(world_tick);
    // An update past the next tick stands for the ticks between: it is played as the next one.
    const std::uint64_t at = std::min(buffered.front().tick, world_tick + 1);
    // Written as a negated comparison so that a NaN `reached` releases nothing.
    if (!(reached >= static_cast<double>(at))) return std::nullopt;
    PartialWorld due = std::move(buffered.front());
    buffered.pop_front();
    // One tick of accumulated time is spent with each released update.
    offset -= tick_seconds;
    return due;
}

double TimeSync::playback_time(std::uint64_t world_tick) const {
    return (offset - delay) + static_cast<double>(world_tick) * tick_seconds;
}

double TimeSync::interpolation(std::uint64_t world_tick) const {
    const double r = std::fmod(playback_time(world_tick) / tick_seconds, 1.0);
    // fmod keeps the sign of a negative playback time, so such a remainder is wrapped into [0, 1).
    return r < 0.0 ? r + 1.0 : r;
}

std::string plain_decimal(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[400];
    // Without a precision, fixed to_chars gives the shortest round-trip digits. The longest such
    // forms, about 310 digits for the largest doubles and about 326 characters for the smallest
    // subnormals, fit the buffer.
    const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    return std::string(buf, result.ptr);
}

std::vector<std::string> TimeSync::debug_lines(std::uint64_t world_tick) const {
    // Each label ends with an opening quote; the lambda appends the closing one.
    const auto line = [](const char* label, const std::string& value) { return label + value + "'"; };
    return {
        line("Current Offset: '", plain_decimal(offset - delay)),
        line("Rate: '", plain_decimal(rate)),
        line("Last Server Tick: '", std::to_string(last_server_tick)),
        line("Tick: '", std::to_string(world_tick)),
        line("Time: '", plain_decimal(playback_time(world_tick))),
        line("Delay: '", plain_decimal(delay)),
        line("Interpolation: '", plain_decimal(interpolation(world_tick))),
        line("Jitter Buffer Size: '", std::to_string(buffered.size())),
    };
}

}  // namespace kest
