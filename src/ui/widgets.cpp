/*
 * General widgets for the GUI: a frame-time overlay, the centred system window, recorded buttons,
 * rows of equal-width buttons, a wrapping text routine and the window header. Widgets that take a
 * Gui push its fonts through FontScope. Several of them, buttons and headers among them, report
 * their visible label to the current Gui's recorder after drawing. The button rows measure every
 * label with widest_button first and then lay out each row with lay_row, so all columns in one
 * call share one minimum width. SystemWindow must outlive the window's contents, since ImGui::End
 * runs in its destructor.
 */
#include "ui/widgets.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace kest::ui {

// Example: 0.016 seconds gives "MS: 16.00" and "FPS: 62.5"; 128 bytes hold all three lines.
std::string frame_timing_text(double delta_seconds) {
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, "Frame Timing\nMS: %.2f\nFPS: %.1f", delta_seconds * 1000.0, 1.0 / delta_seconds);
    return buffer;
}

void frame_timing_label(double delta_seconds) {
    // Over every window, in the top left corner: the menus cover the screen's middle.
    const std::string text = frame_timing_text(delta_seconds);
    // Drawn at a fixed 4-point margin on the foreground list. A black backdrop extends 2 points
    // past the text on each side, and its alpha of 160 lets the scene show through.
    const ImVec2 at(4.0f, 4.0f);
    const ImVec2 size = ImGui::CalcTextSize(text.c_str());
    ImDrawList& draw = *ImGui::GetForegroundDrawList();
    draw.AddRectFilled(ImVec2(at.x - 2.0f, at.y - 2.0f), ImVec2(at.x + size.x + 2.0f, at.y + size.y + 2.0f),
                       IM_COL32(0, 0, 0, 160));
    draw.AddText(at, IM_COL32(255, 255, 255, 255), text.c_str());
}

SystemWindow::SystemWindow(const char* id, float default_width) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    // Centred on the main viewport every frame, with the pivot at the window's middle; the flags
    // leave no way to move or resize it.
    ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    // The width is only a lower bound; auto-resize may grow the window past it.
    if (default_width > 0.0f) ImGui::SetNextWindowSizeConstraints(ImVec2(default_width, 0.0f), ImVec2(FLT_MAX, FLT_MAX));
    constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                       ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                                       ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings;
    // Opaque, and in front of every other window each frame: in game the interface that scripts draw
    // (the crosshair, say) would otherwise show on or through it.
    // An open popup (a setting's list of options) stays above its window.
    ImVec4 background = ImGui::GetStyleColorVec4(ImGuiCol_WindowBg);
    // Only the alpha of a copy of the style colour is forced, and the colour is popped right after
    // Begin, so other windows keep their own background.
    background.w = 1.0f;
    ImGui::PushStyleColor(ImGuiCol_WindowBg, background);
    // ImGui needs End even when Begin returns false, so the destructor calls End unconditionally
    // and visible_ keeps Begin's answer.
    visible_ = ImGui::Begin(id, nullptr, flags);
    ImGui::PopStyleColor();
    // The last window in ImGui's list is the front-most one. When that is a popup or tooltip, this
    // window stays where it is, so the popup remains above it.
    const ImGuiWindow* front = GImGui->Windows.back();
    if (!(front->Flags & (ImGuiWindowFlags_Popup | ImGuiWindowFlags_Tooltip)))
        ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
}

SystemWindow::~SystemWindow() { ImGui::End(); }

void record_last_item(std::string_view text) {
    if (Gui* current = Gui::current()) current->record_last_item(text);
}

FontScope::FontScope(const Gui& gui, TextStyle style) { ImGui::PushFont(gui.font(style)); }
FontScope::~FontScope() { ImGui::PopFont(); }

// Example: "Delete##world3" records "Delete"; a label without "##" is recorded whole.
bool button(const Gui& gui, const char* label, float width) {
    FontScope font(gui, TextStyle::Button);
    const bool clicked = ImGui::Button(label, ImVec2(width, 0.0f));
    if (Gui* current = Gui::current(); current && current->recording()) {
        const std::string_view text(label);
        current->record_last_item(text.substr(0, text.find("##")));
    }
    return clicked;
}

