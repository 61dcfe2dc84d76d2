// Loading the game's content in one call: what tools, benchmarks and tests use.
#include "content/game_content.hpp"

#include <gtest/gtest.h>

#include "assets/mod.hpp"
#include "support/mods_folder.hpp"

namespace kest {
namespace {

using test::manifest;

// Options shared by every case: no script watching, no wait between retries, and cleared loader
// preferences.
content::DiscoveryOptions quiet() {
    content::DiscoveryOptions o;
    o.loader.watch_scripts = false;
    o.loader.retry_interval = std::chrono::milliseconds(0);
    o.loader.preferences.clear();
    return o;
}

// A mod "a" whose setup adds two items, or an item and a texture whose file is missing.
void write_mod(const test::ModsFolder& mods, bool broken, const std::string& dependencies = "") {
    // dependencies goes straight into the manifest; "\"gone\"" names a mod that does not exist, so
    // discovery fails.
    mods.write("a/mod.toml", manifest("a", "A", "a/main.lua", dependencies));
    // When broken, the second item is replaced by a texture builder whose file a/gone.png is never
    // written, so loading stops at that builder.
    mods.write("a/main.lua", std::string("function setup(mod_data)\n"
                                         "    mod_data:add(ItemBuilder('One:A', 'One', '', ''))\n") +
                                 (broken ? "    mod_data:add(TextureBuilder('Gone:A', 'a/gone.png'))\n"
                                         : "    mod_data:add(ItemBuilder('Two:A', 'Two', '', ''))\n") +
                                 "    return mod_data\nend\n");
}

TEST(GameContent, LoadsEverythingOrGivesTheFirstFailure) {
    struct Case {
        const char* what;
        bool broken;
        std::string dependencies;
        bool require_base;
        std::string error;  // empty: loads; a trailing '*' stands for the rest of the text
    };
    const Case cases[] = {
        {"a mod of two items, the base game not required", false, "", false, ""},
        {"the same, the base game required: everything missing is named", false, "", true,
         "The base game's content is incomplete; reinstall the game. Missing:\n  Voxel 'Air:Kestrunia'*"},
        {"a builder that fails", true, "", false,
         "Failed to load texture './mods/a/gone.png'. Error: No such file or directory"},
        {"a failing discovery", false, "\"gone\"", false, "Dependency 'gone' not found for mod 'a'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::ModsFolder mods;
        write_mod(mods, c.broken, c.dependencies);
        HeadlessClientSink sink;
        testing::internal::CaptureStdout();
        // The scratch folder holds only mod "a". With require_base set, even a clean load returns
        // the base-content message, starting with the first missing voxel.
        auto loaded = content::load_game_content(sink, quiet(), c.require_base);
        testing::internal::GetCapturedStdout();
        if (c.error.empty()) {
            ASSERT_TRUE(std::holds_alternative<LoadedAssets>(loaded)) << std::get<std::string>(loaded);
            const auto& assets = *std::get<LoadedAssets>(loaded).assets;
            EXPECT_EQ(assets.asset_count, 2u);
            EXPECT_EQ(assets.items.size(), 2u);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<std::string>(loaded));
        const std::string& text = std::get<std::string>(loaded);
        // c.error is non-empty here, so back() is valid. A trailing '*' turns the check into a
        // starts-with match on the text before it.
        if (c.error.back() == '*')
            EXPECT_EQ(text.rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << text;
        else
            EXPECT_EQ(text, c.error);
    }
}

}  // namespace
}  // namespace kest
