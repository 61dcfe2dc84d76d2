// Two copies of the real game on one machine, played only through their menus with the window
// system's own mouse and keyboard: the first starts a world and opens it to the local network,
// the second finds it, joins and breaks a voxel that the first then sees gone, and the first kicks
// the second back to its title menus. Everything runs in a private network namespace, so the LAN
// announcement never leaves this test.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/game_process.hpp"
#include "support/private_network.hpp"
#include "support/temp_dir.hpp"

using namespace kest;
using namespace kest::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One game on a virtual screen of its own, played through xdotool. The game writes where its
// labelled widgets lie (KEST_WIDGET_FILE); clicks go to their centres.
class ScreenPlayer {
public:
    ScreenPlayer(std::string role, const fs::path& xvfb, fs::path xdotool, fs::path dir)
        : role_(std::move(role)), display_(xvfb), xdotool_(std::move(xdotool)), dir_(std::move(dir)) {
        if (display_.name.empty()) return;
        // A key held through a slow frame must not repeat into typed text.
        if (Display* display = XOpenDisplay(display_.name.c_str())) {
            XAutoRepeatOff(display);
            XCloseDisplay(display);
        }
        game_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{game_binary().string()},
            ChildProcess::Options{dir_,
                                  {{"DISPLAY", display_.name},
                                   {"WAYLAND_DISPLAY", std::nullopt},
                                   {"ALSOFT_DRIVERS", "null"},
                                   {"KEST_WIDGET_FILE", (dir_ / "widgets.txt").string()},
                                   {"LSAN_OPTIONS", leak_options()}},
                                  dir_ / "out.log",
                                  dir_ / "err.log"});
    }
    ~ScreenPlayer() {
        if (game_ && game_->running()) {
            game_->signal(SIGTERM);  // a close request: the game ends as when its window closes
            if (!game_->wait_for_exit(20s)) game_->signal(SIGKILL);
        }
    }

    bool started() const { return game_ && game_->started(); }
    // Asks the game to close, as its window's close button does; true when it ended cleanly.
    bool close() {
        game_->signal(SIGTERM);
        const auto status = game_->wait_for_exit(60s);
        return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    }
    std::string log() const { return read_text(dir_ / "out.log"); }
    std::string describe() const {
        return "\n--- " + role_ + " printed:\n" + log() + "\n--- " + role_ + " errors:\n" + read_text(dir_ / "err.log") +
               "\n--- " + role_ + " widgets:\n" + read_text(dir_ / "widgets.txt") + "\n--- " + role_ +
               " input tool: " + trouble_ + "\n" + read_text(dir_ / "xdotool.err");
    }

    // The first line starting with `prefix` (and passing `also`) within the time, whole.
    std::optional<std::string> wait_line(const std::string& prefix, std::chrono::milliseconds limit = 120s,
                                         const std::function<bool(const std::string&)>& also = nullptr) const {
        std::optional<std::string> found;
        wait_until(limit, [&] {
            std::istringstream in(log());
            for (std::string line; std::getline(in, line);) {
                if (line.rfind(prefix, 0) == 0 && (!also || also(line))) {
                    found = line;
                    return true;
                }
            }
            return !game_->running();
        });
        return found;
    }

    std::size_t count_lines(const std::string& line) const {
        std::istringstream in(log());
        std::size_t n = 0;
        for (std::string l; std::getline(in, l);) n += l == line;
        return n;
    }

    struct Box {
        float x0, y0, x1, y1;
        bool enabled;
    };
    std::optional<Box> widget(const std::string& text) const {
        std::istringstream in(read_text(dir_ / "widgets.txt"));
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            Box b{};
            int enabled = 0;
            if (!(fields >> b.x0 >> b.y0 >> b.x1 >> b.y1 >> enabled)) continue;
            std::string rest;
            std::getline(fields, rest);
            if (rest.size() > 1 && rest.substr(1) == text) {
                b.enabled = enabled != 0;
                return b;
            }
        }
        return std::nullopt;
    }
    std::optional<Box> wait_widget(const std::string& text, std::chrono::milliseconds limit = 120s) const {
        std::optional<Box> found;
        wait_until(limit, [&] {
            found = widget(text);
            return found || !game_->running();
        });
        return found;
    }

    bool xdo(const std::vector<std::string>& args) const {
        if (args.empty()) return false;
        std::vector<std::string> argv{xdotool_.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        ChildProcess tool(argv, {dir_, {{"DISPLAY", display_.name}}, dir_ / "xdotool.out", dir_ / "xdotool.err"});
        const auto status = tool.wait_for_exit(20s);
        const bool ok = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
        if (!ok) trouble_ = "'" + args.front() + "' failed";
        return ok;
    }
    std::string window() {
        if (window_.empty() && xdo({"search", "--name", "Kestrunia"})) {
            std::istringstream in(read_text(dir_ / "xdotool.out"));
            std::getline(in, window_);
        }
        return window_;
    }

    // Points at the widget, presses and releases the primary button, each held long enough for
    // the game to see it in frames of its own.
    bool click(const std::string& text) {
        // A window that just opened measures itself first: wait until the widget stays put.
        std::optional<Box> box;
        wait_until(60s, [&] {
            auto before = wait_widget(text, 1s);
            std::this_thread::sleep_for(300ms);
            box = widget(text);
            return !game_->running() || (before && box && before->x0 == box->x0 && before->y0 == box->y0);
        });
        if (!box || window().empty()) {
            trouble_ = box ? "no window found" : "no widget '" + text + "'";
            return false;
        }
        const int x = static_cast<int>((box->x0 + box->x1) * 0.5f), y = static_cast<int>((box->y0 + box->y1) * 0.5f);
        if (!xdo({"mousemove", "--window", window(), std::to_string(x), std::to_string(y)})) return false;
        std::this_thread::sleep_for(400ms);
        if (!xdo({"mousedown", "1"})) return false;
        std::this_thread::sleep_for(400ms);
        const bool up = xdo({"mouseup", "1"});
        std::this_thread::sleep_for(400ms);
        return up;
    }
    // Repeats an input (at most three times) until its effect shows: a frame can miss an input
    // that arrives while the game is busy (a world being set up, a window appearing).
    bool until(const std::function<bool()>& input, const std::function<bool()>& done,
               std::chrono::milliseconds wait = 20s) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (!input()) return false;
            if (wait_until(wait, [&] { return done() || !game_->running(); })) return done();
        }
        return false;
    }
    bool click_until_widget(const std::string& text, const std::string& shown, std::chrono::milliseconds wait = 20s) {
        return until([&] { return click(text); }, [&] { return widget(shown).has_value(); }, wait);
    }
    bool click_until_line(const std::string& text, const std::string& line, std::chrono::milliseconds wait = 60s) {
        return until([&] { return click(text); }, [&] { return wait_line(line, 0ms).has_value(); }, wait);
    }
    // Holds the key until its effect shows (a frame can take a while while a world is drawn).
    bool key_until(const std::string& name, const std::function<bool()>& done) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (window().empty() || !xdo({"windowfocus", window()}) || !xdo({"keydown", name})) return false;
            wait_until(20s, [&] { return done() || !game_->running(); });
            const bool up = xdo({"keyup", name});
            std::this_thread::sleep_for(300ms);
            if (!up) return false;
            if (done()) return true;
        }
        return false;
    }
    bool key_until_widget(const std::string& name, const std::string& shown) {
        return key_until(name, [&] { return widget(shown).has_value(); });
    }
    bool hold_button(std::chrono::milliseconds span) {
        if (!xdo({"mousedown", "1"})) return false;
        std::this_thread::sleep_for(span);
        return xdo({"mouseup", "1"});
    }
    // A key held for a while: released keys act on the frame that sees them go up.
    bool key_hold(const std::string& name, std::chrono::milliseconds span) {
        if (window().empty() || !xdo({"windowfocus", window()}) || !xdo({"keydown", name})) return false;
        std::this_thread::sleep_for(span);
        return xdo({"keyup", name});
    }
    bool type(const std::string& text) { return xdo({"type", "--delay", "20", text}); }
    bool look_down() {
        for (int i = 0; i < 10; ++i) {
            if (!xdo({"mousemove_relative", "--", "0", "200"})) return false;
            std::this_thread::sleep_for(100ms);
        }
        return true;
    }

