#include "content/discovery.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "support/mods_folder.hpp"

namespace kest {
namespace {

using test::manifest;
using test::ModsFolder;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

struct Discovered {
    std::vector<std::string> lines;
    std::string fatal;                 // empty when discovery succeeded
    std::vector<std::string> mods;     // identifiers in set-up order
    std::vector<std::string> scripts;  // entry scripts run, in order
};

// Runs discovery over the files of `layout` with a set-up that adds one item per mod.
Discovered discover(const std::map<std::string, std::string>& layout) {
    ModsFolder folder;
    for (const auto& [path, content] : layout) folder.write(path, content);
    Discovered d;
    content::DiscoveryOptions options;
    options.loader.watch_scripts = false;
    options.run_setup = [&](const std::string& script, ModData data) -> std::variant<ModData, std::string> {
        d.scripts.push_back(script);
        data.add(ItemBuilder::create("Thing:" + data.info.identifier, "Thing", "", ""));
        return data;
    };
    testing::internal::CaptureStdout();
    auto result = content::find_all_content(options);
    d.lines = lines_of(testing::internal::GetCapturedStdout());
    if (auto* fatal = std::get_if<std::string>(&result)) {
        d.fatal = *fatal;
        return d;
    }
    const AssetLoader& loader = std::get<AssetLoader>(result);
    for (const ModInfo& info : loader.mods()) d.mods.push_back(info.identifier);
    EXPECT_EQ(loader.queued_count(), loader.mods().size());
    return d;
}

TEST(Discovery, LayoutsGiveTheirLinesFatalTextsAndMods) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> layout;
        std::vector<std::string> lines;
        std::string fatal;
        std::vector<std::string> mods;
    };
    const std::string detected_a = "Detected mod at './mods/a/mod.toml', trying to read.";
    const Case cases[] = {
        {"only loose files", {{"readme.txt", "hello"}, {"notes.toml", "x = 1"}}, {}, "", {}},
        {"a folder without a manifest",
         {{"empty/readme.txt", ""}},
         {"Directory exists at './mods/empty', but doesn't contain a mod.toml?"},
         "",
         {}},
        {"a manifest without version",
         {{"a/mod.toml",
           "identifier = \"a\"\nname = \"A\"\ndescription = \"\"\nauthors = []\ndependencies = []\nentry = \"a/m.lua\"\n"}},
         {detected_a, "Failed to read mod manifest './mods/a/mod.toml': missing field `version`"},
         "",
         {}},
        {"a manifest with a key of the wrong type",
         {{"a/mod.toml",
           "identifier = \"a\"\nname = \"A\"\ndescription = \"\"\nauthors = \"me\"\ndependencies = []\n"
           "entry = \"a/m.lua\"\nversion = \"1\"\n"}},
         {detected_a, "Failed to read mod manifest './mods/a/mod.toml': invalid type for `authors`: expected a "
                      "sequence of strings"},
         "",
         {}},
        {"a manifest that is no TOML",
         {{"a/mod.toml", "identifier = \n"}},
         {detected_a, "Failed to read mod manifest './mods/a/mod.toml': *"},
         "",
         {}},
        {"an extra key is ignored",
         {{"a/mod.toml", manifest("a", "A", "a/main.lua", "", "homepage = \"x\"\n")}},
         {detected_a, "Loaded mod info of 'a', (AKA: 'A')", "Loading mod 'a' (AKA: 'A')"},
         "",
         {"a"}},
        {"two folders with one identifier: the one listed last is set up, once",
         {{"a/mod.toml", manifest("same", "First", "a/main.lua")},
          {"b/mod.toml", manifest("same", "Second", "b/main.lua")}},
         {detected_a, "Loaded mod info of 'same', (AKA: 'First')",
          "Detected mod at './mods/b/mod.toml', trying to read.", "Loaded mod info of 'same', (AKA: 'Second')",
          "Loading mod 'same' (AKA: 'Second')"},
         "",
         {"same"}},
        {"a missing dependency ends start-up",
         {{"a/mod.toml", manifest("a", "A", "a/main.lua", "\"a\", \"gone\"")}},
         {detected_a, "Loaded mod info of 'a', (AKA: 'A')", "Loading mod 'a' (AKA: 'A')"},
         "Dependency 'gone' not found for mod 'a'",
         {}},
        {"a dependency set up later and the mod itself both count",
         {{"a/mod.toml", manifest("a", "A", "a/main.lua", "\"a\", \"b\"")},
          {"b/mod.toml", manifest("b", "B", "b/main.lua")}},
         {detected_a, "Loaded mod info of 'a', (AKA: 'A')", "Detected mod at './mods/b/mod.toml', trying to read.",
          "Loaded mod info of 'b', (AKA: 'B')", "Loading mod 'a' (AKA: 'A')", "Loading mod 'b' (AKA: 'B')"},
         "",
         {"a", "b"}},
        {"mods are set up in identifier order, whatever their folders",
         {{"a/mod.toml", manifest("zeta", "Z", "a/main.lua")}, {"b/mod.toml", manifest("alpha", "A", "b/main.lua")}},
         {detected_a, "Loaded mod info of 'zeta', (AKA: 'Z')", "Detected mod at './mods/b/mod.toml', trying to read.",
          "Loaded mod info of 'alpha', (AKA: 'A')", "Loading mod 'alpha' (AKA: 'A')", "Loading mod 'zeta' (AKA: 'Z')"},
         "",
         {"alpha", "zeta"}},
        {"an entry path leaving ./mods",
         {{"a/mod.toml", manifest("a", "A", "../elsewhere/main.lua")}},
         {detected_a, "Loaded mod info of 'a', (AKA: 'A')", "Loading mod 'a' (AKA: 'A')"},
         "Compilation error: Mod 'a' names the path './mods/../elsewhere/main.lua', which is refused: the path leaves "
         "the mods folder",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Discovered d = discover(c.layout);
        ASSERT_EQ(d.lines.size(), c.lines.size()) << testing::PrintToString(d.lines);
        for (std::size_t i = 0; i < c.lines.size(); ++i) {
            // A trailing '*' stands for the TOML reader's own wording.
            const std::string& want = c.lines[i];
            if (!want.empty() && want.back() == '*')
                EXPECT_EQ(d.lines[i].rfind(want.substr(0, want.size() - 1), 0), 0u) << d.lines[i];
            else
                EXPECT_EQ(d.lines[i], want);
        }
        EXPECT_EQ(d.fatal, c.fatal);
        EXPECT_EQ(d.mods, c.mods);
    }
}

TEST(Discovery, EntryScriptsAreRunFromTheirStoredPath) {
    Discovered d = discover({{"x/mod.toml", manifest("x", "X", "x/scripts/main.lua")}});
    EXPECT_EQ(d.scripts, std::vector<std::string>{"./mods/x/scripts/main.lua"});
}

TEST(Discovery, AMissingModsFolderGivesNoMods) {
    test::TempDir dir;
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path);
    testing::internal::CaptureStdout();
    auto result = content::find_all_content();
    testing::internal::GetCapturedStdout();
    std::filesystem::current_path(previous);
    ASSERT_TRUE(std::holds_alternative<AssetLoader>(result));
    EXPECT_TRUE(std::get<AssetLoader>(result).mods().empty());
}

}  // namespace
}  // namespace kest
