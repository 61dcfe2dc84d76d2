#include "menus/save_menu.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <cstring>

#include "app.hpp"
#include "menus/menu_support.hpp"
#include "menus/saves.hpp"
#include "ui/widgets.hpp"

namespace kest::menus {

namespace {

constexpr float content_width = 440.0f;
const TextureIdentifier save_icon("SaveIcon:Kestrunia");

// Keeps the field's own buffer sanitised as it is edited: forbidden characters never enter it
// (typed or pasted), and the other rules apply to the whole text after each edit.
int filter_name(ImGuiInputTextCallbackData* data) {
    if (data->EventFlag == ImGuiInputTextFlags_CallbackCharFilter) {
        const unsigned int c = data->EventChar;
        const bool control = c < 0x20 || (c >= 0x80 && c <= 0x9F);
        return control || (c < 0x80 && std::strchr("/?<>\\:*|\"", static_cast<int>(c))) ? 1 : 0;
    }
    if (data->EventFlag == ImGuiInputTextFlags_CallbackEdit) {
        const std::string clean = sanitize_save_name(std::string_view(data->Buf, static_cast<std::size_t>(data->BufTextLen)));
        if (clean.size() != static_cast<std::size_t>(data->BufTextLen)) {
            data->DeleteChars(0, data->BufTextLen);
            data->InsertChars(0, clean.data(), clean.data() + clean.size());
        }
    }
    return 0;
}

// Writes the world under the typed name: back to the pause menu, which says so, or the failure
// shown in the window.
void save_and_return(App& app, SystemMenuState::SaveGame& state) {
    state.confirming = false;
    if (auto error = save_client_world(app, state.name)) {
        state.status = *error;
        app.out() << *error << "\n" << std::flush;
        return;
    }
    app.out() << "Saved world '" << state.name << "'.\n" << std::flush;
    app.menu.kind = SystemMenuState::Paused{"Saved the world as '" + state.name + "'."};
}

}  // namespace

void save_menu(App& app, ui::Gui& gui, SystemMenuState::SaveGame& state) {
    if (back_on_pause_key(app)) return;
    const SaveListing listing = get_save_files(app.services.saves_dir);
    ui::SystemWindow window("Save Menu");
    if (!window) return;
    ui::WindowHeader{"Save Game", app.client_assets.get(), save_icon, std::nullopt}.ui(gui);

    const SaveListFrame list = draw_save_list(listing.saves, state.name, content_width);
    const bool name_exists = list.selection_seen;
    if (list.clicked) state.name = *list.clicked;

    const float column = (content_width - ImGui::GetStyle().ItemSpacing.x) * 0.5f;
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Save Name");
    ImGui::SameLine(column + ImGui::GetStyle().ItemSpacing.x + ImGui::GetStyle().WindowPadding.x);
    ImGui::SetNextItemWidth(column);
    ImGui::InputText("##save_name", &state.name, ImGuiInputTextFlags_CallbackCharFilter | ImGuiInputTextFlags_CallbackEdit,
                     filter_name);
    if (ui::Gui* current = ui::Gui::current()) current->record_last_item("Save Name field");
    state.name = sanitize_save_name(state.name);

    note(listing.error, content_width);
    note(state.status, content_width);
    ImGui::Separator();

    // Replacing a save asks first; a name that no longer exists drops the question.
    if (!name_exists) state.confirming = false;
    if (state.confirming) {
        note("The save '" + state.name + "' will be replaced by this world.", content_width);
        const auto answer = ui::button_row(gui, {{"Yes, overwrite"}, {"No"}}, content_width);
        if (answer == 0u) save_and_return(app, state);
        else if (answer == 1u) state.confirming = false;
        return;
    }

    const bool deletable = listing.contains(state.name);
    // Removing a save asks first, about the name shown; a changed name or a gone save drops it.
    if (state.deleting && (*state.deleting != state.name || !deletable)) state.deleting.reset();
    if (state.deleting) {
        const auto yes = ask_delete(gui, *state.deleting, content_width);
        if (yes == true) delete_save(*state.deleting, app.services.saves_dir);
        if (yes) state.deleting.reset();
        return;
    }
    const auto clicked = ui::button_row(
        gui, {{name_exists ? "Overwrite###save" : "Save###save", !state.name.empty()}, {"Delete", deletable}, {"Cancel"}},
        content_width);
    if (!clicked) return;
    switch (*clicked) {
        case 0:
            if (name_exists) state.confirming = true;
            else save_and_return(app, state);
            break;
        case 1: state.deleting = state.name; break;
        default: app.menu.kind = SystemMenuState::Paused{}; break;
    }
}

}  // namespace kest::menus
