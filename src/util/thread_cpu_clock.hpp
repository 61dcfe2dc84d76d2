#pragma once
// CPU time that the calling thread has used. Script time limits (a run's own and a tick's) are
// counted on this clock: a script is charged the time it really ran, never the time its thread
// waited while the system ran something else (a loaded machine, a slow test runner).
//
// Reading it is a system call, which on a virtual machine costs microseconds, as much as a short
// script run. A thread's CPU time never grows faster than wall time, though, so one reading bounds
// the clock from then on: callers that run often keep to the last reading for a while
// (`recent_thread_cpu`) and go by the cheap wall clock meanwhile.
//
// On shared virtual machines the clock also jumps at times: one reading is 20 ms or more ahead of
// the time the thread ran since the reading before (a probe that ran 1 ms read 28 ms). Script time
// is therefore counted through `ClockJumps`, which tells such a jump from work by the work done in
// between.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>

namespace kest {

// A count cheaper to read than the wall clock that advances at least once a nanosecond: the
// processor's time-stamp counter (1 GHz or more on every x86-64 machine), else the wall clock in
// nanoseconds. Fewer than n counts since an instant mean that less than n ns of wall time passed,
// so a caller that looks at the clock after every call of something asks this first.
inline std::uint64_t fast_ticks() {
#if defined(__x86_64__)
    return __builtin_ia32_rdtsc();
#else
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
#endif
}

// The system's clock of this thread.
inline std::chrono::steady_clock::duration system_thread_cpu_time() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                           std::chrono::nanoseconds(ts.tv_nsec));
}

// Where this thread's readings come from: null for the system's clock; a test puts a clock there
// whose jumps it controls.
using ThreadCpuSource = std::chrono::steady_clock::duration (*)();

// A reading of the thread's CPU clock and an instant of the wall clock taken no later than it.
struct ThreadCpuReading {
    using Clock = std::chrono::steady_clock;
    Clock::duration cpu{};
    Clock::time_point wall{};

    // The most the thread's CPU clock can read at `now` (not before the reading).
    Clock::duration at_most(Clock::time_point now) const { return cpu + (now - wall); }
};

namespace detail {
inline thread_local ThreadCpuSource t_cpu_source = nullptr;
inline thread_local ThreadCpuReading t_last_cpu_reading;
inline thread_local bool t_cpu_read = false;
}  // namespace detail

inline std::chrono::steady_clock::duration thread_cpu_time() {
    return detail::t_cpu_source ? detail::t_cpu_source() : system_thread_cpu_time();
}

// Replaces this thread's clock (null: the system's again) and forgets the readings taken so far.
inline void set_thread_cpu_source(ThreadCpuSource source) {
    detail::t_cpu_source = source;
    detail::t_cpu_read = false;
}

// Reads the thread's CPU clock; `now` is an instant of the wall clock that has already passed.
// The reading is kept for `recent_thread_cpu`.
inline ThreadCpuReading read_thread_cpu(std::chrono::steady_clock::time_point now) {
    detail::t_last_cpu_reading = {thread_cpu_time(), now};
    detail::t_cpu_read = true;
    return detail::t_last_cpu_reading;
}
inline ThreadCpuReading read_thread_cpu() { return read_thread_cpu(std::chrono::steady_clock::now()); }

// The thread's last reading when it is at most `max_age` of wall time older than `now`, else a new
// one.
inline ThreadCpuReading recent_thread_cpu(std::chrono::steady_clock::time_point now,
                                          std::chrono::steady_clock::duration max_age) {
    const ThreadCpuReading& last = detail::t_last_cpu_reading;
    if (detail::t_cpu_read && now >= last.wall && now - last.wall <= max_age) return last;
    return read_thread_cpu(now);
}

