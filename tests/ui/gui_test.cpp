#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include "assets/item.hpp"
#include "support/app_fixture.hpp"
#include "ui/gui.hpp"
#include "ui/inventory_widgets.hpp"
#include "ui/widgets.hpp"

using namespace kest;
using namespace kest::test;

namespace {

// A GUI with a headless backend and a window holding one button at a known place.
struct GuiDriver {
    ui::HeadlessGuiBackend* backend;
    ui::Gui gui;
    int clicks = 0;
    ImVec2 button_min, button_max;  // points

    GuiDriver() : backend(new ui::HeadlessGuiBackend()), gui(std::unique_ptr<ui::GuiBackend>(backend)) {}

    bool pass() {
        gui.run_pass([&] {
            ImGui::SetNextWindowPos(ImVec2(100.0f, 100.0f), ImGuiCond_Once);
            ImGui::Begin("Test Window", nullptr, ImGuiWindowFlags_NoSavedSettings);
            if (ImGui::Button("Press me", ImVec2(120.0f, 40.0f))) ++clicks;
            button_min = ImGui::GetItemRectMin();
            button_max = ImGui::GetItemRectMax();
            ImGui::End();
        });
        return gui.interacted();
    }
    void pointer(ImVec2 points, bool down) {
        const float ppp = gui.pixels_per_point();
        backend->mouse_x = points.x * ppp;
        backend->mouse_y = points.y * ppp;
        backend->mouse_down[0] = down;
    }
    ImVec2 button_centre() const { return {(button_min.x + button_max.x) / 2, (button_min.y + button_max.y) / 2}; }
};

}  // namespace

TEST(Gui, AClickSoundsOnceOnTheRelease) {
    GuiDriver d;
    d.pass();
    d.pointer(d.button_centre(), false);
    EXPECT_FALSE(d.pass());  // hovering is no interaction
    d.pointer(d.button_centre(), true);
    EXPECT_FALSE(d.pass());
    EXPECT_FALSE(d.pass());  // held still
    d.pointer(d.button_centre(), false);
    EXPECT_TRUE(d.pass());
    EXPECT_EQ(d.clicks, 1);
    EXPECT_FALSE(d.pass());
}

TEST(Gui, DraggingAWindowSoundsAtItsStartAndEnd) {
    GuiDriver d;
    d.pass();
    const ImVec2 title(d.button_min.x, d.button_min.y - 8.0f);  // empty window space above the button
    d.pointer(title, false);
    d.pass();
    d.pointer(title, true);
    EXPECT_FALSE(d.pass());
    d.pointer(ImVec2(title.x + 2.0f, title.y), true);  // inside the drag threshold
    EXPECT_FALSE(d.pass());
    d.pointer(ImVec2(title.x + 40.0f, title.y + 30.0f), true);
    EXPECT_TRUE(d.pass());   // the drag begins
    d.pointer(ImVec2(title.x + 80.0f, title.y + 30.0f), true);
    EXPECT_FALSE(d.pass());  // and goes on quietly
    d.pointer(ImVec2(title.x + 80.0f, title.y + 30.0f), false);
    EXPECT_TRUE(d.pass());   // the drag ends
    EXPECT_EQ(d.clicks, 0);
}

TEST(Gui, LaysOutInPointsAtThePixelsPerPoint) {
    GuiDriver d;
    d.pass();
    d.gui.set_pixels_per_point(2.25f);
    d.pass();
    {
        ui::ContextScope scope(d.gui.context());
        const ImGuiIO& io = ImGui::GetIO();
        EXPECT_FLOAT_EQ(io.DisplaySize.x, 1280.0f / 2.25f);
        EXPECT_FLOAT_EQ(io.DisplayFramebufferScale.x, 2.25f);
        // Glyphs are rasterised at the pixel size, so text keeps its size in points.
        EXPECT_NEAR(io.Fonts->Fonts[0]->FontSize, std::round(16.0f * 2.25f), 0.5f);
        EXPECT_NEAR(io.Fonts->Fonts[0]->FontSize * io.FontGlobalScale, 16.0f, 0.5f);
    }
    // The button is still clickable where it is drawn, in points.
    d.pointer(d.button_centre(), true);
    d.pass();
    d.pointer(d.button_centre(), false);
    d.pass();
    EXPECT_EQ(d.clicks, 1);
    // Nonsense scales are refused.
    d.gui.set_pixels_per_point(0.0f);
    d.gui.set_pixels_per_point(std::nanf(""));
    EXPECT_EQ(d.gui.pixels_per_point(), 2.25f);
}

