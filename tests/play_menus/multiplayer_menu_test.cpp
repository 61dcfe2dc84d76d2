// The multiplayer panel over a shown world, played through its clicks, with a recording host and
// client: what it shows follows the lobby asked for, and its buttons reach the host.
#include <gtest/gtest.h>

#include "support/menu_driver.hpp"

using namespace kest;
using namespace kest::test;
using Menu = SystemMenuState;

namespace {

struct Panel {
    AppFixture f;
    std::optional<MenuDriver> menu;
    FakeClient* client = nullptr;
    FakeHost* host = nullptr;
    explicit Panel(bool hosting = true) {
        f.reach_menus();
        const auto in = f.enter_world(hosting);
        client = in.client;
        host = in.host;
        // The local player (no look yet) and a remote player whose look arrived.
        client->players = {{client->local_player, std::nullopt, std::nullopt},
                           {"STEAM_2", "Friend", TextureIdentifier("UGC_STEAM_2_PROFILE")}};
        f.app->menu = {Menu::Multiplayer{}};
        menu.emplace(f);
        f.frame();
        f.take_log();
    }
    // The host calls of the log, in order.
    Log host_calls() {
        Log calls;
        for (auto& line : f.take_log())
            if (line.rfind("open lan", 0) == 0 || line.rfind("kick", 0) == 0 || line == "close lobby") calls.push_back(line);
        return calls;
    }
};

}  // namespace

TEST(MultiplayerPanel, LanOpensTheLobbyAndTheListWithKickFollowsFromTheNextFrame) {
    Panel p;
    ASSERT_TRUE(p.menu->settle("Lan"));
    EXPECT_FALSE(p.menu->shows("Player Friend"));
    EXPECT_FALSE(p.menu->item("Shutdown")->enabled);

    ASSERT_TRUE(p.menu->click("Lan"));
    EXPECT_EQ(p.host_calls(), (Log{"open lan 0.0.0.0:42202"}));
    p.f.frame();
    EXPECT_FALSE(p.menu->shows("Lan"));
    EXPECT_TRUE(p.menu->item("Shutdown")->enabled);
    // Without a look the id is the name and the default picture is drawn; the own row has no Kick.
    EXPECT_TRUE(p.menu->shows("Player " + p.client->local_player));
    EXPECT_TRUE(p.menu->shows("DefaultPFP:Kestrunia"));
    EXPECT_TRUE(p.menu->shows("Player Friend"));
    EXPECT_TRUE(p.menu->shows("UGC_STEAM_2_PROFILE"));
    EXPECT_FALSE(p.menu->shows("Kick " + p.client->local_player));

    ASSERT_TRUE(p.menu->click("Kick STEAM_2"));
    EXPECT_EQ(p.host_calls(), (Log{"kick STEAM_2: Kicked by host."}));
    EXPECT_TRUE(p.f.app->menu.is<Menu::Multiplayer>());

    ASSERT_TRUE(p.menu->click("Shutdown"));
    EXPECT_EQ(p.host_calls(), (Log{"close lobby"}));
    p.f.frame();
    EXPECT_TRUE(p.menu->shows("Lan"));
    EXPECT_FALSE(p.menu->item("Shutdown")->enabled);
    EXPECT_FALSE(p.menu->shows("Player Friend"));
}

TEST(MultiplayerPanel, OnAnotherHostTheListHasNoKickAndShutdownIsGreyedOut) {
    Panel p(false);
    ASSERT_TRUE(p.menu->settle("Player Friend"));
    EXPECT_FALSE(p.menu->shows("Lan"));
    EXPECT_FALSE(p.menu->shows("Kick STEAM_2"));
    EXPECT_FALSE(p.menu->item("Shutdown")->enabled);
    ASSERT_TRUE(p.menu->click("Close"));
    EXPECT_TRUE(p.f.app->menu.is<Menu::Paused>());
}

TEST(MultiplayerPanel, ThePauseKeyReturnsToThePauseMenuWithoutDrawingThePanel) {
    Panel p;
    ASSERT_TRUE(p.menu->settle("Lan"));
    p.menu->press(KeyCode::Escape);
    EXPECT_TRUE(p.f.app->menu.is<Menu::Paused>());
    EXPECT_FALSE(p.menu->shows("Lan"));
    EXPECT_EQ(p.host_calls(), Log{});
}
