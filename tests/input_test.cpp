/*
 * Tests the input state that turns window events into per-frame answers: held keys and buttons,
 * down and up edges of bindings stored in settings, typed text and edits, scroll and mouse deltas,
 * binding capture and focus. Events enter through window_event, which may print to a stream.
 * Queries read the current frame, and swap rolls the frame over, keeping what is held and clearing
 * the per-frame values. The SDL scan code table and the mouse button numbering are checked as
 * well. Each test drives a fresh InputState through the small Input helper.
 */
#include <gtest/gtest.h>

#include <SDL.h>

#include <set>
#include <sstream>

#include "input.hpp"
#include "platform/sdl_keys.hpp"

using namespace kest;

namespace {

// Builds a keyboard event, where repeat marks an auto-repeated press.
WindowEvent key(KeyCode code, bool pressed, bool repeat = false) {
    return {WindowEvent::KeyboardInput{code, pressed, repeat}};
}
WindowEvent button(MouseButton b, bool pressed) { return {WindowEvent::MouseInput{b, pressed}}; }
const MouseButton left{MouseButton::Left{}};

// A Forward setting of binding behaviour holding whatever value is passed, including non-binding
// values used to check that they answer false.
std::shared_ptr<const Setting> binding_setting(SettingValue value) {
    return std::make_shared<const Setting>(SettingBuilder("Forward:Kestrunia", "Forward", "Controls", "Movement", 0,
                                                          SettingBehavior{SettingBehavior::Binding{}}, std::move(value))
                                               .to_setting());
}

// Holds a state and the stream it prints to, so tests can check what window_event wrote.
struct Input {
    InputState state;
    std::ostringstream out;
    void send(const WindowEvent& e) { state.window_event(e, out); }
};

}  // namespace

TEST(InputState, BindingEdgesFollowFramesForKeysAndButtons) {
    // Each row: what arrives before the frame, then the three answers in that frame.
    struct Frame {
        std::vector<WindowEvent> events;
        // held is the level queried in that frame, and down and up are the edges seen since the
        // previous swap.
        bool held, down, up;
    };
    // Sends each frame's events, compares the three answers with the row, then swaps to start the
    // next frame. The frame index goes into any failure message.
    auto check = [](std::shared_ptr<const Setting> setting, const std::vector<Frame>& frames, const char* what) {
        Input in;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            for (const auto& e : frames[i].events) in.send(e);
            EXPECT_EQ(in.state.get_bind(*setting), frames[i].held) << what << " frame " << i;
            EXPECT_EQ(in.state.get_binding_down(*setting), frames[i].down) << what << " frame " << i;
            EXPECT_EQ(in.state.get_binding_up(*setting), frames[i].up) << what << " frame " << i;
            in.state.swap();
        }
    };
    const auto w = binding_setting(SettingValue::binding(BindingValue::key_code(KeyCode::KeyW)));
    // The rows trace one key: a press gives held and down, a repeat gives neither edge, and a
    // release gives up. A tap within one frame still reports held for that frame, so a press seen
    // only between two queries is not lost.
    check(w,
          {{{key(KeyCode::KeyW, true)}, true, true, false},
           {{key(KeyCode::KeyW, true, true)}, true, false, false},  // a repeat is no new edge
           {{}, true, false, false},
           {{key(KeyCode::KeyW, false)}, false, false, true},
           {{}, false, false, false},
           // Pressed and released between two frames (a tap at a low frame rate): held, gone down
           // and released in that one frame, and in no other.
           {{key(KeyCode::KeyW, true), key(KeyCode::KeyW, false)}, true, true, true},
           {{}, false, false, false},
           // Released and pressed again between two frames: both edges, still held.
           {{key(KeyCode::KeyW, true)}, true, true, false},
           {{key(KeyCode::KeyW, false), key(KeyCode::KeyW, true)}, true, true, true},
           {{key(KeyCode::KeyW, false)}, false, false, true},
           // A release of a key never seen pressed is no edge; another key leaves the binding alone.
           {{key(KeyCode::KeyW, false), key(KeyCode::KeyS, true)}, false, false, false}},
          "key");
    // The same edges for a mouse button. A press of the right button leaves the left binding's
    // answers unchanged.
    const auto click = binding_setting(SettingValue::binding(BindingValue::mouse(left)));
    check(click,
          {{{button(left, true)}, true, true, false},
           {{button(MouseButton{MouseButton::Right{}}, true)}, true, false, false},
           {{button(left, false)}, false, false, true},
           {{button(left, true), button(left, false)}, true, true, true},
           {{}, false, false, false}},
          "mouse");
}

