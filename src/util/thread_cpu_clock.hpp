#pragma once
// CPU time that the calling thread has used. Script time limits (a run's own and a tick's) are
// counted on this clock: a script is charged the time it really ran, never the time its thread
// waited while the system ran something else (a loaded machine, a slow test runner).
//
// Reading it is a system call, which on a virtual machine costs microseconds, as much as a short
// script run. A thread's CPU time never grows faster than wall time, though, so one reading bounds
// the clock from then on: callers that run often keep to the last reading for a while
// (`recent_thread_cpu`) and go by the cheap wall clock meanwhile.
#include <chrono>
#include <ctime>

namespace kest {

inline std::chrono::steady_clock::duration thread_cpu_time() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                           std::chrono::nanoseconds(ts.tv_nsec));
}

// A reading of the thread's CPU clock and an instant of the wall clock taken no later than it.
struct ThreadCpuReading {
    using Clock = std::chrono::steady_clock;
    Clock::duration cpu{};
    Clock::time_point wall{};

    // The most the thread's CPU clock can read at `now` (not before the reading).
    Clock::duration at_most(Clock::time_point now) const { return cpu + (now - wall); }
};

namespace detail {
inline thread_local ThreadCpuReading t_last_cpu_reading;
inline thread_local bool t_cpu_read = false;
}  // namespace detail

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

}  // namespace kest
