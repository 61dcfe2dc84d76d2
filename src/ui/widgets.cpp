#include "ui/widgets.hpp"

#include <imgui.h>

#include <cfloat>
#include <cstdio>

namespace kest::ui {

std::string frame_timing_text(double delta_seconds) {
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, "Frame Timing\nMS: %.2f\nFPS: %.1f", delta_seconds * 1000.0, 1.0 / delta_seconds);
    return buffer;
}

void frame_timing_label(double delta_seconds) { ImGui::TextUnformatted(frame_timing_text(delta_seconds).c_str()); }

SystemWindow::SystemWindow(const char* id, float default_width) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    if (default_width > 0.0f) ImGui::SetNextWindowSizeConstraints(ImVec2(default_width, 0.0f), ImVec2(FLT_MAX, FLT_MAX));
    constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                       ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                                       ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings;
    visible_ = ImGui::Begin(id, nullptr, flags);
}

SystemWindow::~SystemWindow() { ImGui::End(); }

FontScope::FontScope(const Gui& gui, TextStyle style) { ImGui::PushFont(gui.font(style)); }
FontScope::~FontScope() { ImGui::PopFont(); }

bool button(const Gui& gui, const char* label, float width) {
    FontScope font(gui, TextStyle::Button);
    return ImGui::Button(label, ImVec2(width, 0.0f));
}

}  // namespace kest::ui
