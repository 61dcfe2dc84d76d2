/*
 * Wraps one GUI library context with the game's style, fonts and pixel scale. Every entry point
 * makes that context current through ContextScope and puts back whichever was current before.
 * `run_pass` first rebuilds the fonts when the pixels-per-point changed, and lets the backend
 * write the input in window pixels. It then converts that input to points and runs `body` in a
 * borderless panel covering the display. After rendering, it derives `interacted_` from how the
 * active widget changed. `paint` hands the rendered draw data to the backend, but only once a pass
 * has run. HeadlessGuiBackend stands in for a window with fixed input.
 */
#include "ui/gui.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <cfloat>
#include <cmath>
#include <cstdio>

#include "ui/pixel_font.hpp"

namespace kest::ui {

namespace {

// A colour given as premultiplied RGBA bytes, as the GUI (which blends straight alpha) wants it.
ImVec4 from_premultiplied(int r, int g, int b, int a) {
    // Straight alpha is recovered by dividing each channel by alpha: (27, 27, 27, 230) gives about
    // 0.117 per channel at alpha 0.902. Zero alpha gives black, and fmin caps a channel brighter
    // than its alpha at 1.
    const float alpha = static_cast<float>(a) / 255.0f;
    auto channel = [&](int c) { return alpha > 0.0f ? std::fmin(1.0f, static_cast<float>(c) / 255.0f / alpha) : 0.0f; };
    return {channel(r), channel(g), channel(b), alpha};
}

void install_style(ImGuiStyle& style) {
    ImGui::StyleColorsDark(&style);
    style.WindowRounding = 4.0f;
    style.ItemSpacing = ImVec2(8.0f, 4.0f);
    style.FramePadding = ImVec2(8.0f, 4.0f);
    // Half the slider rail: 14 points.
    style.GrabMinSize = metrics::slider_rail_height * 0.5f;
    style.Colors[ImGuiCol_WindowBg] = from_premultiplied(27, 27, 27, 230);
    style.Colors[ImGuiCol_PopupBg] = from_premultiplied(27, 27, 27, 230);
}

}  // namespace

// The previous context is captured before the switch so that the destructor can restore it.
ContextScope::ContextScope(ImGuiContext* context) : previous_(ImGui::GetCurrentContext()) {
    ImGui::SetCurrentContext(context);
}
ContextScope::~ContextScope() { ImGui::SetCurrentContext(previous_); }

void HeadlessGuiBackend::attach() { ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset; }

void HeadlessGuiBackend::new_frame() {
    ImGuiIO& io = ImGui::GetIO();
    // Display size and mouse stay in pixels here; run_pass converts them to points afterwards.
    io.DisplaySize = ImVec2(width, height);
    io.DisplayFramebufferScale = ImVec2(1.0f, 1.0f);
    // A fixed 60-frames-per-second step makes headless passes independent of wall time.
    io.DeltaTime = 1.0f / 60.0f;
    io.MousePos = ImVec2(mouse_x, mouse_y);
    for (std::size_t i = 0; i < mouse_down.size(); ++i) io.MouseDown[i] = mouse_down[i];
    if (!typed.empty()) io.AddInputCharactersUTF8(typed.c_str());
    // Typed text is handed over once and then cleared, so it is not typed again on the next frame.
    typed.clear();
}

Gui::Gui(std::unique_ptr<GuiBackend> backend) : backend_(std::move(backend)) {
    // Entered with no context current and left by restoring the caller's context, so constructing
    // a Gui leaves the current context unchanged.
    ContextScope scope(nullptr);
    context_ = ImGui::CreateContext();
    ImGui::SetCurrentContext(context_);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // window placement is not remembered between runs
    io.LogFilename = nullptr;
    // Gui::current reads this back from whichever context is current.
    io.UserData = this;  // lets widgets find the integration of the current context
    install_style(ImGui::GetStyle());
    backend_->attach();
    build_fonts();
}

Gui::~Gui() {
    ContextScope scope(context_);
    backend_->detach();  // with the context still alive
    // The backend is released before the context it was attached to is destroyed.
    backend_.reset();
    ImGui::DestroyContext(context_);
    ImGui::SetCurrentContext(nullptr);
}

void Gui::process_event(const WindowEvent& event) {
    ContextScope scope(context_);
    backend_->process_event(event);
}

void Gui::set_pixels_per_point(float ppp) {
    // Non-finite, zero and negative scales are ignored, so the divisions by the scale in run_pass
    // never divide by zero.
    if (std::isfinite(ppp) && ppp > 0.0f) pixels_per_point_ = ppp;
}

void Gui::build_fonts() {
    ImGuiIO& io = ImGui::GetIO();
    ImFontAtlas& atlas = *io.Fonts;
    atlas.Clear();
    const auto ttf = pixel_font_ttf();
    const float ppp = pixels_per_point_;
    // fonts_[i] is filled in text_styles order while font() indexes it by the enum value, so
    // text_styles must list the styles in enum order.
    for (std::size_t i = 0; i < text_styles.size(); ++i) {
        const auto& spec = text_styles[i];
        // For example Body (18 points) at 1.5 pixels per point is rasterised at 27 pixels.
        const float pixels = std::round(spec.size * ppp);
        ImFontConfig pixel;
        // The atlas does not take ownership of the font bytes, so it will not free them.
        pixel.FontDataOwnedByAtlas = false;
        pixel.OversampleH = pixel.OversampleV = 1;
        pixel.PixelSnapH = true;
        // Monospace at 1.5 pixels per point: 33 pixels with a fixed advance of round(19.8) = 20.
        if (spec.monospace) pixel.GlyphMinAdvanceX = pixel.GlyphMaxAdvanceX = std::round(pixels * 0.6f);
        std::snprintf(pixel.Name, sizeof pixel.Name, "pixel_font, %.0fpx", pixels);
        fonts_[i] = atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(ttf.data()), static_cast<int>(ttf.size()),
                                               pixels, &pixel);
        // The GUI's own font fills in every character the pixel font lacks.
        ImFontConfig fallback;
        fallback.MergeMode = true;
        fallback.SizePixels = pixels;
        fallback.GlyphMinAdvanceX = pixel.GlyphMinAdvanceX;
        // Proportional styles leave the fallback's advance uncapped; monospace ones keep it at the
        // pixel font's fixed width.
        fallback.GlyphMaxAdvanceX = spec.monospace ? pixel.GlyphMaxAdvanceX : FLT_MAX;
        atlas.AddFontDefault(&fallback);
    }
    atlas.Build();
    // Must follow Build, which fills in the font pointers.
    io.FontDefault = font(TextStyle::Body);
    io.FontGlobalScale = 1.0f / ppp;  // glyphs are rasterised at pixel size, laid out in points
    fonts_built_for_ = ppp;
    // Only called once the backend exists.
    if (backend_) backend_->fonts_changed();
}

