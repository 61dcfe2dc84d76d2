/*
 * Drives the App through a fake event loop and checks its start-up output, the loading screen, the
 * switches between the Loading, Menus and InGame screens, menu window dispatch, pausing, cursor
 * capture, lobby joins, settings-driven window state, window and device events, and frame pacing.
 * Menu windows are replaced by lambdas that append to a Log, so a test can read which windows were
 * drawn and with what payload. Between steps, the fixture's take_out and take_log drain printed
 * text and logged side effects. InGame reaches the in-game screen and clears everything first.
 * Many expectations rest on a screen change being handled in the frame after it is made.
 */
#include "support/source_dir.hpp"
#include <gtest/gtest.h>

#include "support/app_fixture.hpp"
#include "ui/widgets.hpp"

using namespace kest;
using namespace kest::test;
using Menu = SystemMenuState;

namespace {

// Wraps text as one of the two loading step kinds the fixture's loader yields in turn. The
// fixture's second argument is the step total that the shown fraction divides by, so two steps
// with a total of 2 give 0.5 after the first.
menus::LoadStep progress(std::string text) { return {menus::LoadStep::Progress{std::move(text)}}; }
menus::LoadStep error(std::string text) { return {menus::LoadStep::Error{std::move(text)}}; }

// A plain linear search, used where the position or count of other entries in the log is not
// fixed.
bool contains(const Log& log, const std::string& entry) { return std::find(log.begin(), log.end(), entry) != log.end(); }

// Windows that only record that they were drawn (and what payload they saw).
MenuWindows recording_windows(Log& log) {
    // Each window writes its payload into the entry: the settings tab, the save name, the selected
    // world, or the disconnect reason. A test can then see which value the driver passed in.
    MenuWindows w;
    w.main_menu = [&log](App&, ui::Gui&, platform::EventLoop&) { log.push_back("main menu"); };
    w.settings = [&log](App&, Menu::Settings& s, ui::Gui&) { log.push_back("settings " + std::to_string(s.tab)); };
    w.save = [&log](App&, ui::Gui&, Menu::SaveGame& s) { log.push_back("save " + s.name); };
    // An empty selection is logged as "-", so "worlds -" still shows that the window was drawn.
    w.worlds = [&log](App&, WorldManageMenuState& s, ui::Gui&) { log.push_back("worlds " + s.selected.value_or("-")); };
    w.mods = [&log](App&, std::optional<std::string>&, ui::Gui&) { log.push_back("mods"); };
    w.servers = [&log](App&, ui::Gui&, SystemMenuState::Servers&) { log.push_back("servers"); };
    w.paused = [&log](App&, ui::Gui&) { log.push_back("paused"); };
    w.multiplayer = [&log](App&, ui::Gui&) { log.push_back("multiplayer"); };
    w.disconnected = [&log](App&, ui::Gui&, const std::string& reason) { log.push_back("notice " + reason); };
    return w;
}

// An app on the in-game screen with a recording client (and, when asked, a host).
struct InGame {
    // Declared before f because f holds window lambdas that capture this log by reference. Members
    // are built in declaration order and destroyed in reverse, so the log outlives the fixture.
    Log windows;
    // No loading steps, a step total of zero, and recording windows in place of the real ones.
    AppFixture f{{}, 0, recording_windows(windows)};
    FakeClient* client = nullptr;
    FakeHost* host = nullptr;
    // hosting chooses whether enter_world creates a host as well as a client. multiplayer only has
    // an effect when a host exists.
    explicit InGame(bool hosting = true, bool multiplayer = false) {
        f.reach_menus();
        const auto in = f.enter_world(hosting);
        // Raw pointers to the fakes, kept so tests can change their fields between frames.
        client = in.client;
        host = in.host;
        if (host) host->multiplayer = multiplayer;
        f.frame();  // the change of screen is answered here
        // Draining everything here means each test only sees output from its own frames.
        f.take_log();
        f.take_out();
        windows.clear();
    }
};

}  // namespace

