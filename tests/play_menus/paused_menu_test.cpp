// The pause menu and the disconnection notice over a shown world, played through their clicks,
// with a recording client and host in place of the real ones.
#include <gtest/gtest.h>

#include "support/menu_driver.hpp"

using namespace kest;
using namespace kest::test;
using Menu = SystemMenuState;

namespace {

// Fixture with a world entered as host or as joined client, the pause menu open and one frame
// drawn. Output and log are drained so each test sees only what its own actions produce.
struct Paused {
    AppFixture f;
    std::optional<MenuDriver> menu;
    FakeClient* client = nullptr;
    explicit Paused(bool hosting = true) {
        f.reach_menus();
        // Only the recording client is kept; the host stays reachable through f.app->host.
        client = f.enter_world(hosting).client;
        f.app->menu = {Menu::Paused{}};
        menu.emplace(f);
        f.frame();
        f.take_out();
        f.take_log();
    }
};

}  // namespace

TEST(PauseMenu, EachButtonOpensItsWindow) {
    // Controls and Settings both open the Settings window, with the arguments 2 and 0.
    const std::pair<const char*, Menu> cases[] = {
        {"Multiplayer", {Menu::Multiplayer{}}},
        {"Save", {Menu::SaveGame{"New World", std::nullopt}}},  // pre-filled with the world's name
        {"Worlds", {Menu::WorldManage{{"New World", std::nullopt}}}},
        {"Controls", {Menu::Settings{2}}},
        {"Settings", {Menu::Settings{0}}},
        {"Mods", {Menu::Mods{}}},
    };
    Paused p;
    for (const auto& [button, after] : cases) {
        // Each click leaves another window open, so every case starts again from Paused; the
        // screen must stay InGame throughout.
        p.f.app->menu = {Menu::Paused{}};
        ASSERT_TRUE(p.menu->click(button)) << button;
        EXPECT_EQ(p.f.app->menu, after) << button;
        EXPECT_EQ(p.f.app->screen, AppScreen::InGame);
    }
}

// The log is drained after settling so that only the click's frame is searched for pause, unpause
// and cursor capture.
TEST(PauseMenu, ResumeUnpausesTheHostInTheSameFrame) {
    Paused p;
    ASSERT_TRUE(p.menu->settle("Resume"));
    p.f.take_log();
    ASSERT_TRUE(p.menu->click("Resume"));
    EXPECT_TRUE(p.f.app->menu.is<Menu::Main>());
    const Log log = p.f.take_log();
    // The release frame pauses (the menu is still open as it starts) and unpauses before the
    // cursor is captured again.
    const auto unpause = std::find(log.begin(), log.end(), "unpause");
    ASSERT_NE(unpause, log.end());
    EXPECT_EQ(*(unpause - 1), "pause");
    EXPECT_EQ(*(unpause + 1), "cursor captured");
}

// Row two's second button is Worlds when hosting and Servers when joined, never both.
TEST(PauseMenu, TheSecondButtonOfRowTwoDependsOnHosting) {
    Paused hosted;
    ASSERT_TRUE(hosted.menu->settle("Worlds"));
    EXPECT_FALSE(hosted.menu->shows("Servers"));

    Paused joined(false);
    ASSERT_TRUE(joined.menu->settle("Servers"));
    EXPECT_FALSE(joined.menu->shows("Worlds"));
    // Output is drained first, so the empty-output check covers only the click.
    joined.f.take_out();
    ASSERT_TRUE(joined.menu->click("Servers"));
    EXPECT_EQ(joined.f.app->menu, (Menu{Menu::Servers{}}));
    EXPECT_EQ(joined.f.take_out(), "");  // discovery was not searching
}

