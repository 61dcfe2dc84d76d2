/*
 * Turns window events into a per-frame input record. window_event sets the held maps through
 * record, which also notes press and release edges, and it gathers typed text, backspaces, scroll
 * and binding capture. swap, called at the end of each frame, copies the held maps into the
 * previous ones and clears the per-frame data. The binding queries find a setting's key or button
 * through binding_states and combine the held, previous and edge flags, so a press and release
 * between two swaps still reads once as down and once as up.
 */
#include "input.hpp"

#include <functional>

#include "util/overloaded.hpp"

namespace kest {

namespace {

// Folds b into the running hash a; the shifts of a make the result depend on the order of the
// mixes.
std::size_t mix(std::size_t a, std::size_t b) { return a ^ (b + 0x9E3779B97F4A7C15ULL + (a << 6) + (a >> 2)); }

}  // namespace

std::size_t PhysicalKeyHash::operator()(const PhysicalKey& key) const {
    // The variant index is mixed in first, so the same number under a KeyCode and under a native
    // code tends to hash differently.
    std::size_t h = key.index();
    if (const auto* code = std::get_if<KeyCode>(&key)) return mix(h, static_cast<std::size_t>(*code));
    const auto& native = std::get<NativeKeyCode>(key);
    h = mix(h, native.kind.index());
    // Unidentified carries no code, so only its kind index is hashed; every other native kind also
    // mixes its code.
    std::visit(Overloaded{[](const NativeKeyCode::Unidentified&) {}, [&](const auto& c) { h = mix(h, c.code); }},
               native.kind);
    return h;
}

std::size_t MouseButtonHash::operator()(const MouseButton& button) const {
    std::size_t h = button.kind.index();
    // Only Other carries a button number; the other kinds hash as their index alone.
    if (const auto* other = std::get_if<MouseButton::Other>(&button.kind)) h = mix(h, other->button);
    return h;
}

void InputState::window_event(const WindowEvent& event, std::ostream& out) {
    std::visit(Overloaded{
                   [&](const WindowEvent::Focused& e) {
                       focused = e.focused;
                       out << "Is focused: " << (e.focused ? "true" : "false") << "\n";
                   },
                   [&](const WindowEvent::KeyboardInput& e) {
                       // A capture completes on the release, so the press still reaches the
                       // held map (and any binding already on that key) as usual.
                       if (binding_target && !e.pressed) {
                           // emplace replaces any result not yet taken, so only the latest capture
                           // survives.
                           binding_result.emplace(std::move(binding_target), BindingValue{BindingValue::Key{e.key}});
                           binding_target.reset();
                       }
                       // Counting the press and writing kBackspaceEdit into edits keeps deletions
                       // in order with the TextInput text.
                       if (e.pressed && e.key == PhysicalKey{KeyCode::Backspace}) {
                           ++backspaces;
                           edits += kBackspaceEdit;
                       }
                       record(keys, pressed_keys, released_keys, e.key, e.pressed);
                   },
                   [&](const WindowEvent::TextInput& e) {
                       text += e.text;
                       edits += e.text;
                   },
                   [&](const WindowEvent::MouseWheel& e) {
                       // Wheel deltas not given in lines are dropped, so scroll_delta only ever
                       // sums lines.
                       if (!e.in_lines) return;
                       scroll_delta.x += e.x;
                       scroll_delta.y += e.y;
                   },
                   [&](const WindowEvent::MouseInput& e) {
                       if (binding_target && !e.pressed) {
                           binding_result.emplace(std::move(binding_target), BindingValue::mouse(e.button));
                           binding_target.reset();
                       }
                       record(buttons, pressed_buttons, released_buttons, e.button, e.pressed);
                   },
                   [](const auto&) {},
               },
               event.kind);
}

void InputState::swap() {
    // Full copies, so during the next frame get_previous_key answers how a key stood at this swap.
    previous_keys = keys;
    previous_buttons = buttons;
    mouse_delta = {};
    scroll_delta = {};
    backspaces = 0;
    text.clear();
    edits.clear();
    // Cleared to false rather than erased: the maps keep their entries and allocate nothing.
    for (auto* map : {&pressed_keys, &released_keys})
        for (auto& [key, flag] : *map) flag = false;
    for (auto* map : {&pressed_buttons, &released_buttons})
        for (auto& [button, flag] : *map) flag = false;
}

std::optional<InputState::BindingStates> InputState::binding_states(const Setting& setting) const {
    auto binding = setting.get_binding();
    // A setting whose value is not a binding makes all three queries below answer false.
    if (!binding) return std::nullopt;
    return std::visit(Overloaded{
                          [&](const BindingValue::Key& k) {
                              return BindingStates{get_key(k.key), get_previous_key(k.key), held(pressed_keys, k.key),
                                                   held(released_keys, k.key)};
                          },
                          [&](const BindingValue::Mouse& m) {
                              return BindingStates{get_button(m.button), get_previous_button(m.button),
                                                   held(pressed_buttons, m.button), held(released_buttons, m.button)};
                          },
                      },
                      binding->kind);
}

bool InputState::get_bind(const Setting& setting) const {
    auto s = binding_states(setting);
    // A key pressed and released between two swaps has held false but pressed true, so it still
    // reads as bound for that frame.
    return s && (s->held || s->pressed);
}

bool InputState::get_binding_down(const Setting& setting) const {
    auto s = binding_states(setting);
    // A key held across two frames has held and previous true and no press edge after the swap, so
    // this answers false.
    return s && ((s->held && !s->previous) || s->pressed);
}

bool InputState::get_binding_up(const Setting& setting) const {
    auto s = binding_states(setting);
    // Mirrors get_binding_down: a release edge, or held at the last swap and not held now.
    return s && ((!s->held && s->previous) || s->released);
}

}  // namespace kest
