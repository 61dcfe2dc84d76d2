#pragma once
// Small pieces of the GUI vocabulary that several windows share.
#include <string>

#include "ui/gui.hpp"

namespace kest::ui {

// "Frame Timing", "MS: " with the frame time in milliseconds (two decimals) and "FPS: " with
// its inverse (one decimal), as three lines.
std::string frame_timing_text(double delta_seconds);
void frame_timing_label(double delta_seconds);

// A system window: fixed identifier, no title bar, not resizable or movable, centred on the
// screen and sized by its content. The window ends with the scope on every path.
class SystemWindow {
public:
    explicit SystemWindow(const char* id, float default_width = 0.0f);
    ~SystemWindow();
    SystemWindow(const SystemWindow&) = delete;
    SystemWindow& operator=(const SystemWindow&) = delete;
    // False when the window is collapsed or clipped away: skip its content.
    explicit operator bool() const { return visible_; }

private:
    bool visible_ = false;
};

// Pushes a text style's font for a scope.
class FontScope {
public:
    FontScope(const Gui& gui, TextStyle style);
    ~FontScope();
    FontScope(const FontScope&) = delete;
    FontScope& operator=(const FontScope&) = delete;
};

// A button in the button text style, `width` points wide (0: fitted to its label).
bool button(const Gui& gui, const char* label, float width = 0.0f);

}  // namespace kest::ui
