#pragma once
// Starting, watching and ending child processes for the tests that run whole programs.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kest::test {

// A program found on the search path, or nothing.
inline std::optional<std::filesystem::path> find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const auto end = std::min(dirs.find(':', start), dirs.size());
        const std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

class ChildProcess {
public:
    struct Options {
        std::filesystem::path working_dir;
        std::map<std::string, std::optional<std::string>> env;  // nothing: removed
        std::filesystem::path stdout_file, stderr_file;       // empty: /dev/null
        // Descriptors of this process the child gets, by the number it sees them under (0 to 2
        // given here take the place of the files above).
        std::map<int, int> descriptors;
    };

    ChildProcess(const std::vector<std::string>& argv, const Options& options) {
        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const auto eq = entry.find('=');
            if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        // ctest runs the suite in shards; a test program started by a test runs the tests it is
        // asked for, not a shard of them.
        for (const char* shard : {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_SHARD_STATUS_FILE"}) env.erase(shard);
        for (const auto& [k, v] : options.env) {
            if (v) env[k] = *v;
            else env.erase(k);
        }
        std::vector<std::string> env_text;
        for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
        std::vector<char*> envp, args;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> argv_copy = argv;
        for (auto& a : argv_copy) args.push_back(a.data());
        args.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        auto redirect = [&](int fd, const std::filesystem::path& file) {
            const std::string target = file.empty() ? "/dev/null" : file.string();
            posix_spawn_file_actions_addopen(&actions, fd, target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        };
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        redirect(1, options.stdout_file);
        redirect(2, options.stderr_file);
        for (const auto& [child_fd, fd] : options.descriptors) posix_spawn_file_actions_adddup2(&actions, fd, child_fd);
        if (!options.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());
        // Signals that the test runner ignores stay ignored in a child unless reset here.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGTERM);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        spawn_error_ = posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), envp.data());
        if (spawn_error_ != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    ~ChildProcess() {
        if (running()) {
            ::kill(pid_, SIGKILL);
            wait_for_exit(std::chrono::seconds(5));
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    // Why the child could not be started (an errno value), or 0.
    int spawn_error() const { return spawn_error_; }
    bool running() const { return pid_ > 0 && !status_; }
    pid_t pid() const { return pid_; }
    void signal(int sig) const {
        if (running()) ::kill(pid_, sig);
    }
    // The raw wait status once the child has ended within the time.
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (running()) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) status_ = status;
            else if (std::chrono::steady_clock::now() > deadline) break;
            else std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return status_;
    }

private:
    pid_t pid_ = -1;
    int spawn_error_ = 0;
    std::optional<int> status_;
};

// Polls `ready` until it holds or the time is up.
inline bool wait_until(std::chrono::milliseconds limit, const std::function<bool()>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace kest::test
