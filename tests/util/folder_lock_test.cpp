/*
 * Checks that FolderLock::acquire creates the folder and returns a lock, and that while any holder
 * of that lock lives a second acquire returns an error text. It also checks that moving a lock
 * passes the hold on, and that a folder that cannot be created yields an error saying so.
 */
#include "util/folder_lock.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

using namespace kest;
namespace fs = std::filesystem;

TEST(FolderLock, ASecondHolderIsToldTheFolderIsInUseUntilTheFirstLetsGo) {
    test::TempDir dir;
    const fs::path saves = dir.path / "saves";
    std::optional<FolderLock> first;
    {
        auto taken = FolderLock::acquire(saves);  // the folder is made
        ASSERT_TRUE(std::holds_alternative<FolderLock>(taken)) << std::get<std::string>(taken);
        first.emplace(std::get<FolderLock>(std::move(taken)));
    }
    EXPECT_TRUE(fs::is_directory(saves));
    auto second = FolderLock::acquire(saves);
    ASSERT_TRUE(std::holds_alternative<std::string>(second));
    EXPECT_EQ(std::get<std::string>(second), "The folder '" + saves.string() + "' is in use by another copy of the game");

    // A moved lock still holds; the last holder's end frees the folder.
    FolderLock moved = std::move(*first);
    // Destroying the moved-from lock must not free the folder, which the still-failing acquire
    // below shows.
    first.reset();
    EXPECT_TRUE(std::holds_alternative<std::string>(FolderLock::acquire(saves)));
    { FolderLock gone = std::move(moved); }
    EXPECT_TRUE(std::holds_alternative<FolderLock>(FolderLock::acquire(saves)));

    // A folder that cannot be made says why.
    auto blocked = FolderLock::acquire("/proc/self/no/such/folder");
    ASSERT_TRUE(std::holds_alternative<std::string>(blocked));
    EXPECT_NE(std::get<std::string>(blocked).find("cannot be made"), std::string::npos);
}