// Construction alone prints the online-mode line, and resume prints the rest. The single window
// entry in the log shows that the window is opened exactly once.
TEST(AppStart, PrintsItsLinesInOrderAndOpensTheWindowOnce) {
    AppFixture f;
    // The user line comes from the fixture's fake identity, before resume is called.
    EXPECT_EQ(f.take_out(), "Online mode. User tester (ID: 76561198000000001)\n");
    f.resume();
    EXPECT_EQ(f.take_out(),
              "Start.\nCreating window...\n(window made)\nGPU Vendor: Vendor\nGPU Renderer: Renderer\n"
              "GPU Version: 4.5\nGPU Shading Language Version(s): [450, 100]\nSetting up GUI...\n"
              "Starting audio...\nAlive!\n");
    EXPECT_EQ(f.log, (Log{"window 'Kestrunia' 1280x720 with icon"}));
    EXPECT_FALSE(f.loop.exiting());
    EXPECT_EQ(f.app->screen, AppScreen::Loading);
    // The connect address is already set at start, before any menu is shown.
    EXPECT_EQ(f.app->connect_address, "127.0.0.1:42202");
    EXPECT_TRUE(f.app->menu.is<Menu::Main>());
}

// Each block uses a fresh fixture. Every failure prints exactly one line to err, sets exit status
// 1, and leaves no window.
TEST(AppStart, MissingIconOrWindowEndsWithOneLineAndNonZeroStatus) {
    {
        AppFixture f;
        f.app->services.icon_path = "/nonexistent/Icon.png";
        f.resume();
        EXPECT_EQ(f.err.str(), "Failed to find game icon '/nonexistent/Icon.png'\n");
        EXPECT_EQ(f.loop.exit_status, 1);
        EXPECT_FALSE(f.app->window);
    }
    {
        // No content at all: the line names the folder looked for, not the icon.
        AppFixture f;
        // The expected message has no "./" segment, so the folder is printed in normalised form.
        f.app->services.mods_dir = "/nonexistent/game/./mods";
        f.resume();
        EXPECT_EQ(f.err.str(),
                  "The game's content is missing: there is no folder '/nonexistent/game/mods'. Start the game from "
                  "the folder that holds 'mods'.\n");
        EXPECT_EQ(f.loop.exit_status, 1);
        EXPECT_FALSE(f.app->window);
    }
    {
        AppFixture f;
        // This file exists but is not an image, which gives a different line from a missing icon.
        f.app->services.icon_path = std::string(KEST_SOURCE_DIR) + "/scripts/lsan.supp";  // not an image
        f.resume();
        EXPECT_EQ(f.err.str(), "Failed to load game icon.\n");
        EXPECT_EQ(f.loop.exit_status, 1);
    }
    {
        AppFixture f;
        // The fake loop fails window creation with this text, and the app prints it unchanged plus
        // a newline.
        f.loop.window_error = "failed to create context: OpenGL 4.5 core profile is required (GLXBadFBConfig)";
        f.resume();
        EXPECT_EQ(f.err.str(), *f.loop.window_error + "\n");
        EXPECT_EQ(f.loop.exit_status, 1);
        // Events after a failed start do nothing harmful.
        f.frame();
        f.app->window_event(f.loop, WindowEvent{WindowEvent::Resized{0, 0}});
    }
}

