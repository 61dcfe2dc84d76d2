// The mods window on the title screen: selecting and deselecting a mod, its details, and the
// ways out.
#include <gtest/gtest.h>

#include <algorithm>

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
    ModsWindow() {
        f.content->mods = {mod("base", {}), mod("extra", {"base"})};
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
    // Without dependencies no empty "Depends on:": the authors follow the description.
    const auto lines = menus::mod_detail_lines(mod("base", {}));
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[4], "Authors:");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Depends on:"), 0);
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
