#include "play_menus/chat.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "assets/mod.hpp"
#include "assets/setting.hpp"
#include "client_resources.hpp"
#include "ui/gui.hpp"

namespace kest::play_menus {

namespace {

const SettingIdentifier open_chat_binding("OpenChat:Kestrunia");
const TextureIdentifier default_avatar("DefaultPFP:Kestrunia");
const TextureIdentifier missing_icon("MissingIcon:Kestrunia");

constexpr float kBaseWidth = 250.0f;
constexpr float kBaseHeight = 200.0f;
constexpr float kAvatar = 18.0f;
constexpr float kFontSize = 18.0f;
constexpr float kSeparatorSpacing = 6.0f;

// A horizontal line with half the spacing above and below it.
void spaced_separator() {
    ImGui::Dummy(ImVec2(0.0f, kSeparatorSpacing * 0.5f));
    ImGui::Separator();
    ImGui::Dummy(ImVec2(0.0f, kSeparatorSpacing * 0.5f));
}

// The monospace font drawn at the chat's size in the current window.
void chat_font_scale(const ui::Gui& gui) {
    // Fonts are rasterised in pixels and laid out in points (the global scale).
    const float points = [&] {
        const ImFont* font = gui.font(ui::TextStyle::Monospace);
        return font ? font->FontSize * ImGui::GetIO().FontGlobalScale : 0.0f;
    }();
    if (points > 0.0f) ImGui::SetWindowFontScale(kFontSize / points);
}

struct Row {
    const ChatEntry* entry;
    std::uint8_t alpha;
    std::string text;                       // what the label says
    std::optional<std::uint64_t> avatar;    // the GUI image of a sender's picture
};

// The GUI image of the sender's picture: theirs, the default avatar without a look (or without a
// picture in it), the missing icon when even that is not there.
std::optional<std::uint64_t> avatar_of(const ClientState& c, const std::string& sender) {
    TextureIdentifier id = default_avatar;
    if (auto it = c.personalizations.find(sender); it != c.personalizations.end() && it->second.pfp)
        id = it->second.pfp->identifier;
    if (auto image = c.resources->get_gui_texture(id)) return image;
    return c.resources->get_gui_texture(missing_icon);
}

// Keeps the newest line in view: always while not typing, on the frame the line is opened, and
// while typing as long as the player has not scrolled up from the bottom. Inside the lines' area,
// after its rows; the scroll takes effect from the next frame.
void follow_newest_lines(bool typing) {
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID typed_at = ImGui::GetID("##typed_at");  // the last frame drawn while typing
    const int frame = ImGui::GetFrameCount();
    const bool opened = storage->GetInt(typed_at, -2) != frame - 1;
    const bool at_bottom = ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1.0f;
    if (!typing || opened || at_bottom) ImGui::SetScrollHereY(1.0f);
    storage->SetInt(typed_at, typing ? frame : -2);
}

}  // namespace

bool chat_line_visible(double age, bool typing) { return typing || age < kChatLineLife; }

std::uint8_t chat_line_alpha(double age, bool typing) {
    double fade = 0.0;
    if (!typing && age > kChatFadeStart) fade = std::min((age - kChatFadeStart) / (kChatLineLife - kChatFadeStart), 1.0);
    return static_cast<std::uint8_t>(std::clamp((1.0 - fade) * 240.0, 0.0, 255.0));
}

bool chat_cursor_shown(double playback_time) { return std::fmod(playback_time, 1.0) < 0.5; }

std::string chat_prompt(const std::optional<std::string>& input, double playback_time, const Assets* assets) {
    std::string prompt = "Global > ";
    if (input) {
        prompt += *input;
        // Nothing more can be typed: the mark says why keys do nothing.
        if (input->size() >= ClientState::kMaxChatInputBytes)
            return prompt + " [ Full: " + std::to_string(ClientState::kMaxChatInputBytes) + " bytes ]";
        if (chat_cursor_shown(playback_time)) prompt += "_";
        return prompt;
    }
    std::string key = "Unbound";
    if (auto setting = assets ? assets->get_setting(open_chat_binding) : nullptr)
        if (auto binding = setting->get_binding()) key = binding->get_name();
    return prompt + "[ Press '" + key + "' to Chat ]";
}

std::string player_display_name(const ClientState& client, const std::string& player) {
    const auto own = client.personalizations.find(player);
    if (own == client.personalizations.end() || own->second.name.empty()) return player;
    const std::string& name = own->second.name;
    // The digits of the ids ("STEAM_" and the decimal id) of everyone else by that name.
    const auto digits = [](std::string_view id) {
        constexpr std::string_view prefix = "STEAM_";
        return id.starts_with(prefix) ? id.substr(prefix.size()) : id;
    };
    std::vector<std::string_view> namesakes;
    for (const auto& [id, look] : client.personalizations)
        if (id != player && look.name == name) namesakes.push_back(digits(id));
    if (namesakes.empty()) return name;
    const std::string_view mine = digits(player);
    const auto tail = [](std::string_view id, std::size_t n) { return id.substr(id.size() - std::min(n, id.size())); };
    std::size_t n = 4;
    while (n < mine.size() && std::any_of(namesakes.begin(), namesakes.end(),
                                          [&](std::string_view other) { return tail(other, n) == tail(mine, n); }))
        ++n;
    return name + " #" + std::string(tail(mine, n));
}


void chat_menu(const ClientStateCell& client, ui::Gui& gui, std::chrono::steady_clock::time_point now) {
    auto borrowed = client.try_borrow();
    if (!borrowed) return;
    const ClientState& c = *borrowed.value();
    const bool typing = c.chat_input.has_value();

    std::vector<Row> rows;
    for (const ChatEntry& entry : c.chat_history) {
        const double age = std::chrono::duration<double>(now - entry.received).count();
        if (!chat_line_visible(age, typing)) continue;
        Row row{&entry, chat_line_alpha(age, typing), {}, std::nullopt};
        if (entry.sender) {
            row.text = player_display_name(c, *entry.sender) + ": " + entry.text;
            row.avatar = avatar_of(c, *entry.sender);
        } else {
            row.text = "> " + entry.text;
        }
        rows.push_back(std::move(row));
    }
    if (rows.empty() && !typing) return;

    const float s = typing ? 2.0f : 1.0f;
    const float width = kBaseWidth * s;
    const ImGuiIO& io = ImGui::GetIO();
    ImGui::SetNextWindowPos(ImVec2(10.0f, io.DisplaySize.y - 70.0f), ImGuiCond_Always, ImVec2(0.0f, 1.0f));
    ImGui::SetNextWindowSizeConstraints(ImVec2(0.0f, 0.0f), ImVec2(width + 10.0f, FLT_MAX));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(16, 16, 16, typing ? 200 : 127));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(5.0f, 5.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 5.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                             ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize |
                             ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing |
                             ImGuiWindowFlags_NoNav;
    if (!typing) flags |= ImGuiWindowFlags_NoInputs;
    const ImFont* font = gui.font(ui::TextStyle::Monospace);
    if (font) ImGui::PushFont(const_cast<ImFont*>(font));
    if (ImGui::Begin("Chat", nullptr, flags)) {
        chat_font_scale(gui);
        spaced_separator();
        if (rows.empty()) {
            ImGui::Dummy(ImVec2(width, 0.0f));
        } else {
            // The area is as tall as its rows, up to its maximum; measured with the chat's font.
            const float spacing = ImGui::GetStyle().ItemSpacing.y;
            float height = 0.0f;
            for (const Row& row : rows) {
                const float indent = row.entry->sender ? kAvatar + ImGui::GetStyle().ItemSpacing.x : 0.0f;
                const float text = ImGui::CalcTextSize(row.text.c_str(), nullptr, false, width - indent).y;
                height += std::max(text, row.entry->sender ? kAvatar : 0.0f) + spacing;
            }
            const ImGuiWindowFlags area = typing ? ImGuiWindowFlags_AlwaysVerticalScrollbar : ImGuiWindowFlags_NoScrollbar;
            if (ImGui::BeginChild("##chat_lines", ImVec2(width, std::min(height, kBaseHeight * s)), false, area)) {
                chat_font_scale(gui);
                const float left = ImGui::GetCursorPosX();
                for (const Row& row : rows) {
                    if (row.avatar) {
                        ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(*row.avatar)),
                                     ImVec2(kAvatar, kAvatar), ImVec2(0.0f, 1.0f), ImVec2(1.0f, 0.0f));
                        ImGui::SameLine();
                    } else if (row.entry->sender) {
                        ImGui::Dummy(ImVec2(kAvatar, kAvatar));
                        ImGui::SameLine();
                    }
                    ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(230, 230, 230, row.alpha));
                    ImGui::PushTextWrapPos(left + width);
                    ImGui::TextUnformatted(row.text.c_str(), row.text.c_str() + row.text.size());
                    ImGui::PopTextWrapPos();
                    ImGui::PopStyleColor();
                }
                follow_newest_lines(typing);
            }
            ImGui::EndChild();
        }
        spaced_separator();
        const auto tick = [&] {
            auto g = c.replica.game_state.try_borrow();
            return g ? g.value()->world.tick : 0;
        }();
        const std::string prompt = chat_prompt(c.chat_input, c.time_sync.playback_time(tick), c.assets.get());
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
        ImGui::TextUnformatted(prompt.c_str(), prompt.c_str() + prompt.size());
        ImGui::PopTextWrapPos();
    }
    // End pairs with Begin whether or not the window is shown.
    ImGui::End();
    if (font) ImGui::PopFont();
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor();
}

}  // namespace kest::play_menus
