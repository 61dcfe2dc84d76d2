#pragma once
// The immediate-mode GUI integration: one GUI context with the game's style and fonts, its
// adapter to the window (events in, shapes painted out), the pixels-per-point scale and the
// detection of clicks and drags that the frame answers with a sound.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/window_event.hpp"

struct ImGuiContext;
struct ImFont;
struct ImDrawData;

namespace kest::ui {

enum class TextStyle : std::uint8_t { Small, Body, Button, Heading, Monospace };

struct TextStyleSpec {
    TextStyle style;
    float size;  // points
    bool monospace;
};
inline constexpr std::array<TextStyleSpec, 5> text_styles{{
    {TextStyle::Small, 16.0f, false},
    {TextStyle::Body, 18.0f, false},
    {TextStyle::Button, 22.0f, false},
    {TextStyle::Heading, 24.0f, false},
    {TextStyle::Monospace, 22.0f, true},
}};

// Sizes, in points, that windows lay their widgets out with.
namespace metrics {
inline constexpr float slider_width = 150.0f;
inline constexpr float slider_rail_height = 28.0f;
inline constexpr float combo_width = 204.0f;
inline constexpr float icon_width = 22.0f;
inline constexpr float icon_width_inner = 18.0f;
inline constexpr float icon_spacing = 8.0f;
inline constexpr float interact_min = 24.0f;
inline constexpr float default_area_width = 720.0f;
inline constexpr float default_area_height = 600.0f;
}  // namespace metrics

// Feeds the GUI from a window and paints what it drew. Each call runs with the GUI's context
// current.
class GuiBackend {
public:
    virtual ~GuiBackend() = default;
    // Joins the GUI context when it is created and leaves it before it is destroyed.
    virtual void attach() = 0;
    virtual void detach() = 0;
    virtual void process_event(const WindowEvent& event) = 0;
    // Before each GUI frame: the display size and mouse position in the window's own pixels, the
    // framebuffer scale, the frame's time step and the input state.
    virtual void new_frame() = 0;
    // The font atlas was rebuilt: its texture must be made again.
    virtual void fonts_changed() = 0;
    virtual void render(ImDrawData* draw_data) = 0;
};

// A backend without a window: the display and the pointer are whatever its fields say. Tests drive
// the GUI through it with synthetic input; nothing is painted.
class HeadlessGuiBackend final : public GuiBackend {
public:
    float width = 1280.0f, height = 720.0f;  // pixels
    float mouse_x = -1.0e9f, mouse_y = -1.0e9f;  // pixels; far away means no pointer
    std::array<bool, 3> mouse_down{};            // left, right, middle
    std::string typed;                           // UTF-8 text handed to the GUI at the next frame
    // Declares what the game's OpenGL renderer declares (draw commands with vertex offsets, so one
    // window may hold more vertices than 16-bit indices reach), so the GUI lays out the same shapes.
    void attach() override;
    void detach() override {}
    void process_event(const WindowEvent&) override {}
    void new_frame() override;
    void fonts_changed() override {}
    void render(ImDrawData*) override {}
};

// A widget of the last pass as tests and tools find it: its visible text and where it lay, in
// points.
struct ItemRecord {
    std::string text;
    float min_x = 0.0f, min_y = 0.0f, max_x = 0.0f, max_y = 0.0f;
    bool enabled = true;
};

class Gui {
public:
    explicit Gui(std::unique_ptr<GuiBackend> backend);
    ~Gui();
    Gui(const Gui&) = delete;
    Gui& operator=(const Gui&) = delete;

    ImGuiContext* context() const { return context_; }
    GuiBackend& backend() { return *backend_; }
    void process_event(const WindowEvent& event);

    // Pixels per point: every size is given in points and drawn at this many pixels each. A
    // change takes effect from the next pass, when the fonts are rasterised anew at the new scale.
    float pixels_per_point() const { return pixels_per_point_; }
    void set_pixels_per_point(float ppp);

    ImFont* font(TextStyle style) const { return fonts_[static_cast<std::size_t>(style)]; }

    // One GUI frame: collects input, shows a central panel over the whole window without
    // background or margin, runs `body` inside it and keeps the shapes for painting.
    void run_pass(const std::function<void()>& body);
    // Whether the last pass saw a widget clicked, a drag begin or a drag end.
    bool interacted() const { return interacted_; }
    // Paints the last pass's shapes over the frame.
    void paint();

    // The integration whose context is current, if it is one of ours.
    static Gui* current();

    // While on, the game's widgets note themselves during each pass (cleared as a pass begins),
    // so that tests and tools can find a button by its text. Off by default: frames then record
    // nothing.
    void set_recording(bool on) { recording_ = on; }
    bool recording() const { return recording_; }
    const std::vector<ItemRecord>& items() const { return items_; }
    // Notes the GUI's last item under `text`, when recording.
    void record_last_item(std::string_view text);

private:
    void build_fonts();

    ImGuiContext* context_ = nullptr;
    std::unique_ptr<GuiBackend> backend_;
    float pixels_per_point_ = 1.0f;
    float fonts_built_for_ = 0.0f;
    std::array<ImFont*, text_styles.size()> fonts_{};
    std::uint32_t last_active_id_ = 0;
    bool was_dragging_ = false;
    bool interacted_ = false;
    bool has_shapes_ = false;
    bool recording_ = false;
    std::vector<ItemRecord> items_;
};

// What a script's GuiContext refers to: the GUI of one frame's pass on the thread that runs it.
// The frame revokes it when it ends, so a context a script kept is refused instead of drawing into
// a pass that is over (or a GUI that is gone).
struct GuiLease {
    Gui* gui = nullptr;
    std::thread::id thread = std::this_thread::get_id();
};

// Makes a GUI context current for a scope and puts the previous one back.
class ContextScope {
public:
    explicit ContextScope(ImGuiContext* context);
    ~ContextScope();
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;

private:
    ImGuiContext* previous_;
};

}  // namespace kest::ui
