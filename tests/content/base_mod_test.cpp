// The base game as it ships: every stage of loading runs without an error and the registries hold
// everything the program relies on.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "content/base_content.hpp"
#include "content/discovery.hpp"
#include "support/mods_folder.hpp"

namespace kest {
namespace {

// The working folder moves to a scratch folder whose ./mods holds a copy of the base mod, so that
// nothing else found beside it in the source tree takes part.
class BaseMod : public ::testing::Test {
protected:
    void SetUp() override { folder_.copy_base_mod(); }
    test::ModsFolder folder_;
};

TEST_F(BaseMod, LoadsCleanlyWithEverythingTheProgramNeeds) {
    content::DiscoveryOptions options;
    options.loader.watch_scripts = false;
    options.loader.preferences.clear();
    testing::internal::CaptureStdout();
    auto found = content::find_all_content(options);
    ASSERT_TRUE(std::holds_alternative<AssetLoader>(found))
        << testing::internal::GetCapturedStdout() << std::get<std::string>(found);
    AssetLoader& loader = std::get<AssetLoader>(found);
    HeadlessClientSink sink;

    std::vector<std::string> progress;
    std::string error;
    std::size_t last_loaded = 0;
    for (int i = 0; i < 10000; ++i) {
        LoadStatus s = loader.iterate(sink);
        if (s.done()) break;
        if (s.error()) {
            error = *s.error();
            break;
        }
        progress.push_back(*s.progress());
        EXPECT_EQ(loader.loaded_count(), last_loaded + 1);  // one builder per call
        last_loaded = loader.loaded_count();
    }
    const std::size_t queued = loader.queued_count();
    auto consumed = std::move(loader).consume(sink);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(error, "") << out;
    ASSERT_TRUE(std::holds_alternative<LoadedAssets>(consumed)) << std::get<std::string>(consumed);
    EXPECT_EQ(progress.size(), queued);

    // Stages in their order: the first loaded of each kind follows the last of the kind before.
    const std::vector<std::string> kinds = {"Shader", "Model", "Texture", "Voxel", "Entity",
                                            "Item",   "Construct", "Recipe", "Setting", "Sound"};
    std::size_t stage = 0;
    for (const auto& text : progress) {
        while (stage < kinds.size() && text.rfind("Loaded " + kinds[stage] + " '", 0) != 0) ++stage;
        ASSERT_LT(stage, kinds.size()) << "out of order: " << text;
    }
    EXPECT_EQ(stage, kinds.size() - 1);

    // No line reports a problem.
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(line.find("rror"), std::string::npos) << line;
        EXPECT_EQ(line.find("Failed"), std::string::npos) << line;
    }
    EXPECT_NE(out.find("Loading mod 'kestrunia' (AKA: 'Kestrunia')"), std::string::npos);

    const LoadedAssets& loaded = std::get<LoadedAssets>(consumed);
    const auto missing = missing_base_content(*loaded.assets, *loaded.client_assets);
    EXPECT_TRUE(missing.empty()) << missing_base_content_message(missing);
    EXPECT_FALSE(loaded.client_assets->voxel_animations().empty());  // the lantern's flame
    ASSERT_NE(loaded.assets->get_crafter_recipes("Hand"), nullptr);
    EXPECT_EQ(loaded.assets->asset_count, queued);
}

TEST_F(BaseMod, ContentChecksNameWhatIsMissing) {
    Assets assets;
    ClientAssets client;
    const std::string icon = "File './mods/kestrunia/assets/icons/Icon.png'";
    auto missing = missing_base_content(assets, client);
    EXPECT_EQ(missing.front(), "Voxel 'Air:Kestrunia'");
    EXPECT_EQ(std::count(missing.begin(), missing.end(), icon), 0);
    std::filesystem::remove(folder_.mods() / "kestrunia/assets/icons/Icon.png");
    missing = missing_base_content(assets, client);
    EXPECT_EQ(std::count(missing.begin(), missing.end(), icon), 1);
    EXPECT_EQ(missing_base_content_message({"Voxel 'Air:Kestrunia'"}),
              "The base game's content is incomplete; reinstall the game. Missing:\n  Voxel 'Air:Kestrunia'");
}

}  // namespace
}  // namespace kest
