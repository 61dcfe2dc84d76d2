/*
 * Draws an ImGui window that edits a LightingSettings in place each frame: simulation toggles, the
 * frames between iterations, the decay rate, and the sun, zenith and horizon colours with the
 * sun's intensity.
 */
#include <imgui.h>

#include "lighting.hpp"

namespace kest {

void lighting_tools_window(LightingSettings& s) {
    if (ImGui::Begin("Lighting Tools")) {
        ImGui::TextUnformatted("Simulation");
        ImGui::Checkbox("Flashlight", &s.flashlight);
        ImGui::Checkbox("Simulate", &s.simulate);
        // The setting is an unsigned 64-bit count but the slider edits an int, so values above 500
        // show as 500. They are written back only when the slider reports a change.
        int frames = static_cast<int>(s.frames_between > 500 ? 500 : s.frames_between);
        if (ImGui::SliderInt("X frames between iterations", &frames, 0, 500))
            s.frames_between = static_cast<std::uint64_t>(frames);
        ImGui::SliderFloat("Decay Rate", &s.decay_rate, 0.8f, 0.99f);
        ImGui::TextUnformatted("Sun");
        // ColorEdit3 edits three consecutive floats starting at x. "##sun" gives an ID with no
        // visible label.
        ImGui::ColorEdit3("##sun", &s.sun_color.x, ImGuiColorEditFlags_NoInputs);
        ImGui::SliderFloat("Sun Intensity", &s.sun_intensity, 0.0f, 5.0f);
        ImGui::TextUnformatted("Zenith");
        ImGui::ColorEdit3("##zenith", &s.zenith_color.x, ImGuiColorEditFlags_NoInputs);
        ImGui::TextUnformatted("Horizon");
        ImGui::ColorEdit3("##horizon", &s.horizon_color.x, ImGuiColorEditFlags_NoInputs);
    }
    // End pairs with Begin whether or not the window is collapsed.
    ImGui::End();
}

}  // namespace kest