// Each loading_screen call takes one step, and input.swap stands for the end of a frame. With 3
// steps and a total of 3, the fractions run 1/3, 2/3, 1. The fourth call shows "Complete!" and
// switches to Menus.
TEST(LoadingScreen, ConvertsOneItemPerFrameThenCompletesOnce) {
    AppFixture f({progress("a"), progress("b"), progress("c")}, 3);
    f.resume();
    f.take_out();
    std::vector<menus::LoadingView> views;
    for (int i = 0; i < 4; ++i) {
        views.push_back(menus::loading_screen(*f.app, *f.app->gui));
        f.app->input.swap();
    }
    ASSERT_EQ(views.size(), 4u);
    EXPECT_EQ(views[0].status, "a");
    EXPECT_FLOAT_EQ(views[0].fraction, 1.0f / 3.0f);
    EXPECT_FLOAT_EQ(views[1].fraction, 2.0f / 3.0f);
    EXPECT_EQ(views[2].status, "c");
    EXPECT_FLOAT_EQ(views[2].fraction, 1.0f);
    EXPECT_EQ(views[3].status, "Complete!");
    EXPECT_FLOAT_EQ(views[3].fraction, 1.0f);
    // Four calls gave four iterations: one per call, including the completing one.
    EXPECT_EQ(f.iterations, 4);
    EXPECT_EQ(f.app->screen, AppScreen::Menus);
    // On completion the loader is released and the loaded assets take its place.
    EXPECT_FALSE(f.app->asset_loader);
    EXPECT_TRUE(f.app->assets);
    EXPECT_EQ(f.take_out(), "Loading complete! Loaded asset count: 42\n");
}

// With a step total of zero, the very first call already reports completion and switches screens.
TEST(LoadingScreen, WithNothingToLoadTheFirstFrameCompletes) {
    AppFixture f;
    f.resume();
    f.take_out();
    const auto view = menus::loading_screen(*f.app, *f.app->gui);
    EXPECT_EQ(view.status, "Complete!");
    EXPECT_EQ(f.app->screen, AppScreen::Menus);
    EXPECT_EQ(f.take_out(), "Loading complete! Loaded asset count: 42\n");
}

// The first step gives 1 of 2, that is 0.5. After the error step, every later call shows the error
// with fraction 0, stays on Loading, and prints nothing. The loader is still polled on each call,
// so the four calls count four iterations.
TEST(LoadingScreen, AnErrorIsShownEveryFrameAndNeverPrinted) {
    AppFixture f({progress("first"), error("bad shader")}, 2);
    f.resume();
    f.take_out();
    EXPECT_FLOAT_EQ(menus::loading_screen(*f.app, *f.app->gui).fraction, 0.5f);
    for (int i = 0; i < 3; ++i) {
        const auto view = menus::loading_screen(*f.app, *f.app->gui);
        EXPECT_EQ(view.status, "Failed to load! Error: bad shader");
        EXPECT_EQ(view.fraction, 0.0f);
    }
    EXPECT_EQ(f.iterations, 4);
    EXPECT_EQ(f.app->screen, AppScreen::Loading);
    EXPECT_FALSE(f.app->assets);
    EXPECT_EQ(f.take_out(), "");
}

// find_error fails discovery and consume_error fails the final step. Both must end the program
// with status 1 and the error text. The loop below runs at most three frames and stops as soon as
// the loop is exiting.
TEST(LoadingScreen, FailedDiscoveryOrCompletionEndsTheProgramWithItsText) {
    for (const bool at_discovery : {true, false}) {
        AppFixture f({progress("a")}, 1);
        (at_discovery ? f.find_error : f.consume_error) = "Dependency 'y' not found for mod 'x'";
        f.resume();
        for (int i = 0; i < 3 && !f.loop.exiting(); ++i) f.frame();
        EXPECT_EQ(f.loop.exit_status, 1) << at_discovery;
        EXPECT_EQ(f.err.str(), "Dependency 'y' not found for mod 'x'\n") << at_discovery;
        EXPECT_EQ(f.app->screen, AppScreen::Loading) << at_discovery;
        EXPECT_FALSE(f.app->assets) << at_discovery;
    }
}

// The text shows milliseconds to two decimals and frames per second to one. For 0.02 s that is
// 20.00 ms and 1/0.02 = 50.0 FPS. A zero frame time prints "inf" rather than failing.
TEST(FrameTiming, ShowsMillisecondsAndFramesPerSecond) {
    EXPECT_EQ(ui::frame_timing_text(0.02), "Frame Timing\nMS: 20.00\nFPS: 50.0");
    EXPECT_EQ(ui::frame_timing_text(1.0 / 60.0), "Frame Timing\nMS: 16.67\nFPS: 60.0");
    EXPECT_EQ(ui::frame_timing_text(0.0), "Frame Timing\nMS: 0.00\nFPS: inf");
}

