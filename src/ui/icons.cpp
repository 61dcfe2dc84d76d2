#include "ui/icons.hpp"

#include <cstdint>

#include "assets/client_assets.hpp"
#include "ui/gui.hpp"

namespace kest::ui {

namespace {

const TextureIdentifier missing_icon("MissingIcon:Kestrunia");
const TextureIdentifier tooltip_icon("TooltipIcon:Kestrunia");

constexpr ImU32 tint_pressed = IM_COL32(160, 160, 160, 255);
constexpr ImU32 tint_hovered = IM_COL32(220, 220, 220, 255);
constexpr ImU32 no_texture = IM_COL32(255, 0, 255, 255);

// The GUI texture registered for the identifier.
std::optional<ImTextureID> gui_texture(const TextureIdentifier& texture, const ClientAssets* assets) {
    if (!assets) return std::nullopt;
    // The painter's id is the GL name of the texture's GUI view; 0 is a texture without one.
    auto registered = assets->get_gui_texture(texture);
    if (!registered || registered->id == 0) return std::nullopt;
    return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(registered->id));
}

void paint(const TextureIdentifier& texture, const ClientAssets* assets, ImU32 tint) {
    const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    ImDrawList* list = ImGui::GetWindowDrawList();
    if (auto id = get_icon_or_missing(texture, assets)) list->AddImage(*id, min, max, ImVec2(0, 1), ImVec2(1, 0), tint);
    else list->AddRectFilled(min, max, no_texture);
}

}  // namespace

std::optional<ImTextureID> get_icon_or_missing(const TextureIdentifier& texture, const ClientAssets* assets) {
    if (auto id = gui_texture(texture, assets)) return id;
    return gui_texture(missing_icon, assets);
}

void paint_icon(const TextureIdentifier& texture, const ClientAssets* assets) { paint(texture, assets, IM_COL32_WHITE); }

Response draw_icon(const TextureIdentifier& texture, std::optional<Sense> sense, const ClientAssets* assets, float width,
                   float height) {
    const ImVec2 size(width, height);
    Response r;
    const bool clickable = sense == Sense::Click;
    if (clickable) {
        r.clicked = ImGui::InvisibleButton(texture.identifier().c_str(), size);
        r.held = ImGui::IsItemActive();
    } else {
        ImGui::Dummy(size);
    }
    r.hovered = ImGui::IsItemHovered();
    ImU32 tint = IM_COL32_WHITE;
    if (clickable && r.held) tint = tint_pressed;
    else if (clickable && r.hovered) tint = tint_hovered;
    paint(texture, assets, tint);
    if (Gui* gui = Gui::current()) gui->record_last_item(texture.identifier());
    return r;
}

void tip(const std::string& text, const ClientAssets* assets) {
    ImGui::BeginGroup();
    draw_icon(tooltip_icon, std::nullopt, assets, 20.0f, 20.0f);
    ImGui::SameLine();
    ImGui::TextUnformatted("Tip");
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 360.0f);
    ImGui::TextUnformatted(text.c_str());
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
}

}  // namespace kest::ui
