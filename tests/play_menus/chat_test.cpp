// The chat overlay: which lines show and how faded, the prompt and its cursor, who a line is
// from, and when the window is drawn at all.
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include "play_menus/chat.hpp"
#include "support/client_fixture.hpp"
#include "ui/gui.hpp"

namespace kest {
namespace {

using namespace play_menus;

TEST(ChatOverlay, LinesFadeOutAfterTheirTimeUnlessThePlayerTypes) {
    struct Row {
        double age;
        bool typing, visible;
        int alpha;
    };
    for (const Row& r : {Row{0.0, false, true, 240}, Row{7.25, false, true, 240}, Row{7.5, false, true, 160},
                         Row{7.999, false, true, 0}, Row{8.0, false, false, 0}, Row{60.0, true, true, 240}}) {
        EXPECT_EQ(chat_line_visible(r.age, r.typing), r.visible) << r.age;
        EXPECT_EQ(int(chat_line_alpha(r.age, r.typing)), r.alpha) << r.age;
    }
}

TEST(ChatOverlay, ThePromptShowsTheLineWithABlinkingCursorOrTheKeyToOpenIt) {
    test::ServerContent content;
    test::add_client_settings(content.assets);
    EXPECT_EQ(chat_prompt(std::string("hi %s %n"), 3.25, &content.assets), "Global > hi %s %n_");
    EXPECT_EQ(chat_prompt(std::string("hi"), 3.75, &content.assets), "Global > hi");
    EXPECT_EQ(chat_prompt(std::string(), -0.75, &content.assets), "Global > _");  // the remainder keeps the sign
    EXPECT_EQ(chat_prompt(std::nullopt, 0.0, &content.assets), "Global > [ Press 'T' to Chat ]");
    // A line at the cap says it is full, where the cursor would ask for more.
    const std::string full(ClientState::kMaxChatInputBytes, 'a');
    EXPECT_EQ(chat_prompt(full, 3.25, &content.assets), "Global > " + full + " [ Full: 512 bytes ]");
    EXPECT_EQ(chat_prompt(full.substr(1), 3.25, &content.assets), "Global > " + full.substr(1) + "_");
    content.assets.settings.erase(SettingIdentifier("OpenChat:Kestrunia"));
    EXPECT_EQ(chat_prompt(std::nullopt, 0.0, &content.assets), "Global > [ Press 'Unbound' to Chat ]");
}

struct ChatDrawing : ::testing::Test {
    test::ClientFixture f;
    ui::Gui gui{std::make_unique<ui::HeadlessGuiBackend>()};

