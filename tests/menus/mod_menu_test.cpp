// The mods window on the title screen: selecting and deselecting a mod, its details, and the
// ways out.
#include <gtest/gtest.h>

#include "content/mod_info.hpp"
#include "menus/mod_menu.hpp"
#include "support/menu_driver.hpp"

using namespace kest;
using namespace kest::test;
using Menu = SystemMenuState;

namespace {

ModInfo mod(std::string id, std::vector<std::string> dependencies) {
    return ModInfo{id, id + " name", "About %s and 100% more", {"Ann", "Bo"}, std::move(dependencies), "entry.lua", "1.2"};
}

struct ModsWindow {
    AppFixture f;
    std::optional<MenuDriver> menu;
    explicit ModsWindow(std::vector<ModInfo> more = {}) {
        f.content->mods = {mod("base", {}), mod("extra", {"base"})};
        for (ModInfo& m : more) f.content->mods.push_back(std::move(m));
        f.reach_menus();
        menu.emplace(f);
        f.app->menu = {Menu::Mods{}};
        f.frame();
    }
    std::optional<std::string> selected() const {
        const auto* m = std::get_if<Menu::Mods>(&f.app->menu.kind);
        return m ? m->selected : std::nullopt;
    }
};

}  // namespace

TEST(ModsWindow, DetailLinesListDependenciesAndAuthors) {
    EXPECT_EQ(menus::mod_detail_lines(mod("extra", {"base", "lib"})),
              (std::vector<std::string>{"extra name", "Version: 1.2", "extra", "About %s and 100% more", "Depends on:",
                                        "  - base", "  - lib", "Authors:", "  - Ann", "  - Bo"}));
    // Without dependencies the heading stays, directly followed by the authors.
    EXPECT_EQ(menus::mod_detail_lines(mod("base", {})),
              (std::vector<std::string>{"base name", "Version: 1.2", "base", "About %s and 100% more", "Depends on:",
                                        "Authors:", "  - Ann", "  - Bo"}));
}

TEST(ModsWindow, ARowClickSelectsItsModAndASecondClickClearsIt) {
    ModsWindow w;
    ASSERT_TRUE(w.menu->settle("base"));
    EXPECT_FALSE(w.menu->shows("Details of base"));  // nothing selected on opening

    ASSERT_TRUE(w.menu->click("extra"));
    EXPECT_EQ(w.selected(), "extra");
    w.f.frame();
    EXPECT_TRUE(w.menu->shows("Details of extra"));

    ASSERT_TRUE(w.menu->click("base"));
    EXPECT_EQ(w.selected(), "base");
    ASSERT_TRUE(w.menu->click("base"));
    EXPECT_EQ(w.selected(), std::nullopt);
    w.f.frame();
    EXPECT_FALSE(w.menu->shows("Details of base"));
}

TEST(ModsWindow, CloseAndThePauseKeyLeaveAndForgetTheSelection) {
    ModsWindow w;
    ASSERT_TRUE(w.menu->click("base"));
    w.menu->press(KeyCode::Escape);
    EXPECT_TRUE(w.f.app->menu.is<Menu::Paused>());
    EXPECT_FALSE(w.menu->shows("Mods"));  // not drawn in the frame that closed it

    w.f.app->menu = {Menu::Mods{}};
    ASSERT_TRUE(w.menu->settle("Mods"));
    EXPECT_EQ(w.selected(), std::nullopt);
    ASSERT_TRUE(w.menu->click("Close"));
    EXPECT_TRUE(w.f.app->menu.is<Menu::Paused>());
    w.f.frame();
    EXPECT_TRUE(w.f.app->menu.is<Menu::Main>());  // the title screen's answer to a back action
}

// A mod whose description, authors and dependencies run to tens of kilobytes is shown (the GUI
// would abort on so much wrapped text drawn in one piece), and its details scroll.
TEST(ModsWindow, ModsWithVeryLongTextsAreShown) {
    std::string text;
    while (text.size() < 24 * 1024) text += "the quick brown fox jumps over the lazy dog ";
    ModInfo long_mod = mod("zlong", {text});
    long_mod.description = text;
    long_mod.authors = {text};
    ModsWindow w({long_mod});
    ASSERT_TRUE(w.menu->click("zlong"));
    for (int i = 0; i < 3; ++i) w.f.frame();
    EXPECT_TRUE(w.menu->shows("Details of zlong"));
    const auto details = w.menu->item("Details of zlong");
    ASSERT_TRUE(details);
    EXPECT_GT(details->max_y - details->min_y, 1000.0f) << "laid out whole, read by scrolling";
}