// Frame one takes the only step. Frame two completes and still draws the loading screen. Only
// frame three sees that the screen differs from the previous one, starts the menu music and draws
// the main menu.
TEST(ScreenDriver, LoadingToMenusReactsOneFrameLater) {
    Log windows;
    AppFixture f({progress("x")}, 1, recording_windows(windows));
    f.resume();
    f.take_out();
    f.take_log();
    f.frame();  // first frame: no reaction, nothing reset
    f.frame();  // completion frame still shows the loading screen
    EXPECT_EQ(f.take_out(), "Loading complete! Loaded asset count: 42\n");
    EXPECT_TRUE(windows.empty());
    EXPECT_FALSE(contains(f.log, "play Electrical-Voxels:Kestrunia on Music:Kestrunia"));
    f.frame();
    EXPECT_EQ(f.take_out(), "");  // discovery was not searching: nothing to say of its reset
    EXPECT_TRUE(contains(f.log, "play Electrical-Voxels:Kestrunia on Music:Kestrunia"));
    EXPECT_EQ(windows, (Log{"main menu"}));
    EXPECT_EQ(f.app->previous_screen, AppScreen::Menus);
    EXPECT_GT(f.audio->updates, 0);  // volumes follow the settings once they exist
}

TEST(ScreenDriver, MenusScreenDropsInGameOnlyWindowsAndDispatchesTheRest) {
    // One row per menu kind: the menu set before a frame, the windows expected in that frame, and
    // the menu expected afterwards.
    struct Case {
        Menu menu;
        Log drawn;
        Menu after;
    };
    // Paused, SaveGame, Multiplayer and Disconnected belong in a world, so on the Menus screen
    // they draw nothing and become Main. The other kinds draw their window and keep their payload.
    const Case cases[] = {
        {{Menu::Paused{}}, {}, {Menu::Main{}}},
        {{Menu::SaveGame{"w", std::nullopt}}, {}, {Menu::Main{}}},
        {{Menu::Multiplayer{}}, {}, {Menu::Main{}}},
        {{Menu::Disconnected{"gone"}}, {}, {Menu::Main{}}},
        {{Menu::Main{}}, {"main menu"}, {Menu::Main{}}},
        {{Menu::Settings{2}}, {"settings 2"}, {Menu::Settings{2}}},
        {{Menu::WorldManage{{"alpha", std::nullopt}}}, {"worlds alpha"}, {Menu::WorldManage{{"alpha", std::nullopt}}}},
        {{Menu::Mods{}}, {"mods"}, {Menu::Mods{}}},
        {{Menu::Servers{}}, {"servers"}, {Menu::Servers{}}},
    };
    Log windows;
    AppFixture f({}, 0, recording_windows(windows));
    f.reach_menus();
    for (const auto& c : cases) {
        windows.clear();
        f.app->menu = c.menu;
        f.frame();
        // The variant index labels which row failed.
        EXPECT_EQ(windows, c.drawn) << c.menu.kind.index();
        EXPECT_EQ(f.app->menu, c.after) << c.menu.kind.index();
    }
}

// A window gets its payload by reference. If the menu is unchanged after the window runs, the
// edited payload is stored back. If the window set a new menu, that menu wins and the edit is
// dropped.
TEST(ScreenDriver, PayloadEditsAreKeptOnlyWhileTheWindowStays) {
    AppFixture f;
    f.reach_menus();
    // Edits the tab and stays: the edit is written back.
    f.app->services.windows.settings = [](App&, Menu::Settings& s, ui::Gui&) { s.tab = 5; };
    f.app->menu = {Menu::Settings{0}};
    f.frame();
    EXPECT_EQ(f.app->menu, (Menu{Menu::Settings{5}}));
    // Edits the selection and navigates: only the new value stays.
    f.app->services.windows.worlds = [](App& app, WorldManageMenuState& s, ui::Gui&) {
        s.selected = "edited";
        app.menu = {Menu::Paused{}};
    };
    f.app->menu = {Menu::WorldManage{}};
    f.frame();
    EXPECT_EQ(f.app->menu, (Menu{Menu::Paused{}}));
    f.frame();  // and the Menus screen turns that back action into the main menu
    EXPECT_EQ(f.app->menu, (Menu{Menu::Main{}}));
}