void Gui::run_pass(const std::function<void()>& body) {
    ContextScope scope(context_);
    // Starts at 0, but the constructor already built fonts for the initial scale, so a rebuild
    // happens only after set_pixels_per_point changes the scale.
    if (fonts_built_for_ != pixels_per_point_) build_fonts();
    ImGuiIO& io = ImGui::GetIO();
    backend_->new_frame();
    // The backend speaks window pixels; the GUI lays out in points.
    const float ppp = pixels_per_point_;
    // For example 1280 x 720 pixels at 2 pixels per point become a 640 x 360 point display with
    // framebuffer scale 2.
    io.DisplaySize = ImVec2(io.DisplaySize.x / ppp, io.DisplaySize.y / ppp);
    io.DisplayFramebufferScale = ImVec2(io.DisplayFramebufferScale.x * ppp, io.DisplayFramebufferScale.y * ppp);
    // An invalid (absent) pointer position is left as it is, so it stays invalid after scaling.
    if (ImGui::IsMousePosValid(&io.MousePos)) io.MousePos = ImVec2(io.MousePos.x / ppp, io.MousePos.y / ppp);
    // NewFrame needs a positive time step.
    if (io.DeltaTime <= 0.0f) io.DeltaTime = 1.0e-4f;

    // Cleared before the body runs, so the items are those of this pass alone.
    items_.clear();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.0f, 0.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    constexpr ImGuiWindowFlags central = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
                                         ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                                         ImGuiWindowFlags_NoBringToFrontOnFocus |
                                         ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav;
    ImGui::Begin("##CentralPanel", nullptr, central);
    // Both style variables only need to hold while Begin sets up the panel, so they are popped at
    // once and the body's own windows keep the normal padding and border.
    ImGui::PopStyleVar(2);
    body();
    ImGui::End();
    ImGui::Render();

    // A widget that stops being the active one was released: a click or the end of a drag. A
    // drag begins when the pointer, held on a widget or a window, passes the drag threshold.
    const ImGuiContext& g = *context_;
    // For example a button active on the last pass and no longer active now was released over or
    // off it.
    const bool released = last_active_id_ != 0 && g.ActiveId != last_active_id_;
    const bool dragging = g.ActiveId != 0 && ImGui::IsMouseDragging(ImGuiMouseButton_Left);
    // A drag counts only on the first pass past the threshold, so a held drag reports once at its
    // start and once more at its release.
    interacted_ = released || (dragging && !was_dragging_);
    was_dragging_ = dragging;
    last_active_id_ = g.ActiveId;
    // Until the first pass there is no draw data for paint to hand over.
    has_shapes_ = true;
}

Gui* Gui::current() {
    if (!ImGui::GetCurrentContext()) return nullptr;
    // The context's user data is set to its Gui by the constructor.
    return static_cast<Gui*>(ImGui::GetIO().UserData);
}

void Gui::record_last_item(std::string_view text) {
    if (!recording_) return;
    const ImGuiContext& g = *context_;
    const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    // The rectangle is in points, because the display was scaled before the pass. An item is
    // marked disabled from the item flags in effect when it was drawn.
    items_.push_back({std::string(text), min.x, min.y, max.x, max.y, (g.CurrentItemFlags & ImGuiItemFlags_Disabled) == 0});
}

void Gui::paint() {
    if (!has_shapes_) return;
    ContextScope scope(context_);
    // The draw data is that of the last ImGui::Render, in run_pass.
    backend_->render(ImGui::GetDrawData());
}

}  // namespace kest::ui
