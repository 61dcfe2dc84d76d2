#pragma once
// Paints the GUI's shapes with OpenGL: the GUI library's OpenGL 3 renderer, set up as the game
// uses it. Through it the GUI knows that draw commands may carry a vertex offset, so that a window
// holding more vertices than 16-bit indices reach (an inventory of thousands of slots) is split
// into several draws instead of failing the library's index check.
//
//   GlGuiRenderer renderer;  // with the GUI's context and an OpenGL 3.2+ context current:
//   renderer.attach();       // declares what the renderer can do
//   renderer.new_frame();    // before each GUI frame (makes its GL objects the first time)
//   renderer.render(ImGui::GetDrawData());
//   renderer.detach();       // while both contexts still exist
struct ImDrawData;

namespace kest::platform {

class GlGuiRenderer {
public:
    // False when the renderer's OpenGL functions could not be loaded.
    bool attach();
    void detach();
    void new_frame();
    // The font atlas was rebuilt: its texture is made again (once the renderer's objects exist).
    void fonts_changed();
    void render(ImDrawData* draw_data);

private:
    bool objects_made_ = false;
};

}  // namespace kest::platform
