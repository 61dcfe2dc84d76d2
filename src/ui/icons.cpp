/*
 * Resolves texture identifiers to GUI image ids and draws them. IconLookup asks the client assets
 * when it holds them, else the client resources, and treats a missing entry or id 0 as no image.
 * get_icon_or_missing falls back to the missing icon, and paint_rect draws whatever it finds
 * flipped vertically, or a magenta square. draw_icon reserves the item's space, chooses a tint
 * from the pointer state, and paints over the item's rectangle. When recording, it also notes the
 * item under the texture's identifier.
 */
#include "ui/icons.hpp"

#include <cstdint>

#include "assets/client_assets.hpp"
#include "client_resources.hpp"
#include "ui/gui.hpp"
#include "ui/widgets.hpp"

namespace kest::ui {

namespace {

const TextureIdentifier missing_icon("MissingIcon:Kestrunia");
const TextureIdentifier tooltip_icon("TooltipIcon:Kestrunia");

// Multiplying by these darkens the image to about 63 % while pressed and 86 % while hovered.
constexpr ImU32 tint_pressed = IM_COL32(160, 160, 160, 255);
constexpr ImU32 tint_hovered = IM_COL32(220, 220, 220, 255);

// The painter's id is the GL name of the texture's GUI view; 0 is a texture without one.
std::optional<ImTextureID> painter_id(std::optional<std::uint64_t> id) {
    if (!id || *id == 0) return std::nullopt;
    // The GL name is carried inside the pointer-sized texture id through uintptr_t.
    return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(*id));
}

void paint(const TextureIdentifier& texture, IconLookup assets, ImU32 tint) {
    paint_rect(ImGui::GetWindowDrawList(), texture, assets, ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), tint);
}

}  // namespace

std::optional<ImTextureID> IconLookup::find(const TextureIdentifier& texture) const {
    // Each constructor sets at most one source, so only one of the two branches can apply.
    if (assets_) {
        auto registered = assets_->get_gui_texture(texture);
        return painter_id(registered ? std::optional<std::uint64_t>(registered->id) : std::nullopt);
    }
    if (resources_) return painter_id(resources_->get_gui_texture(texture));
    return std::nullopt;
}

std::optional<ImTextureID> get_icon_or_missing(const TextureIdentifier& texture, IconLookup assets) {
    if (auto id = assets.find(texture)) return id;
    return assets.find(missing_icon);
}

void paint_rect(ImDrawList* list, const TextureIdentifier& texture, IconLookup assets, ImVec2 min, ImVec2 max,
                ImU32 tint) {
    constexpr ImU32 no_texture = IM_COL32(255, 0, 255, 255);
    // UV (0, 1) at the top-left and (1, 0) at the bottom-right flip the image vertically.
    if (auto id = get_icon_or_missing(texture, assets)) list->AddImage(*id, min, max, ImVec2(0, 1), ImVec2(1, 0), tint);
    else list->AddRectFilled(min, max, no_texture);
}

void paint_icon(const TextureIdentifier& texture, IconLookup assets) { paint(texture, assets, IM_COL32_WHITE); }

Response draw_icon(const TextureIdentifier& texture, std::optional<Sense> sense, IconLookup assets, float width,
                   float height) {
    const ImVec2 size(width, height);
    Response r;
    // No sense given behaves as Hover: a plain spacer that only reports hovering.
    const bool clickable = sense == Sense::Click;
    if (clickable) {
        // The texture's identifier becomes the widget id, so the same texture twice in one id
        // scope makes two clashing buttons.
        r.clicked = ImGui::InvisibleButton(texture.identifier().c_str(), size);
        r.held = ImGui::IsItemActive();
    } else {
        ImGui::Dummy(size);
    }
    r.hovered = ImGui::IsItemHovered();
    ImU32 tint = IM_COL32_WHITE;
    // Pressed takes precedence over hovered.
    if (clickable && r.held) tint = tint_pressed;
    else if (clickable && r.hovered) tint = tint_hovered;
    paint(texture, assets, tint);
    if (Gui* gui = Gui::current()) gui->record_last_item(texture.identifier());
    return r;
}

void tip(const std::string& text, IconLookup assets) {
    ImGui::BeginGroup();
    draw_icon(tooltip_icon, std::nullopt, assets, 20.0f, 20.0f);
    ImGui::SameLine();
    ImGui::TextUnformatted("Tip");
    // After the "Tip" line the cursor starts a new line, so the text wraps 360 points from the
    // start of that line.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 360.0f);
    ui::text(text);
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
}

}  // namespace kest::ui
