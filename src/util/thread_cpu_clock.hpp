#pragma once
// CPU time that the calling thread has used. Script time limits (a run's own and a tick's) are
// counted on this clock: a script is charged the time it really ran, never the time its thread
// waited while the system ran something else (a loaded machine, a slow test runner).
#include <chrono>
#include <ctime>

namespace kest {

inline std::chrono::steady_clock::duration thread_cpu_time() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                           std::chrono::nanoseconds(ts.tv_nsec));
}

}  // namespace kest
