#include "platform/gl_gui_renderer.hpp"

#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include "platform/leak_check.hpp"

namespace kest::platform {

bool GlGuiRenderer::attach() { return ImGui_ImplOpenGL3_Init("#version 410 core"); }

void GlGuiRenderer::detach() {
    ImGui_ImplOpenGL3_Shutdown();
    objects_made_ = false;
}

void GlGuiRenderer::new_frame() {
    ImGui_ImplOpenGL3_NewFrame();  // makes its GL objects, the font texture too, the first time
    objects_made_ = true;
}

void GlGuiRenderer::fonts_changed() {
    if (!objects_made_) return;
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui_ImplOpenGL3_CreateFontsTexture();
}

void GlGuiRenderer::render(ImDrawData* draw_data) {
    DriverLeakScope driver;  // draws make the driver compile variants it never frees
    ImGui_ImplOpenGL3_RenderDrawData(draw_data);
}

}  // namespace kest::platform
