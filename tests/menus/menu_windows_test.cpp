// The title-screen and save windows played through their clicks, with the application's outside
// parts faked and the saves in a folder of the test's own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "menus/main_menu.hpp"
#include "menus/saves.hpp"
#include "networking/transport.hpp"
#include "support/menu_driver.hpp"
#include "support/temp_dir.hpp"

using namespace kest;
using namespace kest::test;
using Menu = SystemMenuState;
namespace fs = std::filesystem;

namespace {

void write_save(const fs::path& saves, const std::string& name, std::int64_t mtime) {
    fs::create_directories(saves);
    const fs::path path = saves / (name + ".Kest");
    std::ofstream(path) << "not really a world";
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// The title-screen menus with the saves in a folder of the test's own.
struct TitleScreen {
    TempDir dir;
    fs::path saves = dir.path / "saves";
    AppFixture f;
    std::optional<MenuDriver> menu;
    TitleScreen() {
        f.app->services.saves_dir = saves;
        f.reach_menus();
        menu.emplace(f);
    }
    Menu::WorldManage* worlds() { return std::get_if<Menu::WorldManage>(&f.app->menu.kind); }
};

// A world shown in game: a recording client whose replica is a new world, and a recording host.
struct Playing : TitleScreen {
    FakeClient* client = nullptr;
    FakeHost* host = nullptr;
    explicit Playing(bool hosting = true) {
        const auto in = f.enter_world(hosting);
        client = in.client;
        host = in.host;
        f.frame();
        f.take_out();
        f.take_log();
    }
    Menu::SaveGame* save() { return std::get_if<Menu::SaveGame>(&f.app->menu.kind); }
    std::string replica_name() { return client->replica.borrow()->world.name; }
};

}  // namespace

TEST(MainMenu, EachButtonOpensItsWindowOrEndsTheGame) {
    const std::pair<const char*, Menu> cases[] = {
        {"Worlds", {Menu::WorldManage{}}}, {"Servers", {Menu::Servers{}}}, {"Controls", {Menu::Settings{2}}},
        {"Settings", {Menu::Settings{0}}}, {"Mods", {Menu::Mods{}}},
    };
    TitleScreen t;
    for (const auto& [button, after] : cases) {
        t.f.app->menu = {Menu::Main{}};
        t.f.take_out();
        ASSERT_TRUE(t.menu->click(button)) << button;
        EXPECT_EQ(t.f.app->menu, after) << button;
        // Discovery is reset quietly when it was not searching.
        EXPECT_EQ(t.f.take_out().find("Reset server discovery."), std::string::npos);
        EXPECT_FALSE(t.f.loop.exiting());
    }
    t.f.app->menu = {Menu::Main{}};
    ASSERT_TRUE(t.menu->click("Exit"));
    EXPECT_EQ(t.f.loop.exit_status, 0);
}

TEST(MainMenu, FitsA1280By720WindowAtEveryUiScale) {
    for (const char* scale : {"small", "normal", "large", "huge"}) {
        TitleScreen t;
        t.f.app->assets->get_setting(SettingIdentifier("UIScale:Kestrunia"))->set_current(SettingValue::string(scale));
        t.f.app->notice = "The last line of the menu";
        ASSERT_TRUE(t.menu->settle("Exit")) << scale;
        for (int i = 0; i < 3; ++i) t.f.frame();
        const float points_high = 720.0f / t.f.app->gui->pixels_per_point();
        ASSERT_TRUE(t.menu->shows("The last line of the menu")) << scale;
        for (const auto& item : t.f.app->gui->items()) {
            EXPECT_GE(item.min_y, 0.0f) << scale << ": " << item.text;
            EXPECT_LE(item.max_y, points_high) << scale << ": " << item.text;
        }
    }
}

TEST(MainMenu, LinkBadgesSayWhatTheyOpenedOrWhyNot) {
    TitleScreen t;
    ASSERT_TRUE(t.menu->click("BadgeWebsite:Kestrunia"));
    EXPECT_EQ(t.f.app->notice, "Opened https://kestrunia.example/ in your browser.");
    EXPECT_TRUE(t.menu->settle("Opened https://kestrunia.example/ in your browser."));
    std::static_pointer_cast<FakeWindow>(t.f.app->window)->url_error = "no browser";
    ASSERT_TRUE(t.menu->click("BadgeStore:Kestrunia"));
    EXPECT_EQ(t.f.app->notice, "Could not open https://store.kestrunia.example/ in a browser: no browser");
}

TEST(MainMenu, StatisticsShowTheCountAndTwoDecimalsOfLoadingTime) {
    using namespace std::chrono_literals;
    EXPECT_EQ(menus::loading_statistics_text(42, 3s), "Loaded 42 assets in 3.00 seconds.\nGame Version: v0.7.0");
    EXPECT_EQ(menus::loading_statistics_text(0, 1234567890ns), "Loaded 0 assets in 1.23 seconds.\nGame Version: v0.7.0");
}

TEST(WorldsWindow, RowsSelectAndDeselectAndGateLoadAndDelete) {
    TitleScreen t;
    write_save(t.saves, "Alpha", 2000);
    write_save(t.saves, "Beta", 1000);
    t.f.app->menu = {Menu::WorldManage{}};
    ASSERT_TRUE(t.menu->settle("Alpha"));
    EXPECT_FALSE(t.menu->item("Load")->enabled);
    EXPECT_FALSE(t.menu->item("Delete")->enabled);
    EXPECT_LT(t.menu->item("Alpha")->min_y, t.menu->item("Beta")->min_y);  // newest first

    ASSERT_TRUE(t.menu->click("Alpha"));
    EXPECT_EQ(t.worlds()->state.selected, "Alpha");
    EXPECT_TRUE(t.menu->item("Load")->enabled);
    EXPECT_TRUE(t.menu->item("Delete")->enabled);
    ASSERT_TRUE(t.menu->click("Beta"));
    EXPECT_EQ(t.worlds()->state.selected, "Beta");
    ASSERT_TRUE(t.menu->click("Beta"));  // the selected row again: nothing selected
    EXPECT_EQ(t.worlds()->state.selected, std::nullopt);
    t.f.frame();
    EXPECT_FALSE(t.menu->item("Load")->enabled);

    // Delete asks first; only "Yes, delete" removes the file, and the selection goes with the row.
    const std::string question = "Delete the save 'Alpha'? It cannot be brought back.";
    ASSERT_TRUE(t.menu->click("Alpha"));
    ASSERT_TRUE(t.menu->click("Delete"));
    EXPECT_TRUE(t.menu->settle(question));
    EXPECT_FALSE(t.menu->shows("Load"));
    EXPECT_TRUE(fs::exists(t.saves / "Alpha.Kest"));
    ASSERT_TRUE(t.menu->click("No"));
    EXPECT_TRUE(fs::exists(t.saves / "Alpha.Kest"));
    EXPECT_TRUE(t.menu->settle("Load"));
    EXPECT_FALSE(t.menu->shows(question));
    // Choosing another row drops the question: it was about Alpha.
    ASSERT_TRUE(t.menu->click("Delete"));
    ASSERT_TRUE(t.menu->click("Beta"));
    EXPECT_TRUE(t.menu->settle("Load"));
    EXPECT_FALSE(t.menu->shows("Delete the save 'Beta'? It cannot be brought back."));
    ASSERT_TRUE(t.menu->click("Alpha"));
    ASSERT_TRUE(t.menu->click("Delete"));
    ASSERT_TRUE(t.menu->click("Yes, delete"));
    EXPECT_FALSE(fs::exists(t.saves / "Alpha.Kest"));
    EXPECT_TRUE(fs::exists(t.saves / "Beta.Kest"));
    t.f.frame();
    EXPECT_EQ(t.worlds()->state.selected, std::nullopt);
    EXPECT_EQ(t.worlds()->state.deleting, std::nullopt);
    EXPECT_FALSE(t.menu->shows("Alpha"));
}

TEST(WorldsWindow, ASelectionThatIsNoListedSaveIsClearedAtOnce) {
    TitleScreen t;
    write_save(t.saves, "Alpha", 2000);
    // Opened from the pause menu of a world that was never saved.
    t.f.app->menu = {Menu::WorldManage{{"New World", std::nullopt}}};
    t.f.frame();
    EXPECT_EQ(t.f.app->menu, (Menu{Menu::WorldManage{}}));
}

TEST(WorldsWindow, CancelAndThePauseKeyGoBackToTheMainMenu) {
    TitleScreen t;
    t.f.app->menu = {Menu::WorldManage{}};
    ASSERT_TRUE(t.menu->click("Cancel"));
    EXPECT_TRUE(t.f.app->menu.is<Menu::Paused>());
    t.f.frame();  // the title screen has no pause menu
    EXPECT_TRUE(t.f.app->menu.is<Menu::Main>());

    t.f.app->menu = {Menu::WorldManage{}};
    ASSERT_TRUE(t.menu->settle("Worlds"));
    t.menu->press(KeyCode::Escape);
    EXPECT_TRUE(t.f.app->menu.is<Menu::Paused>());
    EXPECT_FALSE(t.menu->shows("Worlds"));  // nothing drawn in that frame
}

TEST(WorldsWindow, NewAndLoadFirstShowAFrameSayingTheWorldStartsWithNothingToClick) {
    for (const bool load : {false, true}) {
        SCOPED_TRACE(load ? "Load" : "New");
        TitleScreen t;
        fs::create_directories(t.saves / "Folder.Kest");
        t.f.app->menu = {Menu::WorldManage{}};
        if (load) ASSERT_TRUE(t.menu->click("Folder"));
        ASSERT_TRUE(t.menu->click(load ? "Load" : "New"));
        t.f.frame();
        // In the buttons' place, and the rows cannot be chosen.
        EXPECT_TRUE(t.menu->shows("Starting the world..."));
        for (const char* button : {"New", "Load", "Delete", "Cancel"}) EXPECT_FALSE(t.menu->shows(button)) << button;
        ASSERT_TRUE(t.menu->item("Folder"));
        EXPECT_FALSE(t.menu->item("Folder")->enabled);
        EXPECT_EQ(t.f.app->screen, AppScreen::Menus);
        EXPECT_FALSE(t.f.app->host || t.f.app->client);

        t.f.frame();
        if (!load) {
            EXPECT_EQ(t.f.app->screen, AppScreen::InGame);
            EXPECT_TRUE(t.f.app->host && t.f.app->client);
            continue;
        }
        // A start that fails says why in the line's place, and the buttons are back.
        t.f.frame();
        EXPECT_TRUE(t.menu->shows("Could not open save 'Folder': Is a directory"));
        EXPECT_FALSE(t.menu->shows("Starting the world..."));
        EXPECT_TRUE(t.menu->shows("New"));
        EXPECT_TRUE(t.menu->item("Folder")->enabled);
        EXPECT_EQ(t.worlds()->state.starting, std::nullopt);
    }
}

TEST(WorldsWindow, ASaveThatCannotBeOpenedSaysSoAndStartsNothing) {
    TitleScreen t;
    fs::create_directories(t.saves / "Folder.Kest");
    t.f.app->menu = {Menu::WorldManage{}};
    ASSERT_TRUE(t.menu->click("Folder"));
    ASSERT_TRUE(t.menu->click_and_start("Load"));
    ASSERT_TRUE(t.worlds());
    EXPECT_EQ(t.worlds()->state.status, "Could not open save 'Folder': Is a directory");
    EXPECT_EQ(t.worlds()->state.selected, "Folder");
    EXPECT_EQ(t.f.app->screen, AppScreen::Menus);
    EXPECT_FALSE(t.f.app->host);
    EXPECT_FALSE(t.f.app->client);
}

TEST(WorldsWindow, AFolderInUseByAnotherCopyStartsNothingAndSaysSo) {
    TitleScreen t;
    write_save(t.saves, "Alpha", 2000);
    auto other_copy = FolderLock::acquire(t.saves);
    ASSERT_TRUE(std::holds_alternative<FolderLock>(other_copy));
    t.f.app->menu = {Menu::WorldManage{}};
    const std::string in_use = "The folder '" + t.saves.string() +
                               "' is in use by another copy of the game: close it first, or start this copy from "
                               "another folder, to play or save worlds here.";
    ASSERT_TRUE(t.menu->click_and_start("New"));
    ASSERT_TRUE(t.worlds());
    EXPECT_EQ(t.worlds()->state.status, in_use);
    ASSERT_TRUE(t.menu->click("Alpha"));
    ASSERT_TRUE(t.menu->click_and_start("Load"));
    EXPECT_EQ(t.worlds()->state.status, in_use);
    EXPECT_EQ(t.f.app->screen, AppScreen::Menus);
    EXPECT_FALSE(t.f.app->host || t.f.app->client);

    // Once the other copy is gone, this one takes the folder and keeps it.
    other_copy = std::string();
    ASSERT_TRUE(t.menu->click_and_start("New"));
    EXPECT_EQ(t.f.app->screen, AppScreen::InGame);
    EXPECT_TRUE(t.f.app->saves_lock);
    EXPECT_TRUE(std::holds_alternative<std::string>(FolderLock::acquire(t.saves)));
}

TEST(WorldsWindow, AClientThatCannotBeMadeLeavesForTheTitleMenus) {
    Playing p;
    p.f.app->services.make_client = [](App&, std::unique_ptr<NetworkTransport>, std::string)
        -> std::variant<std::unique_ptr<GameClient>, std::string> { return std::string("no GPU memory"); };
    p.f.app->menu = {Menu::WorldManage{}};
    ASSERT_TRUE(p.menu->click_and_start("New"));
    EXPECT_EQ(p.f.app->screen, AppScreen::Menus);
    EXPECT_FALSE(p.f.app->client || p.f.app->host);
    EXPECT_EQ(p.worlds()->state.status, "Could not start the world's client.");
    p.f.frame();  // the title screen goes on with the worlds window
    EXPECT_FALSE(p.f.loop.exiting());
    EXPECT_TRUE(p.menu->shows("New"));
}

TEST(SaveWindow, SavesTheClientsWorldUnderTheTypedNameAndReturnsToThePauseMenu) {
    Playing p;
    p.f.app->menu = {Menu::SaveGame{"New World", std::nullopt}};
    ASSERT_TRUE(p.menu->settle("Save"));
    EXPECT_FALSE(p.menu->item("Delete")->enabled);

    // Forbidden characters never reach the field.
    ASSERT_TRUE(p.menu->click("Save Name field"));
    p.menu->type("/2:*");
    EXPECT_EQ(p.save()->name, "New World2");

    ASSERT_TRUE(p.menu->click("Save"));
    EXPECT_TRUE(fs::is_regular_file(p.saves / "New World2.Kest"));
    EXPECT_FALSE(fs::exists(p.saves / "New World2.Kest.tmp"));
    // The pause menu says it was saved; the edited name is dropped with the window.
    EXPECT_EQ(p.f.app->menu, (Menu{Menu::Paused{"Saved the world as 'New World2'."}}));
    EXPECT_TRUE(p.menu->settle("Saved the world as 'New World2'."));
    EXPECT_EQ(p.replica_name(), "New World2");      // and the next save window starts from it
    // The hosted world's autosaves follow the new name.
    EXPECT_EQ(std::count(p.f.log.begin(), p.f.log.end(), "rename New World2"), 1);
}

// Only the world this program hosts takes the name it is saved under: a world joined since (the
// host goes on meanwhile) is saved as a copy.
TEST(SaveWindow, AWorldJoinedWhileHostingLeavesTheHostsNameAlone) {
    Playing p;
    p.f.app->client_plays_host = false;
    p.f.app->menu = {Menu::SaveGame{"Joined", std::nullopt}};
    ASSERT_TRUE(p.menu->click("Save"));
    EXPECT_TRUE(fs::is_regular_file(p.saves / "Joined.Kest"));
    EXPECT_EQ(p.replica_name(), "Joined");
    for (const std::string& line : p.f.log) EXPECT_NE(line.rfind("rename", 0), 0u) << line;
}

TEST(SaveWindow, ANameLongerThanEveryFileTheGameWritesForItIsCut) {
    Playing p;
    p.f.app->menu = {Menu::SaveGame{"", std::nullopt}};
    ASSERT_TRUE(p.menu->click("Save Name field"));
    p.menu->type(std::string(menus::max_save_name_bytes + 20, 'n'));
    const std::string longest(menus::max_save_name_bytes, 'n');
    EXPECT_EQ(p.save()->name, longest);
    // Nor does a longer name reach the window another way (a row of an older, longer save).
    p.save()->name = longest + "nn";
    p.f.frame();
    EXPECT_EQ(p.save()->name, longest);
    ASSERT_TRUE(p.menu->click("Save"));
    EXPECT_TRUE(fs::is_regular_file(p.saves / (longest + ".Kest")));
}

TEST(SaveWindow, OverwritingAnExistingSaveAsksFirst) {
    Playing p;
    write_save(p.saves, "Old", 1000);
    const auto before = fs::file_size(p.saves / "Old.Kest");
    p.f.app->menu = {Menu::SaveGame{"New World", std::nullopt}};
    ASSERT_TRUE(p.menu->click("Old"));
    EXPECT_EQ(p.save()->name, "Old");
    p.f.frame();
    EXPECT_TRUE(p.menu->shows("Overwrite"));
    EXPECT_FALSE(p.menu->shows("Save"));
    EXPECT_TRUE(p.menu->item("Delete")->enabled);

    // The first click only asks; "No" leaves the save alone.
    ASSERT_TRUE(p.menu->click("Overwrite"));
    ASSERT_TRUE(p.save());
    EXPECT_TRUE(p.menu->settle("The save 'Old' will be replaced by this world."));
    EXPECT_EQ(fs::file_size(p.saves / "Old.Kest"), before);
    ASSERT_TRUE(p.menu->click("No"));
    ASSERT_TRUE(p.save());
    EXPECT_FALSE(p.save()->confirming);
    EXPECT_EQ(fs::file_size(p.saves / "Old.Kest"), before);

    ASSERT_TRUE(p.menu->click("Overwrite"));
    ASSERT_TRUE(p.menu->click("Yes, overwrite"));
    EXPECT_EQ(p.f.app->menu, (Menu{Menu::Paused{"Saved the world as 'Old'."}}));
    EXPECT_NE(fs::file_size(p.saves / "Old.Kest"), before);  // a world file now
    EXPECT_NE(p.f.take_out().find("Saved world 'Old'.\n"), std::string::npos);
}

TEST(SaveWindow, DeleteAsksFirstThenKeepsTheNameAndAnEmptyNameCannotBeSaved) {
    Playing p;
    write_save(p.saves, "Old", 1000);
    p.f.app->menu = {Menu::SaveGame{"Old", std::nullopt}};
    const std::string question = "Delete the save 'Old'? It cannot be brought back.";
    ASSERT_TRUE(p.menu->click("Delete"));
    EXPECT_TRUE(p.menu->settle(question));
    EXPECT_FALSE(p.menu->shows("Overwrite"));
    ASSERT_TRUE(p.menu->click("No"));
    EXPECT_TRUE(fs::exists(p.saves / "Old.Kest"));
    EXPECT_TRUE(p.menu->settle("Overwrite"));
    // A name edited while asked drops the question.
    ASSERT_TRUE(p.menu->click("Delete"));
    p.save()->name = "Older";
    p.f.frame();
    EXPECT_FALSE(p.menu->shows(question));
    p.save()->name = "Old";
    ASSERT_TRUE(p.menu->click("Delete"));
    ASSERT_TRUE(p.menu->click("Yes, delete"));
    EXPECT_FALSE(fs::exists(p.saves / "Old.Kest"));
    EXPECT_EQ(p.save()->name, "Old");
    p.f.frame();
    EXPECT_TRUE(p.menu->shows("Save"));
    EXPECT_FALSE(p.menu->item("Delete")->enabled);

    p.f.app->menu = {Menu::SaveGame{"..", std::nullopt}};
    p.f.frame();
    EXPECT_EQ(p.save()->name, "");
    p.f.frame();
    EXPECT_FALSE(p.menu->item("Save")->enabled);
}

TEST(SaveWindow, AFailedWriteIsShownAndTheWindowStays) {
    Playing p;
    // A folder in the way of the file: the new file cannot take its place.
    fs::create_directories(p.saves / "Blocked.Kest" / "inside");
    p.f.app->menu = {Menu::SaveGame{"Blocked", std::nullopt}};
    ASSERT_TRUE(p.menu->click("Overwrite"));
    ASSERT_TRUE(p.menu->click("Yes, overwrite"));
    ASSERT_TRUE(p.save());
    ASSERT_TRUE(p.save()->status);
    // Said once, not "Failed to save world 'Blocked': Failed to save world 'Blocked': ..."
    EXPECT_EQ(p.save()->status->rfind("Failed to save world 'Blocked': ", 0), 0u) << *p.save()->status;
    EXPECT_EQ(p.save()->status->find("Failed to save", 1), std::string::npos) << *p.save()->status;
    EXPECT_NE(p.f.take_out().find("Failed to save world 'Blocked': "), std::string::npos);
    EXPECT_TRUE(fs::is_directory(p.saves / "Blocked.Kest" / "inside"));
    EXPECT_TRUE(p.f.app->saves_lock);  // saving took the folder
    EXPECT_FALSE(fs::exists(p.saves / "Blocked.Kest.tmp"));
    EXPECT_EQ(p.replica_name(), "New World");  // not renamed after a save that did not happen
}

TEST(SaveWindow, CancelAndThePauseKeyReturnToThePauseMenu) {
    Playing p;
    p.f.app->menu = {Menu::SaveGame{"New World", std::nullopt}};
    ASSERT_TRUE(p.menu->click("Cancel"));
    EXPECT_TRUE(p.f.app->menu.is<Menu::Paused>());
    p.f.app->menu = {Menu::SaveGame{"New World", std::nullopt}};
    ASSERT_TRUE(p.menu->settle("Save Game"));
    p.menu->press(KeyCode::Escape);
    EXPECT_TRUE(p.f.app->menu.is<Menu::Paused>());
    EXPECT_FALSE(fs::exists(p.saves / "New World.Kest"));
}
