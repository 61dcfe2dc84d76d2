/*
 * Opens SDL's video on an X11 or Wayland display, makes one window with an OpenGL 4.5 core
 * context, and feeds SDL's events to an application handler. SdlEventLoop::create checks the
 * environment and the chosen driver. create_window sets every GL attribute before the window
 * exists, then builds the window and then the context. run polls events and translates each into a
 * WindowEvent, calls about_to_wait, and then gives at most one redraw per pass. SdlWindow owns the
 * window and context, and SdlGuiBackend hands both to ImGui's SDL backend and a GL renderer. On
 * X11 a fatal display error tells the running handler, then ends the process without running exit
 * handlers.
 */
#include "platform/sdl_shell.hpp"

#include <SDL.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <backends/imgui_impl_sdl.h>
#include <epoxy/gl.h>
#include <imgui.h>

#include "platform/gl_gui_renderer.hpp"
#include "platform/leak_check.hpp"
#include "platform/sdl_keys.hpp"
#include "ui/gui.hpp"

namespace kest::platform {

namespace {

// Falls back to fixed text when SDL has no message, so an error string never ends with an empty
// reason.
std::string sdl_error() {
    const char* text = SDL_GetError();
    return text && *text ? text : "unknown error";
}

// The handler told when the X display goes away; set while a loop runs.
ApplicationHandler* display_watcher = nullptr;

// Xlib's fatal I/O error handler (its default prints a line and calls exit, which runs the audio
// library's clean-up under its running mixer). Xlib would exit if this returned, so it ends here.
int on_display_io_error(void*) {
    // std::_Exit skips atexit handlers and static destructors, and it need not flush stdio, so
    // every output stream is flushed first.
    if (display_watcher) display_watcher->display_lost();
    std::fflush(nullptr);
    std::_Exit(1);
}

// Installs the handler in the X library the window system loaded, looked up at run time so that
// the program needs no X library of its own (a Wayland session has none loaded: nothing to do).
void watch_x_display() {
    // RTLD_NOLOAD gives a handle only if libX11 is already in the process, so nothing new is
    // loaded, and dlclose only drops the reference this call added.
    void* xlib = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_NOLOAD);
    if (!xlib) return;
    using Handler = int (*)(void*);
    using SetHandler = Handler (*)(Handler);
    if (auto set = reinterpret_cast<SetHandler>(::dlsym(xlib, "XSetIOErrorHandler"))) set(&on_display_io_error);
    ::dlclose(xlib);  // still loaded by the window system
}

// Owns both handles and frees the context before the window it belongs to. Copying is deleted so
// each handle is freed once. The context is null until adopt_context.
class SdlWindow final : public Window {
public:
    SdlWindow(SDL_Window* window, SDL_GLContext context) : window_(window), context_(context) {}
    ~SdlWindow() override {
        if (context_) SDL_GL_DeleteContext(context_);
        if (window_) SDL_DestroyWindow(window_);
    }
    SdlWindow(const SdlWindow&) = delete;
    SdlWindow& operator=(const SdlWindow&) = delete;

    SDL_Window* native() const { return window_; }
    void adopt_context(SDL_GLContext context) { context_ = context; }
    SDL_GLContext context() const { return context_; }

