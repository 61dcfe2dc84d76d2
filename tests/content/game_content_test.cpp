// The game's content entry point: discovery, loading step by step as the loading screen drives it,
// completion, and the failures that end the program.
#include "content/game_content.hpp"

#include <gtest/gtest.h>

#include "assets/mod.hpp"
#include "support/mods_folder.hpp"

namespace kest {
namespace {

using test::manifest;

content::DiscoveryOptions quiet() {
    content::DiscoveryOptions o;
    o.loader.watch_scripts = false;
    o.loader.retry_interval = std::chrono::milliseconds(0);
    o.loader.preferences.clear();
    return o;
}

// A mod "a" whose setup adds two items, or an item and a texture whose file is missing.
void write_mod(const test::ModsFolder& mods, bool broken) {
    mods.write("a/mod.toml", manifest("a", "A", "a/main.lua"));
    mods.write("a/main.lua", std::string("function setup(mod_data)\n"
                                         "    mod_data:add(ItemBuilder('One:A', 'One', '', ''))\n") +
                                 (broken ? "    mod_data:add(TextureBuilder('Gone:A', 'a/gone.png'))\n"
                                         : "    mod_data:add(ItemBuilder('Two:A', 'Two', '', ''))\n") +
                                 "    return mod_data\nend\n");
}

struct Frame {
    std::string text;  // "Done" for the end
    std::size_t loaded = 0, queued = 0;
};

std::vector<Frame> frames_of(menus::LoadingSource& source, int limit) {
    std::vector<Frame> out;
    for (int i = 0; i < limit; ++i) {
        auto step = source.iterate();
        Frame f{"Done", source.loaded_count(), source.queued_count()};
        if (auto* p = std::get_if<menus::LoadStep::Progress>(&step.kind)) f.text = p->text;
        if (auto* e = std::get_if<menus::LoadStep::Error>(&step.kind)) f.text = "Error: " + e->text;
        out.push_back(f);
        if (f.text == "Done") break;
    }
    return out;
}

TEST(GameContent, StepsThroughTheModsAndEndsWithTheRegistries) {
    test::ModsFolder mods;
    write_mod(mods, false);
    std::vector<std::string> fatal;
    testing::internal::CaptureStdout();
    auto source = content::start_game_content(std::make_shared<HeadlessClientSink>(),
                                              {quiet(), [&](std::string t) { fatal.push_back(t); }});
    ASSERT_NE(source, nullptr);
    const auto frames = frames_of(*source, 10);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].text, "Loaded Item 'One:A'");
    EXPECT_EQ(frames[0].loaded * 2, frames[0].queued);
    EXPECT_EQ(frames[1].text, "Loaded Item 'Two:A'");
    EXPECT_EQ(frames[1].loaded, frames[1].queued);
    EXPECT_EQ(frames[2].text, "Done");
    const auto content = source->consume();
    testing::internal::GetCapturedStdout();
    ASSERT_NE(content.assets, nullptr);
    ASSERT_NE(content.client_assets, nullptr);
    EXPECT_EQ(content.asset_count, 2u);
    EXPECT_EQ(content.assets->items.size(), 2u);
    // Without the base game the program cannot run: one message names everything missing.
    ASSERT_EQ(fatal.size(), 1u);
    EXPECT_EQ(fatal[0].rfind("The base game's content is incomplete; reinstall the game. Missing:\n  Voxel 'Air:Kestrunia'", 0), 0u)
        << fatal[0];
}

TEST(GameContent, FailuresEndLoadingWithTheirTexts) {
    test::ModsFolder mods;
    write_mod(mods, true);
    testing::internal::CaptureStdout();
    {
        // A builder that fails stays due: the loading screen shows its error on every frame.
        std::vector<std::string> fatal;
        auto source = content::start_game_content(std::make_shared<HeadlessClientSink>(),
                                                  {quiet(), [&](std::string t) { fatal.push_back(t); }});
        ASSERT_NE(source, nullptr);
        const auto frames = frames_of(*source, 4);
        ASSERT_EQ(frames.size(), 4u);
        const std::string error = "Error: Failed to load texture './mods/a/gone.png'. Error: No such file or directory";
        EXPECT_EQ(frames[0].text, error);  // textures come before items
        EXPECT_EQ(frames[3].text, error);
        EXPECT_EQ(frames[3].loaded, 0u);
        EXPECT_TRUE(fatal.empty());
    }
    auto all = content::load_game_content(*std::make_unique<HeadlessClientSink>(), quiet(), false);
    ASSERT_TRUE(std::holds_alternative<std::string>(all));
    EXPECT_EQ(std::get<std::string>(all), "Failed to load texture './mods/a/gone.png'. Error: No such file or directory");

    // A failing discovery gives no loader and its fatal text.
    mods.write("a/mod.toml", manifest("a", "A", "a/main.lua", "\"gone\""));
    std::vector<std::string> fatal;
    auto source = content::start_game_content(std::make_shared<HeadlessClientSink>(),
                                              {quiet(), [&](std::string t) { fatal.push_back(t); }});
    EXPECT_EQ(source, nullptr);
    EXPECT_EQ(fatal, std::vector<std::string>{"Dependency 'gone' not found for mod 'a'"});
    HeadlessClientSink sink;
    all = content::load_game_content(sink, quiet());
    ASSERT_TRUE(std::holds_alternative<std::string>(all));
    EXPECT_EQ(std::get<std::string>(all), "Dependency 'gone' not found for mod 'a'");
    testing::internal::GetCapturedStdout();
}

TEST(GameContent, LoadingAtOnceChecksTheBaseContentOnlyWhenAsked) {
    test::ModsFolder mods;
    write_mod(mods, false);
    HeadlessClientSink sink;
    testing::internal::CaptureStdout();
    auto without = content::load_game_content(sink, quiet(), false);
    auto with = content::load_game_content(sink, quiet(), true);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(std::holds_alternative<LoadedAssets>(without));
    EXPECT_EQ(std::get<LoadedAssets>(without).assets->asset_count, 2u);
    ASSERT_TRUE(std::holds_alternative<std::string>(with));
    EXPECT_EQ(std::get<std::string>(with).rfind("The base game's content is incomplete", 0), 0u);
}

}  // namespace
}  // namespace kest
