/*
 * Tests Reloader, a watcher that polls one path at a given interval and records the instant of the
 * last change it saw. Each test works in a fresh temporary folder from the ReloaderTest fixture.
 * It creates or changes files there, then waits with eventually for last_change or poll_count to
 * move, so no result depends on how fast the watch thread runs. Other tests capture stdout to
 * check the single error line printed for a path that cannot be watched and the silence on
 * destruction. The last test checks that a moved Reloader keeps watching.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "assets/reloader.hpp"

using namespace kest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A short poll interval lets the watch thread see each change quickly.
constexpr auto fast_poll = 5ms;
// The longest any wait may take before it counts as a failure.
constexpr auto generous = 20s;

// Waits for `done` without assuming how fast the watch thread runs.
bool eventually(const std::function<bool()>& done) {
    // The deadline is fixed once on a steady clock, so the wait ends after generous even if done
    // never turns true. The predicate is checked before the first sleep, so a condition that
    // already holds returns at once.
    auto deadline = std::chrono::steady_clock::now() + generous;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Each test gets a fresh folder removed at the end.
class ReloaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the trailing XXXXXX in place, which is why the pattern is a mutable
        // std::string passed through data().
        std::string pattern = (fs::temp_directory_path() / "kest-reloader-XXXXXX").string();
        // ASSERT in SetUp stops the test when no folder could be made.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        // The unreadable case strips every permission from script.lua, and restoring owner rights
        // first lets remove_all delete it. Errors are ignored because in most tests that file does
        // not exist.
        fs::permissions(dir / "script.lua", fs::perms::owner_all, ignored);
        fs::remove_all(dir, ignored);
    }

    static void write(const fs::path& p, const std::string& text) {
        // Binary mode with trunc writes exactly the bytes of text, so equal strings give
        // byte-identical files.
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << text;
    }
    // Replaces the file in one step, as editors that save through a temporary file do.
    void replace(const fs::path& p, const std::string& text) {
        // The temporary stays inside dir, so the rename stays within one folder. Later calls can
        // reuse the name because each rename moves the temporary away.
        fs::path tmp = dir / "save.tmp";
        write(tmp, text);
        fs::rename(tmp, p);
    }

    fs::path dir;
};

}  // namespace

// Each case builds its file, starts a watch, then applies its changes one by one. Every change
// must push last_change past the value read just before it, and the watch must still be running
// afterwards, so no kind of change may end the watch.
TEST_F(ReloaderTest, EveryKindOfChangeMovesTheInstantAndTheWatchGoesOn) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> setup;
        std::vector<std::function<void(const fs::path&)>> changes;  // each must move the instant
    };
    const Case cases[] = {
        {"same size, modification time put back",
         [&](const fs::path& p) { write(p, "return 1"); },
         {[&](const fs::path& p) {
             // Writing text of the same length and then restoring the old modification time leaves
             // both size and time as they were, so only the contents show the change.
             auto old_time = fs::last_write_time(p);
             write(p, "return 2");
             fs::last_write_time(p, old_time);
         }}},
        {"replaced by rename", [&](const fs::path& p) { write(p, "return 1"); },
         {[&](const fs::path& p) { replace(p, "return 22"); }}},
        {"truncated to empty", [&](const fs::path& p) { write(p, "return 1"); },
         {[&](const fs::path& p) { fs::resize_file(p, 0); }}},
        {"deleted, then created again", [&](const fs::path& p) { write(p, "return 1"); },
         {[&](const fs::path& p) { fs::remove(p); }, [&](const fs::path& p) { write(p, "return 1"); }}},
        {"symbolic link retargeted",
         [&](const fs::path& p) {
             // The watched path starts as a link to a.lua. The first change renames a new link to
             // b.lua over it, and the second edits b.lua, so the watch must follow the current
             // target and not the first one it resolved.
             write(dir / "a.lua", "return 'a'");
             write(dir / "b.lua", "return 'b'");
             fs::create_symlink(dir / "a.lua", p);
         },
         {[&](const fs::path& p) {
              fs::create_symlink(dir / "b.lua", dir / "link.tmp");
              fs::rename(dir / "link.tmp", p);
          },
          [&](const fs::path&) { write(dir / "b.lua", "return 'B'"); }}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case name doubles as the file name, so each case watches its own path in the shared
        // folder.
        fs::path p = dir / c.name;
        c.setup(p);
        // Scoping the Reloader to one case ends its watch before the next case starts.
        Reloader reloader(p.string(), fast_poll);
        ASSERT_TRUE(reloader.watching());
        for (std::size_t step = 0; step < c.changes.size(); ++step) {
            SCOPED_TRACE("change " + std::to_string(step));
            // Reading the instant before the change makes the check strict, so a change detected
            // only earlier cannot satisfy it.
            Reloader::Instant before = reloader.last_change();
            c.changes[step](p);
            EXPECT_TRUE(eventually([&] { return reloader.last_change() > before; }));
            EXPECT_TRUE(reloader.watching());
        }
    }
}

TEST_F(ReloaderTest, EqualContentsDoNotMoveTheInstant) {
    fs::path p = dir / "script.lua";
    write(p, "function on_tick() return 0 end");
    Reloader reloader(p.string(), fast_poll);
    Reloader::Instant created = reloader.last_change();

    // A save without edits: a new file and a new modification time, the same bytes.
    replace(p, "function on_tick() return 0 end");
    // Waiting for five more polls makes sure the watcher has looked at the replaced file several
    // times before the test asserts that the instant stayed put.
    std::uint64_t polls = reloader.poll_count();
    ASSERT_TRUE(eventually([&] { return reloader.poll_count() >= polls + 5; }));
    EXPECT_EQ(reloader.last_change(), created);
    EXPECT_TRUE(reloader.watching());
}

// For each path the watch cannot follow, watching must be false and the path must be kept as
// given. last_change must hold the construction instant, and exactly one error line must name the
// path and the system's error text.
TEST_F(ReloaderTest, UnwatchablePathPrintsOneLineAndKeepsItsCreationInstant) {
    struct Case {
        const char* name;
        std::function<fs::path()> make;
        std::string error;
    };
    std::vector<Case> cases = {
        {"missing file", [&] { return dir / "absent.lua"; }, "No such file or directory"},
        {"missing folder", [&] { return dir / "absent" / "script.lua"; }, "No such file or directory"},
        {"folder", [&] { return dir; }, "Is a directory"},
        // Opening a FIFO for reading would block until a writer comes: the watch must not hang on it.
        {"fifo",
         [&] {
             fs::path p = dir / "pipe.lua";
             EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
             return p;
         },
         "Not a regular file"},
    };
    // Root ignores permission bits, so the unreadable case is added only for other users, for whom
    // opening the file fails.
    if (::geteuid() != 0) {  // permissions do not bind root
        cases.push_back({"unreadable",
                         [&] {
                             fs::path p = dir / "script.lua";
                             write(p, "return 1");
                             fs::permissions(p, fs::perms::none);
                             return p;
                         },
                         "Permission denied"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path p = c.make();
        ::testing::internal::CaptureStdout();
        {
            auto before = Reloader::Clock::now();
            Reloader reloader(p.string(), fast_poll);
            auto after = Reloader::Clock::now();
            EXPECT_FALSE(reloader.watching());
            // Clock readings taken on both sides of the constructor bound the creation instant
            // without needing its exact value.
            EXPECT_GE(reloader.last_change(), before);
            EXPECT_LE(reloader.last_change(), after);
            EXPECT_EQ(reloader.path(), p.string());
        }
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  "Error occured for file watch '" + p.string() + "', stopping. Error: '" + c.error + "'\n");
    }
}

// With an hour-long interval and a readable file, the watch thread is left waiting. Destruction
// must wake it instead of sleeping out the interval, and a normal stop prints no error line.
TEST_F(ReloaderTest, DestructionWakesTheWatchAtOnceAndPrintsNothing) {
    fs::path p = dir / "script.lua";
    write(p, "return 1");
    ::testing::internal::CaptureStdout();
    auto start = std::chrono::steady_clock::now();
    {
        // A wait that slept out its interval would hold this test for an hour.
        Reloader reloader(p.string(), std::chrono::hours(1));
        EXPECT_TRUE(reloader.watching());
    }
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    // Finishing under generous counts as an immediate wake, since sleeping out the interval would
    // take an hour.
    EXPECT_LT(took, generous);
}

// After the move, the new object reports the same path and creation instant and still sees a later
// replacement, so the watch keeps feeding the moved-to object.
TEST_F(ReloaderTest, MovedReloaderKeepsWatching) {
    fs::path p = dir / "script.lua";
    write(p, "return 1");
    Reloader first(p.string(), fast_poll);
    Reloader::Instant created = first.last_change();
    Reloader moved(std::move(first));
    EXPECT_EQ(moved.path(), p.string());
    EXPECT_EQ(moved.last_change(), created);

    replace(p, "return 2");
    EXPECT_TRUE(eventually([&] { return moved.last_change() > created; }));
    EXPECT_TRUE(moved.watching());
}
