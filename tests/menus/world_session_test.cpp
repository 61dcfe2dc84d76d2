// A whole session through the windows against a real host-server thread: create a world, play
// it, pause, save, leave, and load the save again.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "server.hpp"
#include "support/menu_driver.hpp"
#include "support/server_support.hpp"
#include "support/temp_dir.hpp"

using namespace kest;
using namespace kest::test;
using namespace std::chrono_literals;
using Menu = SystemMenuState;
namespace fs = std::filesystem;

namespace {

struct Session {
    TempDir dir;
    fs::path saves = dir.path / "saves";
    ServerContent content;  // one column of chunks, no autosaves
    AppFixture f;
    std::optional<MenuDriver> menu;

    Session() {
        add_window_settings(content.assets);
        f.content = std::shared_ptr<Assets>(std::shared_ptr<void>{}, &content.assets);
        f.app->services.saves_dir = saves;
        f.app->services.server_options = [this] {
            ServerOptions options;
            options.output = [this](std::string_view text) { f.out.write_text(text); };
            // The test content's voxels and player have no scripts to run.
            options.make_event_sink = [] { return std::make_unique<AcceptingEventSink>(); };
            return options;
        };
        f.reach_menus();
        menu.emplace(f);
    }

    std::uint64_t replica_tick() const { return f.app->client->game_state().borrow()->world.tick; }
    std::string replica_name() const { return f.app->client->game_state().borrow()->world.name; }

