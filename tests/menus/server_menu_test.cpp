// The servers window on the title screen: a bad address, a host announced on the loopback
// listener and joined, and the ways out.
#include <gtest/gtest.h>

#include "menus/server_menu.hpp"
#include "networking/steam_discovery.hpp"
#include "platform/datagram_socket.hpp"
#include "support/menu_driver.hpp"

using namespace kest;
using namespace kest::test;
using Menu = SystemMenuState;

namespace {

struct ServersWindow {
    AppFixture f;
    std::optional<MenuDriver> menu;
    ServersWindow() {
        f.reach_menus();
        menu.emplace(f);
        f.app->menu = {Menu::Servers{}};
        f.frame();
        f.take_out();
    }
    // Announces a host at 127.0.0.1:`port` to the window's listener, then runs frames until its
    // button shows.
    bool announce(std::uint16_t port) {
        const std::string button = "Join LAN Server: 127.0.0.1:" + std::to_string(port);
        announce_lan(platform::SocketAddress{platform::SocketAddress::kLoopback, f.discovery->local_port()}, port,
                     [](std::string_view) {});
        for (int i = 0; i < 200 && !menu->shows(button); ++i) {
            f.frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return menu->shows(button);
    }
};

// A loopback port nothing listens on.
std::uint16_t unused_port() {
    auto socket = platform::DatagramSocket::bind(platform::SocketAddress{platform::SocketAddress::kLoopback, 0});
    return std::get<platform::DatagramSocket>(socket).local_port();
}

}  // namespace

TEST(ServersWindow, AnAddressThatIsNoIpv4AndPortFailsAndTheWindowStaysSayingWhy) {
    for (const std::string address : {"not an address", "127.0.0.1", "300.0.0.1:42202", "127.0.0.1:99999", "host:42202"}) {
        ServersWindow w;
        w.f.app->connect_address = address;
        ASSERT_TRUE(w.menu->click_and_start("Connect via IP")) << address;
        const std::string out = w.f.take_out();
        EXPECT_EQ(out.rfind("Connecting to '" + address + "' via IP... This may take a moment.\n"
                            "Failed to connect to server, error: ", 0),
                  0u)
            << out;
        // On screen too, and the window stays with it.
        const std::string shown = "Could not connect: Address '" + address +
                                  "' is not an IPv4 address with a port (IPv6 and host names are not supported)";
        w.f.frame();
        EXPECT_TRUE(w.menu->shows(shown)) << address;
        EXPECT_EQ(w.f.app->menu, (Menu{Menu::Servers{}})) << address;
        EXPECT_EQ(w.f.app->screen, AppScreen::Menus) << address;
        EXPECT_FALSE(w.f.app->client) << address;
    }
}

TEST(ServersWindow, AnAnnouncedHostIsListedAndJoiningEntersTheGame) {
    ServersWindow w;
    const std::uint16_t port = unused_port();
    ASSERT_TRUE(w.announce(port));
    w.f.take_out();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(w.menu->click("Join LAN Server: " + address));
    // First a frame that says so in Cancel's place, with nothing else to click; the client comes
    // in the next.
    w.f.frame();
    EXPECT_TRUE(w.menu->shows("Connecting to " + address + "..."));
    EXPECT_FALSE(w.menu->shows("Cancel"));
    for (const std::string& widget :
         std::vector<std::string>{"Address field", "Connect via IP", "Join LAN Server: " + address}) {
        ASSERT_TRUE(w.menu->item(widget)) << widget;
        EXPECT_FALSE(w.menu->item(widget)->enabled) << widget;
    }
    EXPECT_EQ(w.f.app->screen, AppScreen::Menus);
    EXPECT_FALSE(w.f.app->client);
    EXPECT_EQ(w.f.take_out(), "");
    w.f.frame();
    const std::string out = w.f.take_out();
    EXPECT_EQ(out.rfind("Connecting to '127.0.0.1:" + std::to_string(port) + "' via IP... This may take a moment.\n", 0), 0u)
        << out;
    EXPECT_EQ(out.find("Failed"), std::string::npos) << out;
    EXPECT_EQ(w.f.app->screen, AppScreen::InGame);
    EXPECT_TRUE(w.f.app->menu.is<Menu::Main>());
    ASSERT_TRUE(w.f.app->client);
    EXPECT_FALSE(w.f.app->host);
    w.f.frame();
    EXPECT_EQ(w.f.take_out(), "Reset server discovery.\n");  // the screen changed
}

TEST(ServersWindow, CancelForgetsTheHostsButKeepsTheTypedAddress) {
    ServersWindow w;
    const std::uint16_t port = unused_port();
    ASSERT_TRUE(w.announce(port));
    w.f.app->connect_address = "10.0.0.7:42202";
    w.f.take_out();
    ASSERT_TRUE(w.menu->click("Cancel"));
    EXPECT_EQ(w.f.take_out(), "Reset server discovery.\n");
    EXPECT_TRUE(w.f.app->menu.is<Menu::Paused>());
    EXPECT_TRUE(w.f.app->server_discover->servers().empty());

    w.f.app->menu = {Menu::Servers{}};
    w.f.frame();
    EXPECT_EQ(w.f.app->connect_address, "10.0.0.7:42202");
}

// The pause key closes the other system windows; this one stays, with the hosts it found, on the
// title screen and in game alike.
TEST(ServersWindow, ThePauseKeyLeavesTheWindowOpen) {
    for (const bool in_game : {false, true}) {
        SCOPED_TRACE(in_game ? "in game" : "title screen");
        ServersWindow w;
        if (in_game) {
            w.f.enter_world(true);
            w.f.app->menu = {Menu::Servers{}};
            w.f.frame();
        }
        const std::uint16_t port = unused_port();
        ASSERT_TRUE(w.announce(port));
        w.f.take_out();
        w.menu->press(KeyCode::Escape);
        w.f.frame();
        EXPECT_EQ(w.f.app->menu, (Menu{Menu::Servers{}}));
        EXPECT_TRUE(w.menu->shows("Cancel"));
        EXPECT_TRUE(w.menu->shows("Join LAN Server: 127.0.0.1:" + std::to_string(port)));
        EXPECT_EQ(w.f.take_out().find("Reset server discovery."), std::string::npos);
    }
}
