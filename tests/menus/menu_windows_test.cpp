// The title-screen and save windows played through their clicks, with the application's outside
// parts faked and the saves in a folder of the test's own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "menus/main_menu.hpp"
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
        auto c = std::make_unique<FakeClient>(f.log);
        client = c.get();
        f.app->client = std::move(c);
        if (hosting) {
            auto h = std::make_unique<FakeHost>(f.log, f.out);
            host = h.get();
            f.app->host = std::move(h);
        }
        f.app->screen = AppScreen::InGame;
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
        // The servers window starts from an empty list of servers found on the network.
        EXPECT_EQ(t.f.take_out().find("Reset server discovery."), button == std::string("Servers") ? 0u : std::string::npos);
        EXPECT_FALSE(t.f.loop.exiting());
    }
    t.f.app->menu = {Menu::Main{}};
    ASSERT_TRUE(t.menu->click("Exit"));
    EXPECT_EQ(t.f.loop.exit_status, 0);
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

    // Delete removes the file; the selection goes with the row.
    ASSERT_TRUE(t.menu->click("Alpha"));
    ASSERT_TRUE(t.menu->click("Delete"));
    EXPECT_FALSE(fs::exists(t.saves / "Alpha.Kest"));
    EXPECT_TRUE(fs::exists(t.saves / "Beta.Kest"));
    t.f.frame();
    EXPECT_EQ(t.worlds()->state.selected, std::nullopt);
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

TEST(WorldsWindow, ASaveThatCannotBeOpenedSaysSoAndStartsNothing) {
    TitleScreen t;
    fs::create_directories(t.saves / "Folder.Kest");
    t.f.app->menu = {Menu::WorldManage{}};
    ASSERT_TRUE(t.menu->click("Folder"));
    ASSERT_TRUE(t.menu->click("Load"));
    ASSERT_TRUE(t.worlds());
    EXPECT_EQ(t.worlds()->state.status, "Could not open save 'Folder': Is a directory");
    EXPECT_EQ(t.worlds()->state.selected, "Folder");
    EXPECT_EQ(t.f.app->screen, AppScreen::Menus);
    EXPECT_FALSE(t.f.app->host);
    EXPECT_FALSE(t.f.app->client);
}

TEST(WorldsWindow, AClientThatCannotBeMadeLeavesForTheTitleMenus) {
    Playing p;
    p.f.app->services.make_client = [](App&, std::unique_ptr<NetworkTransport>, std::string)
        -> std::variant<std::unique_ptr<GameClient>, std::string> { return std::string("no GPU memory"); };
    p.f.app->menu = {Menu::WorldManage{}};
    ASSERT_TRUE(p.menu->click("New"));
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
    EXPECT_TRUE(p.f.app->menu.is<Menu::Paused>());  // the edited name is dropped with the window
    EXPECT_EQ(p.replica_name(), "New World2");      // and the next save window starts from it
}

TEST(SaveWindow, PickingAnExistingSaveOverwritesIt) {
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
    ASSERT_TRUE(p.menu->click("Overwrite"));
    EXPECT_TRUE(p.f.app->menu.is<Menu::Paused>());
    EXPECT_NE(fs::file_size(p.saves / "Old.Kest"), before);  // a world file now
}

TEST(SaveWindow, DeleteKeepsTheNameAndAnEmptyNameCannotBeSaved) {
    Playing p;
    write_save(p.saves, "Old", 1000);
    p.f.app->menu = {Menu::SaveGame{"Old", std::nullopt}};
    ASSERT_TRUE(p.menu->click("Delete"));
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
    ASSERT_TRUE(p.save());
    ASSERT_TRUE(p.save()->status);
    EXPECT_EQ(p.save()->status->rfind("Failed to save world 'Blocked': ", 0), 0u) << *p.save()->status;
    EXPECT_NE(p.f.take_out().find("Failed to save world 'Blocked': "), std::string::npos);
    EXPECT_TRUE(fs::is_directory(p.saves / "Blocked.Kest" / "inside"));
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
