#pragma once
// The window shell over the window system: the event loop, the window with its OpenGL 4.5 core
// context, and the GUI's adapter to both.
#include <memory>
#include <string>
#include <variant>

#include "platform/window.hpp"

namespace kest::platform {

class SdlEventLoop final : public EventLoop {
public:
    // Connects to the display; the window system's error text when there is none.
    static std::variant<std::unique_ptr<SdlEventLoop>, std::string> create();
    ~SdlEventLoop() override;
    SdlEventLoop(const SdlEventLoop&) = delete;
    SdlEventLoop& operator=(const SdlEventLoop&) = delete;

    // Drives `app` until it asks to exit; gives the exit status it asked for.
    int run(ApplicationHandler& app);

    void exit(int status) override;
    bool exiting() const override { return exit_requested_; }
    void request_redraw() override { redraw_requested_ = true; }
    std::variant<std::shared_ptr<Window>, std::string> create_window(const WindowAttributes& attributes,
                                                                       std::ostream& progress) override;
    std::unique_ptr<ui::GuiBackend> create_gui_backend(Window& window) override;

private:
    SdlEventLoop() = default;
    void dispatch(ApplicationHandler& app, const void* native);

    void* window_ = nullptr;  // the window made last, for the size of its resize events
    bool exit_requested_ = false;
    bool redraw_requested_ = false;
    int status_ = 0;
};

}  // namespace kest::platform