TEST(InputState, NonBindingSettingsAndUnseenInputsAnswerFalse) {
    Input in;
    in.send(key(KeyCode::KeyW, true));
    // Toggle, integer, float and string values are not bindings, so each answers false while W is
    // held, even the string KeyW.
    for (auto value : {SettingValue::toggle(true), SettingValue::integer(87), SettingValue::floating(1.0),
                       SettingValue::string("KeyW")}) {
        const auto s = binding_setting(value);
        EXPECT_FALSE(in.state.get_bind(*s));
        EXPECT_FALSE(in.state.get_binding_down(*s));
        EXPECT_FALSE(in.state.get_binding_up(*s));
    }
    // A setting without any current value is unbound too.
    auto cleared = binding_setting(SettingValue::binding(BindingValue::key_code(KeyCode::KeyW)));
    // Clearing the current value leaves nothing bound, so get_bind is false although W is still
    // held.
    cleared->set_current(std::nullopt);
    EXPECT_FALSE(in.state.get_bind(*cleared));
    // A key or button that was never sent reports not held.
    EXPECT_FALSE(in.state.get_key(PhysicalKey{KeyCode::F35}));
    EXPECT_FALSE(in.state.get_button(MouseButton{MouseButton::Other{9}}));
    // Native keys are told apart by their code.
    in.send({WindowEvent::KeyboardInput{NativeKeyCode{NativeKeyCode::Xkb{300}}, true, false}});
    EXPECT_TRUE(in.state.get_key(PhysicalKey{NativeKeyCode{NativeKeyCode::Xkb{300}}}));
    EXPECT_FALSE(in.state.get_key(PhysicalKey{NativeKeyCode{NativeKeyCode::Xkb{301}}}));
}

TEST(InputState, TypedTextBackspacesAndDeltasLastOneFrame) {
    Input in;
    in.send({WindowEvent::TextInput{"a"}});
    in.send({WindowEvent::TextInput{"b"}});
    for (int i = 0; i < 2; ++i) {
        in.send(key(KeyCode::Backspace, true));
        in.send(key(KeyCode::Backspace, false));
    }
    // The count ends at 3: two press and release pairs plus one repeated press. A repeat counts
    // for editing although it makes no binding edge.
    in.send(key(KeyCode::Backspace, true, true));  // a held Backspace repeating counts again
    // Only the event with the true flag adds to scroll_delta, so the result is exactly 0.5, -2.0.
    in.send({WindowEvent::MouseWheel{0.5, -2.0, true}});
    in.send({WindowEvent::MouseWheel{10.0, 30.0, false}});  // pixels: ignored
    // Motion is summed within the frame: (3 + 1, -4 + 1) = (4, -3).
    in.state.add_mouse_motion(3.0, -4.0);
    in.state.add_mouse_motion(1.0, 1.0);
    in.send({WindowEvent::TextInput{"c"}});
    EXPECT_EQ(in.state.text, "abc");
    EXPECT_EQ(in.state.backspaces, 3u);
    // edits holds text and one backspace character per Backspace, so the result is ab, then three
    // of them, then c.
    EXPECT_EQ(in.state.edits, "ab\b\b\bc");  // in the order typed
    EXPECT_EQ(in.state.scroll_delta, (Vec2d{0.5, -2.0}));
    EXPECT_EQ(in.state.mouse_delta, (Vec2d{4.0, -3.0}));
    // swap resets text, backspaces, edits and both deltas to empty.
    in.state.swap();
    EXPECT_EQ(in.state.text, "");
    EXPECT_EQ(in.state.backspaces, 0u);
    EXPECT_EQ(in.state.edits, "");
    EXPECT_EQ(in.state.scroll_delta, Vec2d{});
    EXPECT_EQ(in.state.mouse_delta, Vec2d{});
    // Held keys outlive the roll-over.
    EXPECT_TRUE(in.state.get_key(PhysicalKey{KeyCode::Backspace}));
    // After swap the previous-frame map also holds Backspace, because it was held when the frame
    // rolled over.
    EXPECT_TRUE(in.state.get_previous_key(PhysicalKey{KeyCode::Backspace}));
}