    // Each side is at least 1, so a minimized window that reports 0×0 gives 1×1 to callers.
    std::pair<std::uint32_t, std::uint32_t> drawable_size() const override {
        int w = 0, h = 0;
        SDL_GL_GetDrawableSize(window_, &w, &h);
        return {static_cast<std::uint32_t>(std::max(w, 1)), static_cast<std::uint32_t>(std::max(h, 1))};
    }
    // The surface follows the window by itself; the viewport is set from its size every frame.
    void resize_surface(std::uint32_t, std::uint32_t) override {}
    void set_borderless_fullscreen(bool on) override {
        SDL_SetWindowFullscreen(window_, on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
    }
    // captured_ changes only when SDL accepts the mode, so a refused request is tried again on the
    // next call.
    void set_cursor_captured(bool captured) override {
        if (captured_ == captured) return;
        if (SDL_SetRelativeMouseMode(captured ? SDL_TRUE : SDL_FALSE) == 0) captured_ = captured;
    }
    // Needs the context current. Null GL strings become empty text, and empty shading language
    // versions are skipped.
    GpuDescription gpu_description() const override {
        auto text = [](const GLubyte* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : std::string(); };
        GpuDescription d{text(glGetString(GL_VENDOR)), text(glGetString(GL_RENDERER)), text(glGetString(GL_VERSION)), {}};
        GLint count = 0;
        glGetIntegerv(GL_NUM_SHADING_LANGUAGE_VERSIONS, &count);
        for (GLint i = 0; i < count; ++i) {
            auto version = text(glGetStringi(GL_SHADING_LANGUAGE_VERSION, static_cast<GLuint>(i)));
            if (!version.empty()) d.shading_language_versions.push_back(std::move(version));
        }
        return d;
    }
    // Unbinds any offscreen framebuffer and resets the scissor and the colour and depth masks,
    // since glClear obeys them. With sRGB writes off, the colour is stored as given.
    void clear_frame(float r, float g, float b, float a) override {
        const auto [w, h] = drawable_size();
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glViewport(0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h));
        glDisable(GL_SCISSOR_TEST);
        glDisable(GL_FRAMEBUFFER_SRGB);
        glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        glDepthMask(GL_TRUE);  // a clear honours the depth mask
        glClearColor(r, g, b, a);
        glClearDepth(1.0);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    }
    // SDL2's swap returns nothing, so no error can be reported here.
    std::optional<std::string> swap_buffers() override {
        SDL_GL_SwapWindow(window_);
        return std::nullopt;
    }
    std::optional<std::string> open_url(const std::string& url) override {
        if (SDL_OpenURL(url.c_str()) != 0) return sdl_error();
        return std::nullopt;
    }

private:
    SDL_Window* window_;
    SDL_GLContext context_;
    bool captured_ = false;
};

// attach starts the SDL platform backend before the renderer, and detach stops them in reverse.
// Events with no native pointer, such as the loop's own RedrawRequested, never reach ImGui.
class SdlGuiBackend final : public ui::GuiBackend {
public:
    explicit SdlGuiBackend(SdlWindow& window) : window_(window) {}
    void attach() override {
        ImGui_ImplSDL2_InitForOpenGL(window_.native(), window_.context());
        renderer_.attach();
    }
    void detach() override {
        renderer_.detach();
        ImGui_ImplSDL2_Shutdown();
    }
    void process_event(const WindowEvent& event) override {
        if (event.native) ImGui_ImplSDL2_ProcessEvent(static_cast<const SDL_Event*>(event.native));
    }
    void new_frame() override {
        renderer_.new_frame();
        ImGui_ImplSDL2_NewFrame();
    }
    void fonts_changed() override { renderer_.fonts_changed(); }
    void render(ImDrawData* draw_data) override { renderer_.render(draw_data); }

private:
    SdlWindow& window_;
    GlGuiRenderer renderer_;
};

// The game's own form of an SDL event; `Other` for those it does not use.
WindowEvent translate(const SDL_Event& e, SDL_Window* window) {
    // The result points at e, so it must not outlive the SDL_Event it came from.
    WindowEvent out{WindowEvent::Other{}, &e};
    switch (e.type) {
        case SDL_QUIT: out.kind = WindowEvent::CloseRequested{}; break;
        case SDL_WINDOWEVENT:
            switch (e.window.event) {
                case SDL_WINDOWEVENT_CLOSE: out.kind = WindowEvent::CloseRequested{}; break;
                // The resize carries the drawable size in pixels, not the window's size. On a
                // display scaled 2×, an 800×600 window gives 1600×1200. With no window yet it is
                // 0×0.
                case SDL_WINDOWEVENT_SIZE_CHANGED: {
                    int w = 0, h = 0;
                    if (window) SDL_GL_GetDrawableSize(window, &w, &h);
                    out.kind = WindowEvent::Resized{static_cast<std::uint32_t>(std::max(w, 0)),
                                                    static_cast<std::uint32_t>(std::max(h, 0))};
                    break;
                }
                case SDL_WINDOWEVENT_FOCUS_GAINED: out.kind = WindowEvent::Focused{true}; break;
                case SDL_WINDOWEVENT_FOCUS_LOST: out.kind = WindowEvent::Focused{false}; break;
                default: break;
            }
            break;
        case SDL_KEYDOWN:
        case SDL_KEYUP:
            out.kind = WindowEvent::KeyboardInput{key_from_scancode(e.key.keysym.scancode), e.type == SDL_KEYDOWN,
                                                  e.key.repeat != 0};
            break;
        case SDL_TEXTINPUT: out.kind = WindowEvent::TextInput{e.text.text}; break;
        case SDL_MOUSEWHEEL: {
            // A flipped device reports reversed steps; multiplying by −1 gives one sign convention
            // for both.
            const double flip = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0 : 1.0;
            // The window system reports wheel steps; it cannot tell lines from pixels.
            out.kind = WindowEvent::MouseWheel{e.wheel.preciseX * flip, e.wheel.preciseY * flip, true};
            break;
        }
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
            out.kind = WindowEvent::MouseInput{mouse_button_from_number(e.button.button), e.type == SDL_MOUSEBUTTONDOWN};
            break;
        // Absolute position only; the relative movement goes out separately in dispatch.
        case SDL_MOUSEMOTION: out.kind = WindowEvent::CursorMoved{double(e.motion.x), double(e.motion.y)}; break;
        default: break;
    }
    return out;
}

}  // namespace

