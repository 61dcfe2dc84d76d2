#pragma once
// Settings: mod-defined user preferences with an immutable description and a current value that
// the main thread and the host-server thread share under a reader-writer lock.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "assets/identifier.hpp"

namespace kest {

// The window shell's named physical keys, in its order. The names double as display texts.
#define KEST_KEY_CODES(X) \
    X(Backquote) X(Backslash) X(BracketLeft) X(BracketRight) X(Comma) X(Digit0) \
    X(Digit1) X(Digit2) X(Digit3) X(Digit4) X(Digit5) X(Digit6) \
    X(Digit7) X(Digit8) X(Digit9) X(Equal) X(IntlBackslash) X(IntlRo) \
    X(IntlYen) X(KeyA) X(KeyB) X(KeyC) X(KeyD) X(KeyE) \
    X(KeyF) X(KeyG) X(KeyH) X(KeyI) X(KeyJ) X(KeyK) \
    X(KeyL) X(KeyM) X(KeyN) X(KeyO) X(KeyP) X(KeyQ) \
    X(KeyR) X(KeyS) X(KeyT) X(KeyU) X(KeyV) X(KeyW) \
    X(KeyX) X(KeyY) X(KeyZ) X(Minus) X(Period) X(Quote) \
    X(Semicolon) X(Slash) X(AltLeft) X(AltRight) X(Backspace) X(CapsLock) \
    X(ContextMenu) X(ControlLeft) X(ControlRight) X(Enter) X(SuperLeft) X(SuperRight) \
    X(ShiftLeft) X(ShiftRight) X(Space) X(Tab) X(Convert) X(KanaMode) \
    X(Lang1) X(Lang2) X(Lang3) X(Lang4) X(Lang5) X(NonConvert) \
    X(Delete) X(End) X(Help) X(Home) X(Insert) X(PageDown) \
    X(PageUp) X(ArrowDown) X(ArrowLeft) X(ArrowRight) X(ArrowUp) X(NumLock) \
    X(Numpad0) X(Numpad1) X(Numpad2) X(Numpad3) X(Numpad4) X(Numpad5) \
    X(Numpad6) X(Numpad7) X(Numpad8) X(Numpad9) X(NumpadAdd) X(NumpadBackspace) \
    X(NumpadClear) X(NumpadClearEntry) X(NumpadComma) X(NumpadDecimal) X(NumpadDivide) X(NumpadEnter) \
    X(NumpadEqual) X(NumpadHash) X(NumpadMemoryAdd) X(NumpadMemoryClear) X(NumpadMemoryRecall) X(NumpadMemoryStore) \
    X(NumpadMemorySubtract) X(NumpadMultiply) X(NumpadParenLeft) X(NumpadParenRight) X(NumpadStar) X(NumpadSubtract) \
    X(Escape) X(Fn) X(FnLock) X(PrintScreen) X(ScrollLock) X(Pause) \
    X(BrowserBack) X(BrowserFavorites) X(BrowserForward) X(BrowserHome) X(BrowserRefresh) X(BrowserSearch) \
    X(BrowserStop) X(Eject) X(LaunchApp1) X(LaunchApp2) X(LaunchMail) X(MediaPlayPause) \
    X(MediaSelect) X(MediaStop) X(MediaTrackNext) X(MediaTrackPrevious) X(Power) X(Sleep) \
    X(AudioVolumeDown) X(AudioVolumeMute) X(AudioVolumeUp) X(WakeUp) X(Meta) X(Hyper) \
    X(Turbo) X(Abort) X(Resume) X(Suspend) X(Again) X(Copy) \
    X(Cut) X(Find) X(Open) X(Paste) X(Props) X(Select) \
    X(Undo) X(Hiragana) X(Katakana) X(F1) X(F2) X(F3) \
    X(F4) X(F5) X(F6) X(F7) X(F8) X(F9) \
    X(F10) X(F11) X(F12) X(F13) X(F14) X(F15) \
    X(F16) X(F17) X(F18) X(F19) X(F20) X(F21) \
    X(F22) X(F23) X(F24) X(F25) X(F26) X(F27) \
    X(F28) X(F29) X(F30) X(F31) X(F32) X(F33) \
    X(F34) X(F35)

enum class KeyCode : std::uint8_t {
#define KEST_KEY_CODE_ENUM(name) name,
    KEST_KEY_CODES(KEST_KEY_CODE_ENUM)
#undef KEST_KEY_CODE_ENUM
};

inline constexpr std::size_t key_code_count = 194;
std::string_view key_code_name(KeyCode code);
std::optional<KeyCode> key_code_from_name(std::string_view name);  // case-sensitive

// A key without a key-code name, held as the platform's native code.
struct NativeKeyCode {
    struct Unidentified { bool operator==(const Unidentified&) const = default; };
    struct Android { std::uint32_t code; bool operator==(const Android&) const = default; };
    struct MacOS { std::uint16_t code; bool operator==(const MacOS&) const = default; };
    struct Windows { std::uint16_t code; bool operator==(const Windows&) const = default; };
    struct Xkb { std::uint32_t code; bool operator==(const Xkb&) const = default; };
    std::variant<Unidentified, Android, MacOS, Windows, Xkb> kind;
    bool operator==(const NativeKeyCode&) const = default;
};

struct MouseButton {
    struct Left { bool operator==(const Left&) const = default; };
    struct Right { bool operator==(const Right&) const = default; };
    struct Middle { bool operator==(const Middle&) const = default; };
    struct Back { bool operator==(const Back&) const = default; };
    struct Forward { bool operator==(const Forward&) const = default; };
    struct Other { std::uint16_t button; bool operator==(const Other&) const = default; };
    std::variant<Left, Right, Middle, Back, Forward, Other> kind;
    bool operator==(const MouseButton&) const = default;
};

// The input bound to a binding setting.
struct BindingValue {
    // A physical key: a named code or, failing that, the native code.
    struct Key {
        std::variant<KeyCode, NativeKeyCode> key;
        bool operator==(const Key&) const = default;
    };
    struct Mouse {
        MouseButton button;
        bool operator==(const Mouse&) const = default;
    };
    std::variant<Key, Mouse> kind;