// The same rule in a world: the typed name is lost because the window switched to Paused.
TEST(ScreenDriver, SaveWindowThatNavigatesLosesItsEditedName) {
    InGame g;
    g.f.app->services.windows.save = [](App& app, ui::Gui&, Menu::SaveGame& s) {
        s.name = "typed";
        app.menu = {Menu::Paused{}};
    };
    g.f.app->menu = {Menu::SaveGame{"world", std::nullopt}};
    g.f.frame();
    EXPECT_EQ(g.f.app->menu, (Menu{Menu::Paused{}}));
}

// A single-player host is paused again on every frame the pause menu shows, so two frames give two
// "pause" entries. On resume, that frame still pauses first, then unpauses, then recaptures the
// cursor before the listener update and the render.
TEST(ScreenDriver, PauseMenuPausesASinglePlayerHostEveryFrameAndResumeUnpausesAtOnce) {
    InGame g;
    g.f.app->menu = {Menu::Paused{}};
    g.f.frame();
    g.f.frame();
    EXPECT_EQ(std::count(g.f.log.begin(), g.f.log.end(), "pause"), 2);
    g.f.take_log();
    g.f.app->services.windows.paused = [](App& app, ui::Gui&) { app.menu = {Menu::Main{}}; };
    g.f.frame();
    EXPECT_EQ(g.f.take_log(), (Log{"update (menu open)", "pause", "unpause", "cursor captured", "listener", "render"}));
}

// With a multiplayer host, the pause menu never pauses the host, but resuming still sends an
// unpause.
TEST(ScreenDriver, MultiplayerHostKeepsRunningUnderThePauseMenuButResumeStillUnpauses) {
    InGame g(true, true);
    g.f.app->menu = {Menu::Paused{}};
    g.f.frame();
    EXPECT_FALSE(contains(g.f.log, "pause"));
    g.f.app->services.windows.paused = [](App& app, ui::Gui&) { app.menu = {Menu::Main{}}; };
    g.f.frame();
    EXPECT_TRUE(contains(g.f.log, "unpause"));
}

// Without a host, only the client's is_controlling flag decides the cursor. A menu the client
// requests is applied before the windows are drawn, so "paused" appears in the same frame and the
// cursor is freed.
TEST(ScreenDriver, CursorIsCapturedOnlyWhileThePlayerControls) {
    InGame g(false);
    g.f.frame();
    EXPECT_TRUE(contains(g.f.take_log(), "cursor captured"));
    g.client->is_controlling = false;
    g.f.frame();
    EXPECT_TRUE(contains(g.f.take_log(), "cursor free"));
    g.client->is_controlling = true;
    g.client->requested = Menu{Menu::Paused{}};  // the pause key, as the client asks for it
    g.f.frame();
    EXPECT_TRUE(contains(g.f.take_log(), "cursor free"));
    EXPECT_TRUE(g.f.app->menu.is<Menu::Paused>());
    EXPECT_EQ(g.windows, (Log{"paused"}));  // the request is shown in the same frame
}

// The pause window switches the screen to Menus. The first frame only records the switch: the
// client is still there and nothing is printed. The next frame drops the client, then shuts the
// server down, stops the world sound and starts the menu music.
TEST(ScreenDriver, LeavingAHostedWorldDropsClientThenServerOneFrameLater) {
    InGame g;
    g.f.app->services.windows.paused = [](App& app, ui::Gui&) { app.screen = AppScreen::Menus; };
    g.f.app->menu = {Menu::Paused{}};
    g.f.frame();
    EXPECT_TRUE(g.f.app->client);
    EXPECT_EQ(g.f.take_out(), "");
    g.f.frame();
    EXPECT_EQ(g.f.take_out(),
              "Unloaded game state, discarded unsaved changes.\nServer shutting down...\nServer stopped.\n");
    EXPECT_FALSE(g.f.app->client);
    EXPECT_FALSE(g.f.app->host);
    const Log log = g.f.take_log();
    EXPECT_TRUE(contains(log, "kill"));
    EXPECT_TRUE(contains(log, "play Electrical-Voxels:Kestrunia on Music:Kestrunia"));
    // On the Menus screen the pause menu has no place: it becomes the main menu, drawn next frame.
    EXPECT_TRUE(g.windows.empty());
    EXPECT_TRUE(g.f.app->menu.is<Menu::Main>());
}

