/*
 * Tests `load_or_create_identity`, which reads a player's name and id from a TOML file. When that
 * file is missing, broken or too large, it takes them from an `IdentitySource` instead and writes
 * a new file through a `.tmp` file beside it. It reports what it did on the given stream. A broken
 * file is kept byte for byte as `.broken`, and names from either source pass through
 * `sanitize_persona_name`.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "platform/identity.hpp"
#include "support/temp_dir.hpp"

using namespace kest;
using namespace kest::platform;

namespace {

// Each call site passes values unlike any file's, so the returned identity shows whether the file
// or the source supplied it.
IdentitySource fixed(std::string login, std::uint64_t id) {
    return {[login] { return login; }, [id] { return id; }};
}

// Binary mode writes the bytes exactly, with no newline translation. The temporary stream closes
// at the end of the statement, so the file is complete before the next line runs.
void write(const std::filesystem::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

}  // namespace

TEST(PlayerIdentity, MadeOnceThenReadBack) {
    test::TempDir dir;
    const auto file = dir.path / "player_identity.toml";
    std::ostringstream out;
    // 18446744073709551615 is the largest 64-bit unsigned value, so the id must survive writing
    // and reading without narrowing.
    const auto first = load_or_create_identity(file, out, fixed("alice", 18446744073709551615ull));
    EXPECT_EQ(first, (PlayerIdentity{"alice", 18446744073709551615ull}));
    EXPECT_EQ(out.str(), "Created player identity 18446744073709551615 ('alice').\n");
    // After a successful write, the `.tmp` file it went through is gone.
    EXPECT_FALSE(std::filesystem::exists(dir.path / "player_identity.toml.tmp"));

    std::ostringstream again;
    // Different login and id, yet the first result comes back and nothing is printed.
    const auto second = load_or_create_identity(file, again, fixed("bob", 7));
    EXPECT_EQ(second, first);  // the file wins over the login name and a new id
    EXPECT_EQ(again.str(), "");
}

TEST(PlayerIdentity, BrokenFilesAreMovedAsideAndMadeAnew) {
    struct Case {
        const char* text;
        const char* reason;
    };
    const Case cases[] = {
        {"persona_name = \"x\"\nuser_id = ", "not valid TOML"},
        // Characters that toml++ cannot classify where it looks for whitespace: refused before it sees them.
        {"persona_name = \xC2\xA7\nuser_id = \"5\"\n", "not valid TOML"},
        {"persona_name = \"x\"\xD2\x83\nuser_id = \"5\"\n", "not valid TOML"},
        {"persona_name = \"x\"\nuser_id \xEF\xBB\xB7= \"5\"\n", "not valid TOML"},
        {"user_id = \"5\"\n", "'persona_name' is missing"},
        {"persona_name = \"x\"\nuser_id = 5\n", "'user_id' is missing or not text"},
        {"persona_name = \"x\"\nuser_id = \"0\"\n", "'user_id' is not a non-zero"},
        {"persona_name = \"x\"\nuser_id = \"18446744073709551616\"\n", "'user_id' is not a non-zero"},
        {"persona_name = \"x\"\nuser_id = \"-3\"\n", "'user_id' is not a non-zero"},
        {"persona_name = \"x\"\nuser_id = \"12abc\"\n", "'user_id' is not a non-zero"},
    };
    for (const auto& c : cases) {
        // A fresh directory for each case keeps one case's `.broken` and new file from reaching
        // the next.
        test::TempDir dir;
        const auto file = dir.path / "player_identity.toml";
        write(file, c.text);
        std::ostringstream out;
        const auto identity = load_or_create_identity(file, out, fixed("carol", 42));
        EXPECT_EQ(identity, (PlayerIdentity{"carol", 42})) << c.text;
        EXPECT_NE(out.str().find(c.reason), std::string::npos) << out.str();
        EXPECT_NE(out.str().find("making a new one"), std::string::npos) << out.str();
        EXPECT_EQ(test::read_file(dir.path / "player_identity.toml.broken"), c.text);
        std::ostringstream quiet;
        // A different source still yields carol's identity, so the new file was written and
        // parses.
        EXPECT_EQ(load_or_create_identity(file, quiet, fixed("dave", 9)), identity) << "the new file is read back";
    }
}

TEST(PlayerIdentity, OversizedFileIsRefusedUnread) {
    test::TempDir dir;
    const auto file = dir.path / "player_identity.toml";
    // The text is valid but over 70 KiB. Id 3 coming from the source shows its `user_id` of 5 was
    // never read.
    write(file, "persona_name = \"x\"\nuser_id = \"5\"\n# " + std::string(70 * 1024, 'x') + "\n");
    std::ostringstream out;
    EXPECT_EQ(load_or_create_identity(file, out, fixed("erin", 3)).user_id, 3u);
    EXPECT_NE(out.str().find("larger than 64 KiB"), std::string::npos);
}

TEST(PlayerIdentity, WriteFailureIsReportedAndLeavesNoTemporaryFile) {
    // A folder where the file should be cannot be replaced by the rename.
    test::TempDir dir;
    const auto file = dir.path / "player_identity.toml";
    // The directory gets a child so the write cannot replace it as an empty one. The load still
    // returns the source's identity, 12.
    std::filesystem::create_directory(dir.path / "player_identity.toml.tmp");
    std::filesystem::create_directory(dir.path / "player_identity.toml.tmp" / "keep");
    std::ostringstream out;
    EXPECT_EQ(load_or_create_identity(file, out, fixed("gina", 12)).user_id, 12u);
    EXPECT_NE(out.str().find("lasts for this run only"), std::string::npos) << out.str();
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(PlayerIdentity, PersonaNamesAreCleanedAndBounded) {
    struct Case {
        std::string in, out;
    };
    // A name left empty or not valid UTF-8 becomes "Player". A long name is cut to 32 bytes: 31
    // x's plus a two-byte character make 33, and cutting at 32 would split it, so it stops at 31.
    const Case cases[] = {
        {"alice", "alice"},
        {"", "Player"},
        {"a\nb\tc\x7f", "abc"},
        {"\xc2\x85name", "name"},                                 // a C1 control character
        {std::string(40, 'x'), std::string(32, 'x')},
        {std::string(31, 'x') + "\xc3\xa9", std::string(31, 'x')},  // never half a character
        {"bad\xff", "Player"},
        {"\n\r", "Player"},
        {"j\xc3\xa9r\xc3\xb4me", "j\xc3\xa9r\xc3\xb4me"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_persona_name(c.in), c.out) << c.in;
    // A name written by hand into the file is cleaned the same way.
    test::TempDir dir;
    const auto file = dir.path / "player_identity.toml";
    // The TOML escape turns into a real newline when parsed, and cleaning removes it, leaving
    // "evilname".
    write(file, "persona_name = \"evil\\nname\"\nuser_id = \"77\"\n");
    std::ostringstream out;
    EXPECT_EQ(load_or_create_identity(file, out, fixed("z", 1)), (PlayerIdentity{"evilname", 77}));
}

TEST(PlayerIdentity, FileTextIsQuotedToml) {
    // Literal single-quoted strings hold double quotes without escapes. The id is written as text,
    // because the loader rejects an integer `user_id`.
    const auto text = format_identity({"a \"quoted\" name", 123});
    EXPECT_NE(text.find("user_id = '123'"), std::string::npos) << text;
    EXPECT_NE(text.find("persona_name = 'a \"quoted\" name'"), std::string::npos) << text;
}
