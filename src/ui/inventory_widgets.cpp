/*
 * Draws inventory slots, item tooltips, crafting cost rows and the stack that follows the pointer,
 * all with Dear ImGui in immediate mode. Both slot kinds fill a SlotLook and go through draw_slot.
 * draw_slot places one invisible three-button widget, turns its press into a SlotResponse, and
 * paints background, icon, corner count and selection frame over it, in that order. Each slot then
 * names itself to the Gui's recorder through record, which builds the text only while recording,
 * and opens its tooltip when hovered. paint_count gives slots and the grabbed stack the same
 * outlined numbers.
 */
#include "ui/inventory_widgets.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <string>

#include "ui/gui.hpp"
#include "ui/inventory_transfer.hpp"
#include "ui/widgets.hpp"

namespace kest::ui {

namespace {

// Texture identifiers resolved through IconLookup at paint time, built once for the program.
const TextureIdentifier slot_background("SlotBackground:Kestrunia");
const TextureIdentifier slot_selected("SlotSelected:Kestrunia");
const TextureIdentifier fire_icon("FireIcon:Kestrunia");

// Textures are multiplied by these tints, which darken pressed and hovered slots; grey colours the
// available count in cost rows.
constexpr ImU32 tint_pressed = IM_COL32(160, 160, 160, 255);
constexpr ImU32 tint_hovered = IM_COL32(220, 220, 220, 255);
constexpr ImU32 grey = IM_COL32(160, 160, 160, 255);
// Sizes in points: the slot count, the grabbed stack's count, and the side of the square painted
// at the pointer.
constexpr float count_size = 20.0f;
constexpr float grabbed_count_size = 18.0f;
constexpr float grabbed_size = 45.0f;

// Falls back to the current ImGui font when no Gui is current.
ImFont* monospace() {
    if (const Gui* gui = Gui::current()) return gui->font(TextStyle::Monospace);
    return ImGui::GetFont();
}

// A count or corner text with its bottom-right corner on `anchor`, outlined in black.
void paint_count(ImDrawList* list, const std::string& text, ImVec2 anchor, float size) {
    ImFont* font = monospace();
    const ImVec2 extent = font->CalcTextSizeA(size, FLT_MAX, 0.0f, text.c_str());
    const ImVec2 at(anchor.x - extent.x, anchor.y - extent.y);
    // Four diagonal one-point offsets are painted in black under the white text, outlining it on
    // any background.
    static const std::array<ImVec2, 4> shadow{{{-1, -1}, {1, -1}, {1, 1}, {-1, 1}}};
    for (const ImVec2& d : shadow)
        list->AddText(font, size, ImVec2(at.x + d.x, at.y + d.y), IM_COL32(0, 0, 0, 255), text.c_str());
    list->AddText(font, size, at, IM_COL32_WHITE, text.c_str());
}

struct SlotLook {
    IconLookup assets;
    const TextureIdentifier* icon = nullptr;
    std::optional<std::string> corner{};
    bool selected = false;
};

// The 50-point clickable square shared by both slots; the caller adds the tooltip.
SlotResponse draw_slot(const SlotLook& look) {
    // ImGui reports this press when the button is released over the widget, so MouseReleased tells
    // which button it was. A press with none of the three released comes from keyboard or gamepad
    // activation and sets activated.
    const ImGuiIO& io = ImGui::GetIO();
    const bool pressed = ImGui::InvisibleButton(
        "##slot", ImVec2(kSlotSize, kSlotSize),
        ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight | ImGuiButtonFlags_MouseButtonMiddle);
    SlotResponse r;
    const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    r.min_x = min.x, r.min_y = min.y, r.max_x = max.x, r.max_y = max.y;
    r.id = ImGui::GetItemID();
    // The disabled state is read from the item flags in ImGui's context, which BeginDisabled sets.
    r.enabled = (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) == 0;
    r.hovered = ImGui::IsItemHovered();
    // Unlike hovered, this ignores whether the slot is disabled or covered by another window.
    r.contains_pointer = ImGui::IsMouseHoveringRect(min, max);
    if (pressed) {
        r.primary = io.MouseReleased[ImGuiMouseButton_Left];
        r.secondary = io.MouseReleased[ImGuiMouseButton_Right];
        r.middle = io.MouseReleased[ImGuiMouseButton_Middle];
        r.activated = !r.primary && !r.secondary && !r.middle;
    }

    ImU32 tint = IM_COL32_WHITE;
    if (ImGui::IsItemActive()) tint = tint_pressed;
    else if (r.hovered) tint = tint_hovered;
    // A disabled slot fades as the GUI's own disabled widgets do.
    const auto alpha = static_cast<ImU32>(255.0f * std::clamp(ImGui::GetStyle().Alpha, 0.0f, 1.0f));
    tint = (tint & ~IM_COL32_A_MASK) | (alpha << IM_COL32_A_SHIFT);
    ImDrawList* list = ImGui::GetWindowDrawList();
    paint_rect(list, slot_background, look.assets, min, max, tint);
    // With 50-point slots and an 8-point inset, the icon is 34 points square.
    const ImVec2 inner_min(min.x + kSlotInset, min.y + kSlotInset), inner_max(max.x - kSlotInset, max.y - kSlotInset);
    if (look.icon) paint_rect(list, *look.icon, look.assets, inner_min, inner_max, tint);
    // The count's corner sits 2 points right of and 4 points below the icon's corner, still inside
    // the slot.
    if (look.corner) paint_count(list, *look.corner, ImVec2(inner_max.x + 2.0f, inner_max.y + 4.0f), count_size);
    // The selection frame darkens while hovered and keeps the faded alpha.
    if (look.selected)
        paint_rect(list, slot_selected, look.assets, min, max,
                   ((r.hovered ? tint_pressed : IM_COL32_WHITE) & ~IM_COL32_A_MASK) | (alpha << IM_COL32_A_SHIFT));
    return r;
}

// Notes the slot for tests and tools; the text is only made while the GUI records.
template <class Text>
void record(Text&& text) {
    // text is a callable, so the string is only built while a recorder listens.
    if (Gui* gui = Gui::current(); gui && gui->recording()) gui->record_last_item(text());
}

void hint_tooltip(const std::string& hint, IconLookup assets) {
    ImGui::BeginTooltip();
    tip(hint, assets);
    ImGui::EndTooltip();
}

}  // namespace

// A stack without an item shows no icon but still shows its quantity; the additional background
// appears only in empty slots.
SlotResponse InventorySlot::ui() const {
    SlotLook look{assets};
    look.selected = selected;
    if (contents) {
        look.icon = contents->item ? &contents->item->icon : nullptr;
        look.corner = std::to_string(contents->quantity);
    } else if (additional_background) {
        look.icon = &*additional_background;
    }
    const SlotResponse r = draw_slot(look);
    // Recorded as "<quantity>x <name>", e.g. "3x Stone"; an empty or itemless slot records "slot".
    record([&] {
        return contents && contents->item ? std::to_string(contents->quantity) + "x " + contents->item->name
                                          : std::string("slot");
    });
    // The tooltip needs hovered, not just contains_pointer, so a disabled or covered slot shows
    // none.
    if (r.hovered) {
        if (contents) {
            ImGui::BeginTooltip();
            item_tooltip(*contents, assets);
            ImGui::EndTooltip();
        } else if (hint) {
            hint_tooltip(*hint, assets);
        }
    }
    return r;
}

SlotResponse SelectionSlot::ui() const {
    SlotLook look{assets};
    look.icon = icon ? &*icon : nullptr;
    look.corner = text;
    look.selected = selected;
    const SlotResponse r = draw_slot(look);
    // A selection slot without text records as "slot".
    record([&] { return text.value_or("slot"); });
    if (r.hovered && hint) hint_tooltip(*hint, assets);
    return r;
}

// A stack without an item draws nothing at all. The header needs a current Gui, but the
// description and burn row are drawn without one.
void item_tooltip(const ItemStack& stack, IconLookup assets) {
    if (!stack.item) return;
    const ItemPrefab& item = *stack.item;
    if (const Gui* gui = Gui::current())
        WindowHeader{std::to_string(stack.quantity) + "x " + item.name, assets, item.icon, std::nullopt}.ui(*gui);
    // The description wraps 360 points right of the cursor.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 360.0f);
    ui::text(item.description);
    ImGui::PopTextWrapPos();
    // The burn row appears only when burn_ticks is nonzero; hovering the fire icon opens a nested
    // tooltip.
    if (item.burn_ticks != 0) {
        ImGui::BeginGroup();
        if (draw_icon(fire_icon, Sense::Hover, assets, 20.0f, 20.0f).hovered)
            ImGui::SetTooltip("%s", "Can be burned in certain machines to power them.");
        ImGui::SameLine();
        const std::string burns = "Burns for " + std::to_string(item.burn_ticks) + " ticks";
        ImGui::TextUnformatted(burns.c_str());
        ImGui::EndGroup();
    }
}

void tooltip_count_row(std::uint32_t count, std::uint32_t available, const TextureIdentifier& icon,
                       const std::string& name, ImU32 colour, IconLookup assets) {
    ImGui::PushID("TooltipIndent");
    ImGui::Indent();
    ImGui::BeginGroup();
    draw_icon(icon, std::nullopt, assets, 22.0f, 22.0f);
    ImGui::SameLine();
    {
        ImGui::PushFont(monospace());
        // The monospace style is 22 points; these counts are 20.
        ImGui::SetWindowFontScale(count_size / (ImGui::GetFont()->FontSize * ImGui::GetIO().FontGlobalScale));
        const std::string first = std::to_string(count), second = std::to_string(available);
        ImGui::PushStyleColor(ImGuiCol_Text, colour);
        ImGui::TextUnformatted(first.c_str());
        ImGui::PopStyleColor();
        ImGui::PushStyleColor(ImGuiCol_Text, grey);
        ImGui::SameLine(0.0f, 6.0f);
        ImGui::TextUnformatted("(");
        ImGui::SameLine(0.0f, 2.0f);
        ImGui::TextUnformatted(second.c_str());
        ImGui::SameLine(0.0f, 2.0f);
        ImGui::TextUnformatted(")");
        ImGui::PopStyleColor();
        ImGui::SetWindowFontScale(1.0f);
        ImGui::PopFont();
        // Recorded without spaces, e.g. "5(12)".
        record([&] { return first + "(" + second + ")"; });
    }
    ImGui::SameLine();
    ImGui::TextUnformatted(name.c_str());
    ImGui::EndGroup();
    ImGui::Unindent();
    ImGui::PopID();
}

void tooltip_cost_listing(std::uint32_t available, std::uint32_t required, const TextureIdentifier& icon,
                          const std::string& name, IconLookup assets) {
    // The arguments swap places: required is drawn as the row's count and available in
    // parentheses. 3 required with 2 available shows "3 (2)" in light red.
    tooltip_count_row(required, available, icon, name, available < required ? kCostShortColour : IM_COL32_WHITE,
                      assets);
}

void render_grabbed_slot(bool using_primary, const ItemStack* contents, IconLookup assets) {
    if (!contents) return;
    const ImGuiIO& io = ImGui::GetIO();
    // Without a valid pointer position, the stack is painted at the screen origin.
    const ImVec2 pointer = ImGui::IsMousePosValid(&io.MousePos) ? io.MousePos : ImVec2(0.0f, 0.0f);
    // A 45-point square starting 5 points up and left of the pointer, so the pointer lies over it.
    const ImVec2 min(pointer.x - 5.0f, pointer.y - 5.0f), max(min.x + grabbed_size, min.y + grabbed_size);
    ImDrawList* list = ImGui::GetForegroundDrawList();
    paint_rect(list, slot_background, assets, min, max, IM_COL32_WHITE);
    const ImVec2 inner_min(min.x + kSlotInset, min.y + kSlotInset), inner_max(max.x - kSlotInset, max.y - kSlotInset);
    if (contents->item) paint_rect(list, contents->item->icon, assets, inner_min, inner_max, IM_COL32_WHITE);
    // After a secondary grab the count shows split_amount, the amount a primary click would move;
    // 7 grabbed shows 3.
    const std::uint32_t shown = using_primary ? contents->quantity : split_amount(contents->quantity);
    paint_count(list, std::to_string(shown), ImVec2(inner_max.x + 2.0f, inner_max.y + 4.0f), grabbed_count_size);
}

}  // namespace kest::ui
