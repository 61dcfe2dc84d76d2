#pragma once
// The window shell's events in the game's own terms, so that the input state, the application
// object and their tests never see the window system's types.
#include <cstdint>
#include <string>
#include <variant>

#include "assets/setting.hpp"

namespace kest {

// A key position on the keyboard: a named key code or the native code of one without a name.
using PhysicalKey = std::variant<KeyCode, NativeKeyCode>;

struct WindowEvent {
    struct Resized {
        std::uint32_t width = 0, height = 0;  // physical pixels
    };
    struct CloseRequested {};
    struct RedrawRequested {};
    struct Focused {
        bool focused = false;
    };
    // A key went down (also when the system repeats it) or up.
    struct KeyboardInput {
        PhysicalKey key;
        bool pressed = false;
        bool repeat = false;
    };
    // Text that key presses produced, in order; the window system reports it apart from the key.
    struct TextInput {
        std::string text;
    };
    struct MouseWheel {
        double x = 0.0, y = 0.0;
        bool in_lines = true;  // false: a movement in pixels
    };
    struct MouseInput {
        MouseButton button;
        bool pressed = false;
    };
    struct CursorMoved {
        double x = 0.0, y = 0.0;
    };
    struct Other {};

    std::variant<Resized, CloseRequested, RedrawRequested, Focused, KeyboardInput, TextInput, MouseWheel,
                 MouseInput, CursorMoved, Other>
        kind;
    // The window system's own record of the event, handed to the GUI's window-system adapter;
    // null for events made by the program (redraws, tests).
    const void* native = nullptr;
};

// Input devices' raw events; only mouse motion is used.
struct DeviceEvent {
    struct MouseMotion {
        double dx = 0.0, dy = 0.0;
    };
    struct Other {};
    std::variant<MouseMotion, Other> kind;
};

}  // namespace kest
