#pragma once
// The GUI fed by synthetic input, as the headless backend feeds it, and painted by the game's own
// OpenGL renderer into whatever framebuffer is bound. Needs a current OpenGL context (GlTest).
#include "platform/gl_gui_renderer.hpp"
#include "ui/gui.hpp"

namespace kest::test {

class GlGuiBackend final : public ui::GuiBackend {
public:
    ui::HeadlessGuiBackend input;  // display size, pointer and typed text
    bool attached = false;         // the renderer loaded its OpenGL functions

    // The renderer alone declares what it can draw: the headless input backend is not asked.
    void attach() override { attached = renderer_.attach(); }
    void detach() override { renderer_.detach(); }
    void process_event(const WindowEvent& event) override { input.process_event(event); }
    void new_frame() override {
        renderer_.new_frame();
        input.new_frame();
    }
    void fonts_changed() override { renderer_.fonts_changed(); }
    void render(ImDrawData* draw_data) override { renderer_.render(draw_data); }

private:
    platform::GlGuiRenderer renderer_;
};

}  // namespace kest::test
