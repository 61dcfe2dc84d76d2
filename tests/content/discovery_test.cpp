/*
 * Tests of mod discovery. Each test writes a scratch ./mods layout through ModsFolder, runs
 * content::find_all_content with script watching off, and captures standard output to compare the
 * printed lines, the fatal text and the mods that were set up. discover replaces the setup step
 * with a lambda that records each entry script's path and adds one item per mod. run_entry instead
 * runs the real run_setup_script over a single mod "a" and records its builder counts per kind.
 * Results come back as a variant: an AssetLoader on success, or a string naming what ended
 * start-up.
 */
#include "content/discovery.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <sstream>

#include "support/mods_folder.hpp"

namespace kest {
namespace {

using test::manifest;
using test::ModsFolder;

// Splits captured output at newlines. Text ending in a newline yields no empty last element, and
// empty text yields no lines at all, which is what the "only loose files" case expects.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// What one discovery run leaves behind. lines keeps every captured line, including those printed
// before a fatal stop. mods is filled only when discovery succeeded.
struct Discovered {
    std::vector<std::string> lines;
    std::string fatal;                 // empty when discovery succeeded
    std::vector<std::string> mods;     // identifiers in set-up order
    std::vector<std::string> scripts;  // entry scripts run, in order
};

// Runs discovery over the files of `layout` with a set-up that adds one item per mod.
Discovered discover(const std::map<std::string, std::string>& layout) {
    // The folder stays in scope for the whole discovery run, so its files exist while
    // find_all_content reads them.
    ModsFolder folder;
    for (const auto& [path, content] : layout) folder.write(path, content);
    Discovered d;
    content::DiscoveryOptions options;
    options.loader.watch_scripts = false;
    // Captures d by reference, so scripts gathers entry paths in call order. Each call adds
    // exactly one item, "Thing:<identifier>", which the queued-count check below relies on.
    options.run_setup = [&](const std::string& script, ModData data) -> std::variant<ModData, std::string> {
        d.scripts.push_back(script);
        data.add(ItemBuilder::create("Thing:" + data.info.identifier, "Thing", "", ""));
        return data;
    };
    // Capture starts before discovery so that every detection and loading line is caught.
    // GetCapturedStdout ends the capture before the early return on a fatal result.
    testing::internal::CaptureStdout();
    auto result = content::find_all_content(options);
    d.lines = lines_of(testing::internal::GetCapturedStdout());
    // On a fatal result there is no AssetLoader, so mods stays empty.
    if (auto* fatal = std::get_if<std::string>(&result)) {
        d.fatal = *fatal;
        return d;
    }
    const AssetLoader& loader = std::get<AssetLoader>(result);
    for (const ModInfo& info : loader.mods()) d.mods.push_back(info.identifier);
    // One builder per setup call means one queued builder per mod set up.
    EXPECT_EQ(loader.queued_count(), loader.mods().size());
    return d;
}

// Each case gives a layout and the exact output lines, fatal text and mod identifiers it must
// produce. The duplicate case shows both manifests being read but only the later one set up.
// Dependency lists may name the mod itself. Set-up runs in identifier order: "alpha" comes before
// "zeta" though its folder is b.
TEST(ModDiscovery, LayoutsGiveTheirLinesFatalTextsAndMods) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> layout;
        std::vector<std::string> lines;
        std::string fatal;
        std::vector<std::string> mods;
    };
    // The first line of every case whose layout has a/mod.toml.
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
        {"a manifest with a character the TOML reader cannot classify",
         {{"a/mod.toml", "identifier = \xC2\xA7\n"}},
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
    // SCOPED_TRACE puts the case's description into every failure inside this iteration.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Discovered d = discover(c.layout);
        // Checking the count first keeps the indexed loop from reading past d.lines; on a mismatch
        // all captured lines are printed.
        ASSERT_EQ(d.lines.size(), c.lines.size()) << testing::PrintToString(d.lines);
        for (std::size_t i = 0; i < c.lines.size(); ++i) {
            // A trailing '*' stands for the TOML reader's own wording.
            const std::string& want = c.lines[i];
            // rfind(prefix, 0) == 0 is a starts-with test. For example, "...mod.toml': *" accepts
            // any line beginning with "...mod.toml': ".
            if (!want.empty() && want.back() == '*')
                EXPECT_EQ(d.lines[i].rfind(want.substr(0, want.size() - 1), 0), 0u) << d.lines[i];
            else
                EXPECT_EQ(d.lines[i], want);
        }
        // Compared exactly; an empty string means discovery succeeded.
        EXPECT_EQ(d.fatal, c.fatal);
        EXPECT_EQ(d.mods, c.mods);
    }
}

