#pragma once
// Running the real game program: where it is, a folder it can start in, a virtual X server to
// open its window on, and reading what it printed.
#include "support/source_dir.hpp"
#include <poll.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "process.hpp"
#include "temp_dir.hpp"

namespace kest::test {

using namespace std::chrono_literals;

// The game program, built beside the test or benchmark program.
inline std::filesystem::path game_binary() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "kestrunia";
}

// A folder the game can start in: the window icon, nothing else; or, with `all_mods`, a copy of
// every mod in the source tree, which the game loads as a player's copy would.
inline void prepare_game_folder(const std::filesystem::path& dir, bool all_mods = false) {
    if (all_mods) {
        std::filesystem::copy(std::filesystem::path(KEST_SOURCE_DIR) / "mods", dir / "mods",
                              std::filesystem::copy_options::recursive);
        return;
    }
    const auto icons = dir / "mods/kestrunia/assets/icons";
    std::filesystem::create_directories(icons);
    std::filesystem::copy_file(std::filesystem::path(KEST_SOURCE_DIR) / "mods/kestrunia/assets/icons/Icon.png",
                               icons / "Icon.png");
}

// The game under the sanitizers loads the system's display libraries; their own leaks are
// suppressed, as scripts/test.sh does for the whole suite.
inline std::string leak_options() {
    const char* given = std::getenv("LSAN_OPTIONS");
    std::string options = "suppressions=" + std::string(KEST_SOURCE_DIR) + "/scripts/lsan.supp";
    if (given && *given) options += std::string(":") + given;
    return options;
}

inline bool has_text(const std::filesystem::path& file, const std::string& text) {
    return read_file(file).find(text) != std::string::npos;
}

inline bool has_line(const std::filesystem::path& file, const std::string& line) {
    std::ifstream in(file);
    std::string l;
    while (std::getline(in, l)) {
        if (l == line) return true;
    }
    return false;
}

// A virtual X server on a display number it picks itself. It never resets: an X server resets
// when its last client leaves, and a client connecting during the reset (the game, right after
// a test's own short connection) can wait for ever for its answer; a reset would also undo what
// that short connection set, such as key auto-repeat.
struct VirtualDisplay {
    static constexpr auto kStartTime = 120s;
    std::unique_ptr<ChildProcess> server;
    std::string name;

    explicit VirtualDisplay(const std::filesystem::path& xvfb) {
        // A server that ended at once may have lost a race with another starting beside it (they
        // share the directory of compiled keymaps): one more try then.
        const auto deadline = std::chrono::steady_clock::now() + kStartTime;
        for (int attempt = 0; attempt < 3 && name.empty() && std::chrono::steady_clock::now() < deadline; ++attempt) {
            if (attempt > 0) {
                server.reset();
                std::this_thread::sleep_for(std::chrono::milliseconds(200 * attempt));
            }
            start(xvfb, deadline);
        }
    }
    ~VirtualDisplay() {
        if (server) {
            server->signal(SIGTERM);
            server->wait_for_exit(5s);
        }
    }

private:
    void start(const std::filesystem::path& xvfb, std::chrono::steady_clock::time_point deadline) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        server = std::make_unique<ChildProcess>(
            std::vector<std::string>{xvfb.string(), "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x720x24",
                                     "-nolisten", "tcp", "-noreset"},
            ChildProcess::Options{});
        ::close(fds[1]);
        // On a busy machine the server takes a while to start (it compiles its keymap first), and
        // the number comes only once it is ready; a server that ended closes the pipe at once.
        pollfd p{fds[0], POLLIN, 0};
        std::string number;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char c;
            if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        ::close(fds[0]);
        if (!number.empty()) name = ":" + number;
    }
};

}  // namespace kest::test