namespace {

// The width of the widest button, its label whole.
float widest_button(const Gui& gui, std::span<const ColumnButton> buttons) {
    FontScope font(gui, TextStyle::Button);
    float widest = 0.0f;
    for (const ColumnButton& b : buttons)
        widest = std::max(widest, ImGui::CalcTextSize(b.label, nullptr, true).x + ImGui::GetStyle().FramePadding.x * 2.0f);
    return widest;
}

// One row of equal columns across `width`, each at least `widest`; gives the index clicked.
std::optional<std::size_t> lay_row(const Gui& gui, std::span<const ColumnButton> buttons, float width, float widest) {
    if (buttons.empty()) return std::nullopt;
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    // Example: width 300, three buttons, spacing 8 gives (300-16)/3, about 94.7 per column. With a
    // widest label of 120, each column is 120 and the row runs to 376, past width.
    const float column = std::max(widest, (width - spacing * static_cast<float>(buttons.size() - 1)) /
                                              static_cast<float>(buttons.size()));
    std::optional<std::size_t> clicked;
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        if (i > 0) ImGui::SameLine();
        ImGui::BeginDisabled(!buttons[i].enabled);
        // Every button is drawn even after one was clicked; the last click wins.
        if (button(gui, buttons[i].label, column)) clicked = i;
        ImGui::EndDisabled();
    }
    return clicked;
}

}  // namespace

std::optional<std::size_t> button_row(const Gui& gui, std::initializer_list<ColumnButton> buttons, float width) {
    // A label never gets clipped: the columns (and the row) widen to the longest one.
    const std::span<const ColumnButton> all(buttons.begin(), buttons.size());
    // initializer_list elements are contiguous, so the span views them in place.
    return lay_row(gui, all, width, widest_button(gui, all));
}

float button_row_width(const Gui& gui, std::span<const ColumnButton> buttons) {
    if (buttons.empty()) return 0.0f;
    const auto n = static_cast<float>(buttons.size());
    // The width the row takes when no column widens beyond the widest label.
    return widest_button(gui, buttons) * n + ImGui::GetStyle().ItemSpacing.x * (n - 1.0f);
}

std::optional<std::size_t> wrapping_button_row(const Gui& gui, std::span<const ColumnButton> buttons, float width) {
    const float widest = widest_button(gui, buttons);
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    std::size_t per_row = std::max<std::size_t>(buttons.size(), 1);
    while (per_row > 1 && widest * static_cast<float>(per_row) + spacing * static_cast<float>(per_row - 1) > width) --per_row;
    std::optional<std::size_t> clicked;
    for (std::size_t start = 0; start < buttons.size(); start += per_row) {
        const auto row = buttons.subspan(start, std::min(per_row, buttons.size() - start));
        // Every row, including a shorter last one, spreads over the full width, so in the example
        // above the last two columns get (330-8)/2 = 161 each. The row's index is offset by start.
        if (auto i = lay_row(gui, row, width, widest)) clicked = start + *i;
    }
    return clicked;
}