// Counts script time from readings of the thread's CPU clock, interval by interval, knowing the
// work done in each interval: its units (about one Lua instruction each; see the run limits in
// modules/sandbox.hpp), the work no unit counts that was measured and trusted (`unpriced`: a call
// of the game's API or output, timed on the wall clock), and what such calls took beyond what was
// trusted (`untrusted`). An interval counts:
//   - no more than the wall time it spans: the thread cannot have run longer than that;
//   - when the clock advanced by more than the work could take, what it likely took. That is a
//     jump of the clock, not work: a thread that the system took the processor from reads it
//     ahead by the time it waited. No unit takes longer than kMostPerUnit (the units of the
//     interval before count too, since a library call may charge its work just before a reading
//     and do it after), with kMostPerInterval besides for what no unit counts (a collection of
//     garbage, a few quick calls of the game's API); a unit likely takes kLikelyPerUnit, and the
//     interval kLikelyPerInterval besides.
// What is left out so is bounded: a count cuts up to kMostJumps intervals (or as many as it is made
// with), leaves out at most `most_forgiven` in all, and of what the calls' untrusted time may
// explain, at most `most_forgiven_in_calls`; anything beyond counts in full. A thread may be
// descheduled several times in one run on a busy machine, while work that a run is charged for too
// little, or calls that were quick and then slow (see trusted_ticks in modules/sandbox.hpp), hide
// no more than that.
// Callers read the clock at least every kUnitsPerReading instructions and once kMostPerInterval of
// wall time has passed since the reading before, when they look, so that what an interval's work
// could take stays well below a jump.
class ClockJumps {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kMostPerUnit = std::chrono::nanoseconds(100);
    static constexpr Clock::duration kMostPerInterval = std::chrono::milliseconds(1);
    static constexpr Clock::duration kLikelyPerUnit = std::chrono::nanoseconds(10);
    static constexpr Clock::duration kLikelyPerInterval = std::chrono::microseconds(250);
    static constexpr std::int64_t kUnitsPerReading = 16384;
    static constexpr int kMostJumps = 8;
    // In all, and of what calls took beyond what was trusted of them: a jump of 28 ms has been seen.
    static constexpr Clock::duration kMostForgiven = std::chrono::milliseconds(60);
    static constexpr Clock::duration kMostForgivenInCalls = std::chrono::milliseconds(30);

    ClockJumps() = default;
    ClockJumps(int most_jumps, Clock::duration most_forgiven, Clock::duration most_forgiven_in_calls)
        : most_jumps_(most_jumps), most_forgiven_(most_forgiven), most_in_calls_(most_forgiven_in_calls) {}

    // What an interval counts in which the clock advanced by `advanced`, `units` of work were
    // charged, `unpriced` work was trusted and calls took `untrusted` beyond it, in at most `wall`
    // of wall time.
    Clock::duration count(Clock::duration advanced, Clock::duration wall, std::int64_t units,
                          Clock::duration unpriced = {}, Clock::duration untrusted = {}) {
        units = std::clamp<std::int64_t>(units, 0, std::int64_t{1} << 40);
        unpriced = std::max(unpriced, Clock::duration::zero());
        untrusted = std::max(untrusted, Clock::duration::zero());
        Clock::duration counted = std::max(std::min(advanced, wall), Clock::duration::zero());
        const Clock::duration most = kMostPerInterval + kMostPerUnit * (units + units_before_) + unpriced;
        const Clock::duration likely = kLikelyPerInterval + kLikelyPerUnit * (units + units_before_) + unpriced;
        units_before_ = units;
        if (counted > most && jumps_ < most_jumps_) {
            // As much of the jump as the calls' untrusted time could be is theirs.
            const Clock::duration in_calls = std::min(counted - most, untrusted);
            const Clock::duration elsewhere = counted - likely - in_calls;
            const Clock::duration zero{};
            const Clock::duration of_calls = std::max(std::min(in_calls, most_in_calls_ - forgiven_in_calls_), zero);
            const Clock::duration left_out = std::min(elsewhere + of_calls, std::max(most_forgiven_ - forgiven_, zero));
            if (left_out > zero) {
                ++jumps_;
                forgiven_ += left_out;
                forgiven_in_calls_ += std::min(of_calls, left_out);
                counted -= left_out;
            }
        }
        return counted;
    }
    // The intervals cut so far.
    int jumps() const { return jumps_; }

private:
    std::int64_t units_before_ = 0;
    int most_jumps_ = kMostJumps;
    Clock::duration most_forgiven_ = kMostForgiven;
    Clock::duration most_in_calls_ = kMostForgivenInCalls;
    int jumps_ = 0;
    Clock::duration forgiven_{};
    Clock::duration forgiven_in_calls_{};
};

}  // namespace kest