// The host's autosave fails when the world is left. The failure text ends up in the title-screen
// notice after a fixed leading sentence.
TEST(ScreenDriver, AWorldThatCouldNotBeSavedOnLeavingIsShownOnTheTitleScreen) {
    InGame g;
    g.host->autosave_failure = "Failed to save world 'AUTOSAVE_Home': Read-only file system";
    g.f.app->services.windows.paused = [](App& app, ui::Gui&) { app.screen = AppScreen::Menus; };
    g.f.app->menu = {Menu::Paused{}};
    g.f.frame();
    g.f.frame();
    EXPECT_EQ(g.f.app->notice,
              "Your world could not be saved when you left it. Failed to save world 'AUTOSAVE_Home': Read-only file "
              "system");
}

// A lost display prints two err lines, the second carrying the autosave failure, and still shuts
// the hosted server down on out.
TEST(AppStart, ALostDisplaySaysSoAndStopsTheHostedWorld) {
    InGame g;
    g.host->autosave_failure = "disk full";
    g.f.take_out();
    g.f.app->display_lost();
    EXPECT_EQ(g.f.err.str(), "The connection to the display was lost: ending the game.\nYour world could not be saved: disk full\n");
    EXPECT_EQ(g.f.take_out(), "Server shutting down...\n");
}

// Placing a client and the InGame screen by hand is enough: the first logged effect of the next
// frame is the "kill" of the menu sound.
TEST(ScreenDriver, EnteringAWorldFadesTheMenuSoundOut) {
    AppFixture f;
    f.reach_menus();
    f.take_log();
    f.app->client = std::make_unique<FakeClient>(f.log);
    f.app->screen = AppScreen::InGame;
    f.frame();
    EXPECT_EQ(f.take_log().front(), "kill");
}

// The client asks for the Disconnected menu on all three frames. The reason is printed only once,
// while the notice window is drawn each frame.
TEST(ScreenDriver, LostConnectionIsReportedOnceWhileTheNoticeStaysOpen) {
    InGame g(false);
    g.client->requested = Menu{Menu::Disconnected{"Kicked from server"}};
    for (int i = 0; i < 3; ++i) g.f.frame();
    EXPECT_EQ(g.f.take_out(), "Disconnected from server for reason: 'Kicked from server'\n");
    EXPECT_EQ(g.windows, (Log{"notice Kicked from server", "notice Kicked from server", "notice Kicked from server"}));
}

TEST(ScreenDriver, LobbyJoinRequests) {
    // While hosting: refused, nothing changes.
    {
        InGame g;
        // The first field is the lobby and the second is printed as the requester, so 5 and 6
        // print as "'6'".
        g.f.app->steam->client()->post(platform::LobbyJoinRequested{5, 6});
        g.f.frame();
        EXPECT_EQ(g.f.take_out(), "Received join request from '6'\nFailed to join lobby, already hosting!\n");
        // The host pointer is unchanged, so the refused request replaced nothing.
        EXPECT_EQ(g.host, dynamic_cast<FakeHost*>(g.f.app->host.get()));
    }
    // While loading: the request waits until the content is there, then joins in that frame.
    {
        AppFixture f({progress("x")}, 1);
        std::uint64_t joined = 0;
        // Records the lobby it was asked to join and hands back a fresh fake client.
        f.app->services.join_lobby = [&](App&, std::uint64_t lobby) -> std::unique_ptr<GameClient> {
            joined = lobby;
            return std::make_unique<FakeClient>(f.log);
        };
        f.resume();
        f.app->steam->client()->post(platform::LobbyJoinRequested{77, 1});
        // The request arrives while loading, so nothing is joined yet.
        f.frame();
        EXPECT_EQ(joined, 0u);
        f.frame();  // completes loading
        f.take_out();
        f.take_log();
        // The first frame on the menus handles the deferred request: it joins lobby 77, switches
        // to InGame and updates the world, all in this frame.
        f.frame();
        EXPECT_EQ(joined, 77u);
        EXPECT_EQ(f.take_out(),
                  "Joining Steam lobby...\nMultiplayer available!\nStarting client.\n"
                  "Changing to world.\n");
        EXPECT_EQ(f.app->screen, AppScreen::InGame);
        EXPECT_TRUE(contains(f.take_log(), "update"));  // the world runs in the same frame
    }
}

