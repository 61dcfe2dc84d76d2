#pragma once
// This thread's CPU clock as a shared virtual machine shows it at times: the system's clock of the
// thread, plus jumps that a test makes (a reading 28 ms ahead of what the thread ran). Installed
// for the calling thread while the object lives.
#include <chrono>
#include <thread>
#include <vector>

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

// The clock of a thread that the system takes the processor from again and again, as on a busy
// shared virtual machine: after each reading whose turn it is in `cycle` (repeated), the thread
// waits `wait` of wall time, and its clock reads that much further ahead from the next reading on,
// as if the thread had run meanwhile. Installed for the calling thread while the object lives.
class DeschedulingCpuClock {
public:
    using Duration = std::chrono::steady_clock::duration;

    DeschedulingCpuClock(Duration wait, std::vector<bool> cycle) {
        state() = {wait, std::move(cycle), {}, 0, 0};
        set_thread_cpu_source(&read);
    }
    ~DeschedulingCpuClock() { set_thread_cpu_source(nullptr); }
    DeschedulingCpuClock(const DeschedulingCpuClock&) = delete;
    DeschedulingCpuClock& operator=(const DeschedulingCpuClock&) = delete;

    // How often the thread was descheduled so far.
    static int descheduled() { return state().descheduled; }

private:
    struct State {
        Duration wait{};
        std::vector<bool> cycle;
        Duration ahead{};
        std::size_t readings = 0;
        int descheduled = 0;
    };
    static State& state() {
        thread_local State s;
        return s;
    }
    static Duration read() {
        State& s = state();
        const Duration now = system_thread_cpu_time() + s.ahead;
        if (!s.cycle.empty() && s.cycle[s.readings++ % s.cycle.size()]) {
            std::this_thread::sleep_for(s.wait);
            s.ahead += s.wait;
            ++s.descheduled;
        }
        return now;
    }
};

}  // namespace kest::test