std::variant<std::unique_ptr<SdlEventLoop>, std::string> SdlEventLoop::create() {
    // The window system is chosen from these; without any there is no desktop to open a window on
    // (and the window system would fall back to drivers that draw nowhere).
    auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value && *value;
    };
    // Checked before SDL_Init, so no SDL state exists to undo on this return.
    if (!set("DISPLAY") && !set("WAYLAND_DISPLAY") && !set("WAYLAND_SOCKET")) {
        return std::string("no X11 or Wayland display is reachable (DISPLAY and WAYLAND_DISPLAY are not set)");
    }
    // Ctrl+C and termination requests arrive as a close request, so they end the game cleanly.
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) return sdl_error();
    // The driver name may be null; the empty string then fails the check below.
    const std::string driver = SDL_GetCurrentVideoDriver() ? SDL_GetCurrentVideoDriver() : "";
    if (driver != "x11" && driver != "wayland") {
        // No loop object will own this initialization, so it is undone here.
        SDL_Quit();
        return "no X11 or Wayland display is reachable (the window system chose '" + driver + "')";
    }
    if (driver == "x11") watch_x_display();
    // From here the loop's destructor calls SDL_Quit, so the object owns SDL's initialization.
    return std::unique_ptr<SdlEventLoop>(new SdlEventLoop());
}

SdlEventLoop::~SdlEventLoop() { SDL_Quit(); }

void SdlEventLoop::exit(int status) {
    // Only the first status is kept: exit(2) and then exit(0) make run return 2.
    if (!exit_requested_) status_ = status;
    exit_requested_ = true;
}

void SdlEventLoop::dispatch(ApplicationHandler& app, const void* native) {
    const auto& e = *static_cast<const SDL_Event*>(native);
    // window_ stays null until create_window succeeds.
    app.window_event(*this, translate(e, static_cast<SDL_Window*>(window_)));
    // Motion goes out twice, as a window CursorMoved and as a relative device MouseMotion from
    // xrel/yrel.
    if (e.type == SDL_MOUSEMOTION) {
        app.device_event(DeviceEvent{DeviceEvent::MouseMotion{double(e.motion.xrel), double(e.motion.yrel)}});
    }
}

int SdlEventLoop::run(ApplicationHandler& app) {
    // Set for the whole of run, including resumed and exiting, so a lost display at any point
    // reaches this handler.
    display_watcher = &app;
    app.resumed(*this);
    SDL_Event event;
    while (!exit_requested_) {
        while (!exit_requested_ && SDL_PollEvent(&event)) dispatch(app, &event);
        if (exit_requested_) break;
        app.about_to_wait(*this);
        if (redraw_requested_ && !exit_requested_) {
            // Cleared before delivery, so a request_redraw made while redrawing schedules the next
            // frame.
            redraw_requested_ = false;
            app.window_event(*this, WindowEvent{WindowEvent::RedrawRequested{}, nullptr});
        }
    }
    // Any exit call made from exiting cannot change status_, because exit_requested_ is already
    // true.
    const int status = status_;
    app.exiting(*this);
    display_watcher = nullptr;
    return status;
}

