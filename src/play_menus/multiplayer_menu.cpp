/*
 * Draws the in-game multiplayer window each frame and turns its clicks into host calls or menu
 * changes. A host whose lobby is not open sees the port text and a Lan button. An open host, or a
 * player on someone else's host, sees the player list, where a host gets a Kick button beside each
 * player but itself. All widgets are drawn first and the clicks act only at the end, so the frame
 * shows the lobby state read before any click. A client only gets Close, and Shutdown stays
 * disabled until the lobby is open.
 */
#include "play_menus/multiplayer_menu.hpp"

#include <imgui.h>

#include <algorithm>
#include <cfloat>

#include "app.hpp"
#include "menus/menu_support.hpp"
#include "server.hpp"
#include "ui/widgets.hpp"

namespace kest::play_menus {

namespace {

constexpr float content_width = 380.0f;
constexpr float picture_size = 32.0f;
const TextureIdentifier multiplayer_icon("MultiplayerIcon:Kestrunia");
const TextureIdentifier default_picture("DefaultPFP:Kestrunia");

// One row per online player; gives the id of the player whose Kick was clicked.
std::optional<std::string> player_list(App& app, const ui::Gui& gui, bool hosting) {
    // With no client both the list and the local id are empty, so the child window shows no rows.
    const auto players = app.client ? app.client->online_players() : std::vector<OnlinePlayerLook>{};
    const std::string local = app.client ? app.client->local_player_id() : std::string();
    const ImGuiStyle& style = ImGui::GetStyle();
    // Each row is as tall as the larger of the picture and a framed widget, plus the vertical item
    // spacing.
    const float row = std::max(picture_size, ImGui::GetFrameHeight()) + style.ItemSpacing.y;
    // The child grows with the rows but stops at 400; with 36-point rows and 8 points of padding,
    // ten players give 376 and twelve would give 448, held at 400.
    const float height = std::min(row * static_cast<float>(players.size()) + style.WindowPadding.y * 2.0f, 400.0f);
    std::optional<std::string> kicked;
    if (ImGui::BeginChild("##players", ImVec2(content_width, height), false)) {
        for (std::size_t i = 0; i < players.size(); ++i) {
            const OnlinePlayerLook& player = players[i];
            // Using the index as the ID keeps the Kick buttons of two rows apart even when both
            // players show the same name.
            ImGui::PushID(static_cast<int>(i));
            ui::draw_icon(player.picture.value_or(default_picture), std::nullopt, app.client_assets.get(), picture_size,
                          picture_size);
            ImGui::SameLine();
            const std::string& name = player.name.value_or(player.id);
            // Moves the text down by half the height difference between picture and text, centring
            // it on the picture.
            ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (picture_size - ImGui::GetTextLineHeight()) * 0.5f);
            ImGui::TextUnformatted(name.c_str());
            ui::record_last_item("Player " + name);
            if (hosting && player.id != local) {
                // The Kick button starts 80 points before the content's right edge and is 70 wide.
                ImGui::SameLine(content_width - 80.0f);
                if (ui::button(gui, "Kick", 70.0f)) kicked = player.id;
                ui::record_last_item("Kick " + player.id);
            }
            ImGui::PopID();
        }
    }
    // EndChild is called whether or not BeginChild returned true, as Dear ImGui requires.
    ImGui::EndChild();
    return kicked;
}

}  // namespace

void multiplayer_menu(App& app, ui::Gui& gui) {
    using Menu = SystemMenuState;
    if (menus::back_on_pause_key(app)) return;
    // 400 points wide at least, 600 high at most (the window sizes itself to its content).
    ImGui::SetNextWindowSizeConstraints(ImVec2(400.0f, 0.0f), ImVec2(FLT_MAX, 600.0f));
    ui::SystemWindow window("Multiplayer Menu");
    if (!window) return;
    ui::WindowHeader{"Multiplayer", app.client_assets.get(), multiplayer_icon,
                     "Play games with your friends!\nAs a host you control the game.\nAs a client you can see who else "
                     "you are playing with!"}
        .ui(gui, content_width);

    // What is shown follows the lobby asked for before this frame's clicks act.
    const bool hosting = app.host != nullptr;
    // Only a host can be open, and only once its lobby is multiplayer.
    const bool open = hosting && app.host->is_multiplayer();
    bool lan = false;
    if (hosting && !open) {
        ImGui::TextUnformatted("Start a multiplayer game!\n- Port: 42202\n- LAN Discovery Port: 42203");
        lan = ui::button(gui, "Lan", content_width);
    }
    std::optional<std::string> kicked;
    // A host whose lobby is still closed shows no player list, only the Lan offer.
    if (open || !hosting) kicked = player_list(app, gui, hosting);
    ImGui::Separator();

    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    // Room for three equal buttons with two gaps, of which the first and third are used; 380 wide
    // with a spacing of 8 gives 121.33 each, with Close starting 258.67 past row_x.
    const float third = (content_width - spacing * 2.0f) / 3.0f;
    const float row_x = ImGui::GetCursorPosX();
    ImGui::BeginDisabled(!open);
    const bool shutdown = ui::button(gui, "Shutdown", third);
    ImGui::EndDisabled();
    ImGui::SameLine(row_x + (third + spacing) * 2.0f);
    const bool close = ui::button(gui, "Close", third);

    // A client has no host to call, so of the clicks only Close counts.
    if (!hosting) {
        if (close) app.menu.kind = Menu::Paused{};
        return;
    }
    if (lan) app.host->open_lan(LobbyType{LobbyType::Lan{lan_lobby_address}});
    if (kicked) app.host->kick(*kicked, kick_reason);
    if (shutdown) app.host->close_lobby();
    if (close) app.menu.kind = Menu::Paused{};
}

}  // namespace kest::play_menus