    // Whether this frame drew the chat window.
    bool drawn() {
        bool shown = false;
        gui.run_pass([&] {
            chat_menu(f.client, gui);
            const ImGuiWindow* w = ImGui::FindWindowByName("Chat");
            shown = w && w->Active;
        });
        return shown;
    }
    void receive(std::optional<std::string> sender, std::string text, double age) {
        f.client.borrow_mut()->chat_history.push_back(
            {std::move(sender), std::move(text),
             ClientState::Clock::now() - std::chrono::duration_cast<ClientState::Clock::duration>(std::chrono::duration<double>(age))});
    }
};

TEST_F(ChatDrawing, TheWindowShowsWhileALineIsFreshOrThePlayerTypes) {
    EXPECT_FALSE(drawn());
    f.client.borrow_mut()->chat_input = "";
    EXPECT_TRUE(drawn());  // an empty prompt still shows
    f.client.borrow_mut()->chat_input.reset();
    receive(std::nullopt, "Saved.", 9.0);
    EXPECT_FALSE(drawn());
    f.client.borrow_mut()->chat_input = "";
    EXPECT_TRUE(drawn());  // old lines come back while typing
    f.client.borrow_mut()->chat_input.reset();
    receive("STEAM_9", "%s%s%s%n", 1.0);  // text, never a format
    EXPECT_TRUE(drawn());
}

// The scrolled area of the chat's lines, once drawn.
ImGuiWindow* chat_lines(ui::Gui& gui) {
    ui::ContextScope scope(gui.context());
    for (ImGuiWindow* w : GImGui->Windows)
        if (std::string_view(w->Name).find("##chat_lines") != std::string_view::npos) return w;
    return nullptr;
}

TEST_F(ChatDrawing, OpeningTheLineShowsTheNewestLinesAndFollowsThemUnlessScrolledUp) {
    for (int i = 1; i <= 20; ++i) receive(std::nullopt, "line " + std::to_string(i) + std::string(90, '.'), 30.0);
    auto frames = [&](int n) {
        for (int i = 0; i < n; ++i) drawn();
    };
    auto scroll_to = [&](float y) {
        ImGuiWindow* w = chat_lines(gui);
        ASSERT_TRUE(w);
        ui::ContextScope scope(gui.context());
        ImGui::SetScrollY(w, y);
    };
    auto at_bottom = [&] {
        const ImGuiWindow* w = chat_lines(gui);
        return w && w->ScrollMax.y > 0.0f && w->Scroll.y == w->ScrollMax.y;
    };
    receive(std::nullopt, "fresh", 0.0);  // the closed overlay shows only this one
    frames(3);
    f.client.borrow_mut()->chat_input = "";
    frames(3);
    EXPECT_TRUE(at_bottom());

    // Scrolled up by the player: a new line does not pull the view down.
    scroll_to(0.0f);
    frames(2);
    receive(std::nullopt, "newer", 0.0);
    frames(3);
    EXPECT_EQ(chat_lines(gui)->Scroll.y, 0.0f);
    // Back at the bottom, the view follows new lines again.
    scroll_to(1.0e6f);  // clamped to the bottom
    frames(2);
    receive(std::nullopt, "newest", 0.0);
    frames(3);
    EXPECT_TRUE(at_bottom());

    // Closed while scrolled up, then opened again: the newest lines once more.
    scroll_to(0.0f);
    frames(2);
    f.client.borrow_mut()->chat_input.reset();
    frames(2);
    f.client.borrow_mut()->chat_input = "";
    frames(3);
    EXPECT_TRUE(at_bottom());
}

TEST_F(ChatDrawing, ASenderIsNamedByTheirLookOnceItArrives) {
    EXPECT_EQ(player_display_name(*f.client.borrow(), "STEAM_9"), "STEAM_9");
    f.client.borrow_mut()->personalizations["STEAM_9"] = Personalization{"Nine", nullptr, nullptr};
    EXPECT_EQ(player_display_name(*f.client.borrow(), "STEAM_9"), "Nine");
}

TEST(PlayerNames, PlayersAreNamedByTheirLooksAndNamesakesByTheEndOfTheirIds) {
    ClientState c;
    const auto look = [&](const std::string& id, std::string name) {
        c.personalizations.insert_or_assign(id, Personalization{std::move(name), nullptr, nullptr});
    };
    EXPECT_EQ(player_display_name(c, "STEAM_76561198000001234"), "STEAM_76561198000001234");  // no look yet
    look("STEAM_1001", "Ada");
    look("STEAM_76561198000001234", "root");
    look("STEAM_76561198000005678", "root");
    look("STEAM_991234", "root");  // ends like the first: one more digit tells them apart
    look("STEAM_7", "root");
    look("STEAM_8", "");
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"STEAM_1001", "Ada"},
        {"STEAM_76561198000001234", "root #01234"},
        {"STEAM_76561198000005678", "root #5678"},
        {"STEAM_991234", "root #91234"},
        {"STEAM_7", "root #7"},
        {"STEAM_8", "STEAM_8"},  // a look without a name
        {"STEAM_9", "STEAM_9"},
    };
    for (const auto& [id, name] : rows) EXPECT_EQ(player_display_name(c, id), name) << id;
}

}  // namespace
}  // namespace kest
