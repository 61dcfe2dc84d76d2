#pragma once
// The window system's key positions and mouse buttons in the game's own names.
#include <cstdint>
#include <span>
#include <utility>

#include "platform/window_event.hpp"

namespace kest::platform {

// The window system's scan code (a position on the keyboard, whatever the layout). A scan code
// with no key-code name is an unidentified native key.
PhysicalKey key_from_scancode(int scancode);
// The window system's button number: 1 left, 2 middle, 3 right, 4 back, 5 forward, others Other.
MouseButton mouse_button_from_number(std::uint8_t number);

// Every named scan code and its key code, for the tests and for the reverse direction.
std::span<const std::pair<int, KeyCode>> scancode_table();

}  // namespace kest::platform
