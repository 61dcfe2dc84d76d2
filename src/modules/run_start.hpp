#pragma once
// A caller that has just read the wall clock to time a script run hands that reading to the run,
// which starts its own limits from it instead of reading the clock again: handlers run by the
// thousand in a tick, and each reading of the clock is a few percent of a short handler's run.
#include <chrono>
#include <cstdint>

namespace kest::modules {

// Taken by the next outermost run that starts on this thread, for as long as the returned guard
// lives (so that a call failing before its run starts leaves no stale instant behind).
class RunStartHint {
public:
    explicit RunStartHint(std::chrono::steady_clock::time_point now);
    ~RunStartHint();
    // The work charged to the run that started from this instant, in instruction units (0 while
    // none has ended).
    std::int64_t units() const;
    // The time that run counted against its own limit (zero while none has ended, or when it ended
    // before its first reading of the CPU clock).
    std::chrono::steady_clock::duration counted() const;
    // The work of that run that no unit counts (calls of the game's API, output) and that was
    // trusted as work (see ClockJumps and trusted_ticks in modules/sandbox.hpp).
    std::chrono::steady_clock::duration unpriced() const;
    // What that run's unpriced work took beyond what was trusted.
    std::chrono::steady_clock::duration untrusted() const;
    RunStartHint(const RunStartHint&) = delete;
    RunStartHint& operator=(const RunStartHint&) = delete;
};

}  // namespace kest::modules
