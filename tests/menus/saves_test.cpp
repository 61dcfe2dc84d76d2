#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "menus/saves.hpp"
#include "support/temp_dir.hpp"
#include "util/utf8.hpp"
#include "world.hpp"

using namespace kest;
using namespace kest::menus;
using kest::test::TempDir;
namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& path, std::size_t bytes) { std::ofstream(path) << std::string(bytes, 'x'); }

void set_mtime(const fs::path& path, std::int64_t seconds, long nanoseconds) {
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::vector<std::string> names(const SaveListing& listing) {
    std::vector<std::string> out;
    for (const auto& s : listing.saves) out.push_back(s.name);
    return out;
}

}  // namespace

TEST(SaveFiles, SizesReadInBinaryUnitsWithTwoDecimals) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 B"},          {1023, "1023 B"},        {1024, "1.00 KB"},        {1536, "1.50 KB"},
        {1048575, "1024.00 KB"}, {1048576, "1.00 MB"}, {1073741823, "1024.00 MB"}, {1073741824, "1.00 GB"},
        {5ull << 40, "5120.00 GB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(convert_bytes_to_file_size(bytes), text) << bytes;
}

TEST(SaveFiles, ListsExactlyTheKestEntriesNewestFirst) {
    TempDir dir;
    const fs::path saves = dir.path / "saves";  // made by the listing
    EXPECT_TRUE(get_save_files(saves).saves.empty());
    ASSERT_TRUE(fs::is_directory(saves));

    write_file(saves / "World.Kest", 10);
    write_file(saves / "My.World.Kest", 20);
    write_file(saves / ".Kest", 1);         // a save without a name
    write_file(saves / "World.kest", 1);    // the extension's case matters
    write_file(saves / "World.Kest.tmp", 1);
    write_file(saves / "..Kest", 1);        // "." cannot be saved under again
    write_file(saves / "bad\xff.Kest", 1);  // not UTF-8
    fs::create_directory(saves / "Folder.Kest");
    write_file(dir.path / "elsewhere", 30);
    fs::create_symlink(dir.path / "elsewhere", saves / "Linked.Kest");  // followed: its target's size
    fs::create_symlink(dir.path / "missing", saves / "Dangling.Kest");  // no metadata: skipped
    set_mtime(saves / "World.Kest", 1000, 5);
    set_mtime(saves / "My.World.Kest", 1000, 7);  // same second, later nanosecond
    set_mtime(saves / "Folder.Kest", 2000, 0);
    set_mtime(dir.path / "elsewhere", 500, 0);

    const auto listing = get_save_files(saves);
    EXPECT_FALSE(listing.error);
    EXPECT_EQ(names(listing), (std::vector<std::string>{"Folder", "My.World", "World", "Linked"}));
    EXPECT_EQ(listing.saves[1].size, 20u);
    EXPECT_EQ(listing.saves[3].size, 30u);
    EXPECT_EQ(listing.saves[2].modified_seconds, 1000);
    EXPECT_EQ(listing.saves[2].modified_nanoseconds, 5);
    EXPECT_TRUE(listing.contains("My.World"));
    EXPECT_FALSE(listing.contains("my.world"));
}

TEST(SaveFiles, AFolderThatCannotBeMadeIsReportedNotThrown) {
    TempDir dir;
    write_file(dir.path / "file", 1);
    const auto listing = get_save_files(dir.path / "file" / "saves");
    EXPECT_TRUE(listing.saves.empty());
    ASSERT_TRUE(listing.error);
    EXPECT_NE(listing.error->find("Could not make the saves folder"), std::string::npos) << *listing.error;
}

TEST(SaveFiles, DeleteRemovesOnlyTheNamedSaveInsideTheFolder) {
    TempDir dir;
    const fs::path saves = dir.path / "saves";
    fs::create_directories(saves);
    write_file(saves / "Gone.Kest", 1);
    write_file(saves / "Kept.Kest", 1);
    write_file(dir.path / "outside.Kest", 1);
    delete_save("Gone", saves);
    delete_save("../outside", saves);
    delete_save("..", saves);
    delete_save("Never There", saves);  // fails quietly
    EXPECT_FALSE(fs::exists(saves / "Gone.Kest"));
    EXPECT_TRUE(fs::exists(saves / "Kept.Kest"));
    EXPECT_TRUE(fs::exists(dir.path / "outside.Kest"));
}

