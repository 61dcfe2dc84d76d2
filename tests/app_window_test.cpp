// The real program under a virtual X server: it must start, show the title-screen menus, draw
// something, and end cleanly when its window is closed.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <fstream>

#include "assets/voxel_texture.hpp"
#include "support/game_process.hpp"
#include "support/temp_dir.hpp"

using namespace kest;
using namespace kest::test;
using namespace std::chrono_literals;

namespace {

// A busy machine runs the sanitized game many times slower; the limits only end a game that hangs.
constexpr std::chrono::seconds kLoading = 300s;  // from its start to its menus
constexpr std::chrono::seconds kStep = 120s;     // a screenshot, the menu's first frames, the game's end

// Finds the top-level window with this title and asks it to close, as a window manager's close
// button does.
bool request_close(const std::string& display_name, const std::string& title) {
    // Opens its own connection to the display, separate from the game's, and gives up if the
    // server cannot be reached.
    Display* display = XOpenDisplay(display_name.c_str());
    if (!display) return false;
    bool sent = false;
    Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
    unsigned int count = 0;
    // Searches only the direct children of the root window. XQueryTree overwrites root and parent
    // with its own answers.
    if (XQueryTree(display, root, &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count && !sent; ++i) {
            char* name = nullptr;
            // XFetchName can succeed yet leave the name null. Each fetched name is freed with
            // XFree whether or not it matched.
            if (XFetchName(display, children[i], &name) && name) {
                if (title == name) {
                    XEvent event{};
                    event.xclient.type = ClientMessage;
                    event.xclient.window = children[i];
                    // A WM_PROTOCOLS client message carrying WM_DELETE_WINDOW, with 32-bit data,
                    // is the standard ICCCM close request a window manager sends.
                    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
                    event.xclient.format = 32;
                    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
                    event.xclient.data.l[1] = CurrentTime;
                    // A non-zero result only means the event was queued. Whether the game closes
                    // is checked later by waiting for it to exit.
                    sent = XSendEvent(display, children[i], False, NoEventMask, &event) != 0;
                }
                XFree(name);
            }
        }
        if (children) XFree(children);
    }
    // Closing the connection flushes the queued event to the server. Without a flush, the request
    // would never leave this process.
    XCloseDisplay(display);
    return sent;
}

// The screen as RGBA, through ImageMagick's screenshot tool.
std::optional<RgbaImage> screenshot(const std::filesystem::path& import, const std::string& display,
                                    const std::filesystem::path& png) {
    ChildProcess shot({import.string(), "-display", display, "-window", "root", png.string()}, {});
    // wait_for_exit gives an optional status. A timeout (no value) and a non-zero exit both
    // compare unequal to 0, so either one gives no image.
    if (shot.wait_for_exit(kStep) != 0) return std::nullopt;
    TextureSource files;
    auto bytes = files.read_file(png.string());
    // read_file and decode_png return variants, and any alternative other than bytes or an RGBA
    // image is treated as failure.
    if (!std::holds_alternative<std::vector<std::uint8_t>>(bytes)) return std::nullopt;
    auto image = files.decode_png(std::get<std::vector<std::uint8_t>>(bytes));
    if (auto* rgba = std::get_if<RgbaImage>(&image)) return std::move(*rgba);
    return std::nullopt;
}

// Bright pixels: text and window frames drawn over the black frame.
std::size_t bright_pixels(const RgbaImage& image) {
    std::size_t n = 0;
    // Steps four bytes per RGBA pixel and ignores alpha. The i + 3 bound drops any incomplete
    // pixel at the end.
    for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
        // The channels are promoted to int before they are added, so the sum cannot wrap. It must
        // exceed 450, more than 150 per channel on average: white (765) counts, while a mid grey
        // of 128 per channel (384) does not.
        if (image.pixels[i] + image.pixels[i + 1] + image.pixels[i + 2] > 450) ++n;
    }
    return n;
}