TEST(InputState, CaptureCompletesOnReleaseAndPressStillCounts) {
    const auto target = binding_setting(SettingValue::binding(BindingValue::key_code(KeyCode::KeyW)));
    const auto attack = binding_setting(SettingValue::binding(BindingValue::mouse(left)));
    Input in;
    // Setting binding_target starts a capture. The next press is recorded, but the result appears
    // only on release.
    in.state.binding_target = target;
    in.send(button(left, true));
    EXPECT_FALSE(in.state.binding_result.has_value());
    EXPECT_TRUE(in.state.get_binding_down(*attack));  // the press reached the held map
    in.send(button(left, false));
    ASSERT_TRUE(in.state.binding_result.has_value());
    EXPECT_EQ(in.state.binding_result->first, target);
    EXPECT_EQ(in.state.binding_result->second, BindingValue::mouse(left));
    // A completed capture clears binding_target and leaves the pair of target setting and bound
    // value for the caller to take.
    EXPECT_FALSE(in.state.binding_target);
    // A later capture replaces the unclaimed result, this time from a key.
    in.state.binding_target = attack;
    // F5 is captured as a key binding and replaces the earlier result that nobody took.
    in.send(key(KeyCode::F5, true));
    in.send(key(KeyCode::F5, false));
    EXPECT_EQ(in.state.binding_result->first, attack);
    EXPECT_EQ(in.state.binding_result->second, BindingValue::key_code(KeyCode::F5));
    // The roll-over leaves a capture alone.
    in.state.binding_target = target;
    in.state.swap();
    EXPECT_TRUE(in.state.binding_result.has_value());
    EXPECT_EQ(in.state.binding_target, target);
}

TEST(InputState, FocusChangesArePrinted) {
    Input in;
    in.send({WindowEvent::Focused{true}});
    EXPECT_TRUE(in.state.focused);
    in.send({WindowEvent::Focused{false}});
    EXPECT_FALSE(in.state.focused);
    // Each focus change is printed as Is focused: followed by the value, and swap keeps the flag.
    EXPECT_EQ(in.out.str(), "Is focused: true\nIs focused: false\n");
    in.state.swap();
    EXPECT_FALSE(in.state.focused);
}

TEST(ScancodeTable, NamesKeysByPositionAndLeavesTheRestUnidentified) {
    using platform::key_from_scancode;
    struct Row {
        int scancode;
        KeyCode key;
    };
    // Each row pairs an SDL scan code with the key at that position: letters, modifiers, keypad,
    // digits, the ISO extra key and function keys.
    for (auto [scancode, key] : {Row{SDL_SCANCODE_W, KeyCode::KeyW}, Row{SDL_SCANCODE_ESCAPE, KeyCode::Escape},
                                 Row{SDL_SCANCODE_GRAVE, KeyCode::Backquote}, Row{SDL_SCANCODE_LSHIFT, KeyCode::ShiftLeft},
                                 Row{SDL_SCANCODE_RALT, KeyCode::AltRight}, Row{SDL_SCANCODE_KP_ENTER, KeyCode::NumpadEnter},
                                 Row{SDL_SCANCODE_KP_PERIOD, KeyCode::NumpadDecimal}, Row{SDL_SCANCODE_0, KeyCode::Digit0},
                                 Row{SDL_SCANCODE_NONUSBACKSLASH, KeyCode::IntlBackslash},
                                 Row{SDL_SCANCODE_RETURN, KeyCode::Enter}, Row{SDL_SCANCODE_F24, KeyCode::F24},
                                 Row{SDL_SCANCODE_BACKSPACE, KeyCode::Backspace}}) {
        EXPECT_EQ(key_from_scancode(scancode), PhysicalKey{key}) << scancode;
    }
    const PhysicalKey unidentified{NativeKeyCode{NativeKeyCode::Unidentified{}}};
    // Zero, a negative code, codes at or beyond SDL_NUM_SCANCODES, and a valid code without an
    // entry all map to an unidentified native key.
    for (int scancode : {0, -1, int{SDL_NUM_SCANCODES}, 100000, int{SDL_SCANCODE_KP_000}})
        EXPECT_EQ(key_from_scancode(scancode), unidentified) << scancode;
    // Every scan code is named at most once, so no entry is shadowed by an earlier one.
    std::set<int> codes;
    // Inserting each table code into a set fails on a repeat, so any duplicate is reported by its
    // code.
    for (auto [code, key] : platform::scancode_table()) EXPECT_TRUE(codes.insert(code).second) << code;
}

TEST(MouseButtons, NumbersMapToNamedButtonsOrOther) {
    using platform::mouse_button_from_number;
    // SDL numbers buttons from 1 as left, middle and right, with 4 and 5 as back and forward. Any
    // other number is kept inside Other.
    EXPECT_EQ(mouse_button_from_number(1), MouseButton{MouseButton::Left{}});
    EXPECT_EQ(mouse_button_from_number(2), MouseButton{MouseButton::Middle{}});
    EXPECT_EQ(mouse_button_from_number(3), MouseButton{MouseButton::Right{}});
    EXPECT_EQ(mouse_button_from_number(4), MouseButton{MouseButton::Back{}});
    EXPECT_EQ(mouse_button_from_number(5), MouseButton{MouseButton::Forward{}});
    EXPECT_EQ(mouse_button_from_number(8), MouseButton{MouseButton::Other{8}});
}