// The manifest's entry is stored with "./mods/" in front: "x/scripts/main.lua" is run as
// "./mods/x/scripts/main.lua".
TEST(ModDiscovery, EntryScriptsAreRunFromTheirStoredPath) {
    Discovered d = discover({{"x/mod.toml", manifest("x", "X", "x/scripts/main.lua")}});
    EXPECT_EQ(d.scripts, std::vector<std::string>{"./mods/x/scripts/main.lua"});
}

// Runs with default options in an empty temporary directory. The previous working directory is
// restored before any ASSERT, so a failure does not leave the process elsewhere. The output is
// captured only to keep it quiet.
TEST(ModDiscovery, AMissingModsFolderGivesNoMods) {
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

namespace kest {
namespace {

// Builder counts per kind, in ModData's order: settings, shaders, models, textures, sounds, items,
// recipes, voxels, constructs, entities.
using Counts = std::array<std::size_t, 10>;
// Fields are listed in the same order as the Counts comment; a mod with one item gives {0, 0, 0,
// 0, 0, 1, 0, 0, 0, 0}.
Counts counts_of(const ModData& d) {
    return {d.settings.size(), d.shaders.size(), d.models.size(), d.textures.size(), d.sounds.size(),
            d.items.size(),    d.recipes.size(), d.voxels.size(), d.constructs.size(), d.entities.size()};
}

// counts gets one entry per setup that returned ModData, so a failed setup adds none.
struct ScriptRun {
    std::vector<std::string> lines;  // printed after the "Loading mod" line
    std::string fatal;
    std::vector<Counts> counts;  // per mod set up
};

// One mod "a" whose entry is ./mods/a/main.lua holding `script` (none when empty).
ScriptRun run_entry(const std::string& script, const std::string& entry = "a/main.lua") {
    // a/lib/items.lua is always present, so an entry script can import 'a/lib/items'; its register
    // adds the one item "Coin:A".
    ModsFolder folder;
    folder.write("a/mod.toml", manifest("a", "A", entry));
    // With an empty script no main.lua is written, so an entry pointing elsewhere can name a file
    // that does not exist.
    if (!script.empty()) folder.write("a/main.lua", script);
    folder.write("a/lib/items.lua", "function register(mod_data)\n"
                                    "    mod_data:add(ItemBuilder(\"Coin:A\", \"Coin\", \"\", \"CoinIcon:A\"))\n"
                                    "end\n");
    ScriptRun r;
    content::DiscoveryOptions options;
    options.loader.watch_scripts = false;
    // Wraps the real script runner. It records counts only on success and returns the result
    // unchanged, so discovery still sees any failure.
    options.run_setup = [&](const std::string& path, ModData data) {
        auto result = content::run_setup_script(path, std::move(data));
        if (auto* d = std::get_if<ModData>(&result)) r.counts.push_back(counts_of(*d));
        return result;
    };
    testing::internal::CaptureStdout();
    auto result = content::find_all_content(options);
    auto lines = lines_of(testing::internal::GetCapturedStdout());
    // Detection and manifest lines come before "Loading mod 'a'" and are dropped, leaving only
    // what the script printed. If the line is absent, the EXPECT fails and r.lines stays empty.
    auto loading = std::find(lines.begin(), lines.end(), "Loading mod 'a' (AKA: 'A')");
    EXPECT_NE(loading, lines.end());
    if (loading != lines.end()) r.lines.assign(loading + 1, lines.end());
    if (auto* fatal = std::get_if<std::string>(&result)) r.fatal = *fatal;
    return r;
}

// Each malformed setup must end start-up with a fatal text that begins with "Call error: " and
// ends with the entry's location. No counts are recorded, because setup never returns ModData.
TEST(ModDiscovery, EntryScriptsMustDefineSetupOfOneParameterReturningTheCollector) {
    const std::string at = "\n    at ./mods/a/main.lua";
    struct Case {
        const char* what;
        std::string script;
    };
    const Case cases[] = {
        {"no setup", "local x = 1\n"},
        {"setup without parameters", "function setup() end\n"},
        {"setup with two parameters", "function setup(mod_data, extra) return mod_data end\n"},
        {"setup returning nothing", "function setup(mod_data) end\n"},
        {"setup returning something else", "function setup(mod_data) return 42 end\n"},
        {"setup raising an error", "function setup(mod_data) error('no luck') end\n"},
        {"setup using what the sandbox leaves out", "function setup(mod_data) io.open('x') return mod_data end\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptRun r = run_entry(c.script);
        EXPECT_EQ(r.fatal.rfind("Call error: ", 0), 0u) << r.fatal;
        // Guards the substr below, which would throw if fatal were shorter than the suffix.
        ASSERT_GE(r.fatal.size(), at.size());
        EXPECT_EQ(r.fatal.substr(r.fatal.size() - at.size()), at) << r.fatal;
        EXPECT_TRUE(r.counts.empty());
    }
    // The message passed to Lua's error is carried into the fatal text.
    EXPECT_NE(run_entry("function setup(mod_data) error('no luck') end\n").fatal.find("no luck"), std::string::npos);
}

// A missing file is reported with exact wording. A syntax error is checked only up to the path and
// colon, since the parser's line number and wording follow.
TEST(ModDiscovery, EntryScriptsThatDoNotCompileEndStartUp) {
    ScriptRun missing = run_entry("", "a/missing.lua");
    EXPECT_EQ(missing.fatal, "Compilation error: cannot open ./mods/a/missing.lua: No such file or directory");
    ScriptRun broken = run_entry("function setup(mod_data\n");
    EXPECT_EQ(broken.fatal.rfind("Compilation error: ./mods/a/main.lua:", 0), 0u) << broken.fatal;
}

// The entry script is read as Lua's own file loader reads it: a byte-order mark and a shebang line
// before the script are skipped.
TEST(ModDiscovery, AnEntryScriptMayBeginWithAByteOrderMarkAndAShebang) {
    // After the skipped prefix, the top level imports the shared library, and setup registers its
    // one item.
    ScriptRun r = run_entry("\xEF\xBB\xBF#!/usr/bin/env lua\n"
                            "local items = import('a/lib/items')\n"
                            "function setup(mod_data) items.register(mod_data) return mod_data end\n");
    EXPECT_EQ(r.fatal, "");
    ASSERT_EQ(r.counts.size(), 1u);
    EXPECT_EQ(r.counts[0], (Counts{0, 0, 0, 0, 0, 1, 0, 0, 0, 0}));
}

TEST(ModDiscovery, SetupFillsTheCollectorAfterTheTopLevelRunsOnce) {
    // The top level prints once, then setup prints and adds one item, one setting, one sound and
    // two voxels. Both voxels name the same script and still count as two.
    ScriptRun r = run_entry(
        "print('top level')\n"
        "local items = import('a/lib/items')\n"
        "function setup(mod_data)\n"
        "    print('setting up')\n"
        "    items.register(mod_data)\n"
        "    mod_data:add(SettingBuilder('Loud:A', 'Loud', 'Sounds', 'Test', 0, ToggleSettingBehavior(), SettingValue(true)))\n"
        "    mod_data:add(VoxelBuilder('Rock:A', 'Rock', 'a/rock.lua'))\n"
        "    mod_data:add(VoxelBuilder('Pebble:A', 'Pebble', 'a/rock.lua'))\n"
        "    mod_data:add(SoundBuilder('Clink:A', 'Clink', 'a/clink.mp3'))\n"
        "    return mod_data\n"
        "end\n");
    EXPECT_EQ(r.fatal, "");
    // Exactly these two lines, in this order: the top level ran once, before setup.
    EXPECT_EQ(r.lines, (std::vector<std::string>{"top level", "setting up"}));
    ASSERT_EQ(r.counts.size(), 1u);
    EXPECT_EQ(r.counts[0], (Counts{1, 0, 0, 0, 1, 1, 0, 2, 0, 0}));
}

}  // namespace
}  // namespace kest
