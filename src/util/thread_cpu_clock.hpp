#pragma once
// CPU time that the calling thread has used. Script time limits are wall-clock deadlines, but what
// a script is charged is the time it really ran: a thread the system did not schedule for a while
// (a loaded machine, a slow test runner) has not spent that time.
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
