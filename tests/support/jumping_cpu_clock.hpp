#pragma once
// This thread's CPU clock as a shared virtual machine shows it at times: the system's clock of the
// thread, plus jumps that a test makes (a reading 28 ms ahead of what the thread ran). Installed
// for the calling thread while the object lives.
#include <chrono>

#include "util/thread_cpu_clock.hpp"

namespace kest::test {

class JumpingCpuClock {
public:
    using Duration = std::chrono::steady_clock::duration;

    JumpingCpuClock() {
        ahead() = {};
        set_thread_cpu_source(&read);
    }
    ~JumpingCpuClock() { set_thread_cpu_source(nullptr); }
    JumpingCpuClock(const JumpingCpuClock&) = delete;
    JumpingCpuClock& operator=(const JumpingCpuClock&) = delete;

    // From now on the clock reads `by` further ahead of what the thread ran.
    static void jump(Duration by) { ahead() += by; }

private:
    static Duration& ahead() {
        thread_local Duration by{};
        return by;
    }
    static Duration read() { return system_thread_cpu_time() + ahead(); }
};

}  // namespace kest::test
