#include "menus/settings_menu.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <tuple>

#include "app.hpp"
#include "assets/mod.hpp"
#include "menus/menu_support.hpp"
#include "ui/widgets.hpp"
#include "util/overloaded.hpp"

namespace kest::menus {

namespace {

constexpr float content_width = 600.0f;
constexpr float list_max_height = 300.0f;
// Kept free around the window, points.
constexpr float screen_margin = 8.0f;
const TextureIdentifier settings_icon("SettingIcon:Kestrunia");
constexpr ImU32 grey = IM_COL32(160, 160, 160, 255);

const SettingsTab* tab_by_number(std::uint8_t number) {
    for (const auto& tab : settings_tabs)
        if (tab.number == number) return &tab;
    return nullptr;
}

void tab_row(std::uint8_t& selected, float width) {
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    const auto count = static_cast<float>(settings_tabs.size());
    const float column = (width - spacing * (count - 1.0f)) / count;
    // Equal columns; where a label would run into the next one (a narrow screen at a large
    // interface scale), each label's own width and an equal share of what is left.
    float labels = 0.0f, widest = 0.0f;
    for (const auto& tab : settings_tabs) {
        const float w = ImGui::CalcTextSize(tab.label).x;
        labels += w;
        widest = std::max(widest, w);
    }
    const float share = std::max(0.0f, (width - spacing * (count - 1.0f) - labels) / count);
    bool first = true;
    for (const auto& tab : settings_tabs) {
        if (!first) ImGui::SameLine();
        first = false;
        const float w = widest <= column ? column : ImGui::CalcTextSize(tab.label).x + share;
        if (ImGui::Selectable(tab.label, selected == tab.number, 0, ImVec2(w, 0.0f))) selected = tab.number;
        ui::record_last_item(tab.label);
    }
}

// The editor of one setting, on its value, under the setting's write lock.
void editor(App& app, const ui::Gui& gui, const std::shared_ptr<const Setting>& setting, SettingValue& value,
            const std::vector<std::string>& clashes, float width) {
    std::visit(
        Overloaded{
            [&](const SettingBehavior::Toggle&) {
                bool on = std::get<SettingValue::Toggle>(value.kind).value;
                if (ImGui::Checkbox("Enable", &on)) value = SettingValue::toggle(on);
            },
            [&](const SettingBehavior::FloatSliderSetting& range) {
                double v = std::get<SettingValue::Float>(value.kind).value;
                ImGui::SetNextItemWidth(width);
                if (ImGui::SliderScalar("##slider", ImGuiDataType_Double, &v, &range.min, &range.max, "%.2f"))
                    value = SettingValue::floating(v);
                ui::record_last_item(setting->identifier.identifier() + " slider");
            },
            [&](const SettingBehavior::IntegerSliderSetting& range) {
                ImS64 v = std::get<SettingValue::Integer>(value.kind).value;
                const ImS64 min = range.min, max = range.max;
                ImGui::SetNextItemWidth(width);
                if (ImGui::SliderScalar("##slider", ImGuiDataType_S64, &v, &min, &max)) value = SettingValue::integer(v);
                ui::record_last_item(setting->identifier.identifier() + " slider");
            },
            [&](const SettingBehavior::Select& select) {
                const std::string& current = std::get<SettingValue::String>(value.kind).value;
                const auto shown = std::find_if(select.options.begin(), select.options.end(),
                                                [&](const SelectSettingOption& o) { return o.value == current; });
                const std::string combo_id = "##Combo" + setting->identifier.identifier();
                ImGui::SetNextItemWidth(width);
                const bool open = ImGui::BeginCombo(combo_id.c_str(), shown == select.options.end() ? "" : shown->name.c_str());
                ui::record_last_item("Combo" + setting->identifier.identifier());
                if (!open) return;
                std::optional<std::string> chosen;
                for (std::size_t i = 0; i < select.options.size(); ++i) {
                    const SelectSettingOption& option = select.options[i];
                    ImGui::PushID(static_cast<int>(i));
                    if (ImGui::Selectable(option.name.c_str(), option.value == current)) chosen = option.value;
                    ui::record_last_item(option.name);
                    ImGui::PopID();
                }
                ImGui::EndCombo();
                if (chosen) value = SettingValue::string(std::move(*chosen));
            },
            [&](const SettingBehavior::Binding&) {
                const std::string name = std::get<SettingValue::Binding>(value.kind).value.get_name();
                if (ui::button(gui, (name + "###binding").c_str(), width)) app.input.binding_target = setting;
                if (clashes.empty()) return;
                // Binding a key twice is allowed; the player sees where else it is used.
                std::string also = "Also bound to: ";
                for (std::size_t i = 0; i < clashes.size(); ++i) also += (i ? ", " : "") + clashes[i];
                ImGui::PushStyleColor(ImGuiCol_Text, grey);
                ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
                ui::text(also);
                ImGui::PopTextWrapPos();
                ImGui::PopStyleColor();
                ui::record_last_item(also);
            },
        },
        setting->behavior.kind);
}

// Section labels and rows, the name on the left and the editor on the right, in a scroll area
// `width` points wide and at most `max_height` high. Gives the area's height.
float setting_rows(App& app, const ui::Gui& gui, const std::vector<std::shared_ptr<const Setting>>& settings, float width,
                   float max_height) {
    const ImGuiStyle& style = ImGui::GetStyle();
    // The clashes are read before any row holds its lock: a row reads only its own value.
    std::vector<std::vector<std::string>> clashes;
    float height = style.WindowPadding.y * 2.0f;
    const std::string* section = nullptr;
    for (const auto& s : settings) {
        clashes.push_back(binding_clashes(*app.assets, *s));
        if (!section || *section != s->section) height += ImGui::GetTextLineHeightWithSpacing();
        section = &s->section;
        height += ImGui::GetFrameHeightWithSpacing() + (clashes.back().empty() ? 0.0f : ImGui::GetTextLineHeightWithSpacing());
    }
    height = std::min(height, max_height);
    if (!ImGui::BeginChild("##settings_list", ImVec2(width, height), false)) {
        ImGui::EndChild();
        return height;
    }
    // Within what the scroll bar, when there is one, leaves.
    const float column = (ImGui::GetContentRegionAvail().x - style.ItemSpacing.x) * 0.5f;
    section = nullptr;
    for (std::size_t i = 0; i < settings.size(); ++i) {
        const auto& setting = settings[i];
        if (!section || *section != setting->section) {
            ImGui::TextUnformatted(setting->section.c_str());
            ui::record_last_item(setting->section);
        }
        section = &setting->section;
        ImGui::PushID(setting->identifier.identifier().c_str());
        setting->current->write([&](std::optional<SettingValue>& value) {
            // An editor needs its kind of value; anything else (or none) starts again from the default.
            if (!value || !setting->behavior.pairs_with(*value)) value = setting->default_value;
            ImGui::AlignTextToFramePadding();
            // A long name wraps within its column rather than running under the editor.
            ImGui::PushTextWrapPos(column);
            ImGui::TextUnformatted(setting->name.c_str());
            ImGui::PopTextWrapPos();
            ui::record_last_item(setting->name);
            ImGui::SameLine(column + style.ItemSpacing.x + style.WindowPadding.x);
            ImGui::BeginGroup();
            editor(app, gui, setting, *value, clashes[i], column - style.WindowPadding.x);
            ImGui::EndGroup();
        });
        ImGui::PopID();
    }
    ImGui::EndChild();
    return height;
}

void cancel_and_close(App& app) {
    app.assets->load_preferences(app.services.preferences_file);
    app.menu.kind = SystemMenuState::Paused{};
}

void capture_window(App& app, const ui::Gui& gui) {
    const std::shared_ptr<const Setting> target = app.input.binding_target;
    if (!target) return;
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowFocus();
    constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                       ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize |
                                       ImGuiWindowFlags_NoSavedSettings;
    if (ImGui::Begin("SettingsBinding", nullptr, flags)) {
        const std::string text = "Binding '" + target->name + "'";
        ImGui::TextUnformatted(text.c_str());
        ui::record_last_item(text);
        // Cancel acts on the press: the release that follows would otherwise be captured as the
        // binding (a mouse button ends a capture on its release like any key).
        ui::FontScope font(gui, ui::TextStyle::Button);
        if (ImGui::ButtonEx("Cancel", ImVec2(0.0f, 0.0f), ImGuiButtonFlags_PressedOnClick)) app.input.binding_target.reset();
        ui::record_last_item("Cancel");
    }
    ImGui::End();
}

}  // namespace

std::vector<std::shared_ptr<const Setting>> settings_of_tab(const Assets& assets, std::uint8_t tab) {
    std::vector<std::shared_ptr<const Setting>> shown;
    const SettingsTab* found = tab_by_number(tab);
    if (!found) return shown;
    for (const auto& [id, setting] : assets.settings)
        if (setting->category == found->label) shown.push_back(setting);
    std::sort(shown.begin(), shown.end(), [](const auto& a, const auto& b) {
        return std::tuple(std::string_view(a->section), static_cast<std::uint64_t>(a->priority), std::string_view(a->name)) <
               std::tuple(std::string_view(b->section), static_cast<std::uint64_t>(b->priority), std::string_view(b->name));
    });
    return shown;
}

std::vector<std::string> binding_clashes(const Assets& assets, const Setting& setting) {
    std::vector<std::string> names;
    if (!std::holds_alternative<SettingBehavior::Binding>(setting.behavior.kind)) return names;
    const auto bound = setting.get_binding();
    if (!bound) return names;
    for (const auto& [id, other] : assets.settings) {
        if (other.get() == &setting || !std::holds_alternative<SettingBehavior::Binding>(other->behavior.kind)) continue;
        if (other->get_binding() == bound) names.push_back(other->name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void settings_menu(App& app, SystemMenuState::Settings& state, ui::Gui& gui) {
    {
        // At large UI scales a window of 1280 x 720 pixels is fewer points than the window wants:
        // it narrows to the screen, and the list of settings gives up the height that the rest of
        // the window (as measured in the previous frame) needs, so the closing buttons stay on
        // screen and the list scrolls.
        static constexpr ui::ColumnButton closing[] = {{"Reset to Default"}, {"Cancel & Close"}, {"Save All & Close"}};
        const ImGuiStyle& style = ImGui::GetStyle();
        const ImVec2 screen = ImGui::GetIO().DisplaySize;
        const float wanted = std::max(content_width, ui::button_row_width(gui, closing));
        const float width = std::max(1.0f, std::min(wanted, screen.x - 2.0f * (screen_margin + style.WindowPadding.x)));
        ui::SystemWindow window("Settings", width);
        if (window) {
            ImGuiStorage& storage = *ImGui::GetStateStorage();
            const ImGuiID rest_key = ImGui::GetID("##rest");
            const float list_limit = std::clamp(screen.y - 2.0f * screen_margin - storage.GetFloat(rest_key, 0.0f),
                                                ImGui::GetFrameHeightWithSpacing(), list_max_height);
            ui::WindowHeader{"Settings", app.client_assets.get(), settings_icon, std::nullopt}.ui(gui, width);
            tab_row(state.tab, width);
            ImGui::Separator();
            const auto settings = settings_of_tab(*app.assets, state.tab);
            const float list_height = setting_rows(app, gui, settings, width, list_limit);
            note(state.status, width);
            ImGui::Separator();
            const auto clicked = ui::wrapping_button_row(gui, closing, width);
            storage.SetFloat(rest_key, ImGui::GetCursorPosY() - style.ItemSpacing.y + style.WindowPadding.y - list_height);
            if (clicked == 0u) {
                for (const auto& setting : settings) setting->reset_to_default();
            } else if (clicked == 1u) {
                cancel_and_close(app);
            } else if (clicked == 2u) {
                if (auto error = app.assets->save_preferences(app.services.preferences_file)) {
                    // The edits stay in force; the window stays so the player can retry or cancel.
                    state.status = "Failed to save settings: " + *error;
                    app.out() << *state.status << "\n" << std::flush;
                } else {
                    app.menu.kind = SystemMenuState::Paused{};
                }
            }
        }
    }
    capture_window(app, gui);
    if (auto result = std::exchange(app.input.binding_result, std::nullopt)) {
        result->first->current->write([&](std::optional<SettingValue>& value) {
            value = SettingValue::binding(std::move(result->second));
        });
    } else if (pause_key_went_down(app)) {
        cancel_and_close(app);
    }
}

}  // namespace kest::menus