    // Runs frames (about a thousand a second) until `done` holds; false after the timeout.
    template <typename Done>
    bool frames_until(Done done, std::chrono::milliseconds timeout = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            f.frame();
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    void frames_for(std::chrono::milliseconds span) {
        frames_until([end = std::chrono::steady_clock::now() + span] { return std::chrono::steady_clock::now() >= end; });
    }
};

}  // namespace

TEST(WorldSession, CreatePlayPauseSaveLeaveAndLoadAgain) {
    Session s;
    // Create: the host thread starts and the client follows it.
    ASSERT_TRUE(s.menu->click("Worlds"));
    ASSERT_TRUE(s.menu->click_and_start("New"));
    ASSERT_EQ(s.f.app->screen, AppScreen::InGame);
    ASSERT_TRUE(s.f.app->host && s.f.app->client);
    EXPECT_TRUE(s.f.app->menu.is<Menu::Main>());
    ASSERT_TRUE(s.frames_until([&] { return s.replica_tick() > 20; })) << s.f.out.str();
    EXPECT_EQ(s.replica_name(), "New World");

    // Pause: the single-player host stops ticking while the menu is open.
    s.menu->press(KeyCode::Escape);
    EXPECT_TRUE(s.f.app->menu.is<Menu::Paused>());
    s.frames_for(100ms);  // updates already on their way arrive
    const std::uint64_t paused_at = s.replica_tick();
    s.frames_for(200ms);
    EXPECT_EQ(s.replica_tick(), paused_at);

    // Save the client's copy under the pre-filled name, back to the pause menu.
    ASSERT_TRUE(s.menu->click("Save"));
    EXPECT_EQ(s.f.app->menu, (Menu{Menu::SaveGame{"New World", std::nullopt}}));
    ASSERT_TRUE(s.menu->click("Save"));
    EXPECT_TRUE(s.f.app->menu.is<Menu::Paused>());
    const fs::path file = s.saves / "New World.Kest";
    ASSERT_TRUE(fs::is_regular_file(file));
    {
        auto saved = World::load_file(file, "check", s.content.assets);
        ASSERT_TRUE(std::holds_alternative<World>(saved)) << std::get<std::string>(saved);
        EXPECT_EQ(std::get<World>(saved).tick, paused_at);
        EXPECT_FALSE(std::get<World>(saved).chunks.empty());
    }

    // Leave: one frame later the client, then the server, go; nothing more is written.
    ASSERT_TRUE(s.menu->click("Exit"));
    EXPECT_EQ(s.f.app->screen, AppScreen::Menus);
    s.f.take_out();
    s.f.frame();
    const std::string left = s.f.take_out();
    const auto unloaded = left.find("Unloaded game state");
    const auto shutting = left.find("Server shutting down...\n");
    const auto stopped = left.find("Server stopped.\n");
    ASSERT_NE(stopped, std::string::npos) << left;
    EXPECT_LT(unloaded, shutting);
    EXPECT_LT(shutting, stopped);
    EXPECT_FALSE(s.f.app->host || s.f.app->client);
    const auto size = fs::file_size(file);

    // Load the save again: the host reads it and the client gets the world from where it was saved.
    ASSERT_TRUE(s.menu->click("Worlds"));
    ASSERT_TRUE(s.menu->click("New World"));
    ASSERT_TRUE(s.menu->click_and_start("Load"));
    ASSERT_EQ(s.f.app->screen, AppScreen::InGame);
    EXPECT_EQ(s.replica_name(), "New World");
    ASSERT_TRUE(s.frames_until([&] { return s.replica_tick() > paused_at; })) << s.f.out.str();
    EXPECT_EQ(s.f.app->host->failure(), std::nullopt);
    EXPECT_EQ(fs::file_size(file), size);
    // Pausing again from the loaded world lands on its own save in the worlds window.
    s.menu->press(KeyCode::Escape);
    ASSERT_TRUE(s.menu->click("Worlds"));
    s.f.frame();
    EXPECT_EQ(s.f.app->menu, (Menu{Menu::WorldManage{{"New World", std::nullopt}}}));
}

// A save whose name is too long to follow "AUTOSAVE_" in a file name (an older copy of the game
// made it, or a player by hand) loads, plays and keeps its progress in an autosave of a shortened
// name; saved under a new name, the world then autosaves under that one.
TEST(WorldSession, ALongNamedSaveAutosavesAndSavingAsAnotherNameMovesItsAutosaves) {
    Session s;
    s.content.set_autosave_interval(1);  // written as the world is left
    std::string name = "An old world ";
    for (int i = 0; i < 116; ++i) name += "\xc3\xa9";  // é: the shortened name ends between two
    name += "x";
    ASSERT_EQ(name.size(), 246u);
    fs::create_directories(s.saves);
    ASSERT_EQ(test::flat_world(s.content, name).save_file(name, s.saves), std::nullopt);
    const fs::path autosave = s.saves / (autosave_name(name) + ".Kest");

    auto load = [&](const std::string& save) {
        ASSERT_TRUE(s.menu->click("Worlds"));
        ASSERT_TRUE(s.menu->click(save));
        ASSERT_TRUE(s.menu->click_and_start("Load"));
        ASSERT_EQ(s.f.app->screen, AppScreen::InGame);
        ASSERT_EQ(s.replica_name(), save);
    };
    auto leave = [&] {
        if (!s.f.app->menu.is<Menu::Paused>()) s.menu->press(KeyCode::Escape);
        ASSERT_TRUE(s.menu->click("Exit"));
        s.f.frame();
        ASSERT_FALSE(s.f.app->host);
    };
    auto tick_of = [&](const fs::path& file) -> std::uint64_t {
        auto saved = World::load_file(file, "check", s.content.assets);
        if (auto* error = std::get_if<std::string>(&saved)) {
            ADD_FAILURE() << file << ": " << *error;
            return 0;
        }
        return std::get<World>(saved).tick;
    };

    load(name);
    ASSERT_TRUE(s.frames_until([&] { return s.replica_tick() > 20; })) << s.f.out.str();
    leave();
    const std::string out = s.f.take_out();
    EXPECT_EQ(out.find("Autosave failed"), std::string::npos) << out;
    EXPECT_NE(out.find("Autosaved on tick "), std::string::npos) << out;
    ASSERT_TRUE(fs::is_regular_file(autosave));
    const std::uint64_t left_at = tick_of(autosave);
    EXPECT_GT(left_at, 20u);
    EXPECT_EQ(tick_of(s.saves / (name + ".Kest")), 0u);  // the save itself stays as it was

    // Played again and saved as "Castle": leaving writes the autosave of "Castle", and the long
    // name's autosave stays as it was.
    load(name);
    ASSERT_TRUE(s.frames_until([&] { return s.replica_tick() > left_at; })) << s.f.out.str();
    s.menu->press(KeyCode::Escape);
    ASSERT_TRUE(s.menu->click("Save"));
    auto* save = std::get_if<Menu::SaveGame>(&s.f.app->menu.kind);
    ASSERT_TRUE(save);
    save->name = "Castle";
    ASSERT_TRUE(s.menu->click("Save"));
    ASSERT_TRUE(fs::is_regular_file(s.saves / "Castle.Kest"));
    const auto autosaved = fs::last_write_time(autosave);
    leave();
    ASSERT_TRUE(fs::is_regular_file(s.saves / "AUTOSAVE_Castle.Kest")) << s.f.out.str();
    EXPECT_GT(tick_of(s.saves / "AUTOSAVE_Castle.Kest"), left_at);
    EXPECT_EQ(fs::last_write_time(autosave), autosaved);
}