// Escape closes the menu with a notice. Its binding reads as not down afterwards, so the following
// frame keeps the menu at Main instead of opening the pause menu again.
TEST(PauseMenu, ThePauseKeyClosesItWithoutReopening) {
    Paused p;
    ASSERT_TRUE(p.menu->settle("Resume"));
    p.f.take_out();
    p.menu->press(KeyCode::Escape);
    EXPECT_EQ(p.f.take_out(), "Closed pause menu\n");
    EXPECT_TRUE(p.f.app->menu.is<Menu::Main>());
    EXPECT_FALSE(p.menu->shows("Resume"));
    // The key's edge was used up in that frame.
    EXPECT_FALSE(p.f.app->input.get_binding_down(
        *p.f.app->assets->get_setting(SettingIdentifier("PauseMenu:Kestrunia"))));
    p.f.frame();
    EXPECT_TRUE(p.f.app->menu.is<Menu::Main>());
}

// Exit switches the screen at once, but the world is torn down on the next frame: unload message,
// server shutdown, then client and host are cleared.
TEST(PauseMenu, ExitLeavesTheWorldOneFrameLaterWithoutSaving) {
    Paused p;
    ASSERT_TRUE(p.menu->click("Exit"));
    EXPECT_EQ(p.f.app->screen, AppScreen::Menus);
    EXPECT_TRUE(p.f.app->menu.is<Menu::Paused>());  // the title screen turns it into the main menu
    EXPECT_EQ(p.f.take_out(), "");
    p.f.frame();
    EXPECT_EQ(p.f.take_out(),
              "Unloaded game state, discarded unsaved changes.\nServer shutting down...\nServer stopped.\n");
    EXPECT_TRUE(p.f.app->menu.is<Menu::Main>());
    EXPECT_FALSE(p.f.app->client);
    EXPECT_FALSE(p.f.app->host);
}

TEST(PauseMenu, LeavingAHostedWorldWithAutosavesOnSaysItsChangesAreKept) {
    for (const bool hosting : {true, false}) {
        AppFixture f;
        // An AutosaveInterval setting of 5, range 0 to 60, is added to the content before reaching
        // the menus, so the world starts with autosaves on.
        auto interval = std::make_shared<const Setting>(SettingBuilder("AutosaveInterval:Kestrunia", "x", "c", "s", 0,
                                                                       SettingBehavior{SettingBehavior::IntegerSliderSetting{0, 60}},
                                                                       SettingValue::integer(5))
                                                            .to_setting());
        f.content->settings.emplace(interval->identifier, interval);
        f.reach_menus();
        f.enter_world(hosting);
        f.frame();
        f.take_out();
        // Setting the screen straight to Menus leaves the world as Exit does; the next frame
        // prints the unload message.
        f.app->screen = AppScreen::Menus;
        f.frame();
        const std::string out = f.take_out();
        // Only a hosted world has a server to write the autosave; a joined one's changes live on its host.
        EXPECT_NE(out.find(hosting ? "Unloaded game state, changes kept in the world's final autosave.\n"
                                   : "Unloaded game state.\n"),
                  std::string::npos)
            << out;
    }
}

// A failure message set on the recording host becomes a Disconnected menu on the next frame,
// prefixed with "The server stopped: ". Exit then drops the host one frame later.
TEST(DisconnectionNotice, AStoppedServerIsShownAsALostConnectionWithAWayOut) {
    Paused p;
    // enter_world installed a FakeHost, so the downcast matches.
    static_cast<FakeHost*>(p.f.app->host.get())->failed = "Failed to read chunk";
    p.f.frame();
    EXPECT_EQ(p.f.app->menu, (Menu{Menu::Disconnected{"The server stopped: Failed to read chunk"}}));
    EXPECT_EQ(p.f.take_out(), "Disconnected from server for reason: 'The server stopped: Failed to read chunk'\n");
    ASSERT_TRUE(p.menu->click("Exit"));
    EXPECT_EQ(p.f.app->screen, AppScreen::Menus);
    p.f.frame();
    EXPECT_FALSE(p.f.app->host);
    EXPECT_TRUE(p.f.app->menu.is<Menu::Main>());
}