// The game run in `folder` on the X display, printing to out.log and err.log there. The null audio
// device keeps a mixing thread running, as a real one does.
ChildProcess::Options on_display(const std::filesystem::path& folder, const std::string& display) {
    // Runs in the given folder. DISPLAY points at the virtual server, WAYLAND_DISPLAY is given no
    // value so only the X display is offered, the sound uses the null device, and leak options
    // come from the test support.
    return {folder,
            {{"DISPLAY", display}, {"WAYLAND_DISPLAY", std::nullopt}, {"ALSOFT_DRIVERS", "null"}, {"LSAN_OPTIONS", leak_options()}},
            folder / "out.log",
            folder / "err.log"};
}

}  // namespace

TEST(GameWindow, OpensShowsTheMenusAndClosesCleanly) {
    const auto xvfb = find_program("Xvfb");
    const auto import = find_program("import");
    // Without Xvfb or import the test is skipped, not failed, and the missing tool is printed.
    if (!xvfb || !import) {
        std::printf("skipped: %s is not installed\n", !xvfb ? "Xvfb" : "ImageMagick's import");
        GTEST_SKIP() << "Xvfb or ImageMagick missing";
    }
    ASSERT_TRUE(std::filesystem::exists(game_binary())) << game_binary();
    VirtualDisplay display(*xvfb);
    ASSERT_FALSE(display.name.empty()) << "the virtual X server did not start";

    TempDir dir("kest_window_");
    prepare_game_folder(dir.path, true);  // the game loads the base mod before its menus
    const auto out = dir.path / "out.log";
    ChildProcess game({game_binary().string()}, on_display(dir.path, display.name));
    ASSERT_TRUE(game.started());
    // The wait also ends if the game exits, so a crash is reported right away rather than after
    // the full loading limit. The next assertion then prints err.log.
    ASSERT_TRUE(wait_until(kLoading, [&] { return has_text(out, "Loading complete!") || !game.running(); }))
        << "no menu after " << kLoading.count() << " s";
    ASSERT_TRUE(game.running()) << std::ifstream(dir.path / "err.log").rdbuf();

    // The menu appears within a few frames of the first menu frame.
    std::optional<RgbaImage> image;
    // Screenshots are retried until more than 2000 bright pixels show, since the first menu frames
    // may still be blank.
    const bool drawn = wait_until(kStep, [&] {
        image = screenshot(*import, display.name, dir.path / "menu.png");
        return image && bright_pixels(*image) > 2000;
    });
    EXPECT_TRUE(drawn) << "the screen stayed blank";
    if (image) {
        EXPECT_EQ(image->width, 1280u);
    }

    ASSERT_TRUE(request_close(display.name, "Kestrunia")) << "no window titled Kestrunia";
    const auto status = game.wait_for_exit(kStep);
    ASSERT_TRUE(status.has_value()) << "the game did not end after its window was closed";
    // The close request must lead to a normal exit with status 0, not to a signal.
    EXPECT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0) << std::ifstream(dir.path / "err.log").rdbuf();

    // The start-up lines, in order, from the docs to the menus and the close.
    std::ifstream log(out);
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    // Each search starts at the previous match, so the lines must appear in this order. A missing
    // line leaves the position unchanged, so the later lines are still checked.
    std::size_t at = 0;
    for (const char* line : {"Init...", "Documentation generated to `./docs`", "Online mode. User ", "Start.",
                             "Creating window...", "Creating surface...", "Setting up context attributes...",
                             "Creating context and making current...", "Creating display...", "GPU Vendor: ",
                             "GPU Version: 4.5", "Starting audio...", "Alive!", "Loading complete! Loaded asset count: ",
                             "Close requested. Closing..."}) {
        const auto found = text.find(line, at);
        EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << text;
        if (found != std::string::npos) at = found;
    }
    // The working folder must gain a player identity file but no GUI layout file.
    EXPECT_TRUE(std::filesystem::exists(dir.path / "player_identity.toml"));
    EXPECT_FALSE(std::filesystem::exists(dir.path / "imgui.ini"));
}

