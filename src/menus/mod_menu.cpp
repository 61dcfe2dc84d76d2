/*
 * Draws the mod window: a header, a scrolling list of the loaded mods on the left, the selected
 * mod's details on the right, and a Close button. The selection is the caller's optional
 * identifier. Clicking a row selects that mod, and clicking the selected row clears the selection.
 * Each row draws its text first on a split draw list, so that its frame can be sized to the text
 * and drawn beneath it. mod_detail_lines builds the text that details renders, and details relies
 * on the first three lines being the name, the version and the identifier.
 */
#include "menus/mod_menu.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>

#include "app.hpp"
#include "assets/mod.hpp"
#include "menus/menu_support.hpp"
#include "ui/widgets.hpp"

namespace kest::menus {

namespace {

constexpr float content_width = 480.0f;
constexpr float list_height = 360.0f;
const TextureIdentifier mod_icon("ModIcon:Kestrunia");
constexpr ImU32 grey = IM_COL32(160, 160, 160, 255);

void grey_text(const std::string& text) {
    ImGui::PushStyleColor(ImGuiCol_Text, grey);
    ui::text(text);
    ImGui::PopStyleColor();
}

void heading(const ui::Gui& gui, const std::string& text) {
    ui::FontScope font(gui, ui::TextStyle::Heading);
    ui::text(text);
}

// One mod in the list: a framed, clickable block coloured as the style colours an interactive
// widget (or a selection). True when it was clicked this frame.
bool mod_row(const ui::Gui& gui, const ModInfo& mod, bool selected) {
    // Pushing the identifier gives each row's "##row" button its own ID, so rows do not share
    // click or hover state.
    ImGui::PushID(mod.identifier.c_str());
    const ImGuiStyle& style = ImGui::GetStyle();
    const float width = ImGui::GetContentRegionAvail().x;
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const ImVec2 padding = style.FramePadding;

    // The text first, on a split draw list, so the frame can go beneath it once its size is known.
    ImDrawList* list = ImGui::GetWindowDrawList();
    // Channel 1 takes the text and channel 0 the frame. ChannelsMerge draws channel 0 first, so
    // the frame appears beneath text that was emitted earlier.
    list->ChannelsSplit(2);
    list->ChannelsSetCurrent(1);
    ImGui::SetCursorScreenPos(ImVec2(start.x + padding.x, start.y + padding.y));
    ImGui::BeginGroup();
    heading(gui, mod.name);
    grey_text("Version: " + mod.version);
    grey_text(mod.identifier);
    ImGui::EndGroup();
    // The height is the group's height plus padding above and below. For example, 60 points of
    // text with 4-point padding gives 68.
    const float height = ImGui::GetItemRectSize().y + padding.y * 2.0f;

    ImGui::SetCursorScreenPos(start);
    // The button goes over the whole block, using the full width and the measured height, and it
    // leaves the cursor below the row.
    const bool clicked = ImGui::InvisibleButton("##row", ImVec2(width, height));
    const bool hovered = ImGui::IsItemHovered();
    const bool held = ImGui::IsItemActive();
    ui::record_last_item(mod.identifier);

    list->ChannelsSetCurrent(0);
    // The fill colour goes by precedence: selected, then held, then hovered. A selected row keeps
    // the header colour even while it is pressed.
    ImGuiCol fill = ImGuiCol_Button;
    if (selected) fill = ImGuiCol_Header;
    else if (held) fill = ImGuiCol_ButtonActive;
    else if (hovered) fill = ImGuiCol_ButtonHovered;
    const ImVec2 end(start.x + width, start.y + height);
    list->AddRectFilled(start, end, ImGui::GetColorU32(fill), 4.0f);
    list->AddRect(start, end, ImGui::GetColorU32(selected ? ImGuiCol_HeaderActive : ImGuiCol_Border), 4.0f, 0, 1.0f);
    list->ChannelsMerge();
    ImGui::PopID();
    return clicked;
}

void details(const ui::Gui& gui, const ModInfo& mod) {
    // mod_detail_lines always gives at least six lines, so indexes 0 to 2 exist. Those three are
    // styled as a heading and grey text, and every line from the description onward is plain text.
    const auto lines = mod_detail_lines(mod);
    ImGui::BeginGroup();
    // A wrap position of 0 wraps at the edge of the current content region, which here is the
    // details child.
    ImGui::PushTextWrapPos(0.0f);
    heading(gui, lines[0]);
    grey_text(lines[1]);
    grey_text(lines[2]);
    for (std::size_t i = 3; i < lines.size(); ++i) ui::text(lines[i]);
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
    ui::record_last_item("Details of " + mod.identifier);
}

}  // namespace

std::vector<std::string> mod_detail_lines(const ModInfo& mod) {
    // Example: a mod with one dependency and two authors gives nine lines. They are the name,
    // version, identifier, description, "Depends on:", one dependency, "Authors:" and two authors.
    std::vector<std::string> lines{mod.name, "Version: " + mod.version, mod.identifier, mod.description};
    lines.push_back("Depends on:");
    for (const auto& dependency : mod.dependencies) lines.push_back("  - " + dependency);
    lines.push_back("Authors:");
    for (const auto& author : mod.authors) lines.push_back("  - " + author);
    return lines;
}

void mod_menu(App& app, std::optional<std::string>& selected, ui::Gui& gui) {
    if (back_on_pause_key(app)) return;
    // 500 points wide at least, 600 high at most (the window sizes itself to its content).
    ImGui::SetNextWindowSizeConstraints(ImVec2(500.0f, 0.0f), ImVec2(FLT_MAX, 600.0f));
    ui::SystemWindow window("Mod Menu");
    if (!window) return;
    ui::WindowHeader{"Mods", app.client_assets.get(), mod_icon,
                     "Here you can find information about the currently loaded mods."}
        .ui(gui, content_width);

    // app.assets is used without a check. It has to be set already, as it is once loading has
    // finished.
    const auto& mods = app.assets->mods;
    // Two columns with one spacing between them: with 8-point spacing each is (480 - 8) / 2 = 236
    // points wide.
    const float column = (content_width - ImGui::GetStyle().ItemSpacing.x) * 0.5f;
    if (ImGui::BeginChild("##mod_list", ImVec2(column, list_height), true)) {
        for (const ModInfo& mod : mods) {
            if (mod_row(gui, mod, selected == mod.identifier)) {
                if (selected == mod.identifier) selected.reset();
                else selected = mod.identifier;
            }
        }
    }
    ImGui::EndChild();
    ImGui::SameLine();
    if (ImGui::BeginChild("##mod_details", ImVec2(column, list_height), true)) {
        // A selection that names no loaded mod leaves the details pane empty.
        const auto found = std::find_if(mods.begin(), mods.end(), [&](const ModInfo& m) { return m.identifier == selected; });
        if (selected && found != mods.end()) details(gui, *found);
    }
    ImGui::EndChild();
    ImGui::Separator();
    // A third of the width after two spacings. The cursor then skips one third and one spacing, so
    // Close sits in the middle third: about 154.7 points each with 8-point spacing.
    const float third = (content_width - ImGui::GetStyle().ItemSpacing.x * 2.0f) / 3.0f;
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + third + ImGui::GetStyle().ItemSpacing.x);
    if (ui::button(gui, "Close", third)) app.menu.kind = SystemMenuState::Paused{};
}

}  // namespace kest::menus
