#pragma once
// This bench program started again as a child that runs one benchmark of its own, so that what the
// players in it cost is not counted as the host's. The parent writes commands to the child's stdin
// and reads its reports, a line each, from descriptor 3.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace kest::bench {

// The descriptor a child writes its reports to.
inline constexpr int kChildReportFd = 3;

inline bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t wrote = ::write(fd, text.data(), text.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

// Registers `run` as the one benchmark of a child process, when `variable` (which the parent sets)
// is in the environment; true then.
inline bool register_child_benchmark(std::string_view variable, const char* name, void (*run)(benchmark::State&)) {
    if (!std::getenv(std::string(variable).c_str())) return false;
    benchmark::RegisterBenchmark(name, run)->Iterations(1);
    return true;
}

// In a child: reads the values the parent put in `variable`, the parent's process id last, and
// ties the child's life to the parent's. False when they are not all there (reported as bad
// `what` arguments) or the parent is already gone.
template <class... Values>
bool take_child_spec(std::string_view variable, std::string_view what, Values&... values) {
    pid_t parent = 0;
    std::istringstream spec(std::getenv(std::string(variable).c_str()));
    if (!((spec >> ... >> values) >> parent)) {
        write_all(kChildReportFd, "error bad " + std::string(what) + " arguments\n");
        return false;
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    return ::getppid() == parent;
}

// The values a child reads with `take_child_spec`, this process's id last.
template <class... Values>
std::string child_spec(const Values&... values) {
    std::ostringstream spec;
    ((spec << values << ' '), ...);
    spec << ::getpid();
    return spec.str();
}

// A running child: it gets `spec` in `variable` and runs only the benchmark `name`. Each line it
// reports goes to `on_line`, on a thread of its own, and `on_end` is called once the child closed
// its end. Dropping it closes the child's stdin (which stops it), waits up to 5 s for it to end and
// kills it then.
class BenchChild {
public:
    BenchChild(std::string_view variable, const std::string& spec, const char* name,
               std::function<void(std::string_view)> on_line, std::function<void()> on_end = [] {}) {
        // A child that ended must not end the bench when it is next told something.
        ::signal(SIGPIPE, SIG_IGN);
        int to_child[2], from_child[2];
        if (::pipe2(to_child, O_CLOEXEC) != 0) {
            error_ = std::string("no pipe: ") + std::strerror(errno);
            return;
        }
        if (::pipe2(from_child, O_CLOEXEC) != 0) {
            error_ = std::string("no pipe: ") + std::strerror(errno);
            ::close(to_child[0]), ::close(to_child[1]);
            return;
        }
        test::ChildProcess::Options options;
        options.env[std::string(variable)] = spec;
        options.descriptors = {{0, to_child[0]}, {kChildReportFd, from_child[1]}};
        child_.emplace(std::vector<std::string>{own_program(), std::string("--benchmark_filter=^") + name + "/"}, options);
        ::close(to_child[0]);
        ::close(from_child[1]);
        if (!child_->started()) {
            error_ = std::string("could not start: ") + std::strerror(child_->spawn_error());
            ::close(to_child[1]);
            ::close(from_child[0]);
            return;
        }
        input_ = to_child[1];
        reader_ = std::thread([from = from_child[0], on_line = std::move(on_line), on_end = std::move(on_end)] {
            read_lines(from, on_line);
            on_end();
        });
    }
    ~BenchChild() {
        if (input_ >= 0) ::close(input_);
        if (child_) child_->wait_for_exit(std::chrono::seconds(5));
        child_.reset();
        if (reader_.joinable()) reader_.join();
    }
    BenchChild(const BenchChild&) = delete;
    BenchChild& operator=(const BenchChild&) = delete;

    // Why the child could not be started; empty when it was.
    const std::string& error() const { return error_; }
    // Sends the child a command; false when it is gone.
    bool tell(std::string_view text) const { return input_ >= 0 && write_all(input_, text); }

private:
    // The program's own path, so that the child shows under its name; /proc/self/exe (which would
    // name it "exe") when that path is gone, as when the program was built again since it started.
    static std::string own_program() {
        std::string exe(4096, '\0');
        const ssize_t length = ::readlink("/proc/self/exe", exe.data(), exe.size() - 1);
        exe.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
        if (exe.empty() || ::access(exe.c_str(), X_OK) != 0) exe = "/proc/self/exe";
        return exe;
    }
    static void read_lines(int from, const std::function<void(std::string_view)>& on_line) {
        std::string pending;
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(from, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(got));
            std::size_t start = 0;
            for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
                on_line(std::string_view(pending).substr(start, end - start));
            pending.erase(0, start);
        }
        ::close(from);
    }

    std::optional<test::ChildProcess> child_;
    int input_ = -1;
    std::thread reader_;
    std::string error_;
};

// A child that runs until its owner drops it: its failing to start, its ending before then, and a
// report "error <why>" of its own are its `error()`, the first two naming it as `what` ("the
// crowd's process"). Every other report goes to `on_line`.
class WatchedChild {
public:
    WatchedChild(std::string_view variable, const std::string& spec, const char* name, std::string what,
                 std::function<void(std::string_view)> on_line)
        : what_(std::move(what)),
          child_(
              variable, spec, name,
              [this, on_line = std::move(on_line)](std::string_view line) {
                  if (!line.starts_with("error ")) return on_line(line);
                  std::lock_guard lock(mutex_);
                  error_ = line.substr(6);
              },
              [this] {
                  std::lock_guard lock(mutex_);
                  if (error_.empty() && !stopping_) error_ = what_ + " ended before it was stopped";
              }) {
        std::lock_guard lock(mutex_);
        if (!child_.error().empty()) error_ = what_ + ": " + child_.error();
    }
    ~WatchedChild() { stopping_ = true; }
    WatchedChild(const WatchedChild&) = delete;
    WatchedChild& operator=(const WatchedChild&) = delete;

    // Why the child cannot do its work; empty while it can.
    std::string error() const {
        std::lock_guard lock(mutex_);
        return error_;
    }
    bool tell(std::string_view text) const { return child_.tell(text); }

private:
    const std::string what_;
    std::atomic<bool> stopping_ = false;
    mutable std::mutex mutex_;
    std::string error_;
    // Last, so that it stops (and its reports end) before what they write to goes.
    BenchChild child_;
};

}  // namespace kest::bench