    static BindingValue key_code(KeyCode code) { return {Key{code}}; }
    static BindingValue native_key(NativeKeyCode code) { return {Key{code}}; }
    static BindingValue mouse(MouseButton button) { return {Mouse{button}}; }

    // Text shown in the settings window and the chat prompt: "W", "Left Shift", "Mouse 8", ...
    std::string get_name() const;
    bool operator==(const BindingValue&) const = default;
};

struct SettingValue {
    struct Toggle { bool value; bool operator==(const Toggle&) const = default; };
    struct Integer { std::int64_t value; bool operator==(const Integer&) const = default; };
    struct Float { double value; bool operator==(const Float&) const = default; };
    struct String { std::string value; bool operator==(const String&) const = default; };
    struct Binding { BindingValue value; bool operator==(const Binding&) const = default; };
    std::variant<Toggle, Integer, Float, String, Binding> kind;

    static SettingValue toggle(bool v) { return {Toggle{v}}; }
    static SettingValue integer(std::int64_t v) { return {Integer{v}}; }
    static SettingValue floating(double v) { return {Float{v}}; }
    static SettingValue string(std::string v) { return {String{std::move(v)}}; }
    static SettingValue binding(BindingValue v) { return {Binding{std::move(v)}}; }

    // The binding of a Binding value; nothing for any other kind (a hand-edited preferences file
    // can give a binding setting another kind, and callers then show it as unbound).
    std::optional<BindingValue> unwrap_bind() const;
    std::string_view kind_name() const;  // "Toggle", "Integer", "Float", "String", "Binding"
    bool operator==(const SettingValue&) const = default;
};

// Result of reading a TOML form: the value, or the reason it was refused.
template <typename T>
struct TomlRead {
    std::optional<T> value;
    std::string error;
    explicit operator bool() const { return value.has_value(); }
};

struct SelectSettingOption {
    std::string name;   // shown to the user
    std::string value;  // held by the setting while this option is selected
    bool operator==(const SelectSettingOption&) const = default;
};

// How the settings window edits a setting.
struct SettingBehavior {
    struct Toggle { bool operator==(const Toggle&) const = default; };
    struct FloatSliderSetting { double min; double max; bool operator==(const FloatSliderSetting&) const = default; };
    struct IntegerSliderSetting { std::int64_t min; std::int64_t max; bool operator==(const IntegerSliderSetting&) const = default; };
    struct Select { std::vector<SelectSettingOption> options; bool operator==(const Select&) const = default; };
    struct Binding { bool operator==(const Binding&) const = default; };
    std::variant<Toggle, FloatSliderSetting, IntegerSliderSetting, Select, Binding> kind;

