#pragma once
// The window shell as the application object sees it: the event loop that drives it and the one
// window with its OpenGL surface. The implementation over the window system lives beside this
// header; tests use their own.
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "assets/voxel_texture.hpp"
#include "platform/window_event.hpp"

namespace kest::ui {
class GuiBackend;
}

namespace kest::platform {

struct WindowAttributes {
    std::string title;
    std::uint32_t width = 0, height = 0;  // inner size, logical pixels
    std::optional<RgbaImage> icon;        // top row first
};

struct GpuDescription {
    std::string vendor, renderer, version;
    std::vector<std::string> shading_language_versions;
};

class Window {
public:
    virtual ~Window() = default;
    // The drawable's size in physical pixels.
    virtual std::pair<std::uint32_t, std::uint32_t> drawable_size() const = 0;
    virtual void resize_surface(std::uint32_t width, std::uint32_t height) = 0;
    // Borderless fullscreen on the window's current monitor, or windowed.
    virtual void set_borderless_fullscreen(bool on) = 0;
    // Hidden and confined to the window (relative motion), or shown and free. A request the
    // window system refuses leaves the cursor as it was.
    virtual void set_cursor_captured(bool captured) = 0;
    virtual GpuDescription gpu_description() const = 0;
    // Starts the frame: the whole drawable cleared to the colour (not treated as sRGB) and the
    // depth to 1.0; stencil untouched.
    virtual void clear_frame(float r, float g, float b, float a) = 0;
    // Presents the frame; the error text when the window system refuses.
    virtual std::optional<std::string> swap_buffers() = 0;
    // Opens a link with the desktop's default handler; the error text on failure.
    virtual std::optional<std::string> open_url(const std::string& url) = 0;
};

class EventLoop {
public:
    virtual ~EventLoop() = default;
    // Ends the loop after the current event with this exit status for the program.
    virtual void exit(int status = 0) = 0;
    virtual bool exiting() const = 0;
    // Keeps frames coming: a redraw is delivered once the queue is drained.
    virtual void request_redraw() = 0;
    // The window with a current OpenGL 4.5 core context, printing the progress lines of the
    // surface and context steps to `progress`; or the error text.
    virtual std::variant<std::shared_ptr<Window>, std::string> create_window(const WindowAttributes& attributes,
                                                                               std::ostream& progress) = 0;
    // The GUI's adapter to this window's events and OpenGL context.
    virtual std::unique_ptr<ui::GuiBackend> create_gui_backend(Window& window) = 0;
};

// What the event loop drives, all on the main thread.
class ApplicationHandler {
public:
    virtual ~ApplicationHandler() = default;
    // Once, when the loop starts.
    virtual void resumed(EventLoop& loop) = 0;
    virtual void window_event(EventLoop& loop, const WindowEvent& event) = 0;
    virtual void device_event(const DeviceEvent& event) = 0;
    // The event queue is drained.
    virtual void about_to_wait(EventLoop& loop) = 0;
    // Once, when the loop ends.
    virtual void exiting(EventLoop& loop) = 0;
    // The connection to the display broke: the window system cannot go on, and the program ends
    // with status 1 as soon as this returns, without unwinding or running exit handlers (the audio
    // library's would race its own mixing thread). Save what must be saved; draw nothing.
    virtual void display_lost() {}
};

}  // namespace kest::platform
