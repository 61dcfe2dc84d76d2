#include "time_sync.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace kest {
namespace {

using Clock = TimeSync::Clock;
using std::chrono::duration_cast;
using std::chrono::nanoseconds;

Clock::time_point at(double seconds) {
    return Clock::time_point(duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
}

PartialWorld update(std::uint64_t tick) {
    PartialWorld u;
    u.tick = tick;
    return u;
}

// Arrivals `spacing` seconds apart, ticks counting on from the last one.
void feed(TimeSync& sync, int count, double spacing, double start = 0.0) {
    for (int i = 0; i < count; ++i) sync.server_tick(update(sync.last_server_tick + 1), at(start + i * spacing));
}

// A host sending one update per tick and a client drawing 60 frames a second. The client times an
// update when its frame handles it, as the real client does, so arrivals bunch up at frames.
struct Session {
    TimeSync sync;
    std::uint64_t world_tick = 0;
    std::vector<std::uint64_t> applied;

    // `sent(tick)` is when the host's update for `tick` reaches the client, in seconds.
    void run(double seconds, const std::function<double(std::uint64_t)>& sent) {
        constexpr double frame = 1.0 / 60.0;
        std::uint64_t next_tick = 1;
        for (double now = frame; now < seconds; now += frame) {
            sync.advance(frame);
            while (sent(next_tick) <= now) sync.server_tick(update(next_tick++), at(now));
            while (auto due = sync.pop_due(world_tick)) {
                world_tick = due->tick;
                applied.push_back(due->tick);
            }
        }
    }
    // Ticks received but not yet played.
    std::uint64_t lag() const { return sync.last_server_tick - world_tick; }
};

TEST(TimeSync, EstimatesFollowTheHostsStream) {
    struct Case {
        const char* what;
        std::function<double(std::uint64_t)> sent;
        double rate_min, rate_max;
        double delay_min, delay_max;
        std::uint64_t max_lag;  // at the end of the run
    };
    const Case cases[] = {
        {"steady", [](std::uint64_t t) { return 0.01 * t; }, 0.97, 1.02, 0.0, 0.01, 6},
        // Network delay changing between 0 and 40 ms from one update to the next.
        {"jittery", [](std::uint64_t t) { return 0.01 * t + 0.04 * ((t * 7919) % 11) / 10.0; }, 0.9, 1.1, 0.01, 0.05, 12},
        // Nothing for half a second, then the missed updates all at once, then steady again.
        {"stall", [](std::uint64_t t) { return t >= 300 && t < 350 ? 3.5 : 0.01 * t; }, 0.9, 1.1, 0.0, 0.03, 8},
        // A host ticking at twice the nominal speed.
        {"faster host", [](std::uint64_t t) { return 0.005 * t; }, 1.8, 2.05, 0.0, 0.05, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Session s;
        s.run(8.0, c.sent);
        EXPECT_GE(s.sync.rate, c.rate_min);
        EXPECT_LE(s.sync.rate, c.rate_max);
        EXPECT_GE(s.sync.delay, c.delay_min);
        EXPECT_LE(s.sync.delay, c.delay_max);
        EXPECT_LE(s.lag(), c.max_lag) << "playback keeps up with the host";
        // Every update is applied, once, in tick order.
        ASSERT_FALSE(s.applied.empty());
        for (std::size_t i = 0; i < s.applied.size(); ++i) ASSERT_EQ(s.applied[i], i + 1);
        EXPECT_EQ(s.applied.size() + s.sync.buffered.size(), s.sync.last_server_tick);
    }
}

TEST(TimeSync, FewArrivalsOnlyDecayTheJitter) {
    // Up to 25 intervals give no estimate: the rate target stays 1 and delay decays by 0.99 each,
    // however slow the stream. The 26th arrival gives the first estimate.
    TimeSync sync;
    sync.delay = 1.0;
    feed(sync, 25, 0.05);
    EXPECT_DOUBLE_EQ(sync.delay, std::pow(0.99, 25));
    EXPECT_DOUBLE_EQ(sync.rate, 1.0);
    EXPECT_TRUE(sync.playing);
    EXPECT_EQ(sync.last_server_tick, 25u);
    feed(sync, 1, 0.05, 25 * 0.05);
    EXPECT_NEAR(sync.rate, 0.2, 1e-12) << "50 ms apart: a fifth of nominal, taken at once";
    EXPECT_GT(sync.delay, std::pow(0.99, 26));
}

TEST(TimeSync, RateAndJitterFromEvenArrivals) {
    // Exactly 10 ms apart: target 1, no jitter, and the rate stays 1 while offset is 0.
    TimeSync steady;
    steady.delay = 0.5;
    feed(steady, 40, 0.01);
    EXPECT_DOUBLE_EQ(steady.rate, 1.0);
    EXPECT_NEAR(steady.delay, 0.5 * std::pow(0.99, 40), 1e-12);

    // Every 20 ms: target 0.5 and expected interval L = 0.005, so each interval strays 0.015;
    // the first estimate moves the rate all the way (weight 1).
    TimeSync slow;
    feed(slow, 26, 0.02);
    EXPECT_NEAR(slow.rate, 0.5, 1e-12);
    EXPECT_NEAR(slow.delay, 0.015 * 0.01, 1e-12);

    // The rate scales down with the accumulated offset: b x (1 - 0.001 x offset).
    TimeSync ahead;
    ahead.offset = 0.5;
    ahead.buffered.push_back(update(1));  // not run dry: the offset stays
    feed(ahead, 1, 0.01);
    EXPECT_DOUBLE_EQ(ahead.rate, 1.0 * (1 - 0.001 * 0.5));
}

TEST(TimeSync, KeepsAtMost200Arrivals) {
    TimeSync sync;
    feed(sync, 201, 0.01);
    ASSERT_EQ(sync.arrivals.size(), 200u);
    EXPECT_EQ(sync.arrivals.front().first, 2u);
    EXPECT_EQ(sync.arrivals.back().first, 201u);
}

TEST(TimeSync, AnEmptyBufferPullsARunawayClockBack) {
    struct Case {
        double ahead;  // offset - delay when the update arrives
        bool reset;
    };
    for (const Case c : {Case{0.03, true}, Case{0.02, false}, Case{0.03, false}}) {
        SCOPED_TRACE(c.ahead);
        TimeSync sync;
        sync.offset = c.ahead;
        // The last case still has an update to play: nothing to pull back.
        if (!c.reset && c.ahead != 0.02) sync.buffered.push_back(update(1));
        sync.server_tick(update(2), at(0));
        EXPECT_EQ(sync.offset, c.reset ? 0.0 : c.ahead);
        if (c.reset) EXPECT_LT(sync.rate, 0.95) << "slowed by 10 % before the blend";
        else EXPECT_DOUBLE_EQ(sync.rate, 1.0 - 0.001 * sync.offset);
    }
}

TEST(TimeSync, AdvanceSteersTowardsTheTargetDepth) {
    struct Case {
        double delay;
        std::size_t buffered;
        double speed;  // offset gained per second
    };
    const Case cases[] = {
        {0.0, 2, 1.0},     // at the target depth of 2: the plain rate
        {0.0, 6, 1.1},     // deeper: up to 10 % faster
        {0.0, 0, 0.95},    // empty: (0 - 2) / 2 = -1, 5 % slower
        {0.05, 0, 0.95},   // target 8: still -1
        {0.05, 40, 1.1},   // error clamped at 2
    };
    for (const auto& c : cases) {
        TimeSync sync;
        sync.playing = true;
        sync.delay = c.delay;
        for (std::size_t i = 0; i < c.buffered; ++i) sync.buffered.push_back(update(i + 1));
        sync.advance(0.5);
        EXPECT_NEAR(sync.offset, 0.5 * c.speed, 1e-12) << c.delay << " " << c.buffered;
    }
    TimeSync stopped;
    stopped.buffered.push_back(update(1));
    stopped.advance(1.0);
    EXPECT_EQ(stopped.offset, 0.0) << "the clock stands while not playing";
}

TEST(TimeSync, PopDueAppliesWhatTheClockHasReachedInOrder) {
    TimeSync sync;  // not playing: due updates are still applied
    sync.offset = 0.035;
    sync.delay = 0.01;
    for (std::uint64_t t : {11, 12, 13}) sync.buffered.push_back(update(t));
    std::uint64_t world = 10;
    auto first = sync.pop_due(world);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->tick, 11u);
    world = first->tick;
    auto second = sync.pop_due(world);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->tick, 12u);
    world = second->tick;
    EXPECT_FALSE(sync.pop_due(world)) << "0.005 / 0.01 + 12 = 12.5 < 13";
    EXPECT_NEAR(sync.offset - sync.delay, 0.005, 1e-12);
    EXPECT_EQ(sync.buffered.size(), 1u);

    // Only the oldest is looked at, even when a later one would be due.
    TimeSync out_of_order;
    out_of_order.offset = 0.0;
    out_of_order.buffered.push_back(update(20));
    out_of_order.buffered.push_back(update(5));
    EXPECT_FALSE(out_of_order.pop_due(10));
}

// A player that was far behind gets one update for all the ticks it missed (the host folded
// them): it plays as the next tick, not once the clock has run through the ticks between, and the
// updates after it play on as usual.
TEST(TimeSync, AnUpdatePastTheNextTickPlaysAsTheNextTick) {
    TimeSync sync;
    std::uint64_t world = 100;  // the download's tick
    std::vector<std::pair<std::uint64_t, double>> applied;  // tick, when
    constexpr double frame = 1.0 / 60.0;
    std::uint64_t next = 6000;  // stands for ticks 101 to 6000; then one every 10 ms
    for (double now = frame; now < 1.0; now += frame) {
        sync.advance(frame);
        while (0.01 * static_cast<double>(next - 6000) <= now) sync.server_tick(update(next++), at(now));
        while (auto due = sync.pop_due(world)) {
            world = due->tick;
            applied.emplace_back(world, now);
        }
    }
    ASSERT_FALSE(applied.empty());
    EXPECT_EQ(applied.front().first, 6000u);
    EXPECT_LT(applied.front().second, 0.1);
    for (std::size_t i = 1; i < applied.size(); ++i) ASSERT_EQ(applied[i].first, applied[i - 1].first + 1);
    EXPECT_GT(world, 6050u);
}

TEST(TimeSync, InterpolationStaysWithinOneTick) {
    struct Case {
        double offset, delay;
        std::uint64_t tick;
        double expected;
    };
    const Case cases[] = {
        {0.005, 0.0, 0, 0.5},
        {0.015, 0.01, 123456789, 0.5},  // whatever the tick
        {0.0, 0.0125, 0, 0.75},         // negative playback time: -1.25 ticks
        {0.0, 0.03, 7, 0.0},
    };
    for (const auto& c : cases) {
        TimeSync sync;
        sync.offset = c.offset;
        sync.delay = c.delay;
        const double f = sync.interpolation(c.tick);
        EXPECT_NEAR(f, c.expected, 1e-6) << c.offset << " " << c.delay << " " << c.tick;
        EXPECT_GE(f, 0.0);
        EXPECT_LE(f, 1.0);
    }
}

TEST(TimeSync, DebugLinesInTheirOrder) {
    TimeSync sync;
    sync.offset = 0.75;
    sync.delay = 0.25;
    sync.last_server_tick = 42;
    sync.buffered.push_back(update(41));
    sync.buffered.push_back(update(42));
    const std::vector<std::string> expected = {
        "Current Offset: '0.5'", "Rate: '1'",  "Last Server Tick: '42'", "Tick: '0'",
        "Time: '0.5'",           "Delay: '0.25'", "Interpolation: '0'",  "Jitter Buffer Size: '2'",
    };
    EXPECT_EQ(sync.debug_lines(0), expected);

    EXPECT_EQ(plain_decimal(0.1 + 0.2), "0.30000000000000004");
    EXPECT_EQ(plain_decimal(1e-7), "0.0000001");
    EXPECT_EQ(plain_decimal(-2.0), "-2");
    EXPECT_EQ(plain_decimal(std::nan("")), "NaN");
}

}  // namespace
}  // namespace kest