TEST(SaveFiles, SanitisedNamesAreSafeFileNames) {
    const std::pair<std::string, std::string> cases[] = {
        {"a/b:c", "abc"},
        {"..", ""},
        {"...", ""},
        {"./..", ""},  // dots are all that is left
        {". .", ". ."},
        {".hidden", ".hidden"},
        {"tab\there\x01", "tabhere"},
        {"c1\xc2\x85x\xc2\x9f", "c1x"},        // U+0085 and U+009F
        {"keep\xc2\xa0nbsp", "keep\xc2\xa0nbsp"},  // U+00A0 is no control
        {"bad\xff\xfe", "bad"},
        {"\\?<>*|\"", ""},
        {"Fjörð 世界", "Fjörð 世界"},
    };
    for (const auto& [typed, clean] : cases) EXPECT_EQ(sanitize_save_name(typed), clean) << typed;
}

TEST(SaveFiles, LongNamesAreCutOnACharacterBoundaryAndStillSave) {
    std::string accents;
    for (int i = 0; i < 300; ++i) accents += "\xc3\xa9";  // é, two bytes
    // The longest name is an odd number of bytes: a whole number of é leaves one byte unused.
    static_assert(max_save_name_bytes % 2 == 1);
    const std::string cut = sanitize_save_name(accents);
    EXPECT_EQ(cut.size(), max_save_name_bytes - 1);  // the last é does not fit whole
    EXPECT_TRUE(is_valid_utf8(cut));
    const std::string odd = sanitize_save_name("a" + accents);
    EXPECT_EQ(odd.size(), max_save_name_bytes);
    EXPECT_TRUE(is_valid_utf8(odd));

    // The longest name still makes a file, temporary name included.
    TempDir dir;
    const std::string longest = sanitize_save_name(std::string(400, 'w'));
    ASSERT_EQ(longest.size(), max_save_name_bytes);
    EXPECT_EQ(World("w", 1).save_file(longest, dir.path), std::nullopt);
    EXPECT_TRUE(fs::exists(dir.path / (longest + ".Kest")));
    EXPECT_EQ(World("w", 1).save_file(std::string(kAutosavePrefix) + longest, dir.path), std::nullopt);
}

TEST(SaveFiles, NewWorldNamesNeverShareAnAutosaveWithAnotherWorld) {
    struct Row {
        std::vector<std::string> files;  // in the saves folder, without ".Kest"
        std::string expected;
    } rows[] = {
        {{}, "New World"},
        {{"Other", "AUTOSAVE_Other"}, "New World"},
        {{"AUTOSAVE_New World"}, "New World 2"},  // a new world left earlier, never saved by hand
        {{"New World"}, "New World 2"},
        {{"AUTOSAVE_New World", "New World 2", "AUTOSAVE_New World 3"}, "New World 4"},
    };
    for (const Row& row : rows) {
        TempDir dir;
        for (const auto& f : row.files) write_file(dir.path / (f + ".Kest"), 1);
        EXPECT_EQ(unused_world_name("New World", dir.path), row.expected) << row.files.size();
    }
}