TEST(GameWindow, WithoutADisplayItSaysSoAfterWritingTheDocs) {
    ASSERT_TRUE(std::filesystem::exists(game_binary())) << game_binary();
    TempDir dir("kest_nodisplay_");
    prepare_game_folder(dir.path);
    // DISPLAY, WAYLAND_DISPLAY and WAYLAND_SOCKET are all given no value, so no display can be
    // found.
    ChildProcess game({game_binary().string()},
                      {dir.path,
                       {{"DISPLAY", std::nullopt},
                        {"WAYLAND_DISPLAY", std::nullopt},
                        {"WAYLAND_SOCKET", std::nullopt},
                        {"LSAN_OPTIONS", leak_options()}},
                       dir.path / "out.log",
                       dir.path / "err.log"});
    const auto status = game.wait_for_exit(kStep);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_NE(WEXITSTATUS(*status), 0);
    std::ifstream err(dir.path / "err.log");
    std::string first;
    std::getline(err, first);
    // rfind at position 0 tests whether the first err line starts with this text.
    EXPECT_EQ(first.rfind("Event loop failed to build: no X11 or Wayland display", 0), 0u) << first;
    // The docs are written before the display is looked for, so they exist even though the start
    // fails.
    EXPECT_TRUE(has_line(dir.path / "out.log", "Documentation generated to `./docs`"));
    EXPECT_TRUE(std::filesystem::exists(dir.path / "docs/DO_NOT_PUT_STUFF_HERE.txt"));
}

// MESA_GL_VERSION_OVERRIDE makes Mesa report version 4.1. The game must exit with status 1, name
// OpenGL 4.5 in its first err line, and never print "Alive!".
TEST(GameWindow, WithoutOpenGl45ItSaysSoAndEnds) {
    const auto xvfb = find_program("Xvfb");
    if (!xvfb) {
        std::printf("skipped: Xvfb is not installed\n");
        GTEST_SKIP() << "Xvfb missing";
    }
    VirtualDisplay display(*xvfb);
    ASSERT_FALSE(display.name.empty());
    TempDir dir("kest_nogl45_");
    prepare_game_folder(dir.path);
    // The driver pretends to offer OpenGL 4.1 only.
    ChildProcess game({game_binary().string()},
                      {dir.path,
                       {{"DISPLAY", display.name},
                        {"WAYLAND_DISPLAY", std::nullopt},
                        {"MESA_GL_VERSION_OVERRIDE", "4.1"},
                        {"LSAN_OPTIONS", leak_options()}},
                       dir.path / "out.log",
                       dir.path / "err.log"});
    const auto status = game.wait_for_exit(kStep);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    std::ifstream err(dir.path / "err.log");
    std::string first;
    std::getline(err, first);
    EXPECT_NE(first.find("OpenGL 4.5"), std::string::npos) << first;
    EXPECT_FALSE(has_line(dir.path / "out.log", "Alive!"));
}

TEST(GameWindow, ADisplayThatGoesAwayEndsTheGameWithALineInsteadOfAnAbort) {
    const auto xvfb = find_program("Xvfb");
    if (!xvfb) GTEST_SKIP() << "Xvfb missing";
    ASSERT_TRUE(std::filesystem::exists(game_binary())) << game_binary();
    VirtualDisplay display(*xvfb);
    ASSERT_FALSE(display.name.empty()) << "the virtual X server did not start";

    TempDir dir("kest_display_lost_");
    prepare_game_folder(dir.path, true);
    const auto out = dir.path / "out.log", err = dir.path / "err.log";
    ChildProcess game({game_binary().string()}, on_display(dir.path, display.name));
    ASSERT_TRUE(game.started());
    ASSERT_TRUE(wait_until(kLoading, [&] { return has_text(out, "Loading complete!") || !game.running(); }))
        << "no menu after " << kLoading.count() << " s";
    ASSERT_TRUE(game.running()) << std::ifstream(err).rdbuf();

    // The X server is killed once the menus are up. The game must then end by exiting with status
    // 1 and its own line, not by a signal.
    display.server->signal(SIGKILL);
    const auto status = game.wait_for_exit(kStep);
    ASSERT_TRUE(status.has_value()) << "the game did not end after its display went away";
    // The message carries the signal number when the game was ended by a signal, and 0 otherwise.
    EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_TRUE(has_text(err, "The connection to the display was lost: ending the game.")) << std::ifstream(err).rdbuf();
}
