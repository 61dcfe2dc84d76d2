#pragma once
// Playing the game's windows through an application fixture the way a player does: find a widget
// of the last frame by its text, put the pointer on it and click, press keys, type.
//
//   AppFixture f;
//   f.reach_menus();
//   MenuDriver menu(f);
//   ASSERT_TRUE(menu.click("Worlds"));
#include <optional>
#include <string>

#include "support/app_fixture.hpp"

namespace kest::test {

struct MenuDriver {
    AppFixture& f;

    explicit MenuDriver(AppFixture& fixture) : f(fixture) { f.app->gui->set_recording(true); }

    ui::HeadlessGuiBackend& backend() const { return *f.loop.backend; }

    // The widget with this text in the last frame.
    std::optional<ui::ItemRecord> item(const std::string& text) const {
        for (const auto& i : f.app->gui->items())
            if (i.text == text) return i;
        return std::nullopt;
    }
    bool shows(const std::string& text) const { return item(text).has_value(); }

    // Runs frames until the widget lies where it lay the frame before (a new window measures
    // itself first). Nothing when it is not drawn within a few frames.
    std::optional<ui::ItemRecord> settle(const std::string& text, int frames = 6) {
        std::optional<ui::ItemRecord> last = item(text);
        for (int i = 0; i < frames; ++i) {
            f.frame();
            auto now = item(text);
            if (now && last && now->min_x == last->min_x && now->min_y == last->min_y) return now;
            last = now;
        }
        return std::nullopt;
    }

    void point_at(const ui::ItemRecord& r) const {
        const float ppp = f.app->gui->pixels_per_point();
        backend().mouse_x = (r.min_x + r.max_x) * 0.5f * ppp;
        backend().mouse_y = (r.min_y + r.max_y) * 0.5f * ppp;
    }
    void point_away() const { backend().mouse_x = backend().mouse_y = -1.0e9f; }

    // Hovers, presses and releases the primary button on the widget: three frames. False (and no
    // frame) when the widget is not drawn.
    bool click(const std::string& text) {
        auto r = settle(text);
        if (!r) return false;
        point_at(*r);
        f.frame();
        backend().mouse_down[0] = true;
        f.frame();
        backend().mouse_down[0] = false;
        f.frame();
        point_away();
        return true;
    }

    // Clicks a button that starts a world or a join, and runs the frame that shows it under way
    // and the one that starts it.
    bool click_and_start(const std::string& text) {
        if (!click(text)) return false;
        f.frame();
        f.frame();
        return true;
    }

    // The key goes down and one frame runs; it is released before the next one.
    void press(KeyCode key) {
        f.app->window_event(f.loop, WindowEvent{WindowEvent::KeyboardInput{PhysicalKey{key}, true, false}});
        f.frame();
        f.app->window_event(f.loop, WindowEvent{WindowEvent::KeyboardInput{PhysicalKey{key}, false, false}});
    }

    // Text typed into the focused field during one frame.
    void type(const std::string& text) {
        backend().typed += text;
        f.frame();
    }
};

}  // namespace kest::test
