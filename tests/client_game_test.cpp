// The client state driven by the application's screen driver: a lost connection shown once, and
// one client at a time.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "client_game.hpp"
#include "menus/world_menu.hpp"
#include "support/app_fixture.hpp"
#include "support/client_fixture.hpp"

namespace kest {
namespace {

// Counts overlapping matches, because each search restarts one character after the previous hit:
// count("aaa", "aa") finds 0 and 1, giving 2.
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(ClientGame, ALostConnectionIsShownOnceWithAWayBackToTheMenus) {
    test::AppFixture f;
    auto link = std::make_shared<test::ScriptedLink>();
    // The real client over the scripted transport, so the kick and the disconnect below run
    // through the client's own message handling.
    f.app->services.make_client = [](App& app, std::unique_ptr<NetworkTransport> transport, std::string name)
        -> std::variant<std::unique_ptr<GameClient>, std::string> {
        return game_client(app, ClientState::create(client_setup(app, std::move(transport), std::move(name))));
    };
    // The notice: drawn every frame while open; its Exit leads back to the menus.
    std::vector<std::string> notices;
    // Until this is set, the notice leaves the screen alone, so the five frames below keep it open
    // and show how often it is drawn and printed.
    bool exit = false;
    f.app->services.windows.disconnected = [&](App& app, ui::Gui&, const std::string& reason) {
        notices.push_back(reason);
        if (exit) app.screen = AppScreen::Menus;
    };
    f.reach_menus();
    // std::nullopt means the client was made; the screen then turns to InGame at once.
    ASSERT_EQ(app::start_client(*f.app, std::make_unique<test::ScriptedTransport>(link), "Joined"), std::nullopt);
    EXPECT_EQ(f.app->screen, AppScreen::InGame);
    f.frame();
    f.frame();

    // The kick is queued before the transport's own disconnect, so the host's words, not "closed
    // by peer", become the reason shown.
    link->push({ServerNetworkMessage::Kicked{"Enough for today"}});
    link->inbox.push_back({NetworkEvent::Disconnected{"closed by peer"}});
    // Five frames give the notice five draws, one per frame, while the reason line is printed only
    // once.
    for (int i = 0; i < 5; ++i) f.frame();
    EXPECT_EQ(f.app->menu, SystemMenuState{SystemMenuState::Disconnected{"Enough for today"}});
    // The reason is the kick's text, not the transport's "closed by peer".
    EXPECT_EQ(notices, std::vector<std::string>(5, "Enough for today"));
    const std::string out = f.take_out();
    EXPECT_EQ(count(out, "Disconnected from server for reason: 'Enough for today'\n"), 1u) << out;

    // Two frames after Exit is allowed, the client is gone and its state unloaded.
    exit = true;
    f.frame();
    f.frame();
    EXPECT_EQ(f.app->screen, AppScreen::Menus);
    EXPECT_EQ(f.app->client, nullptr);
    EXPECT_NE(f.take_out().find("Unloaded game state.\n"), std::string::npos);
}

TEST(ClientGame, ThePlayerListNamesPlayersByTheirLooksAndTellsNamesakesApart) {
    test::AppFixture f;
    f.reach_menus();
    // No transport: only the client state's player list is read here.
    ClientSetup setup = client_setup(*f.app, nullptr, "Joined");
    ClientStateCell cell = ClientState::create(std::move(setup));
    auto client = game_client(*f.app, cell);
    {
        // The mutable borrow lives in this block, so it ends before online_players() borrows the
        // same cell.
        auto c = cell.borrow_mut();
        c->online_players = {{"STEAM_1001", 0.0f}, {"STEAM_2002", 0.0f}, {"STEAM_3003", 0.0f}};
        c->personalizations["STEAM_1001"] = Personalization{"root", nullptr, nullptr};
        c->personalizations["STEAM_2002"] = Personalization{"root", nullptr, nullptr};
    }
    // The two "root" players are told apart by " #" and the part of their id after "STEAM_"
    // ("STEAM_1001" gives "root #1001"); the player with no personalization gets no name.
    EXPECT_EQ(client->online_players(), (std::vector<OnlinePlayerLook>{{"STEAM_1001", "root #1001", std::nullopt},
                                                                        {"STEAM_2002", "root #2002", std::nullopt},
                                                                        {"STEAM_3003", std::nullopt, std::nullopt}}));
}

TEST(ClientGame, TheOldClientGoesBeforeTheNextIsMade) {
    test::AppFixture f;
    test::Log order;
    // A client that logs "drop" when destroyed, so the log shows whether the old client went
    // before the next was made.
    struct Tracked final : GameClient {
        test::Log& log;
        explicit Tracked(test::Log& l) : log(l) {}
        ~Tracked() override { log.push_back("drop"); }
        void on_update(ui::Gui&, InputState&, bool, double) override {}
        std::optional<SystemMenuState> take_requested_menu() override { return std::nullopt; }
        bool controlling() const override { return false; }
        void update_listener(AudioOutput&) override {}
        void on_frame(ui::Gui&, platform::Window&) override {}
        const GameStateCell& game_state() const override { return state; }
        std::vector<OnlinePlayerLook> online_players() const override { return {}; }
        std::string local_player_id() const override { return {}; }
        GameStateCell state;
    };
    f.app->services.make_client = [&](App&, std::unique_ptr<NetworkTransport>, std::string)
        -> std::variant<std::unique_ptr<GameClient>, std::string> {
        order.push_back("make");
        return std::make_unique<Tracked>(order);
    };
    f.reach_menus();
    app::start_client(*f.app, nullptr, "One");
    // A second start while a client exists: the expected log is make, drop, make.
    app::start_client(*f.app, nullptr, "Two");
    EXPECT_EQ(order, (test::Log{"make", "drop", "make"}));

    // A client that cannot be made leaves the screen as it was, with the reason printed.
    f.app->screen = AppScreen::Menus;
    // A string instead of a client is the failure case; start_client hands it back unchanged.
    f.app->services.make_client = [](App&, std::unique_ptr<NetworkTransport>, std::string)
        -> std::variant<std::unique_ptr<GameClient>, std::string> { return std::string("no GPU memory"); };
    EXPECT_EQ(app::start_client(*f.app, nullptr, "Three"), "no GPU memory");
    EXPECT_EQ(f.app->screen, AppScreen::Menus);
    EXPECT_NE(f.take_out().find("no GPU memory\n"), std::string::npos);
}

TEST(ClientGame, AHostedWorldIsPlayedThroughItsOwnServerThreadAndStoppedOnLeaving) {
    // The server's lines outlive the application and its server thread.
    std::mutex printed_mutex;
    std::string printed;
    test::AppFixture f;
    test::ServerContent content;
    test::add_client_settings(content.assets);
    const auto window = test::window_assets();  // the screen driver's own settings
    // insert_or_assign lets the window's settings replace any test setting with the same id.
    for (const auto& [id, setting] : window->settings) content.assets.settings.insert_or_assign(id, setting);
    test::TempDir root("kest_hosted_"), saves("kest_hosted_saves_");
    test::write_default_pictures(root.path);
    f.app->services.make_client = [&](App& app, std::unique_ptr<NetworkTransport> transport, std::string name)
        -> std::variant<std::unique_ptr<GameClient>, std::string> {
        ClientSetup setup = client_setup(app, std::move(transport), std::move(name));
        setup.root = root.path;
        return game_client(app, ClientState::create(std::move(setup)));
    };
    f.reach_menus();
    // Set after reach_menus, so the hosted world and its server use these assets.
    f.app->assets = content.shared_assets();
    f.app->services.saves_dir = saves.path;
    f.app->services.server_options = [&] {
        ServerOptions options;
        options.make_event_sink = [] { return std::make_unique<AcceptingEventSink>(); };
        options.output = [&](std::string_view s) {
            std::lock_guard lock(printed_mutex);
            printed += s;
        };
        return options;
    };

    ASSERT_EQ(menus::start_new_world(*f.app), std::nullopt);
    EXPECT_EQ(f.app->screen, AppScreen::InGame);
    ASSERT_NE(f.app->host, nullptr);
    EXPECT_FALSE(f.app->host->is_multiplayer());
    // The world comes down the pair and the host spawns this player's entity.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The client's "Connected" and world-download lines go to stdout, captured here for the check
    // after the loop.
    testing::internal::CaptureStdout();
    // Polls every 4 ms for up to 20 seconds until the host has spawned this player's entity and
    // the client controls it; the assertion after the loop reports a timeout through f.err.
    while (!f.app->client->controlling() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
        f.frame();
    }
    const std::string lines = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(f.app->client->controlling()) << f.err.str();
    EXPECT_NE(lines.find("Connected\nReceived world download. Loading...\n"), std::string::npos) << lines;

    // Leaving the world drops the client, then stops and joins the server thread.
    f.app->screen = AppScreen::Menus;
    f.frame();
    EXPECT_EQ(f.app->client, nullptr);
    EXPECT_EQ(f.app->host, nullptr);
    EXPECT_NE(f.take_out().find("Server shutting down...\n"), std::string::npos);
}

}  // namespace
}  // namespace kest