// Reaching the menus logs the window, its initial "windowed" state and the music. A fullscreen
// change appears after two frames, and an unknown mode falls back to windowed.
TEST(AppFrame, FullscreenFollowsTheSettingAndScaleFollowsUiScale) {
    AppFixture f;
    f.reach_menus();
    EXPECT_EQ(f.take_log(), (Log{"window 'Kestrunia' 1280x720 with icon", "windowed",
                                 "play Electrical-Voxels:Kestrunia on Music:Kestrunia"}));
    auto fullscreen = f.app->assets->get_setting(SettingIdentifier("FullscreenMode:Kestrunia"));
    fullscreen->set_current(SettingValue::string("borderless"));
    f.frame();
    f.frame();
    EXPECT_EQ(f.take_log(), (Log{"borderless"}));
    fullscreen->set_current(SettingValue::string("something"));
    f.frame();
    EXPECT_EQ(f.take_log(), (Log{"windowed"}));

    struct Row {
        const char* value;
        float ppp;
    };
    auto scale = f.app->assets->get_setting(SettingIdentifier("UIScale:Kestrunia"));
    // The known scales are small 1.0, normal 1.5, large 2.25 and huge 3.0. An unknown value such
    // as "enormous" gives 1.5, the same as normal. The GUI picks up the new scale on the next
    // frame.
    for (auto [value, ppp] : {Row{"small", 1.0f}, Row{"normal", 1.5f}, Row{"large", 2.25f}, Row{"huge", 3.0f},
                              Row{"enormous", 1.5f}}) {
        scale->set_current(SettingValue::string(value));
        EXPECT_EQ(app::get_ui_scale(*f.app->assets), ppp) << value;
        f.frame();
        EXPECT_EQ(f.app->gui->pixels_per_point(), ppp) << value;
    }
    // Assets without the setting give no scale at all, rather than a default.
    EXPECT_FALSE(app::get_ui_scale(Assets{}).has_value());
}

TEST(AppFrame, MissingBaseSettingEndsTheProgramCleanly) {
    AppFixture f;
    f.reach_menus();
    // Copies the loaded assets, removes one required setting, and swaps the copy in so the next
    // frame finds it missing.
    auto assets = std::make_shared<Assets>(*f.app->assets);
    assets->settings.erase(SettingIdentifier("UIScale:Kestrunia"));
    f.app->assets = assets;
    f.frame();
    EXPECT_EQ(f.loop.exit_status, 1);
    EXPECT_EQ(f.err.str(), "The setting 'UIScale:Kestrunia' is missing: the base mod is broken.\n");
}

TEST(AppEvents, LoadedContentGoesBeforeTheWindowAndItsContext) {
    AppFixture f;
    f.reach_menus();
    f.take_log();
    // Content holds GPU objects; its last handle must go while the context exists.
    f.app->assets = std::shared_ptr<const Assets>(new Assets(*f.app->assets), [&](const Assets* a) {
        f.log.push_back("content released");
        delete a;
    });
    f.app.reset();
    const Log log = f.take_log();
    const auto released = std::find(log.begin(), log.end(), "content released");
    ASSERT_NE(released, log.end());
    EXPECT_LT(released, std::find(log.begin(), log.end(), "window closed"));
}

