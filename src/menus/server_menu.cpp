/*
 * Draws the multiplayer window and starts joins. A click on the address button or on a LAN server
 * stores the address in state.joining. Later frames show a busy line, and once busy_line returns
 * true, the request is taken out of the state and try_create_client runs. Its failure text goes
 * into app.notice. try_create_client opens the connection, with its output going to app.out,
 * passes it to app::start_client, and switches the menu to Main when both succeed.
 */
#include "menus/server_menu.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <utility>

#include "app.hpp"
#include "menus/menu_support.hpp"
#include "networking/steam_network.hpp"
#include "ui/widgets.hpp"

namespace kest::menus {

namespace {

constexpr float content_width = 500.0f;
const TextureIdentifier multiplayer_icon("MultiplayerIcon:Kestrunia");
const TextureIdentifier network_icon("NetworkIcon:Kestrunia");

}  // namespace

std::optional<std::string> try_create_client(App& app, const std::string& address) {
    SteamNetworkOptions options;
    options.output = [&app](std::string_view text) { app.out() << text << std::flush; };
    // The request to the host goes out at the client's first frame, once it is there to answer.
    auto made = SteamNetwork::client_ip(address, app.steam->client(), std::move(options));
    // The result holds either the error text or the new network.
    if (auto* error = std::get_if<std::string>(&made)) {
        app.out() << "Failed to connect to server, error: " << *error << "\n" << std::flush;
        return "Could not connect: " + *error;
    }
    // A joined world has no name of its own until its download arrives.
    if (auto error = app::start_client(app, std::move(std::get<std::unique_ptr<SteamNetwork>>(made)), "")) return error;
    app.menu.kind = SystemMenuState::Main{};
    return std::nullopt;
}

void server_menu(App& app, ui::Gui& gui, SystemMenuState::Servers& state) {
    // Only Cancel leaves: the pause key does nothing here.
    if (app.server_discover) app.server_discover->update();
    ui::SystemWindow window("Server Menu", content_width + ImGui::GetStyle().WindowPadding.x * 2.0f);
    if (!window) return;
    ui::WindowHeader{"Multiplayer", app.client_assets.get(), multiplayer_icon,
                     "Play with friends online! Enter an IP below, or join a LAN server!"}
        .ui(gui, content_width);

    std::optional<std::string> join;
    // While a join starts nothing else can be asked for.
    const bool idle = !state.joining;
    const float field_width = content_width * 0.55f;
    ImGui::BeginDisabled(!idle);
    {
        ui::FontScope font(gui, ui::TextStyle::Button);
        ImGui::SetNextItemWidth(field_width);
        ImGui::InputText("##address", &app.connect_address);
        ui::record_last_item("Address field");
    }
    ImGui::SameLine();
    if (ui::button(gui, "Connect via IP", content_width - field_width - ImGui::GetStyle().ItemSpacing.x)) join = app.connect_address;
    ImGui::EndDisabled();

    ui::WindowHeader{"LAN Servers", app.client_assets.get(), network_icon,
                     "These are servers available on your local network.\n- LAN Discovery Port: 42203"}
        .ui(gui, content_width);
    // An empty list when there is no discovery object.
    const std::vector<std::string> servers = app.server_discover ? app.server_discover->servers() : std::vector<std::string>{};
    ImGui::BeginDisabled(!idle);
    for (const std::string& server : servers) {
        // A LAN click is checked after the address button, so it wins if both happen in the same
        // frame.
        if (ui::button(gui, ("Join LAN Server: " + server).c_str(), content_width)) join = server;
    }
    ImGui::EndDisabled();
    ImGui::Separator();
    if (state.joining) {
        if (busy_line(gui, "Connecting to " + state.joining->address + "...", content_width, state.joining->shown)) {
            // Clearing joining before connecting stops a failed join from being retried on the
            // next frame.
            const std::string address = std::exchange(state.joining, std::nullopt)->address;
            app.notice = try_create_client(app, address);
        }
        // While joining, Cancel and the notice are not drawn.
        return;
    }
    const float third = (content_width - ImGui::GetStyle().ItemSpacing.x * 2.0f) / 3.0f;
    // Cancel sits in the middle of three equal columns.
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + third + ImGui::GetStyle().ItemSpacing.x);
    if (ui::button(gui, "Cancel", third)) {
        if (app.server_discover) app.server_discover->reset();
        app.notice.reset();
        app.menu.kind = SystemMenuState::Paused{};
        return;
    }
    // Why the last join did not start, until the next one or Cancel.
    note(app.notice, content_width);
    // The join only becomes pending here; the connection starts on a later frame.
    if (join) {
        app.notice.reset();
        state.joining = SystemMenuState::Servers::Joining{*join};
    }
}

}  // namespace kest::menus
