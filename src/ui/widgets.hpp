#pragma once
// Small pieces of the GUI vocabulary that several windows share.
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ui/gui.hpp"
#include "ui/icons.hpp"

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

// Notes the current GUI's last item under `text` while it records (tests and tools find widgets
// by these texts).
void record_last_item(std::string_view text);

// Pushes a text style's font for a scope.
class FontScope {
public:
    FontScope(const Gui& gui, TextStyle style);
    ~FontScope();
    FontScope(const FontScope&) = delete;
    FontScope& operator=(const FontScope&) = delete;
};

// A button in the button text style, `width` points wide (0: fitted to its label). Text after
// "##" in the label only identifies it, so a button whose text changes can keep its identity
// ("Save###save", "Overwrite###save").
bool button(const Gui& gui, const char* label, float width = 0.0f);

struct ColumnButton {
    const char* label;
    bool enabled = true;
};
// One row of equal columns across `width` points, each filled by its button; wider when a label
// would not fit its column. Gives the index of the button clicked this frame, if any.
std::optional<std::size_t> button_row(const Gui& gui, std::initializer_list<ColumnButton> buttons, float width);
// The same row where the buttons fit `width` with their whole labels; where they do not (a narrow
// screen at a large interface scale), as many to a row as fit, in order, each row of equal columns
// across `width`. Never wider than `width` while one button fits it.
std::optional<std::size_t> wrapping_button_row(const Gui& gui, std::span<const ColumnButton> buttons, float width);
// The narrowest width that holds the buttons in one row with their whole labels.
float button_row_width(const Gui& gui, std::span<const ColumnButton> buttons);

// Text in the current font and colour as one text item at the cursor, wrapped where the GUI wraps
// text (the position PushTextWrapPos set; none by default). Only the lines inside the clipping
// rectangle are drawn: the GUI draws a wrapped text glyph by glyph in one piece, and a long one
// needs more vertices than its 16-bit indices reach. Use it for every text of unbounded length.
void text(std::string_view text);

// Text in the current font, each line centred within `width` points from the cursor.
void centred_text(const std::string& text, float width);

// The top of a system window: an optional 24-point icon and the title as a heading, between two
// separators, with a hint on hover when a tooltip is given. With a width, the row is centred in it.
struct WindowHeader {
    std::string title;
    IconLookup assets;
    std::optional<TextureIdentifier> icon;
    std::optional<std::string> tooltip;

    Response ui(const Gui& gui, float centre_width = 0.0f) const;
};

}  // namespace kest::ui
