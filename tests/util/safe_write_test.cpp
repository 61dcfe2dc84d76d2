/*
 * Exercises safe_write, which writes a file through a sibling ".tmp" file and then puts it in the
 * target's place. The tests check that the target holds exactly the new content, that a stale
 * temporary file is cleared, and that owner-only files get mode 0600. They also check that refused
 * or failed content, or a missing folder, leaves the earlier file and no temporary behind. The
 * listing helper returns sorted directory entries, so the expected single-name vectors compare
 * regardless of iteration order.
 */
#include "util/safe_write.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"

using namespace kest;
using test::read_file;
using test::TempDir;

namespace {

// Sorting is needed because directory_iterator visits entries in no defined order, and the tests
// compare against exact vectors.
std::vector<std::string> listing(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(SafeWrite, ReplacesTheFileWholeAndLeavesNoTemporaryFile) {
    TempDir dir;
    const auto path = dir.path / "prefs.toml";
    ASSERT_EQ(safe_write(path, "first\n"), std::nullopt);
    EXPECT_EQ(read_file(path), "first\n");

    // A temporary file left by an interrupted write goes first.
    std::ofstream(dir.path / "prefs.toml.tmp") << "stale";
    // An empty view must still succeed and truncate the file, not keep the earlier "first\n".
    ASSERT_EQ(safe_write(path, std::string_view("")), std::nullopt);
    EXPECT_EQ(read_file(path), "");
    // Only the target remains, so the stale prefs.toml.tmp did not survive the write beside it.
    EXPECT_EQ(listing(dir.path), std::vector<std::string>{"prefs.toml"});

    // Private files are readable by their owner only, whatever the creation mask allows.
    const auto secret = dir.path / "identity";
    ASSERT_EQ(safe_write(secret, "id", {FileAccess::OwnerOnly}), std::nullopt);
    struct stat st {};
    ASSERT_EQ(::stat(secret.c_str(), &st), 0);
    // Masking keeps the permission bits only; 0600 is read and write for the owner and nothing for
    // group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SafeWrite, RefusedOrFailedContentKeepsThePreviousFile) {
    TempDir dir;
    const auto path = dir.path / "prefs.toml";
    ASSERT_EQ(safe_write(path, "kept\n"), std::nullopt);

    // In the callback form the writer fills the temporary file itself; returning a string refuses
    // the save even after bytes were written, and that string comes back unchanged as the error.
    auto refused = safe_write(path, [](SaveFileSystem::File& file) -> std::variant<std::error_code, std::string> {
        file.write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("half"), 4));
        return std::string("a text is too long to store");
    });
    EXPECT_EQ(refused, "a text is too long to store");
    auto failed = safe_write(path, [](SaveFileSystem::File&) -> std::variant<std::error_code, std::string> {
        return std::make_error_code(std::errc::no_space_on_device);
    });
    ASSERT_TRUE(failed);
    // An error_code from the callback becomes a message naming the temporary path, followed by the
    // system's text for that error.
    EXPECT_EQ(*failed, "could not write '" + (dir.path / "prefs.toml.tmp").string() + "': No space left on device");
    EXPECT_EQ(read_file(path), "kept\n");
    EXPECT_EQ(listing(dir.path), std::vector<std::string>{"prefs.toml"});

    // A folder that does not exist is reported, not created.
    auto missing = safe_write(dir.path / "none" / "x", "x");
    ASSERT_TRUE(missing);
    // rfind from position 0 matches only at the start, so this checks that the message begins with
    // the prefix.
    EXPECT_EQ(missing->rfind("could not create '", 0), 0u) << *missing;
}
