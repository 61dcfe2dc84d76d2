#pragma once
// The client's keyboard and mouse state for one frame: what is held now, what was held at the end
// of the previous frame, this frame's deltas and typed text, and the settings window's binding
// capture. Game code asks through key-binding settings, never for a particular key.
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_map>
#include <utility>

#include "assets/setting.hpp"
#include "platform/window_event.hpp"

namespace kest {

struct PhysicalKeyHash {
    std::size_t operator()(const PhysicalKey& key) const;
};
struct MouseButtonHash {
    std::size_t operator()(const MouseButton& button) const;
};

struct Vec2d {
    double x = 0.0, y = 0.0;
    bool operator==(const Vec2d&) const = default;
};

class InputState {
public:
    using KeyMap = std::unordered_map<PhysicalKey, bool, PhysicalKeyHash>;
    using ButtonMap = std::unordered_map<MouseButton, bool, MouseButtonHash>;

    std::string text;
    std::optional<std::pair<std::shared_ptr<const Setting>, BindingValue>> binding_result;
    // Every key and button seen since start; true while held. Never shrink.
    KeyMap keys;
    ButtonMap buttons;
    KeyMap previous_keys;
    ButtonMap previous_buttons;
    Vec2d mouse_delta;   // raw motion this frame, device units
    Vec2d scroll_delta;  // wheel movement this frame, lines
    std::shared_ptr<const Setting> binding_target;
    std::uint64_t backspaces = 0;
    // This frame's typing in the order it came: the typed text, with kBackspaceEdit for each
    // Backspace press, so that a line edited between two frames ends as it was typed.
    std::string edits;
    static constexpr char kBackspaceEdit = '\b';
    // Inputs that went down / came up through events this frame, so that a press and release
    // between two frames still counts once. Never shrink either.
    KeyMap pressed_keys, released_keys;
    ButtonMap pressed_buttons, released_buttons;
    bool focused = false;

    // Updates the record from one window event; focus changes print "Is focused: ..." to `out`.
    void window_event(const WindowEvent& event, std::ostream& out);
    void add_mouse_motion(double dx, double dy) {
        mouse_delta.x += dx;
        mouse_delta.y += dy;
    }
    // End of frame: this frame's held maps become the previous ones; deltas, typed text,
    // backspaces and the frame's edges start again from nothing.
    void swap();

    bool get_key(const PhysicalKey& key) const { return held(keys, key); }
    bool get_previous_key(const PhysicalKey& key) const { return held(previous_keys, key); }
    bool get_button(const MouseButton& button) const { return held(buttons, button); }
    bool get_previous_button(const MouseButton& button) const { return held(previous_buttons, button); }

    // Whether the setting's bound input is held now (or was pressed this frame, however briefly) /
    // went down this frame / was released this frame. A setting whose value is not a binding
    // answers false.
    bool get_bind(const Setting& setting) const;
    bool get_binding_down(const Setting& setting) const;
    bool get_binding_up(const Setting& setting) const;

private:
    template <typename Map, typename K>
    static bool held(const Map& map, const K& k) {
        auto it = map.find(k);
        return it != map.end() && it->second;
    }
    // Sets the input's held state, noting an edge in `pressed` / `released` when it changes.
    template <typename Map, typename K>
    static void record(Map& held_now, Map& pressed, Map& released, const K& k, bool down) {
        bool& was = held_now[k];
        if (down && !was) pressed[k] = true;
        if (!down && was) released[k] = true;
        was = down;
    }
    struct BindingStates {
        bool held, previous, pressed, released;
    };
    // The bound input's state now, at the end of the previous frame, and its edges this frame;
    // nothing when the value is no binding.
    std::optional<BindingStates> binding_states(const Setting& setting) const;
};

}  // namespace kest
