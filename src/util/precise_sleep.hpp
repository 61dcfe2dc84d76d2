#pragma once
// Sleeping until an instant with little overshoot: the system sleep covers all but the last
// stretch, which is spent yielding, since a plain sleep may wake a good fraction of a millisecond
// late.
#include <chrono>
#include <thread>

namespace kest {

inline void precise_sleep_until(std::chrono::steady_clock::time_point deadline,
                                std::chrono::microseconds spin = std::chrono::microseconds(300)) {
    using Clock = std::chrono::steady_clock;
    if (Clock::now() >= deadline) return;
    if (deadline - Clock::now() > spin) std::this_thread::sleep_until(deadline - spin);
    while (Clock::now() < deadline) std::this_thread::yield();
}

}  // namespace kest