// A resize with a zero side is logged as 1 on that side. Raw mouse motions add up: (2, 3) + (−1,
// 1) = (1, 4).
TEST(AppEvents, CloseResizeAndRawMotion) {
    AppFixture f;
    f.resume();
    f.take_out();
    f.take_log();
    f.app->window_event(f.loop, WindowEvent{WindowEvent::Resized{0, 480}});
    f.app->window_event(f.loop, WindowEvent{WindowEvent::Resized{800, 600}});
    EXPECT_EQ(f.take_log(), (Log{"surface 1x480", "surface 800x600"}));
    f.app->device_event(DeviceEvent{DeviceEvent::MouseMotion{2.0, 3.0}});
    f.app->device_event(DeviceEvent{DeviceEvent::MouseMotion{-1.0, 1.0}});
    EXPECT_EQ(f.app->input.mouse_delta, (Vec2d{1.0, 4.0}));
    // Input reaches the game even when the GUI uses it.
    f.app->window_event(f.loop, WindowEvent{WindowEvent::KeyboardInput{KeyCode::KeyW, true, false}});
    EXPECT_TRUE(f.app->input.get_key(PhysicalKey{KeyCode::KeyW}));
    // A close request prints one line and ends the loop with status 0.
    f.app->window_event(f.loop, WindowEvent{WindowEvent::CloseRequested{}});
    EXPECT_EQ(f.take_out(), "Close requested. Closing...\n");
    EXPECT_EQ(f.loop.exit_status, 0);
    // exiting is timed: it takes at least 250 ms and stops the sound it logged as "kill".
    const auto before = std::chrono::steady_clock::now();
    f.app->exiting(f.loop);
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(250));
    EXPECT_TRUE(contains(f.take_log(), "kill"));
}

TEST(FramePacing, MenusAndAWorldBehindASystemWindowWaitForTheirFrameTimePlayAndLoadingDoNot) {
    InGame g;
    App& app = *g.f.app;
    std::vector<App::Clock::time_point> waits;
    // Records deadlines instead of sleeping, so a test sees whether a wait was asked for without
    // waiting.
    app.services.wait_until = [&](App::Clock::time_point t) { waits.push_back(t); };
    // Whether the loop waits before the next redraw, and until when.
    auto waited = [&](AppScreen screen, Menu menu) {
        app.screen = screen;
        app.menu = std::move(menu);
        waits.clear();
        // A previous frame that started "later": its calm frame time lies ahead however slow the machine is.
        app.last_frame = App::Clock::now() + std::chrono::hours(1);
        app.about_to_wait(g.f.loop);
        if (waits.empty()) return false;
        EXPECT_EQ(waits, std::vector<App::Clock::time_point>{app.last_frame + App::kCalmFramePeriod});
        return true;
    };
    // The Menus screen, and a world behind a pause or save window, are held to the calm frame
    // period. Playing and loading run unthrottled.
    EXPECT_TRUE(waited(AppScreen::Menus, {Menu::Main{}}));
    EXPECT_TRUE(waited(AppScreen::Menus, {Menu::Settings{}}));
    EXPECT_TRUE(waited(AppScreen::InGame, {Menu::Paused{}}));
    EXPECT_TRUE(waited(AppScreen::InGame, {Menu::SaveGame{}}));
    EXPECT_FALSE(waited(AppScreen::InGame, {Menu::Main{}}));  // playing: as fast as the driver allows
    EXPECT_FALSE(waited(AppScreen::Loading, {Menu::Main{}}));  // one item per frame: no slower than need be
    // A frame whose time has passed already is not held back.
    app.screen = AppScreen::Menus;
    waits.clear();
    // With the last frame a second in the past, the deadline has already gone by, so no wait is
    // requested.
    app.last_frame = App::Clock::now() - std::chrono::seconds(1);
    app.about_to_wait(g.f.loop);
    EXPECT_TRUE(waits.empty());
    app.screen = AppScreen::InGame;  // as the fixture left it
}
