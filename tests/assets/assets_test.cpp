/*
 * Checks identifier lookups in the Assets registries, how per-station recipe lists are built and
 * sorted, and the preferences cycle of applying a TOML document, loading it from a file and saving
 * it. Registries hold shared pointers to const definitions, and lookups are compared by pointer
 * identity. The Preferences fixture registers five settings, each with a different behaviour and
 * default. change_all moves every one of them off its default, and expect_defaults checks they are
 * back. apply captures stdout, so a test sees the report lines alongside the returned status.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "assets/mod.hpp"
#include "assets/setting.hpp"
#include "support/temp_dir.hpp"

using namespace kest;

namespace {

// The registries never look inside a definition, so opaque handles stand in for the prefab,
// recipe and construct types here: only their identity is compared.
template <typename T>
std::shared_ptr<const T> opaque_handle() {
    auto owner = std::make_shared<int>(0);
    // Shares ownership with a fresh int and points at its address. The pointer is never
    // dereferenced, each call yields a distinct address, and only identity and use counts are
    // compared.
    return std::shared_ptr<const T>(owner, reinterpret_cast<const T*>(owner.get()));
}

// Just the fields the station-recipe builder reads: an id, a priority, a display name, and the
// stations the recipe is crafted in.
struct FakeRecipe {
    std::string id;
    std::int64_t priority;
    std::string name;
    std::vector<std::string> crafted_in;
};

using FakeRecipes = std::unordered_map<RecipeIdentifier, std::shared_ptr<const FakeRecipe>>;

FakeRecipes fake_recipes(std::vector<FakeRecipe> list) {
    FakeRecipes map;
    // Each recipe is keyed by an identifier built from its id. With a duplicate id, emplace keeps
    // the first entry.
    for (auto& r : list) {
        RecipeIdentifier id(r.id);
        map.emplace(id, std::make_shared<const FakeRecipe>(std::move(r)));
    }
    return map;
}

std::vector<std::string> ids(const std::vector<std::shared_ptr<const FakeRecipe>>& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r->id);
    return out;
}

}  // namespace

// get_recipe returns a pointer into the registry's own map entry, while the other lookups return
// shared pointers.
TEST(Assets, IdentifierLookupsUseTheHashOfAFreshIdentifier) {
    Assets assets;
    auto air = opaque_handle<VoxelPrefab>();
    auto pig = opaque_handle<EntityPrefab>();
    auto pick = opaque_handle<ItemPrefab>();
    auto recipe = opaque_handle<Recipe>();
    auto house = opaque_handle<Construct>();
    auto setting = std::make_shared<const Setting>(
        SettingBuilder("RenderDistance:Kestrunia", "Render Distance", "Graphics", "World", 0,
                       {SettingBehavior::IntegerSliderSetting{2, 32}}, SettingValue::integer(8))
            .to_setting());
    assets.voxel_prefabs.emplace(VoxelIdentifier("Air:Kestrunia"), air);
    assets.entity_prefabs.emplace(EntityIdentifier("Pig:Kestrunia"), pig);
    assets.items.emplace(ItemIdentifier("Pickaxe:Kestrunia"), pick);
    assets.recipes.emplace(RecipeIdentifier("Pickaxe:Kestrunia"), recipe);
    assets.constructs.emplace(ConstructIdentifier("House:Kestrunia"), house);
    assets.settings.emplace(SettingIdentifier("RenderDistance:Kestrunia"), setting);

    // Keys are rebuilt from text, as every reader does.
    EXPECT_EQ(assets.get_voxel_prefab(VoxelIdentifier(std::string("Air:") + "Kestrunia")), air);
    EXPECT_EQ(assets.get_entity_prefab(EntityIdentifier("Pig:Kestrunia")), pig);
    EXPECT_EQ(assets.get_item(ItemIdentifier("Pickaxe:Kestrunia")), pick);
    ASSERT_NE(assets.get_recipe(RecipeIdentifier("Pickaxe:Kestrunia")), nullptr);
    EXPECT_EQ(*assets.get_recipe(RecipeIdentifier("Pickaxe:Kestrunia")), recipe);
    EXPECT_EQ(assets.get_recipe(RecipeIdentifier("Pickaxe:Kestrunia")), &assets.recipes.begin()->second);  // borrowed
    EXPECT_EQ(assets.get_construct(ConstructIdentifier("House:Kestrunia")), house);
    auto found = assets.get_setting(SettingIdentifier("RenderDistance:Kestrunia"));
    EXPECT_EQ(found, setting);
    EXPECT_EQ(found->get_integer(), 8);

    // Case-sensitive, and an identifier of one registry finds nothing in another.
    EXPECT_EQ(assets.get_voxel_prefab(VoxelIdentifier("air:Kestrunia")), nullptr);
    // A trailing space is enough to make the key differ.
    EXPECT_EQ(assets.get_voxel_prefab(VoxelIdentifier("Air:Kestrunia ")), nullptr);
    EXPECT_EQ(assets.get_item(ItemIdentifier("Pig:Kestrunia")), nullptr);
    EXPECT_EQ(assets.get_recipe(RecipeIdentifier("House:Kestrunia")), nullptr);

    // A handle that was handed out outlives the registry.
    std::weak_ptr<const VoxelPrefab> weak = air;
    air.reset();
    auto kept = assets.get_voxel_prefab(VoxelIdentifier("Air:Kestrunia"));
    // Replacing the registry releases its copy. kept is then the only owner, with a use count of
    // 1, and the weak pointer stays live through it.
    assets = Assets{};
    EXPECT_FALSE(weak.expired());
    EXPECT_EQ(kept.use_count(), 1);
}

TEST(Assets, EmptyRegistriesGiveNothing) {
    const Assets assets;
    EXPECT_EQ(assets.get_voxel_prefab(VoxelIdentifier("Air:Kestrunia")), nullptr);
    EXPECT_EQ(assets.get_entity_prefab(EntityIdentifier("Pig:Kestrunia")), nullptr);
    EXPECT_EQ(assets.get_item(ItemIdentifier("")), nullptr);
    EXPECT_EQ(assets.get_recipe(RecipeIdentifier("Pickaxe:Kestrunia")), nullptr);
    EXPECT_EQ(assets.get_crafter_recipes("Workbench"), nullptr);
    EXPECT_EQ(assets.get_construct(ConstructIdentifier("House:Kestrunia")), nullptr);
    EXPECT_EQ(assets.get_setting(SettingIdentifier("RenderDistance:Kestrunia")), nullptr);
}

// A station with no list gives a null pointer rather than an empty list. A listed station gives a
// pointer into recipes_by_station itself.
TEST(Assets, CrafterRecipesForAnUnlistedStationAreNothingNotAnEmptyList) {
    Assets assets;
    auto recipe = opaque_handle<Recipe>();
    assets.recipes_by_station["Workbench"] = {recipe};
    const auto* list = assets.get_crafter_recipes("Workbench");
    ASSERT_NE(list, nullptr);
    // operator[] on a key that already exists inserts nothing, so the registry is not changed by
    // this comparison.
    EXPECT_EQ(list, &assets.recipes_by_station["Workbench"]);
    EXPECT_EQ(assets.get_crafter_recipes("workbench"), nullptr);  // texts compare byte for byte
    EXPECT_EQ(assets.get_crafter_recipes("Furnace"), nullptr);
    EXPECT_EQ(assets.get_crafter_recipes(""), nullptr);
}

TEST(StationRecipes, ListsAreBuiltPerMentionAndSorted) {
    // A recipe is added once for each station it names, so a station listed twice gives two
    // entries. A recipe that names no station appears nowhere.
    auto by_station = build_station_recipes(fake_recipes({
        {"Five", 5, "Five", {"Bench"}},
        {"One", 1, "One", {"Bench", "Furnace"}},
        {"Negative", -1, "Negative", {"Bench"}},
        {"Axe", 3, "Axe", {"Bench", "Anvil"}},
        {"Bow", 3, "Bow", {"Bench"}},
        {"Max", INT64_MAX, "Max", {"Bench"}},
        {"Twice", 0, "Twice", {"Anvil", "Anvil"}},
        {"Nowhere", 0, "Nowhere", {}},
    }));
    ASSERT_EQ(by_station.size(), 3u);  // no entry for a station nobody lists
    // Priority ascending as unsigned: -1 is the largest value and sorts last; equal priorities
    // by display name, descending.
    EXPECT_EQ(ids(by_station.at("Bench")), (std::vector<std::string>{"One", "Bow", "Axe", "Five", "Max", "Negative"}));
    EXPECT_EQ(ids(by_station.at("Furnace")), (std::vector<std::string>{"One"}));
    // Twice has priority 0 and names Anvil twice, so it comes twice before Axe (3).
    EXPECT_EQ(ids(by_station.at("Anvil")), (std::vector<std::string>{"Twice", "Twice", "Axe"}));
}

TEST(StationRecipes, EqualPrioritiesCompareNamesAsBytes) {
    // All four recipes share priority 0, so only their names decide the order.
    std::vector<std::shared_ptr<const FakeRecipe>> list = {
        std::make_shared<const FakeRecipe>(FakeRecipe{"lower", 0, "apple", {}}),
        std::make_shared<const FakeRecipe>(FakeRecipe{"accent", 0, "\xC3\xA9t\xC3\xA9", {}}),  // UTF-8 lead byte above 0x7F
        std::make_shared<const FakeRecipe>(FakeRecipe{"upper", 0, "Zebra", {}}),
        std::make_shared<const FakeRecipe>(FakeRecipe{"prefix", 0, "app", {}}),
    };
    sort_station_recipes(list);
    // The order is descending by byte. The entry whose first byte is above 0x7F comes first,
    // "apple" comes before its prefix "app", and 'a' (0x61) comes before 'Z' (0x5A).
    EXPECT_EQ(ids(list), (std::vector<std::string>{"accent", "lower", "prefix", "upper"}));
}

class Preferences : public ::testing::Test {
protected:
    // Registers an integer slider limited to 2..32, a toggle, a float slider from 0 to 1, a select
    // with two options, and a key binding. The temporary folder is named after the running test
    // and cleared first, so files from an earlier run cannot leak in.
    void SetUp() override {
        add("RenderDistance:Kestrunia", {SettingBehavior::IntegerSliderSetting{2, 32}}, SettingValue::integer(8));
        add("Fullscreen:Kestrunia", {SettingBehavior::Toggle{}}, SettingValue::toggle(false));
        add("Volume:Kestrunia", {SettingBehavior::FloatSliderSetting{0.0, 1.0}}, SettingValue::floating(0.5));
        add("UiScale:Kestrunia", {SettingBehavior::Select{{{"Normal", "normal"}, {"Large", "large"}}}}, SettingValue::string("normal"));
        add("OpenChat:Kestrunia", {SettingBehavior::Binding{}}, SettingValue::binding(BindingValue::key_code(KeyCode::KeyT)));
        dir = std::filesystem::temp_directory_path() /
              ("kest_prefs_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    void add(std::string_view id, SettingBehavior behavior, SettingValue value) {
        auto setting = std::make_shared<const Setting>(SettingBuilder(id, "n", "c", "s", 0, std::move(behavior), std::move(value)).to_setting());
        // Keyed by the built setting's own identifier. Adding an identifier that is already
        // registered leaves the first entry in place.
        assets.settings.emplace(setting->identifier, setting);
    }
    // Returns null for an unregistered identifier, so it is only used with identifiers added
    // earlier.
    std::shared_ptr<const Setting> get(std::string_view id) const { return assets.get_setting(SettingIdentifier(id)); }

    // Changes every setting away from its default.
    void change_all() const {
        get("RenderDistance:Kestrunia")->set_current(SettingValue::integer(20));
        get("Fullscreen:Kestrunia")->set_current(SettingValue::toggle(true));
        get("Volume:Kestrunia")->set_current(SettingValue::floating(0.1));
        get("UiScale:Kestrunia")->set_current(SettingValue::string("large"));
        get("OpenChat:Kestrunia")->set_current(SettingValue::binding(BindingValue::mouse({MouseButton::Other{8}})));
    }
    void expect_defaults() const {
        EXPECT_EQ(get("RenderDistance:Kestrunia")->get_integer(), 8);
        EXPECT_FALSE(get("Fullscreen:Kestrunia")->is_current_toggled_on());
        EXPECT_EQ(get("Volume:Kestrunia")->get_float(), 0.5);
        EXPECT_EQ(get("UiScale:Kestrunia")->get_value(), "normal");
        EXPECT_EQ(get("OpenChat:Kestrunia")->get_binding(), BindingValue::key_code(KeyCode::KeyT));
    }
    // Runs apply_preferences with stdout captured, checks the returned status, and hands back the
    // printed text for the test to inspect.
    std::string apply(std::string_view document, PreferencesStatus expected) const {
        ::testing::internal::CaptureStdout();
        auto status = assets.apply_preferences(document);
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, expected);
        return out;
    }

    Assets assets;
    std::filesystem::path dir;
};

// Every setting is first moved off its default. Applying then resets all of them before writing
// the known entries, so settings the document leaves out return to their defaults. The binding is
// given as a nested table header.
TEST_F(Preferences, ResetsEverySettingThenAppliesKnownKeys) {
    change_all();
    std::string out = apply(R"(
"Volume:Kestrunia" = { Float = 1 }
"Fullscreen:Kestrunia" = { Toggle = true }
"Removed:SomeMod" = { Integer = 3 }
"Broken:SomeMod" = { Integer = 1.5 }

["OpenChat:Kestrunia".Binding.Key]
Code = "Enter"
)",
                            PreferencesStatus::Applied);
    EXPECT_EQ(out, "");  // unknown keys are ignored silently, even malformed ones
    EXPECT_EQ(get("Volume:Kestrunia")->get_float(), 1.0);
    EXPECT_TRUE(get("Fullscreen:Kestrunia")->is_current_toggled_on());
    EXPECT_EQ(get("OpenChat:Kestrunia")->get_binding(), BindingValue::key_code(KeyCode::Enter));
    // Not in the file: back to the default, not left as changed.
    EXPECT_EQ(get("RenderDistance:Kestrunia")->get_integer(), 8);
    EXPECT_EQ(get("UiScale:Kestrunia")->get_value(), "normal");
}

TEST_F(Preferences, UnparsableDocumentKeepsEveryDefault) {
    // A bad literal, a key defined twice, and unbalanced brackets. Each makes the whole document
    // Malformed, so even the valid Volume entry beside them is not applied.
    for (std::string_view doc : {"\"Volume:Kestrunia\" = { Float = 0.2 }\n\"Fullscreen:Kestrunia\" = { Toggle = tru }",
                                 "\"Volume:Kestrunia\" = { Float = 0.2 }\n\"Volume:Kestrunia\" = { Float = 0.3 }", "[[["}) {
        change_all();
        EXPECT_EQ(apply(doc, PreferencesStatus::Malformed), "Failed to load 'preferences.toml', defaulting.\n") << doc;
        expect_defaults();
    }
}

TEST_F(Preferences, BadEntriesOfKnownSettingsKeepTheirDefaultsAndAreReported) {
    change_all();
    // Each known setting gets a value of the wrong kind: a fractional Integer, a Float for a
    // toggle, and a String for a binding. Each is reported by identifier and keeps its default,
    // while the Volume and UiScale entries apply.
    std::string out = apply(R"(
"RenderDistance:Kestrunia" = { Integer = 1.5 }
"Fullscreen:Kestrunia" = { Float = 1.0 }
"OpenChat:Kestrunia" = { String = "KeyW" }
"Volume:Kestrunia" = { Float = 0.25 }
"UiScale:Kestrunia" = { String = "large" }
)",
                            PreferencesStatus::Applied);
    EXPECT_EQ(get("Volume:Kestrunia")->get_float(), 0.25);
    EXPECT_NE(out.find("'RenderDistance:Kestrunia'"), std::string::npos) << out;
    EXPECT_NE(out.find("'Fullscreen:Kestrunia'"), std::string::npos) << out;
    EXPECT_NE(out.find("'OpenChat:Kestrunia'"), std::string::npos) << out;
    EXPECT_EQ(out.find("Volume"), std::string::npos) << out;
    EXPECT_EQ(get("RenderDistance:Kestrunia")->get_integer(), 8);
    EXPECT_FALSE(get("Fullscreen:Kestrunia")->is_current_toggled_on());
    EXPECT_EQ(get("OpenChat:Kestrunia")->get_binding(), BindingValue::key_code(KeyCode::KeyT));
    // The good entries still apply.
    EXPECT_EQ(get("UiScale:Kestrunia")->get_value(), "large");

    // Slider values are kept inside their range; a volume that is not a number keeps its default.
    change_all();
    // The largest int64 is clamped to the slider's maximum of 32. A NaN volume is rejected and
    // reported, and keeps its default of 0.5.
    out = apply("\"RenderDistance:Kestrunia\" = { Integer = 9223372036854775807 }\n\"Volume:Kestrunia\" = { Float = nan }\n",
                PreferencesStatus::Applied);
    EXPECT_EQ(get("RenderDistance:Kestrunia")->get_integer(), 32);
    EXPECT_EQ(get("Volume:Kestrunia")->get_float(), 0.5);
    EXPECT_NE(out.find("'Volume:Kestrunia'"), std::string::npos) << out;
}

TEST_F(Preferences, ASelectValueThatIsNoOptionKeepsTheDefault) {
    // A megabyte of text would otherwise be kept, shown as no option and written back at every save.
    const std::string huge(1 << 20, 'x');
    // The huge text, a value that differs from an option value only in case, and an empty string.
    // Each keeps "normal" and prints a short line that starts with the setting's identifier.
    for (const std::string& bad : {huge, std::string("Large"), std::string("")}) {
        change_all();
        const std::string out = apply("\"UiScale:Kestrunia\" = { String = \"" + bad + "\" }\n", PreferencesStatus::Applied);
        EXPECT_EQ(get("UiScale:Kestrunia")->get_value(), "normal");
        EXPECT_EQ(out.rfind("Ignoring preference 'UiScale:Kestrunia': ", 0), 0u) << out.substr(0, 200);
        EXPECT_LT(out.size(), 200u);  // the line names the value without repeating all of it
    }
    // The saved file holds the kept default, not the rejected text.
    const auto path = dir / "preferences.toml";
    ASSERT_EQ(assets.save_preferences(path), std::nullopt);
    std::ifstream in(path);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(written.find("String = \"normal\""), std::string::npos) << written;
}

TEST_F(Preferences, SaveThenLoadRestoresEveryValue) {
    change_all();
    const auto path = dir / "preferences.toml";
    ASSERT_EQ(assets.save_preferences(path), std::nullopt);
    // After the save, no temporary file is left beside the target.
    EXPECT_FALSE(std::filesystem::exists(dir / "preferences.toml.tmp"));

    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string saved = text.str();
    // Each setting becomes its own table, in identifier order, with a blank line between tables.
    // The binding is nested under Binding.Mouse, and 0.1 is written as 0.1.
    EXPECT_EQ(saved,
              "[\"Fullscreen:Kestrunia\"]\nToggle = true\n\n"
              "[\"OpenChat:Kestrunia\".Binding.Mouse]\nOther = 8\n\n"
              "[\"RenderDistance:Kestrunia\"]\nInteger = 20\n\n"
              "[\"UiScale:Kestrunia\"]\nString = \"large\"\n\n"
              "[\"Volume:Kestrunia\"]\nFloat = 0.1\n");

    assets.reset_settings_to_default();
    expect_defaults();
    ::testing::internal::CaptureStdout();
    // Loading a saved file prints nothing and restores each changed value exactly, including the
    // float 0.1 and the mouse binding.
    EXPECT_EQ(assets.load_preferences(path), PreferencesStatus::Applied);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(get("RenderDistance:Kestrunia")->get_integer(), 20);
    EXPECT_TRUE(get("Fullscreen:Kestrunia")->is_current_toggled_on());
    EXPECT_EQ(get("Volume:Kestrunia")->get_float(), 0.1);
    EXPECT_EQ(get("UiScale:Kestrunia")->get_value(), "large");
    EXPECT_EQ(get("OpenChat:Kestrunia")->get_binding(), BindingValue::mouse({MouseButton::Other{8}}));

    // Saving over an existing file replaces it whole.
    assets.reset_settings_to_default();
    // Saving defaults over the changed file and then loading it must bring every setting back to
    // its default.
    ASSERT_EQ(assets.save_preferences(path), std::nullopt);
    change_all();
    EXPECT_EQ(assets.load_preferences(path), PreferencesStatus::Applied);
    expect_defaults();
}

// Bytes that once reached undefined behaviour in the TOML reader are a plain parse failure, and
// identifiers that TOML must quote (a tab, a single quote) are written so that they read back.
TEST_F(Preferences, HostileBytesFailCleanlyAndAwkwardKeysReadBack) {
    // Four documents with stray bytes in a value, after a number, and at the end. Each is
    // Malformed, prints the usual line, and keeps every default.
    for (std::string_view doc : {"\"Volume:Kestrunia\" = \xC2\xA7", "\"Volume:Kestrunia\" = { Float = 1\xC2\xA7 }",
                                 "[\"Volume:Kestrunia\"]\nFloat = 0.2\xE2\xB2\x8F", "\"Volume:Kestrunia\" = { Float = 0.2 }\n\xFF"}) {
        change_all();
        EXPECT_EQ(apply(doc, PreferencesStatus::Malformed), "Failed to load 'preferences.toml', defaulting.\n") << doc;
        expect_defaults();
    }

    // Identifiers containing a tab and a single quote must be quoted in TOML keys. They are saved
    // alongside the changed standard settings.
    add("Tab\there:Mod", {SettingBehavior::Toggle{}}, SettingValue::toggle(false));
    add("It's:Mod", {SettingBehavior::IntegerSliderSetting{0, 10}}, SettingValue::integer(1));
    get("Tab\there:Mod")->set_current(SettingValue::toggle(true));
    get("It's:Mod")->set_current(SettingValue::integer(7));
    change_all();
    const auto path = dir / "preferences.toml";
    ASSERT_EQ(assets.save_preferences(path), std::nullopt);
    const std::string first = test::read_file(path);
    ASSERT_EQ(assets.save_preferences(path), std::nullopt);
    EXPECT_EQ(test::read_file(path), first);  // saving again changes nothing

    assets.reset_settings_to_default();
    ::testing::internal::CaptureStdout();
    // After a reset, loading restores both awkward keys and the standard settings, with no report.
    EXPECT_EQ(assets.load_preferences(path), PreferencesStatus::Applied);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(get("Tab\there:Mod")->is_current_toggled_on());
    EXPECT_EQ(get("It's:Mod")->get_integer(), 7);
    EXPECT_EQ(get("RenderDistance:Kestrunia")->get_integer(), 20);
}

TEST_F(Preferences, MissingOrUnwritableFiles) {
    change_all();
    ::testing::internal::CaptureStdout();
    // An absent path and a directory are both Missing and print nothing. The settings still end up
    // at their defaults, not at the values change_all set.
    EXPECT_EQ(assets.load_preferences(dir / "absent.toml"), PreferencesStatus::Missing);
    EXPECT_EQ(assets.load_preferences(dir), PreferencesStatus::Missing);  // a directory, not a file
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    expect_defaults();

    // Saving into a folder that does not exist returns an error text that names the missing
    // folder.
    auto error = assets.save_preferences(dir / "no_such_dir" / "preferences.toml");
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find("no_such_dir"), std::string::npos);
}