std::variant<std::shared_ptr<Window>, std::string> SdlEventLoop::create_window(const WindowAttributes& attributes,
                                                                                 std::ostream& progress) {
    // The window system wants every attribute of the configuration and the context before the
    // window exists, so they are all set here; the progress lines keep their order.
    SDL_GL_ResetAttributes();
    SDL_GL_SetAttribute(SDL_GL_RED_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_GREEN_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_BLUE_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_ALPHA_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 24);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_MULTISAMPLEBUFFERS, 0);
    SDL_GL_SetAttribute(SDL_GL_MULTISAMPLESAMPLES, 0);
    // Matches clear_frame, which writes colours without sRGB conversion.
    SDL_GL_SetAttribute(SDL_GL_FRAMEBUFFER_SRGB_CAPABLE, 0);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 4);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 5);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, 0);
    SDL_GL_SetAttribute(SDL_GL_SHARE_WITH_CURRENT_CONTEXT, 0);

    SDL_Window* window = SDL_CreateWindow(attributes.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                          static_cast<int>(attributes.width), static_cast<int>(attributes.height),
                                          SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
    if (!window) return "failed to create the window: " + sdl_error();
    // Held at once so that any early return below destroys the window; the context is adopted
    // later for the same reason.
    auto holder = std::make_shared<SdlWindow>(window, nullptr);
    if (attributes.icon) {
        const auto& icon = *attributes.icon;
        // The surface uses the icon's pixel memory. Its pitch is width×4 bytes per RGBA row, so a
        // 32-pixel-wide icon has 128-byte rows. The surface is freed right after it is set.
        SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(
            const_cast<std::uint8_t*>(icon.pixels.data()), static_cast<int>(icon.width), static_cast<int>(icon.height),
            32, static_cast<int>(icon.width * 4), SDL_PIXELFORMAT_RGBA32);
        if (!surface) return std::string("Failed to load game icon.");
        SDL_SetWindowIcon(window, surface);
        SDL_FreeSurface(surface);
    }

    progress << "Creating surface...\n" << std::flush;
    int w = 0, h = 0;
    SDL_GetWindowSize(window, &w, &h);
    // A window with zero width or height, such as a requested size of 0, fails here.
    if (w <= 0 || h <= 0) return std::string("failed to create the surface: the window has no size");

    progress << "Setting up context attributes...\n" << std::flush;
    progress << "Creating context and making current...\n" << std::flush;
    SDL_GLContext context = SDL_GL_CreateContext(window);
    if (!context) return "failed to create context: OpenGL 4.5 core profile is required (" + sdl_error() + ")";
    holder->adopt_context(context);
    // The context must be current before epoxy and glGetString are queried below.
    if (SDL_GL_MakeCurrent(holder->native(), context) != 0) return "failed to make the context current: " + sdl_error();
    keep_driver_loaded();

    progress << "Creating display...\n" << std::flush;
    // epoxy gives the version as major×10+minor, so 4.5 reads 45. An OpenGL ES context fails the
    // desktop check whatever its version.
    if (epoxy_gl_version() < 45 || !epoxy_is_desktop_gl()) {
        const auto* version = glGetString(GL_VERSION);
        return "OpenGL 4.5 with the core profile is required; the driver offers " +
               std::string(version ? reinterpret_cast<const char*>(version) : "an unknown version");
    }
    // Set only after every check passes; translate reads it for drawable sizes.
    window_ = holder->native();
    return std::shared_ptr<Window>(std::move(holder));
}

std::unique_ptr<ui::GuiBackend> SdlEventLoop::create_gui_backend(Window& window) {
    // Expects a window made by this loop's create_window, since the cast is unchecked.
    return std::make_unique<SdlGuiBackend>(static_cast<SdlWindow&>(window));
}

}  // namespace kest::platform