// A name that fits keeps "AUTOSAVE_" and itself; a longer one is cut between characters and marked
// with a hash of the whole name, so that its autosave can be written and belongs to it alone.
TEST(SaveFiles, EveryWorldNameHasAnAutosaveNameThatFitsAndIsItsOwn) {
    const std::string fits(max_save_name_bytes, 'w');
    EXPECT_EQ(autosave_name("Home"), "AUTOSAVE_Home");
    EXPECT_EQ(autosave_name(fits), "AUTOSAVE_" + fits);

    std::string accents;  // é, two bytes each: the cut falls inside one unless it backs off
    while (accents.size() < 250) accents += "\xc3\xa9";
    const std::string long_names[] = {
        fits + "w",
        std::string(246, 'w'),
        std::string(250, 'w'),
        std::string(245, 'w') + "x",  // shares its first 245 bytes with the one before
        "a" + accents.substr(0, 244),
        accents.substr(0, 246),
    };
    std::vector<std::string> made;
    for (const std::string& name : long_names) {
        SCOPED_TRACE(name.size());
        const std::string autosave = autosave_name(name);
        EXPECT_EQ(autosave, autosave_name(name));  // the same world finds its autosave again
        EXPECT_LE(autosave.size() + std::string_view(".Kest.tmp").size(), 255u);
        EXPECT_TRUE(is_valid_utf8(autosave));
        ASSERT_GT(autosave.size(), 17u);
        const std::string kept = autosave.substr(0, autosave.size() - 17);
        EXPECT_EQ(name.rfind(kept.substr(kAutosavePrefix.size()), 0), 0u) << "begins with the name";
        EXPECT_GE(kept.size(), kAutosavePrefix.size() + 200);
        EXPECT_EQ(autosave[autosave.size() - 17], '~');
        EXPECT_EQ(autosave.find_first_not_of("0123456789abcdef", autosave.size() - 16), std::string::npos);
        EXPECT_EQ(std::count(made.begin(), made.end(), autosave), 0);
        made.push_back(autosave);
    }
    // Kept from one version of the game to the next: an autosave's name never changes.
    EXPECT_EQ(autosave_name(std::string(246, 'w')).substr(kAutosavePrefix.size() + 220), "~badc84a64fd4603d");

    // The autosave of a long name can be written where the name itself could be.
    TempDir dir;
    const std::string longest(250, 'w');
    EXPECT_EQ(World("w", 1).save_file(autosave_name(longest), dir.path), std::nullopt);
    EXPECT_TRUE(fs::exists(dir.path / (autosave_name(longest) + ".Kest")));
}

// A name that fits but spells the hashed autosave of a long name is hashed too, and so is the name
// spelling that one's, and so on: every name keeps an autosave of its own. Ordinary names, even
// ones ending in "~" and a hash, keep "AUTOSAVE_" and themselves.
TEST(SaveFiles, NoNameThatFitsGetsTheAutosaveOfALongName) {
    const std::string a238(238, 'a');
    const std::string spelled = std::string(220, 'a') + "~d8941d8a52259b1e";
    EXPECT_EQ(autosave_name(a238), "AUTOSAVE_" + spelled);  // as the long name has always had it
    EXPECT_NE(autosave_name(spelled), autosave_name(a238));

    std::string accents;  // é, two bytes each
    while (accents.size() < 250) accents += "\xc3\xa9";
    const std::string long_names[] = {
        a238,
        std::string(250, 'w'),
        "a" + accents.substr(0, 244),              // keeps 219 bytes: the cut backs off one
        std::string(210, 'b') + std::string(40, '\x80'),  // no UTF-8: cut where it is, not at 209 bytes
    };
    std::vector<std::string> chain;
    for (const std::string& long_name : long_names) {
        std::string name = long_name;
        for (int i = 0; i < 3; ++i) {
            chain.push_back(name);
            name = autosave_name(name).substr(kAutosavePrefix.size());
            EXPECT_LE(name.size(), max_save_name_bytes);
        }
    }
    std::vector<std::string> autosaves;
    for (const std::string& name : chain) autosaves.push_back(autosave_name(name));
    std::sort(autosaves.begin(), autosaves.end());
    EXPECT_EQ(std::adjacent_find(autosaves.begin(), autosaves.end()), autosaves.end()) << "two names share an autosave";

    const std::string ordinary[] = {
        "Castle~0123456789abcdef",
        std::string(216, 'c') + "~0123456789abcdef",  // 233 bytes: shorter than any hashed form
        std::string(217, 'c') + "~0123456789ABCDEF",  // not lowercase
        std::string(217, 'c') + "-0123456789abcdef",
        std::string(max_save_name_bytes, 'c'),
    };
    for (const std::string& name : ordinary) EXPECT_EQ(autosave_name(name), "AUTOSAVE_" + name) << name.size();
}