private:
    std::string role_;
    VirtualDisplay display_;
    fs::path xdotool_;
    fs::path dir_;
    std::unique_ptr<ChildProcess> game_;
    std::string window_;
    mutable std::string trouble_;  // what the input tool last failed at
};

// The body of the test, run inside the private network; gives the first failure.
std::string play(const fs::path& xvfb, const fs::path& xdotool, const fs::path& host_dir, const fs::path& guest_dir) {
    ScreenPlayer host("host", xvfb, xdotool, host_dir);
    ScreenPlayer guest("guest", xvfb, xdotool, guest_dir);
    if (!host.started() || !guest.started()) return "a game or its virtual screen did not start";
    auto fail = [&](const std::string& what) { return what + host.describe() + guest.describe(); };

    // Loading the content takes a while on a busy machine (two games load at once).
    if (!host.wait_line("Loading complete!", 300s) || !guest.wait_line("Loading complete!", 300s))
        return fail("a game did not finish loading");
    // The host starts a world, pauses and opens it to the local network.
    if (!host.click_until_widget("Worlds", "New")) return fail("the host has no worlds window");
    if (!host.click_until_line("New", "Spawned player for 'STEAM_", 120s)) return fail("the host's player never spawned");
    const auto host_spawned = host.wait_line("Spawned player for 'STEAM_");
    // The pause key acts once the client holds its player's entity: after the world arrived.
    if (!host.wait_line("Received world download. Loading...")) return fail("the host's client got no world");
    std::this_thread::sleep_for(3s);
    if (!host.key_until_widget("Escape", "Multiplayer") || !host.click_until_widget("Multiplayer", "Lan"))
        return fail("the host has no multiplayer panel");
    if (!host.click_until_line("Lan", "Starting lan lobby...")) return fail("the host opened no LAN lobby");

    // The guest finds it among the LAN servers and joins.
    const std::string announced = "Join LAN Server: 127.0.0.1:42202";
    if (!guest.click_until_widget("Servers", announced, 30s)) return fail("the guest never saw the host announced");
    if (!guest.click_until_line(announced, "Received world download. Loading...")) return fail("the guest got no world");
    const std::string host_id = host_spawned->substr(20, host_spawned->find('\'', 20) - 20);
    const auto joined = host.wait_line("Player 'STEAM_", 60s, [&](const std::string& line) {
        return line.find(host_id) == std::string::npos && line.ends_with("' connected");
    });
    if (!joined) return fail("the host saw nobody join");
    const std::string guest_id = joined->substr(8, joined->find('\'', 8) - 8);
    if (!host.wait_line("Spawned player for '" + guest_id + "'")) return fail("the guest's player never spawned");
    if (!host.wait_widget("Kick " + guest_id, 30s)) return fail("the host's panel does not list the guest");

    // Where the guest stands, and the voxel under its feet, as the host's world has them.
    // Runs a script on the host's server through its chat, as the host player would; gives the
    // line the script printed under `tag` (or its error). A busy game may lose the line: it is
    // typed again, up to three times.
    auto exec = [&](const std::string& tag, const std::string& script) -> std::optional<std::string> {
        const std::string command = "/exec local ok, err = pcall(function() " + script + " end) if not ok then print('" +
                                    tag + "', 'error', err) end";
        for (int attempt = 0; attempt < 3; ++attempt) {
            const std::size_t opened = host.count_lines("Open chat");
            const std::size_t sent = host.count_lines("Sent chat message.");
            if (!host.key_until("t", [&] { return host.count_lines("Open chat") > opened; })) return std::nullopt;
            if (!host.type(command)) return std::nullopt;
            if (!host.until([&] { return host.key_hold("Return", 1500ms); },
                            [&] { return host.count_lines("Sent chat message.") > sent; }))
                return std::nullopt;
            if (auto line = host.wait_line(tag + "\t", 60s)) return line;
        }
        return std::nullopt;
    };
    if (!host.key_until_widget("Escape", "Resume") ||
        !host.until([&] { return host.click("Resume"); }, [&] { return !host.widget("Resume"); }))
        return fail("the host could not resume");
    // Also what stands in the guest's own cell (a plant is hit first by a look straight down).
    const auto below = exec("BELOW", "local e = get_entity(game_state, get_player_entity_id(game_state, '" + guest_id +
                                         "')) local p = e.position local x, y, z = math.floor(p.x), math.floor(p.y) - 1, "
                                         "math.floor(p.z) local v, f = get_voxel(game_state, x, y, z), get_voxel(game_state, "
                                         "x, y + 1, z) print('BELOW', x, y, z, v and v.prefab.identifier or 'none', f and "
                                         "f.prefab.identifier or 'none')");
    if (!below) return fail("the host's script did not say where the guest stands");
    std::istringstream fields(*below);
    std::string tag, x, y, z, voxel, plant;
    fields >> tag >> x >> y >> z >> voxel >> plant;
    if (voxel == "Air:Kestrunia" || voxel == "none") return fail("the guest stands on nothing: " + *below);
    // A look straight down hits a plant in the guest's own cell before the ground.
    const bool on_plant = plant != "Air:Kestrunia" && plant != "none";
    const std::string target_y = on_plant ? std::to_string(std::stoll(y) + 1) : y;

    // The guest looks down and breaks the first voxel its look hits. A busy machine may draw too
    // few frames of a held button to see it at all: the guest holds it again, longer each time,
    // until the host's world has the voxel gone.
    if (!guest.look_down()) return fail("the guest could not look down");
    std::optional<std::string> after;
    for (const auto hold : {1500ms, 3000ms, 6000ms, 10000ms}) {
        if (!guest.hold_button(hold)) return fail("the guest could not break");
        std::this_thread::sleep_for(2s);
        after = exec("AFTER", "local v = get_voxel(game_state, " + x + ", " + target_y + ", " + z +
                                  ") print('AFTER', v and v.prefab.identifier or 'none')");
        if (!after) return fail("the host's script did not look again");
        if (*after == "AFTER\tAir:Kestrunia") break;
    }
    if (*after != "AFTER\tAir:Kestrunia")
        return fail("the host still sees the voxel at height " + target_y + ": " + *after + " (before: " + *below + ")");

    // The host kicks the guest, who is told why and goes back to its title menus.
    if (!host.key_until_widget("Escape", "Multiplayer") || !host.click_until_widget("Multiplayer", "Kick " + guest_id))
        return fail("the host's panel does not list the guest");
    // Clicked again only while the button stays (a click can be lost between slow frames); once it
    // is gone the kick went out, and a loaded guest may take a while to show it.
    const std::string kick = "Kick " + guest_id;
    if (!host.until([&] { return !host.widget(kick) || host.click(kick) || !host.widget(kick); },
                    [&] { return guest.wait_line("Disconnected from server for reason: '", 0ms).has_value(); }, 40s))
        return fail("the guest was not told");
    const auto notice = guest.wait_line("Disconnected from server for reason: '", 0ms);
    if (*notice != "Disconnected from server for reason: 'Kicked by host.'")
        return fail("the guest was told something else: " + *notice);
    if (!guest.wait_widget("Disconnected", 30s) || !guest.click_until_widget("Exit", "Servers"))
        return fail("the guest is not back at its title menus");
    if (!guest.wait_line("Unloaded game state.", 60s)) return fail("the guest kept its world");
    if (!host.wait_line("Player '" + guest_id + "' disconnected", 30s)) return fail("the host kept the guest");
    if (!guest.close() || !host.close()) return fail("a game did not end cleanly");
    return "";
}

}  // namespace