    // Whether the value's kind is the one this behaviour's editor works with.
    bool pairs_with(const SettingValue& value) const;
    // The value as this behaviour's editor can show it, or the reason it cannot: the kind must
    // pair, a slider value is clamped into its range, and a float must be a number (not NaN).
    // Used for values from outside (the preferences file), which may be hand-edited.
    TomlRead<SettingValue> fit(SettingValue value) const;
    bool operator==(const SettingBehavior&) const = default;
};

// The current value of a setting: replaced whole under the write lock, copied under the read lock.
class SettingCell {
public:
    explicit SettingCell(std::optional<SettingValue> value) : value_(std::move(value)) {}
    std::optional<SettingValue> get() const {
        std::shared_lock lock(mutex_);
        return value_;
    }
    void set(std::optional<SettingValue> value) {
        std::unique_lock lock(mutex_);
        value_ = std::move(value);
    }
    // Reads under the lock without copying the whole value.
    template <typename F>
    auto read(F&& f) const {
        std::shared_lock lock(mutex_);
        return f(value_);
    }
    // Changes the value in place under the write lock, held for as long as `f` runs; `f` must not
    // reach this setting through any other path meanwhile.
    template <typename F>
    auto write(F&& f) {
        std::unique_lock lock(mutex_);
        return f(value_);
    }

private:
    mutable std::shared_mutex mutex_;
    std::optional<SettingValue> value_;
};

class Setting {
public:
    SettingIdentifier identifier;
    std::string name;
    std::string category;
    std::string section;
    std::int64_t priority = 0;
    SettingBehavior behavior;
    SettingValue default_value;
    std::shared_ptr<SettingCell> current = std::make_shared<SettingCell>(std::nullopt);

    std::optional<SettingValue> current_value() const { return current->get(); }
    void set_current(std::optional<SettingValue> value) const { current->set(std::move(value)); }
    void reset_to_default() const { current->set(default_value); }

    // Typed getters: a value of another kind, or no value, gives false / nothing. No conversions.
    bool is_current_toggled_on() const;
    std::optional<std::string> get_value() const;
    std::optional<std::int64_t> get_integer() const;
    std::optional<double> get_float() const;
    std::optional<BindingValue> get_binding() const;
};

struct SettingBuilder {
    SettingIdentifier identifier;
    std::string name;
    std::string category;
    std::string section;
    std::int64_t priority = 0;
    SettingBehavior behavior;
    SettingValue default_value;

    SettingBuilder(std::string_view identifier, std::string name, std::string category, std::string section,
                   std::int64_t priority, SettingBehavior behavior, SettingValue default_value);

    // The default becomes the first current value, inside a lock of its own. Cannot fail.
    Setting to_setting() &&;
    Setting to_setting() const& { return SettingBuilder(*this).to_setting(); }
};

// TOML text forms. A setting value is a one-entry inline table such as `{ Toggle = true }`;
// a binding document (as scripts pass it) is `Key = { Code = "KeyW" }` or `Mouse = "Left"`.
TomlRead<SettingValue> parse_setting_value(std::string_view value_text);
std::string format_setting_value(const SettingValue& value);
TomlRead<BindingValue> parse_binding_document(std::string_view document);
std::string format_binding_value(const BindingValue& value);

// A preferences document: identifier text -> setting value. A TOML syntax error refuses the whole
// document; an entry whose value breaks the value form is skipped and reported in `skipped`
// so that one bad line does not throw away every other preference.
struct PreferencesDocument {
    std::vector<std::pair<std::string, SettingValue>> entries;
    std::vector<std::pair<std::string, std::string>> skipped;  // key, reason
};
TomlRead<PreferencesDocument> parse_preferences_document(std::string_view document);
// The document in its written form: entries sorted by the bytes of their keys, each a table
// section whose header runs down to the table holding the plain value, one blank line between
// sections:
//   ["Forward:Kestrunia".Binding.Key]
//   Code = "KeyW"
// An entry that TOML cannot hold (text that is not UTF-8) is left out and listed in `skipped`.
struct PreferencesText {
    std::string text;
    std::vector<std::pair<std::string, std::string>> skipped;  // key, reason
};
PreferencesText format_preferences_document(std::vector<std::pair<std::string, SettingValue>> entries);

}  // namespace kest
