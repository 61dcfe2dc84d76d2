/*
 * Maps SDL's input codes to the game's key and mouse-button types. Keys go through one table of
 * scan-code and KeyCode pairs. From it, key_from_scancode builds an array indexed by scan code on
 * its first call, and any code the array lacks becomes an unidentified native key. Mouse buttons
 * are matched directly against SDL's button constants, and scancode_table hands out the raw pairs.
 */
#include "platform/sdl_keys.hpp"

#include <SDL.h>

#include <array>

namespace kest::platform {

namespace {

using K = KeyCode;

// Scan codes name a key's position, not the character a keyboard layout gives it, so KeyA is the
// key in that place whatever it prints. Several scan codes share a KeyCode: BACKSLASH and
// NONUSHASH give Backslash, APPLICATION and MENU give ContextMenu, and STOP and AC_STOP give
// BrowserStop.
constexpr std::pair<int, KeyCode> table[] = {
    {SDL_SCANCODE_A, K::KeyA}, {SDL_SCANCODE_B, K::KeyB}, {SDL_SCANCODE_C, K::KeyC}, {SDL_SCANCODE_D, K::KeyD},
    {SDL_SCANCODE_E, K::KeyE}, {SDL_SCANCODE_F, K::KeyF}, {SDL_SCANCODE_G, K::KeyG}, {SDL_SCANCODE_H, K::KeyH},
    {SDL_SCANCODE_I, K::KeyI}, {SDL_SCANCODE_J, K::KeyJ}, {SDL_SCANCODE_K, K::KeyK}, {SDL_SCANCODE_L, K::KeyL},
    {SDL_SCANCODE_M, K::KeyM}, {SDL_SCANCODE_N, K::KeyN}, {SDL_SCANCODE_O, K::KeyO}, {SDL_SCANCODE_P, K::KeyP},
    {SDL_SCANCODE_Q, K::KeyQ}, {SDL_SCANCODE_R, K::KeyR}, {SDL_SCANCODE_S, K::KeyS}, {SDL_SCANCODE_T, K::KeyT},
    {SDL_SCANCODE_U, K::KeyU}, {SDL_SCANCODE_V, K::KeyV}, {SDL_SCANCODE_W, K::KeyW}, {SDL_SCANCODE_X, K::KeyX},
    {SDL_SCANCODE_Y, K::KeyY}, {SDL_SCANCODE_Z, K::KeyZ},
    {SDL_SCANCODE_1, K::Digit1}, {SDL_SCANCODE_2, K::Digit2}, {SDL_SCANCODE_3, K::Digit3},
    {SDL_SCANCODE_4, K::Digit4}, {SDL_SCANCODE_5, K::Digit5}, {SDL_SCANCODE_6, K::Digit6},
    {SDL_SCANCODE_7, K::Digit7}, {SDL_SCANCODE_8, K::Digit8}, {SDL_SCANCODE_9, K::Digit9},
    {SDL_SCANCODE_0, K::Digit0},
    {SDL_SCANCODE_RETURN, K::Enter}, {SDL_SCANCODE_ESCAPE, K::Escape}, {SDL_SCANCODE_BACKSPACE, K::Backspace},
    {SDL_SCANCODE_TAB, K::Tab}, {SDL_SCANCODE_SPACE, K::Space}, {SDL_SCANCODE_MINUS, K::Minus},
    {SDL_SCANCODE_EQUALS, K::Equal}, {SDL_SCANCODE_LEFTBRACKET, K::BracketLeft},
    {SDL_SCANCODE_RIGHTBRACKET, K::BracketRight}, {SDL_SCANCODE_BACKSLASH, K::Backslash},
    {SDL_SCANCODE_NONUSHASH, K::Backslash}, {SDL_SCANCODE_SEMICOLON, K::Semicolon},
    {SDL_SCANCODE_APOSTROPHE, K::Quote}, {SDL_SCANCODE_GRAVE, K::Backquote}, {SDL_SCANCODE_COMMA, K::Comma},
    {SDL_SCANCODE_PERIOD, K::Period}, {SDL_SCANCODE_SLASH, K::Slash}, {SDL_SCANCODE_CAPSLOCK, K::CapsLock},
    {SDL_SCANCODE_F1, K::F1}, {SDL_SCANCODE_F2, K::F2}, {SDL_SCANCODE_F3, K::F3}, {SDL_SCANCODE_F4, K::F4},
    {SDL_SCANCODE_F5, K::F5}, {SDL_SCANCODE_F6, K::F6}, {SDL_SCANCODE_F7, K::F7}, {SDL_SCANCODE_F8, K::F8},
    {SDL_SCANCODE_F9, K::F9}, {SDL_SCANCODE_F10, K::F10}, {SDL_SCANCODE_F11, K::F11}, {SDL_SCANCODE_F12, K::F12},
    {SDL_SCANCODE_F13, K::F13}, {SDL_SCANCODE_F14, K::F14}, {SDL_SCANCODE_F15, K::F15},
    {SDL_SCANCODE_F16, K::F16}, {SDL_SCANCODE_F17, K::F17}, {SDL_SCANCODE_F18, K::F18},
    {SDL_SCANCODE_F19, K::F19}, {SDL_SCANCODE_F20, K::F20}, {SDL_SCANCODE_F21, K::F21},
    {SDL_SCANCODE_F22, K::F22}, {SDL_SCANCODE_F23, K::F23}, {SDL_SCANCODE_F24, K::F24},
    {SDL_SCANCODE_PRINTSCREEN, K::PrintScreen}, {SDL_SCANCODE_SCROLLLOCK, K::ScrollLock},
    {SDL_SCANCODE_PAUSE, K::Pause}, {SDL_SCANCODE_INSERT, K::Insert}, {SDL_SCANCODE_HOME, K::Home},
    {SDL_SCANCODE_PAGEUP, K::PageUp}, {SDL_SCANCODE_DELETE, K::Delete}, {SDL_SCANCODE_END, K::End},
    {SDL_SCANCODE_PAGEDOWN, K::PageDown}, {SDL_SCANCODE_RIGHT, K::ArrowRight}, {SDL_SCANCODE_LEFT, K::ArrowLeft},
    {SDL_SCANCODE_DOWN, K::ArrowDown}, {SDL_SCANCODE_UP, K::ArrowUp}, {SDL_SCANCODE_NUMLOCKCLEAR, K::NumLock},
    {SDL_SCANCODE_KP_DIVIDE, K::NumpadDivide}, {SDL_SCANCODE_KP_MULTIPLY, K::NumpadMultiply},
    {SDL_SCANCODE_KP_MINUS, K::NumpadSubtract}, {SDL_SCANCODE_KP_PLUS, K::NumpadAdd},
    {SDL_SCANCODE_KP_ENTER, K::NumpadEnter}, {SDL_SCANCODE_KP_1, K::Numpad1}, {SDL_SCANCODE_KP_2, K::Numpad2},
    {SDL_SCANCODE_KP_3, K::Numpad3}, {SDL_SCANCODE_KP_4, K::Numpad4}, {SDL_SCANCODE_KP_5, K::Numpad5},
    {SDL_SCANCODE_KP_6, K::Numpad6}, {SDL_SCANCODE_KP_7, K::Numpad7}, {SDL_SCANCODE_KP_8, K::Numpad8},
    {SDL_SCANCODE_KP_9, K::Numpad9}, {SDL_SCANCODE_KP_0, K::Numpad0}, {SDL_SCANCODE_KP_PERIOD, K::NumpadDecimal},
    {SDL_SCANCODE_NONUSBACKSLASH, K::IntlBackslash}, {SDL_SCANCODE_APPLICATION, K::ContextMenu},
    {SDL_SCANCODE_POWER, K::Power}, {SDL_SCANCODE_KP_EQUALS, K::NumpadEqual}, {SDL_SCANCODE_HELP, K::Help},
    {SDL_SCANCODE_MENU, K::ContextMenu}, {SDL_SCANCODE_SELECT, K::Select}, {SDL_SCANCODE_STOP, K::BrowserStop},
    {SDL_SCANCODE_AGAIN, K::Again}, {SDL_SCANCODE_UNDO, K::Undo}, {SDL_SCANCODE_CUT, K::Cut},
    {SDL_SCANCODE_COPY, K::Copy}, {SDL_SCANCODE_PASTE, K::Paste}, {SDL_SCANCODE_FIND, K::Find},
    {SDL_SCANCODE_MUTE, K::AudioVolumeMute}, {SDL_SCANCODE_VOLUMEUP, K::AudioVolumeUp},
    {SDL_SCANCODE_VOLUMEDOWN, K::AudioVolumeDown}, {SDL_SCANCODE_KP_COMMA, K::NumpadComma},
    {SDL_SCANCODE_INTERNATIONAL1, K::IntlRo}, {SDL_SCANCODE_INTERNATIONAL2, K::KanaMode},
    {SDL_SCANCODE_INTERNATIONAL3, K::IntlYen}, {SDL_SCANCODE_INTERNATIONAL4, K::Convert},
    {SDL_SCANCODE_INTERNATIONAL5, K::NonConvert}, {SDL_SCANCODE_LANG1, K::Lang1}, {SDL_SCANCODE_LANG2, K::Lang2},
    {SDL_SCANCODE_LANG3, K::Lang3}, {SDL_SCANCODE_LANG4, K::Lang4}, {SDL_SCANCODE_LANG5, K::Lang5},
    {SDL_SCANCODE_KP_LEFTPAREN, K::NumpadParenLeft}, {SDL_SCANCODE_KP_RIGHTPAREN, K::NumpadParenRight},
    {SDL_SCANCODE_KP_BACKSPACE, K::NumpadBackspace}, {SDL_SCANCODE_KP_HASH, K::NumpadHash},
    {SDL_SCANCODE_KP_MEMSTORE, K::NumpadMemoryStore}, {SDL_SCANCODE_KP_MEMRECALL, K::NumpadMemoryRecall},
    {SDL_SCANCODE_KP_MEMCLEAR, K::NumpadMemoryClear}, {SDL_SCANCODE_KP_MEMADD, K::NumpadMemoryAdd},
    {SDL_SCANCODE_KP_MEMSUBTRACT, K::NumpadMemorySubtract}, {SDL_SCANCODE_KP_CLEAR, K::NumpadClear},
    {SDL_SCANCODE_KP_CLEARENTRY, K::NumpadClearEntry},
    {SDL_SCANCODE_LCTRL, K::ControlLeft}, {SDL_SCANCODE_LSHIFT, K::ShiftLeft}, {SDL_SCANCODE_LALT, K::AltLeft},
    {SDL_SCANCODE_LGUI, K::SuperLeft}, {SDL_SCANCODE_RCTRL, K::ControlRight}, {SDL_SCANCODE_RSHIFT, K::ShiftRight},
    {SDL_SCANCODE_RALT, K::AltRight}, {SDL_SCANCODE_RGUI, K::SuperRight},
    {SDL_SCANCODE_AUDIONEXT, K::MediaTrackNext}, {SDL_SCANCODE_AUDIOPREV, K::MediaTrackPrevious},
    {SDL_SCANCODE_AUDIOSTOP, K::MediaStop}, {SDL_SCANCODE_AUDIOPLAY, K::MediaPlayPause},
    {SDL_SCANCODE_MEDIASELECT, K::MediaSelect}, {SDL_SCANCODE_MAIL, K::LaunchMail},
    {SDL_SCANCODE_CALCULATOR, K::LaunchApp2}, {SDL_SCANCODE_COMPUTER, K::LaunchApp1},
    {SDL_SCANCODE_AC_SEARCH, K::BrowserSearch}, {SDL_SCANCODE_AC_HOME, K::BrowserHome},
    {SDL_SCANCODE_AC_BACK, K::BrowserBack}, {SDL_SCANCODE_AC_FORWARD, K::BrowserForward},
    {SDL_SCANCODE_AC_STOP, K::BrowserStop}, {SDL_SCANCODE_AC_REFRESH, K::BrowserRefresh},
    {SDL_SCANCODE_AC_BOOKMARKS, K::BrowserFavorites}, {SDL_SCANCODE_EJECT, K::Eject},
    {SDL_SCANCODE_SLEEP, K::Sleep},
};

}  // namespace

PhysicalKey key_from_scancode(int scancode) {
    // Built once: a flat lookup by scan code, unnamed entries left empty.
    static const auto by_code = [] {
        // Sized by SDL_NUM_SCANCODES, the count of SDL's scan codes, so each lookup is a single
        // index. The bound check below keeps that index inside the array.
        std::array<std::optional<KeyCode>, SDL_NUM_SCANCODES> out{};
        for (const auto& [code, key] : table) {
            // If a scan code were listed twice, its first entry would win: this guard stops later
            // entries from overwriting it.
            if (!out[static_cast<std::size_t>(code)]) out[static_cast<std::size_t>(code)] = key;
        }
        // The lambda runs on the first call only. A function-local static is initialized once even
        // when threads make that first call together.
        return out;
    }();
    // Zero is SDL_SCANCODE_UNKNOWN and is skipped, along with negative and out-of-range codes, so
    // nothing outside the array is read.
    if (scancode > 0 && scancode < SDL_NUM_SCANCODES) {
        if (auto key = by_code[static_cast<std::size_t>(scancode)]) return *key;
    }
    // Reached for code 0, for codes outside the array, and for codes SDL defines but the table
    // leaves out, whose slots stayed empty.
    return NativeKeyCode{NativeKeyCode::Unidentified{}};
}

MouseButton mouse_button_from_number(std::uint8_t number) {
    switch (number) {
        case SDL_BUTTON_LEFT: return {MouseButton::Left{}};
        case SDL_BUTTON_MIDDLE: return {MouseButton::Middle{}};
        case SDL_BUTTON_RIGHT: return {MouseButton::Right{}};
        // The two extra side buttons become Back and Forward, X1 being the first of them.
        case SDL_BUTTON_X1: return {MouseButton::Back{}};
        case SDL_BUTTON_X2: return {MouseButton::Forward{}};
        // Any other number, 0 included, is kept as it came, so unnamed buttons stay distinct from
        // one another.
        default: return {MouseButton::Other{number}};
    }
}

// The static table itself as a span, valid for the whole run and in the table's order. A reverse
// lookup from a KeyCode through it finds more than one scan code for Backslash, ContextMenu and
// BrowserStop.
std::span<const std::pair<int, KeyCode>> scancode_table() { return table; }

}  // namespace kest::platform