TEST(Gui, PixelFontComesFirstWithTheDefaultFontBehindIt) {
    GuiDriver d;
    ui::ContextScope scope(d.gui.context());
    ImFont* body = d.gui.font(ui::TextStyle::Body);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(ImGui::GetIO().FontDefault, body);
    EXPECT_NE(std::string(body->ConfigData[0].Name).find("pixel_font"), std::string::npos);
    EXPECT_NE(body->FindGlyphNoFallback('A'), nullptr);
    EXPECT_NE(body->FindGlyphNoFallback(0xE9), nullptr);  // é: only the default font has it
    // Monospace advances are equal; the proportional styles are not.
    ImFont* mono = d.gui.font(ui::TextStyle::Monospace);
    EXPECT_EQ(mono->FindGlyph('i')->AdvanceX, mono->FindGlyph('W')->AdvanceX);
    EXPECT_LT(body->FindGlyph('i')->AdvanceX, body->FindGlyph('W')->AdvanceX);
    EXPECT_EQ(ImGui::GetIO().IniFilename, nullptr);
}

TEST(AppClickSound, ClickOnAMenuButtonPlaysOneInterfaceSound) {
    AppFixture f;
    f.resume();
    auto& backend = *f.loop.backend;
    f.app->services.windows.main_menu = [](App&, ui::Gui&, platform::EventLoop&) {};
    f.frame();
    ASSERT_TRUE(f.app->assets);
    f.take_log();
    // A window whose button and whose drag both end in the same frame.
    int drawn = 0;
    f.app->services.windows.main_menu = [&](App&, ui::Gui& gui, platform::EventLoop&) {
        ++drawn;
        ImGui::SetNextWindowPos(ImVec2(10.0f, 10.0f), ImGuiCond_Once);
        ImGui::Begin("Clicks", nullptr, ImGuiWindowFlags_NoSavedSettings);
        ui::button(gui, "One", 100.0f);
        ui::button(gui, "Two", 100.0f);
        ImGui::End();
    };
    f.frame();  // the first menu frame lays the window out
    const float ppp = f.app->gui->pixels_per_point();
    // Press on the first button, release on it: one click sound from the track of the interface.
    backend.mouse_x = 20.0f * ppp + 40.0f;
    backend.mouse_y = 10.0f * ppp + 30.0f;
    f.frame();  // hover
    backend.mouse_down[0] = true;
    f.frame();
    backend.mouse_down[0] = false;
    f.frame();
    const Log log = f.take_log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "play UIInteract-2:Kestrunia on UI:Kestrunia"), 1) << log.size();
    EXPECT_GT(drawn, 0);
}

TEST(Gui, ASystemWindowStaysInFrontOfWindowsMadeAfterIt) {
    GuiDriver d;
    // What a script draws after the system window, the way the crosshair is: a window made later
    // lies in front of earlier ones until one is brought forward.
    auto frame = [&] {
        d.gui.run_pass([&] {
            { ui::SystemWindow menu("Paused Menu"); }
            ImGui::Begin("Crosshair", nullptr,
                         ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoInputs |
                             ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoBringToFrontOnFocus |
                             ImGuiWindowFlags_NoSavedSettings);
            ImGui::End();
        });
    };
    auto position = [&](const char* name) {
        ui::ContextScope scope(d.gui.context());
        for (int i = 0; i < GImGui->Windows.Size; ++i)
            if (std::string_view(GImGui->Windows[i]->Name) == name) return i;
        return -1;
    };
    frame();
    frame();
    ASSERT_GE(position("Crosshair"), 0);
    EXPECT_GT(position("Paused Menu"), position("Crosshair"));
}

// A window whose shapes need more vertices than 16-bit indices reach (an inventory of thousands of
// slots) is split into draws at vertex offsets, as the game's OpenGL renderer draws them, instead
// of failing the GUI library's index check.
TEST(Gui, AWindowPastTheIndexRangeIsDrawnInPartsAtVertexOffsets) {
    GuiDriver d;
    {
        ui::ContextScope scope(d.gui.context());
        EXPECT_TRUE(ImGui::GetIO().BackendFlags & ImGuiBackendFlags_RendererHasVtxOffset);
    }
    auto stone = std::make_shared<ItemPrefab>();
    stone->identifier = ItemIdentifier("Stone:Test");
    stone->name = "Stone";
    const ItemStack stack{stone, 1, {}};
    auto pass = [&] {
        d.gui.run_pass([&] {
            ImGui::Begin("Slots", nullptr, ImGuiWindowFlags_NoSavedSettings);
            for (int i = 0; i < 16'000; ++i) {
                ImGui::PushID(i);
                if (i % 10 != 0) ImGui::SameLine();
                ui::InventorySlot{{}, &stack}.ui();
                ImGui::PopID();
            }
            ImGui::End();
        });
    };
    pass();  // a new window measures itself, unseen
    pass();  // and is shown
    ui::ContextScope scope(d.gui.context());
    const ImDrawList* list = ImGui::FindWindowByName("Slots")->DrawList;
    EXPECT_GT(list->VtxBuffer.Size, 1 << 16);
    unsigned int highest_offset = 0;
    for (const ImDrawCmd& cmd : list->CmdBuffer) highest_offset = std::max(highest_offset, cmd.VtxOffset);
    EXPECT_GT(highest_offset, 0u);
}
