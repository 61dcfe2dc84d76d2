// The settings window played through its clicks and keys on the title screen, with settings of
// every kind on its tabs and the preferences file in a folder of the test's own.
#include <gtest/gtest.h>

#include <imgui.h>

#include <fstream>

#include "menus/settings_menu.hpp"
#include "support/menu_driver.hpp"
#include "support/temp_dir.hpp"
#include "ui/widgets.hpp"

using namespace kest;
using namespace kest::test;
using Menu = SystemMenuState;
namespace fs = std::filesystem;

namespace {

// Builds a setting from the given fields, registers it in the assets under its own identifier and
// returns the shared pointer, so a test can later read or change the very setting the window
// shows.
std::shared_ptr<const Setting> add(Assets& assets, std::string_view id, std::string name, std::string category,
                                   std::string section, std::int64_t priority, SettingBehavior behavior,
                                   SettingValue value) {
    auto s = std::make_shared<const Setting>(
        SettingBuilder(id, std::move(name), std::move(category), std::move(section), priority, std::move(behavior),
                       std::move(value))
            .to_setting());
    assets.settings.emplace(s->identifier, s);
    return s;
}

SettingBehavior binding() { return {SettingBehavior::Binding{}}; }
// A setting value holding a single key binding.
SettingValue key(KeyCode code) { return SettingValue::binding(BindingValue::key_code(code)); }

// Fresh assets per instance with settings on every tab: two Controls sections, a lower-case
// "controls" category, Sounds, Graphics and General. Values changed through these pointers stay
// inside this instance, so tests never share state.
struct SettingsContent {
    std::shared_ptr<Assets> assets = window_assets();  // the pause key on Escape, on no tab
    std::shared_ptr<const Setting> forward, jump, back, sensitivity, hidden, volume, distance, quality;
    SettingsContent() {
        Assets& a = *assets;
        forward = add(a, "Forward:T", "Forward", "Controls", "Movement", 0, binding(), key(KeyCode::KeyW));
        // Jump starts on Space, so rebinding Forward to Space later gives a clash.
        jump = add(a, "Jump:T", "Jump", "Controls", "Movement", 1, binding(), key(KeyCode::Space));
        // Back has Forward's priority, so only the name puts it first in Movement.
        back = add(a, "Back:T", "Back", "Controls", "Movement", 0, binding(), key(KeyCode::KeyS));
        // Priorities compare unsigned: -1 is the largest and goes last.
        add(a, "Anchor:T", "Anchor", "Controls", "Movement", -1, binding(), key(KeyCode::KeyQ));
        // Camera sorts before Movement, so Sensitivity leads the Controls tab whatever its
        // priority of 5.
        sensitivity = add(a, "Sensitivity:T", "Sensitivity", "Controls", "Camera", 5,
                          {SettingBehavior::FloatSliderSetting{0.1, 5.0}}, SettingValue::floating(1.0));
        // Checked as absent from the Controls tab when the window opens there.
        hidden = add(a, "Hidden:T", "Hidden", "controls", "Camera", 0, {SettingBehavior::Toggle{}}, SettingValue::toggle(true));
        volume = add(a, "Volume:T", "Master", "Sounds", "Volume", 0, {SettingBehavior::FloatSliderSetting{0.0, 1.0}},
                     SettingValue::floating(0.5));
        distance = add(a, "Distance:T", "Render Distance", "Graphics", "View", 0,
                       {SettingBehavior::IntegerSliderSetting{2, 16}}, SettingValue::integer(8));
        // Each option pairs a shown label with a stored value: "low" shows as "Low Quality".
        quality = add(a, "Quality:T", "Quality", "General", "Look", 0,
                      {SettingBehavior::Select{{{"Low Quality", "low"}, {"High Quality", "high"}}}},
                      SettingValue::string("low"));
    }
};

// Members build in order: the folder and content exist before the fixture, and the constructor
// sets the content and preferences path before reach_menus. Destruction runs in reverse, so the
// fixture goes before the folder it writes into.
struct SettingsWindow {
    TempDir dir;
    SettingsContent content;
    AppFixture f;
    std::optional<MenuDriver> menu;
    // Opens on the Controls tab unless told otherwise.
    explicit SettingsWindow(std::uint8_t tab = Menu::settings_tab_controls) {
        f.content = content.assets;
        f.app->services.preferences_file = dir.path / "preferences.toml";
        f.reach_menus();
        menu.emplace(f);
        f.app->menu = {Menu::Settings{tab}};
        f.frame();
    }
    fs::path preferences() const { return dir.path / "preferences.toml"; }
    // Whole file as text; an empty string if the file cannot be opened.
    std::string file() const {
        std::ifstream in(preferences());
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // A click as the window system delivers it: the button's events reach the input state (which
    // captures bindings) as well as the GUI.
    bool click_with_events(const std::string& text) {
        // Empty when no widget with this text settles on screen; the click is then reported as
        // failed.
        auto r = menu->settle(text);
        if (!r) return false;
        menu->point_at(*r);
        // A frame with the pointer over the button, so the GUI sees a hover before the press.
        f.frame();
        const MouseButton left{MouseButton::Left{}};
        // The press goes both to the app as a window event and to the GUI backend, each followed
        // by a frame, then the same for the release.
        f.app->window_event(f.loop, WindowEvent{WindowEvent::MouseInput{left, true}});
        menu->backend().mouse_down[0] = true;
        f.frame();
        f.app->window_event(f.loop, WindowEvent{WindowEvent::MouseInput{left, false}});
        menu->backend().mouse_down[0] = false;
        f.frame();
        // Moved off so later frames do not hover the button.
        menu->point_away();
        return true;
    }
    void press_and_release(KeyCode code) {
        // A frame after each event, so the press and the release are handled in separate frames.
        f.app->window_event(f.loop, WindowEvent{WindowEvent::KeyboardInput{PhysicalKey{code}, true, false}});
        f.frame();
        f.app->window_event(f.loop, WindowEvent{WindowEvent::KeyboardInput{PhysicalKey{code}, false, false}});
        f.frame();
    }
};

std::vector<std::string> names(const std::vector<std::shared_ptr<const Setting>>& settings) {
    std::vector<std::string> out;
    for (const auto& s : settings) out.push_back(s->name);
    return out;
}

}  // namespace

// Checks the list directly, with no window open.
TEST(SettingsWindow, TabsShowTheirCategoryExactlyInSectionPriorityNameOrder) {
    SettingsContent c;
    const std::vector<std::pair<std::uint8_t, std::vector<std::string>>> cases = {
        // Camera before Movement; within Movement priority 0 (by name), then 1, then -1 (unsigned).
        // The lower-case "controls" setting is on no tab.
        {2, {"Sensitivity", "Back", "Forward", "Jump", "Anchor"}},
        {1, {"Render Distance"}},
        {0, {"Quality"}},
        {3, {"Master"}},
        {4, {}},
        {9, {}},
    };
    // Tab 2 is Controls, 1 Graphics, 0 General and 3 Sounds; tabs 4 and 9 match no category and
    // give empty lists.
    for (const auto& [tab, expected] : cases) EXPECT_EQ(names(menus::settings_of_tab(*c.assets, tab)), expected) << int(tab);
}

TEST(SettingsWindow, OpensOnTheGivenTabAndTheTabLabelsSwitchIt) {
    SettingsWindow w;
    // The default tab is Controls, so its sections appear.
    ASSERT_TRUE(w.menu->settle("Movement"));
    EXPECT_TRUE(w.menu->shows("Camera"));
    EXPECT_TRUE(w.menu->shows("Sensitivity"));
    EXPECT_FALSE(w.menu->shows("Hidden"));
    ASSERT_TRUE(w.menu->click("Graphics"));
    // Clicking a tab label only changes the tab number held in the menu state.
    EXPECT_EQ(w.f.app->menu, (Menu{Menu::Settings{1}}));
    ASSERT_TRUE(w.menu->settle("View"));
    EXPECT_FALSE(w.menu->shows("Movement"));
}

TEST(SettingsWindow, ABindingIsCapturedFromTheNextReleaseAndShownWithItsClash) {
    SettingsWindow w;
    // A binding's button is labelled with its key's name.
    ASSERT_TRUE(w.menu->click("W"));  // Forward's button
    EXPECT_EQ(w.f.app->input.binding_target, w.content.forward);
    ASSERT_TRUE(w.menu->settle("Binding 'Forward'"));

    // Space ends the capture on its release, so Forward now shares Space with Jump.
    w.press_and_release(KeyCode::Space);
    EXPECT_FALSE(w.f.app->input.binding_target);
    EXPECT_EQ(w.content.forward->get_binding(), BindingValue::key_code(KeyCode::Space));
    w.f.frame();
    EXPECT_FALSE(w.menu->shows("Binding 'Forward'"));
    // Both settings on Space say so.
    EXPECT_TRUE(w.menu->shows("Also bound to: Jump"));
    EXPECT_TRUE(w.menu->shows("Also bound to: Forward"));
    EXPECT_TRUE(w.f.app->menu.is<Menu::Settings>());
    EXPECT_FALSE(fs::exists(w.preferences()));  // nothing is saved until asked
}

// Events reach the input state here, so the mouse releases of both clicks could be taken as
// bindings; the checks show neither one is.
TEST(SettingsWindow, CancellingACaptureWithTheMouseBindsNothing) {
    SettingsWindow w;
    ASSERT_TRUE(w.click_with_events("W"));
    ASSERT_TRUE(w.click_with_events("Cancel"));
    w.f.frame();
    EXPECT_FALSE(w.f.app->input.binding_target);
    EXPECT_FALSE(w.f.app->input.binding_result);
    EXPECT_EQ(w.content.forward->get_binding(), BindingValue::key_code(KeyCode::KeyW));
    EXPECT_FALSE(w.menu->shows("Binding 'Forward'"));
    EXPECT_TRUE(w.f.app->menu.is<Menu::Settings>());
}

TEST(SettingsWindow, ThePauseKeyCancelsEvenDuringACaptureWhoseReleaseIsKeptForLater) {
    SettingsWindow w;
    // Jump's saved binding is on KeyJ, unlike its KeyJ-less default of Space, so a reload from the
    // file is visible.
    std::ofstream(w.preferences()) << "[\"Jump:T\".Binding.Key]\nCode = \"KeyJ\"\n";
    w.content.sensitivity->set_current(SettingValue::floating(3.0));  // an edit not saved
    ASSERT_TRUE(w.menu->click("W"));
    w.press_and_release(KeyCode::Escape);
    // Escape's press closes the window and reloads every setting from the file; Sensitivity is not
    // in the file, so it goes back to its default of 1.0.
    EXPECT_TRUE(w.f.app->menu.is<Menu::Main>());  // closed on the press, as Cancel & Close
    EXPECT_EQ(w.content.sensitivity->get_float(), 1.0);
    EXPECT_EQ(w.content.jump->get_binding(), BindingValue::key_code(KeyCode::KeyJ));  // read back from the file
    // The release ended the capture; it is applied when the window shows again.
    EXPECT_EQ(w.content.forward->get_binding(), BindingValue::key_code(KeyCode::KeyW));
    // Showing the window again applies the pending capture result, so Forward ends up on Escape.
    w.f.app->menu = {Menu::Settings{2}};
    w.f.frame();
    EXPECT_EQ(w.content.forward->get_binding(), BindingValue::key_code(KeyCode::Escape));
}

TEST(SettingsWindow, ResetTouchesOnlyTheShownTabAndCancelRestoresTheFile) {
    // Opens on tab 3, Sounds.
    SettingsWindow w(3);
    w.content.distance->set_current(SettingValue::integer(12));  // Graphics
    w.content.volume->set_current(SettingValue::floating(0.9));  // Sounds
    ASSERT_TRUE(w.menu->click("Reset to Default"));
    // Reset restores only the Sounds tab: Master to 0.5, while Graphics keeps 12.
    EXPECT_EQ(w.content.volume->get_float(), 0.5);
    EXPECT_EQ(w.content.distance->get_integer(), 12);
    EXPECT_TRUE(w.f.app->menu.is<Menu::Settings>());
    EXPECT_FALSE(fs::exists(w.preferences()));

    // Cancel reloads from the file; none was written, so Render Distance reverts to 8.
    ASSERT_TRUE(w.menu->click("Cancel & Close"));
    EXPECT_EQ(w.content.distance->get_integer(), 8);  // no file: every default
    EXPECT_TRUE(w.f.app->menu.is<Menu::Paused>());
}

TEST(SettingsWindow, ChoosingAnOptionSetsItsValueAndSaveWritesEveryTab) {
    SettingsWindow w(Menu::settings_tab_general);
    // The combo's text is "Combo" followed by the setting's identifier.
    ASSERT_TRUE(w.menu->click("ComboQuality:T"));
    ASSERT_TRUE(w.menu->click("High Quality"));
    EXPECT_EQ(w.content.quality->get_value(), "high");
    // A value matching no option; choosing Low below must still take effect.
    w.content.quality->set_current(SettingValue::string("ultra"));  // matches no option
    w.f.frame();
    ASSERT_TRUE(w.menu->click("ComboQuality:T"));
    ASSERT_TRUE(w.menu->click("Low Quality"));
    EXPECT_EQ(w.content.quality->get_value(), "low");

    w.content.distance->set_current(SettingValue::integer(12));  // on another tab
    ASSERT_TRUE(w.menu->click("Save All & Close"));
    EXPECT_TRUE(w.f.app->menu.is<Menu::Paused>());
    const std::string saved = w.file();
    // Saving writes each setting as a table named by its quoted identifier, with its value's kind
    // as the key.
    EXPECT_NE(saved.find("[\"Distance:T\"]\nInteger = 12\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("[\"Quality:T\"]\nString = \"low\"\n"), std::string::npos) << saved;
}

TEST(SettingsWindow, AFailedSaveIsShownAndTheWindowStays) {
    SettingsWindow w;
    // A folder that does not exist, so the write fails.
    w.f.app->services.preferences_file = w.dir.path / "missing" / "preferences.toml";
    w.f.take_out();
    ASSERT_TRUE(w.menu->click("Save All & Close"));
    EXPECT_TRUE(w.f.app->menu.is<Menu::Settings>());
    const auto* state = std::get_if<Menu::Settings>(&w.f.app->menu.kind);
    ASSERT_TRUE(state && state->status);
    EXPECT_EQ(state->status->rfind("Failed to save settings: ", 0), 0u) << *state->status;
    // The same status text also goes to the output, ending with a newline.
    EXPECT_EQ(w.f.take_out(), *state->status + "\n");
}

TEST(SettingsWindow, AValueOfTheWrongKindIsEditedFromTheDefault) {
    SettingsWindow w;
    // A toggle in a float slider's setting; after one frame the value read as a float is the
    // default 1.0.
    w.content.sensitivity->set_current(SettingValue::toggle(true));
    w.f.frame();
    EXPECT_EQ(w.content.sensitivity->get_float(), 1.0);
}

TEST(SettingsWindow, TheBottomButtonsHoldTheirWholeLabels) {
    SettingsWindow w;
    std::vector<std::pair<std::string, float>> needed;  // label, width with the button's padding
    // Measured inside a GUI pass with the button font, so the sizes match what the window draws.
    w.f.app->gui->run_pass([&] {
        ui::FontScope font(*w.f.app->gui, ui::TextStyle::Button);
        for (const char* label : {"Reset to Default", "Cancel & Close", "Save All & Close"})
            needed.emplace_back(label, ImGui::CalcTextSize(label).x + 2.0f * ImGui::GetStyle().FramePadding.x);
    });
    for (const auto& [label, width] : needed) {
        const auto button = w.menu->settle(label);
        ASSERT_TRUE(button) << label;
        // Half a point of slack absorbs rounding in the laid-out width.
        EXPECT_GE(button->max_x - button->min_x + 0.5f, width) << label;
    }
}

// Choosing a larger interface scale applies at once; at 1280 x 720 pixels the window then keeps
// its closing buttons on the screen and the list of settings scrolls instead, so the choice can be
// saved.
TEST(SettingsWindow, TheClosingButtonsStayOnScreenAtEveryInterfaceScale) {
    // Huge first, so the tightest layout is checked before the rest.
    const std::pair<const char*, const char*> scales[] = {
        {"Huge", "huge"}, {"Large", "large"}, {"Small", "small"}, {"Normal", "normal"}};
    for (const auto& [option, value] : scales) {
        SCOPED_TRACE(value);
        TempDir dir;
        SettingsContent content;
        Assets& a = *content.assets;
        // Removed first, so the four-option Select added below is the entry the window lists.
        a.settings.erase(SettingIdentifier("UIScale:Kestrunia"));
        add(a, "UIScale:Kestrunia", "Interface scale", "General", "Look", 0,
            {SettingBehavior::Select{{{"Small", "small"}, {"Normal", "normal"}, {"Large", "large"}, {"Huge", "huge"}}}},
            SettingValue::string("normal"));
        // A tab as full as the game's, with names too long for half the window at the largest scale.
        for (int i = 0; i < 20; ++i)
            add(a, "Extra" + std::to_string(i) + ":T", "A setting with a long descriptive name " + std::to_string(i),
                "General", "More", i, {SettingBehavior::Toggle{}}, SettingValue::toggle(false));
        AppFixture f;
        f.content = content.assets;
        f.app->services.preferences_file = dir.path / "preferences.toml";
        f.reach_menus();
        MenuDriver menu(f);
        f.app->menu = {Menu::Settings{Menu::settings_tab_general}};
        f.frame();
        // Opens the scale combo; the next click picks the option by its label.
        ASSERT_TRUE(menu.click("ComboUIScale:Kestrunia"));
        ASSERT_TRUE(menu.click(option));
        f.frame();  // the new scale applies
        std::vector<float> label_widths;
        // Tab label widths at the new scale, later compared with the drawn tabs.
        f.app->gui->run_pass([&] {
            for (const auto& tab : menus::settings_tabs) label_widths.push_back(ImGui::CalcTextSize(tab.label).x);
        });
        ASSERT_TRUE(menu.settle("Save All & Close"));
        // A few more frames so the layout at the new scale settles before measuring.
        for (int i = 0; i < 3; ++i) f.frame();

        const float ppp = f.app->gui->pixels_per_point();
        // Converts the 1280 x 720 pixel screen into points; at 2 pixels per point the limits are
        // 640 x 360.
        const float wide = 1280.0f / ppp, high = 720.0f / ppp;
        for (const char* button : {"Reset to Default", "Cancel & Close", "Save All & Close"}) {
            const auto r = menu.item(button);
            ASSERT_TRUE(r) << button;
            EXPECT_GE(r->min_x, 0.0f) << button;
            EXPECT_GE(r->min_y, 0.0f) << button;
            EXPECT_LE(r->max_x, wide) << button;
            EXPECT_LE(r->max_y, high) << button;
        }
        // The tab labels keep to their own places.
        for (std::size_t i = 0; i < menus::settings_tabs.size(); ++i) {
            const auto r = menu.item(menus::settings_tabs[i].label);
            ASSERT_TRUE(r) << menus::settings_tabs[i].label;
            // Each tab holds its whole label and ends inside the screen.
            EXPECT_GE(r->max_x - r->min_x + 0.5f, label_widths[i]) << menus::settings_tabs[i].label;
            EXPECT_LE(r->max_x, wide) << menus::settings_tabs[i].label;
        }
        // The last setting lies below the list's visible part: the list scrolls to it.
        const auto last = menu.item("A setting with a long descriptive name 19");
        ASSERT_TRUE(last);
        // The last setting starts below the Save button, so it can only be reached by scrolling
        // the list.
        EXPECT_GT(last->min_y, menu.item("Save All & Close")->min_y);

        ASSERT_TRUE(menu.click("Save All & Close"));
        EXPECT_TRUE(f.app->menu.is<Menu::Paused>());
        std::ifstream in(dir.path / "preferences.toml");
        const std::string saved{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // The stored value is the option's value, not its label: "Huge" saves as "huge".
        EXPECT_NE(saved.find("[\"UIScale:Kestrunia\"]\nString = \"" + std::string(value) + "\"\n"), std::string::npos)
            << saved;
    }
}