// Lays out and draws the text itself, breaking at newlines and, when a wrap position is pushed, at
// words. It then reserves the measured rectangle as one item.
void text(std::string_view text) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return;
    const ImGuiContext& g = *GImGui;
    ImFont* font = g.Font;
    // CalcWordWrapPositionA takes a scale relative to the font's own size, while CalcTextSizeA and
    // AddText take the size itself.
    const float size = g.FontSize, scale = size / font->FontSize;
    const ImVec2 pos(window->DC.CursorPos.x, window->DC.CursorPos.y + window->DC.CurrLineTextBaseOffset);
    const bool wrap = window->DC.TextWrapPos >= 0.0f;
    const float wrap_width = wrap ? ImGui::CalcWrapWidthForPos(window->DC.CursorPos, window->DC.TextWrapPos) : 0.0f;
    const ImU32 colour = ImGui::GetColorU32(ImGuiCol_Text);
    const ImRect clip = window->ClipRect;

    const char* const end = text.data() + text.size();
    const char* line = text.data();
    float width = 0.0f;
    int lines = 0;
    for (;;) {
        const auto* found = static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
        const char* const hard_end = found ? found : end;
        const char* s = line;
        do {
            const char* e = hard_end;
            if (wrap) {
                e = font->CalcWordWrapPositionA(scale, s, hard_end, wrap_width);
                if (e == s && s < hard_end) {  // not even one character fits: one a line
                    unsigned int c = 0;
                    // ImTextCharFromUtf8 gives the byte length of that UTF-8 character; forcing at
                    // least 1 guarantees the loop advances.
                    e = s + std::max(1, ImTextCharFromUtf8(&c, s, hard_end));
                }
            }
            width = std::max(width, font->CalcTextSizeA(size, FLT_MAX, 0.0f, s, e).x);
            // Lines are stacked at the font size, with no extra line spacing.
            const float y = pos.y + static_cast<float>(lines) * size;
            // Lines outside the window's clip rectangle are not submitted but still count toward
            // the height, as does an empty line.
            if (y + size > clip.Min.y && y < clip.Max.y && s < e) window->DrawList->AddText(font, size, ImVec2(pos.x, y), colour, s, e);
            ++lines;
            s = e;
            if (wrap && s < hard_end) {  // a wrapped line does not start with the blanks it broke at
                while (s < hard_end && (*s == ' ' || *s == '\t')) ++s;
                // When only blanks are left after a break, no empty line is added for them.
                if (s == hard_end) break;
            }
        } while (s < hard_end);
        // Text without any break still makes one line, so an empty string reserves one line's
        // height.
        if (!found || found + 1 == end) break;  // a final line break starts no further line
        line = found + 1;
    }
    const ImRect bb(pos, ImVec2(pos.x + width, pos.y + static_cast<float>(lines) * size));
    // ItemSize advances the cursor, and ItemAdd with id 0 registers a non-interactive item, so
    // last-item queries see the text afterwards.
    ImGui::ItemSize(bb.GetSize(), 0.0f);
    ImGui::ItemAdd(bb, 0);
}

void centred_text(const std::string& text, float width) {
    const float x = ImGui::GetCursorPosX();
    std::size_t start = 0;
    for (;;) {
        // A npos result from find is clamped to the size, which marks the last line.
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const char* begin = text.data() + start;
        const float line = ImGui::CalcTextSize(begin, text.data() + end).x;
        // Example: with width 200, a 120-point line starts 40 points in; a line wider than width
        // starts at x.
        ImGui::SetCursorPosX(x + std::max(0.0f, (width - line) * 0.5f));
        ImGui::TextUnformatted(begin, text.data() + end);
        if (end == text.size()) break;
        start = end + 1;
    }
}

Response WindowHeader::ui(const Gui& gui, float centre_width) const {
    static const char* const help_mark = " (?)";
    ImGui::Separator();
    Response r;
    {
        FontScope font(gui, TextStyle::Heading);
        // The " (?)" mark appears only when there is a tooltip to open.
        const std::string heading = tooltip ? title + help_mark : title;
        const float icon_size = 24.0f;
        const float spacing = ImGui::GetStyle().ItemSpacing.x;
        if (centre_width > 0.0f) {
            // The centred row is the icon plus spacing plus the heading, so the whole group sits
            // in the middle of centre_width.
            const float row = (icon ? icon_size + spacing : 0.0f) + ImGui::CalcTextSize(heading.c_str()).x;
            ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (centre_width - row) * 0.5f));
        }
        ImGui::BeginGroup();
        if (icon) {
            // The invisible button reserves the icon's 24-point square in the layout.
            ImGui::InvisibleButton("##header_icon", ImVec2(icon_size, icon_size));
            paint_icon(*icon, assets);
            ImGui::SameLine();
        }
        const float text_height = ImGui::GetTextLineHeight();
        // Example: 18-point text beside the 24-point icon moves down 3 points.
        if (icon && text_height < icon_size) ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (icon_size - text_height) * 0.5f);
        ImGui::TextUnformatted(heading.c_str());
        ImGui::EndGroup();
    }
    // After EndGroup the last item is the whole group, so hovering either the icon or the title
    // counts.
    r.hovered = ImGui::IsItemHovered();
    // The title is recorded without the " (?)" mark.
    if (Gui* current = Gui::current()) current->record_last_item(title);
    ImGui::Separator();
    if (r.hovered && tooltip) {
        ImGui::BeginTooltip();
        tip(*tooltip, assets);
        ImGui::EndTooltip();
    }
    return r;
}

}  // namespace kest::ui