TEST(LanPlay, TwoGamesFindEachOtherJoinPlayAndKickThroughTheMenus) {
    const auto xvfb = find_program("Xvfb");
    const auto xdotool = find_program("xdotool");
    if (!xvfb || !xdotool) {
        std::printf("skipped: %s is not installed\n", !xvfb ? "Xvfb" : "xdotool");
        GTEST_SKIP() << "Xvfb or xdotool missing";
    }
    ASSERT_TRUE(fs::exists(game_binary())) << game_binary();
    // Two folders: two players with ids of their own, as on two machines.
    TempDir host_dir("kest_lan_host_"), guest_dir("kest_lan_guest_");
    for (const auto* dir : {&host_dir.path, &guest_dir.path}) {
        prepare_game_folder(*dir, true);
        // A small world, cheaply lit: a software renderer draws two games at once.
        std::ofstream(*dir / "preferences.toml") << "[\"LightingQuality:Kestrunia\"]\nString = \"potato\"\n\n"
                                                    "[\"RenderDistance:Kestrunia\"]\nInteger = 2\n";
    }
    const auto run = run_in_private_network([&] { return play(*xvfb, *xdotool, host_dir.path, guest_dir.path); });
    if (run.outcome == NamespaceRun::Unavailable) GTEST_SKIP() << run.text;
    EXPECT_EQ(run.outcome, NamespaceRun::Passed) << run.text;
}
