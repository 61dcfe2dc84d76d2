#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kest {

// Watches one script file and records the instant of its last change, so that threads running
// scripts can drop their compiled-script caches once the file was edited.
//
// Each watching Reloader owns one thread that reads the whole file every poll interval and compares
// its contents with the previous poll (a rewrite with equal contents is not a change). Deleting the
// file, bringing it back, replacing it by a rename or retargeting a symbolic link are changes and the
// watch goes on. If the file cannot be watched when the Reloader is created (missing, unreadable, not
// a regular file) one error line is printed and there is no watch: the instant stays at creation.
//
// The last-change instant is the only data shared with the watch thread: one atomic count of the
// clock's ticks, read by every event a script handles, so reading it takes no lock. Destruction
// wakes the thread at once and joins it; it never waits out a poll interval.
class Reloader {
public:
    using Clock = std::chrono::steady_clock;
    using Instant = Clock::time_point;

    static constexpr std::chrono::milliseconds default_poll_interval{2000};

    // Records now as the last change, takes the file's first snapshot and starts the watch thread.
    // Intervals below 1 ms are raised to 1 ms so a watch never spins.
    explicit Reloader(std::string path, std::chrono::milliseconds poll_interval = default_poll_interval);

    // A Reloader without a watch thread: keeps the path, its instant stays at creation.
    // For prefabs built where no file watching is wanted (tools, tests).
    static Reloader unwatched(std::string path);

    Reloader(Reloader&& other) noexcept = default;
    Reloader& operator=(Reloader&&) = delete;
    Reloader(const Reloader&) = delete;
    Reloader& operator=(const Reloader&) = delete;
    ~Reloader();

    // The watched path exactly as given (the script cache key and the path shown in script errors).
    const std::string& path() const;

    // Copy of the instant of the last observed change (creation time until the first change).
    Instant last_change() const;

    // True while the watch thread is polling.
    bool watching() const;

    // Number of polls completed so far; lets callers wait for a poll without guessing durations.
    std::uint64_t poll_count() const;

private:
    struct Shared {
        std::string path;
        std::chrono::milliseconds interval{default_poll_interval};

        std::atomic<Clock::rep> last_change{0};  // Instant's count since the clock's epoch

        std::mutex wake_lock;
        std::condition_variable wake;
        std::atomic<bool> stop{false};
        std::atomic<bool> watching{false};
        std::atomic<std::uint64_t> polls{0};
    };

    struct NoWatch {};
    Reloader(std::string path, NoWatch);

    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace kest
