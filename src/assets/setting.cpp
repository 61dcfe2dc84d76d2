/*
 * Reads and writes settings and key or mouse bindings as TOML, and checks values against a
 * setting's behavior. Every value is a chain of one-entry tables whose key names the variant kind
 * and whose innermost payload is a plain value. For example, an Android native key becomes {Key =
 * {Unidentified = {Android = n}}}. The readers walk such a chain down with single_entry and return
 * a TomlRead that holds either a value or an error text. The writers build the same chain with
 * inline one_entry tables, so each reader accepts what the matching writer produces. The
 * preferences functions key these values by setting identifier: parsing keeps good entries and
 * records the bad ones, and formatting writes one section per entry.
 */
#include "assets/setting.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>
#include <unordered_map>

#include "assets/setting_toml.hpp"
#include "util/utf8.hpp"

namespace kest {

namespace {

// Built from the key-code list macro in enum order, so entry i is the name of KeyCode i.
// key_code_name and key_code_from_name both depend on this.
constexpr std::array<std::string_view, key_code_count> kKeyCodeNames = {
#define KEST_KEY_CODE_NAME(name) #name,
    KEST_KEY_CODES(KEST_KEY_CODE_NAME)
#undef KEST_KEY_CODE_NAME
};

// Merges several lambdas into one visitor for std::visit; the deduction guide below lets it be
// built straight from the lambdas.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Reports whether the prefix was present and removed; when it is absent the text stays unchanged.
bool strip_prefix(std::string& text, std::string_view prefix) {
    if (text.compare(0, prefix.size(), prefix) != 0) return false;
    text.erase(0, prefix.size());
    return true;
}

// Writes the code as uppercase hex padded to at least 4 digits. For example, ("Windows", 0x1B)
// gives "Windows(0x001B)"; the 16-byte buffer holds all 8 digits of any 32-bit code.
std::string hex_code(std::string_view kind, std::uint32_t code) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04X", code);
    return std::string(kind) + "(0x" + buf + ")";
}

// Text for display only: none of the readers parses this form.
std::string native_code_text(const NativeKeyCode& code) {
    return std::visit(Overloaded{
                          [](const NativeKeyCode::Unidentified&) { return std::string("Unidentified"); },
                          [](const NativeKeyCode::Android& c) { return hex_code("Android", c.code); },
                          [](const NativeKeyCode::MacOS& c) { return hex_code("MacOS", c.code); },
                          [](const NativeKeyCode::Windows& c) { return hex_code("Windows", c.code); },
                          [](const NativeKeyCode::Xkb& c) { return hex_code("Xkb", c.code); },
                      },
                      code.kind);
}

// Turns a name into a label shown to the user: "KeyA" gives "A", "ShiftLeft" gives "Left Shift",
// "ControlRight" gives "Right Control" and "Digit1" gives "1". Other names pass through unchanged.
std::string key_code_display(KeyCode code) {
    std::string text(key_code_name(code));
    strip_prefix(text, "Key");
    if (strip_prefix(text, "Shift")) text += " Shift";
    if (strip_prefix(text, "Control")) text += " Control";
    strip_prefix(text, "Digit");
    return text;
}

// --- reading -------------------------------------------------------------------------------

template <typename T>
TomlRead<T> refuse(std::string error) {
    // TomlRead tests false when it has no value; callers then pass on its error text.
    return TomlRead<T>{std::nullopt, std::move(error)};
}

template <typename T>
TomlRead<T> accept(T value) {
    return TomlRead<T>{std::move(value), {}};
}

// The single entry of a one-entry table, or an error text naming what was expected.
std::optional<std::pair<std::string_view, const toml::node*>> single_entry(const toml::node& node, std::string_view what,
                                                                           std::string& error) {
    // The what argument names the expected form in the error text, such as "Key must have exactly
    // one entry, found 2".
    const toml::table* table = node.as_table();
    if (!table) {
        error = std::string(what) + " must be a table with exactly one entry";
        return std::nullopt;
    }
    if (table->size() != 1) {
        error = std::string(what) + " must have exactly one entry, found " + std::to_string(table->size());
        return std::nullopt;
    }
    // The iterator owns the pair it hands out: take what we need while it is alive.
    auto it = table->begin();
    return std::pair<std::string_view, const toml::node*>{it->first.str(), &it->second};
}

template <typename U>
std::optional<U> unsigned_payload(const toml::node& node) {
    const auto* v = node.as_integer();
    if (!v) return std::nullopt;
    std::int64_t n = v->get();
    if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<U>::max()) return std::nullopt;
    return static_cast<U>(n);
}

TomlRead<NativeKeyCode> native_code_from_toml(const toml::node& node) {
    // The bare string "Unidentified" is the only form without a payload; every other form is a
    // one-entry table keyed by platform.
    if (const auto* s = node.as_string()) {
        if (s->get() == "Unidentified") return accept(NativeKeyCode{NativeKeyCode::Unidentified{}});
        return refuse<NativeKeyCode>("unknown native key code '" + s->get() + "'");
    }
    std::string error;
    auto entry = single_entry(node, "Unidentified", error);
    if (!entry) return refuse<NativeKeyCode>(error);
    const auto& [kind, payload] = *entry;
    // Android and Xkb codes take the full 32-bit range, while MacOS and Windows codes take 16
    // bits. The two helpers differ only in that range check and its message.
    auto wide = [&](auto make) -> TomlRead<NativeKeyCode> {
        auto code = unsigned_payload<std::uint32_t>(*payload);
        if (!code) return refuse<NativeKeyCode>(std::string(kind) + " code must be an integer from 0 to 4294967295");
        return accept(NativeKeyCode{make(*code)});
    };
    auto narrow = [&](auto make) -> TomlRead<NativeKeyCode> {
        auto code = unsigned_payload<std::uint16_t>(*payload);
        if (!code) return refuse<NativeKeyCode>(std::string(kind) + " code must be an integer from 0 to 65535");
        return accept(NativeKeyCode{make(*code)});
    };
    if (kind == "Android") return wide([](std::uint32_t c) { return NativeKeyCode::Android{c}; });
    if (kind == "Xkb") return wide([](std::uint32_t c) { return NativeKeyCode::Xkb{c}; });
    if (kind == "MacOS") return narrow([](std::uint16_t c) { return NativeKeyCode::MacOS{c}; });
    if (kind == "Windows") return narrow([](std::uint16_t c) { return NativeKeyCode::Windows{c}; });
    return refuse<NativeKeyCode>("unknown native key code kind '" + std::string(kind) + "'");
}

// The payload of a Key entry is either {Code = "<name>"} or {Unidentified = <native form>}. The
// name must match a key-code name exactly.
TomlRead<BindingValue> key_from_toml(const toml::node& node) {
    std::string error;
    auto entry = single_entry(node, "Key", error);
    if (!entry) return refuse<BindingValue>(error);
    const auto& [kind, payload] = *entry;
    if (kind == "Code") {
        const auto* s = payload->as_string();
        if (!s) return refuse<BindingValue>("Code must be a key-code name");
        auto code = key_code_from_name(s->get());
        if (!code) return refuse<BindingValue>("unknown key code '" + s->get() + "'");
        return accept(BindingValue::key_code(*code));
    }
    if (kind == "Unidentified") {
        auto native = native_code_from_toml(*payload);
        if (!native) return refuse<BindingValue>(native.error);
        return accept(BindingValue::native_key(*native.value));
    }
    return refuse<BindingValue>("unknown key kind '" + std::string(kind) + "'");
}

// Named buttons are bare strings such as "Left", while any other button is {Other = n} with n from
// 0 to 65535.
TomlRead<BindingValue> mouse_from_toml(const toml::node& node) {
    if (const auto* s = node.as_string()) {
        const std::string& name = s->get();
        if (name == "Left") return accept(BindingValue::mouse({MouseButton::Left{}}));
        if (name == "Right") return accept(BindingValue::mouse({MouseButton::Right{}}));
        if (name == "Middle") return accept(BindingValue::mouse({MouseButton::Middle{}}));
        if (name == "Back") return accept(BindingValue::mouse({MouseButton::Back{}}));
        if (name == "Forward") return accept(BindingValue::mouse({MouseButton::Forward{}}));
        return refuse<BindingValue>("unknown mouse button '" + name + "'");
    }
    std::string error;
    auto entry = single_entry(node, "Mouse", error);
    if (!entry) return refuse<BindingValue>(error);
    const auto& [kind, payload] = *entry;
    if (kind != "Other") return refuse<BindingValue>("unknown mouse button '" + std::string(kind) + "'");
    auto button = unsigned_payload<std::uint16_t>(*payload);
    if (!button) return refuse<BindingValue>("Other mouse button must be an integer from 0 to 65535");
    return accept(BindingValue::mouse({MouseButton::Other{*button}}));
}

// --- writing -------------------------------------------------------------------------------

template <typename T>
toml::table one_entry(std::string_view key, T&& value) {
    // Marked inline so that the formatter writes a nested value as braces on the same line instead
    // of opening a new section.
    toml::table table;
    table.insert(key, std::forward<T>(value));
    table.is_inline(true);
    return table;
}

// Widened to int64 because TOML integers are 64-bit and signed; every 32-bit code fits.
toml::table native_code_to_toml(std::string_view kind, std::uint32_t code) {
    return one_entry("Unidentified", one_entry(kind, static_cast<std::int64_t>(code)));
}

// Plain double-quoted strings on one line, so every value stays a single readable line.
constexpr toml::format_flags kWriteFlags = toml::format_flags::allow_unicode_strings | toml::format_flags::indentation;

// Since every nested table is inline, a whole value comes out as one key = value line.
std::string to_text(const toml::table& table) {
    std::ostringstream out;
    out << toml::toml_formatter{table, kWriteFlags};
    return out.str();
}

}  // namespace

std::string_view key_code_name(KeyCode code) {
    auto index = static_cast<std::size_t>(code);
    // Any index past the table gives an empty view rather than reading out of range.
    return index < kKeyCodeNames.size() ? kKeyCodeNames[index] : std::string_view{};
}

std::optional<KeyCode> key_code_from_name(std::string_view name) {
    // Built once on first use. Its keys view the array's own names, which live as long as the
    // program.
    static const std::unordered_map<std::string_view, KeyCode> by_name = [] {
        std::unordered_map<std::string_view, KeyCode> map;
        for (std::size_t i = 0; i < kKeyCodeNames.size(); ++i) map.emplace(kKeyCodeNames[i], static_cast<KeyCode>(i));
        return map;
    }();
    auto it = by_name.find(name);
    if (it == by_name.end()) return std::nullopt;
    return it->second;
}

// A native key shows its platform and code, for example "Unknown 'Windows(0x001B)'". Unnamed mouse
// buttons show their number, such as "Mouse 8".
std::string BindingValue::get_name() const {
    return std::visit(
        Overloaded{
            [](const Key& key) {
                return std::visit(Overloaded{
                                      [](KeyCode code) { return key_code_display(code); },
                                      [](const NativeKeyCode& native) { return "Unknown '" + native_code_text(native) + "'"; },
                                  },
                                  key.key);
            },
            [](const Mouse& mouse) {
                return std::visit(Overloaded{
                                      [](const MouseButton::Left&) { return std::string("Left Mouse"); },
                                      [](const MouseButton::Right&) { return std::string("Right Mouse"); },
                                      [](const MouseButton::Middle&) { return std::string("Middle Mouse"); },
                                      [](const MouseButton::Back&) { return std::string("Mouse Back"); },
                                      [](const MouseButton::Forward&) { return std::string("Mouse Forward"); },
                                      [](const MouseButton::Other& o) { return "Mouse " + std::to_string(o.button); },
                                  },
                                  mouse.button.kind);
            },
        },
        kind);
}

std::optional<BindingValue> SettingValue::unwrap_bind() const {
    if (const auto* b = std::get_if<Binding>(&kind)) return b->value;
    return std::nullopt;
}

std::string_view SettingValue::kind_name() const {
    // Indexed by the position of the value's kind, so this order must follow the declaration order
    // of SettingValue's variant.
    static constexpr std::array<std::string_view, 5> names = {"Toggle", "Integer", "Float", "String", "Binding"};
    return names[kind.index()];
}

bool SettingBehavior::pairs_with(const SettingValue& value) const {
    // Both variants list their kinds in the same order: Toggle, Float slider / Integer slider,
    // Select / String, Binding. Only the two sliders are crossed.
    switch (kind.index()) {
        case 0: return std::holds_alternative<SettingValue::Toggle>(value.kind);
        case 1: return std::holds_alternative<SettingValue::Float>(value.kind);
        case 2: return std::holds_alternative<SettingValue::Integer>(value.kind);
        case 3: return std::holds_alternative<SettingValue::String>(value.kind);
        case 4: return std::holds_alternative<SettingValue::Binding>(value.kind);
    }
    // Any other index, including that of a variant left valueless, pairs with nothing.
    return false;
}

// Checks that the value's kind suits the behavior, then fits the value to it; a value of the wrong
// kind is refused without change.
TomlRead<SettingValue> SettingBehavior::fit(SettingValue value) const {
    if (!pairs_with(value))
        return refuse<SettingValue>("a " + std::string(value.kind_name()) + " value does not suit this setting");
    if (const auto* slider = std::get_if<FloatSliderSetting>(&kind)) {
        double& v = std::get<SettingValue::Float>(value.kind).value;
        // NaN is refused before clamping, because NaN would slip through fmin and fmax unchanged.
        if (std::isnan(v)) return refuse<SettingValue>("the value is not a number");
        // For example, with min 0 and max 1, 1.5 becomes 1 and negative infinity becomes 0. An
        // inverted range (min > max) leaves the value as it is.
        if (slider->min <= slider->max) v = std::fmin(std::fmax(v, slider->min), slider->max);
    } else if (const auto* islider = std::get_if<IntegerSliderSetting>(&kind)) {
        std::int64_t& v = std::get<SettingValue::Integer>(value.kind).value;
        // The guard matters because std::clamp requires min <= max; an inverted range leaves the
        // integer untouched.
        if (islider->min <= islider->max) v = std::clamp(v, islider->min, islider->max);
    } else if (const auto* select = std::get_if<Select>(&kind)) {
        // Only an option can be shown and picked again; any other text would stay unseen.
        const std::string& v = std::get<SettingValue::String>(value.kind).value;
        // Must equal an option's value exactly, byte for byte.
        const bool listed = std::any_of(select->options.begin(), select->options.end(),
                                        [&](const SelectSettingOption& option) { return option.value == v; });
        if (!listed) return refuse<SettingValue>("'" + peer_text(v) + "' is not one of the setting's options");
    }
    return accept(std::move(value));
}

// False when the cell holds no value or holds a value that is not a toggle.
bool Setting::is_current_toggled_on() const {
    return current->read([](const std::optional<SettingValue>& v) {
        if (!v) return false;
        const auto* t = std::get_if<SettingValue::Toggle>(&v->kind);
        return t && t->value;
    });
}

// Like the other getters, this gives nullopt when the cell is empty or holds another kind; an
// integer is never read as a float, nor the reverse.
std::optional<std::string> Setting::get_value() const {
    return current->read([](const std::optional<SettingValue>& v) -> std::optional<std::string> {
        if (!v) return std::nullopt;
        if (const auto* s = std::get_if<SettingValue::String>(&v->kind)) return s->value;
        return std::nullopt;
    });
}

std::optional<std::int64_t> Setting::get_integer() const {
    return current->read([](const std::optional<SettingValue>& v) -> std::optional<std::int64_t> {
        if (!v) return std::nullopt;
        if (const auto* i = std::get_if<SettingValue::Integer>(&v->kind)) return i->value;
        return std::nullopt;
    });
}

std::optional<double> Setting::get_float() const {
    return current->read([](const std::optional<SettingValue>& v) -> std::optional<double> {
        if (!v) return std::nullopt;
        if (const auto* f = std::get_if<SettingValue::Float>(&v->kind)) return f->value;
        return std::nullopt;
    });
}

std::optional<BindingValue> Setting::get_binding() const {
    return current->read([](const std::optional<SettingValue>& v) -> std::optional<BindingValue> {
        if (!v) return std::nullopt;
        return v->unwrap_bind();
    });
}

SettingBuilder::SettingBuilder(std::string_view identifier_text, std::string name_, std::string category_,
                               std::string section_, std::int64_t priority_, SettingBehavior behavior_,
                               SettingValue default_)
    : identifier(identifier_text),
      name(std::move(name_)),
      category(std::move(category_)),
      section(std::move(section_)),
      priority(priority_),
      behavior(std::move(behavior_)),
      default_value(std::move(default_)) {}

Setting SettingBuilder::to_setting() && {
    Setting setting;
    // The cell is given its copy of default_value before default_value is moved into the setting
    // below; swapping the two steps would leave the cell with a moved-from value.
    setting.current = std::make_shared<SettingCell>(default_value);
    setting.identifier = std::move(identifier);
    setting.name = std::move(name);
    setting.category = std::move(category);
    setting.section = std::move(section);
    setting.priority = priority;
    setting.behavior = std::move(behavior);
    setting.default_value = std::move(default_value);
    return setting;
}

// --- TOML node forms -----------------------------------------------------------------------

TomlRead<BindingValue> binding_value_from_toml(const toml::node& node) {
    std::string error;
    auto entry = single_entry(node, "Binding", error);
    if (!entry) return refuse<BindingValue>(error);
    const auto& [kind, payload] = *entry;
    if (kind == "Key") return key_from_toml(*payload);
    if (kind == "Mouse") return mouse_from_toml(*payload);
    return refuse<BindingValue>("unknown binding kind '" + std::string(kind) + "'");
}

// Reads the forms written by setting_value_to_toml; the kind key is case-sensitive.
TomlRead<SettingValue> setting_value_from_toml(const toml::node& node) {
    std::string error;
    auto entry = single_entry(node, "Setting value", error);
    if (!entry) return refuse<SettingValue>(error);
    const auto& [kind, payload] = *entry;
    if (kind == "Toggle") {
        if (const auto* b = payload->as_boolean()) return accept(SettingValue::toggle(b->get()));
        return refuse<SettingValue>("Toggle must be a boolean");
    }
    if (kind == "Integer") {
        if (const auto* i = payload->as_integer()) return accept(SettingValue::integer(i->get()));
        return refuse<SettingValue>("Integer must be an integer");
    }
    if (kind == "Float") {
        if (const auto* f = payload->as_floating_point()) return accept(SettingValue::floating(f->get()));
        // An integer payload is also accepted as a Float, so {Float = 3} reads as 3.0; values
        // beyond 2^53 lose precision. Integer accepts no floats.
        if (const auto* i = payload->as_integer()) return accept(SettingValue::floating(static_cast<double>(i->get())));
        return refuse<SettingValue>("Float must be a number");
    }
    if (kind == "String") {
        if (const auto* s = payload->as_string()) return accept(SettingValue::string(s->get()));
        return refuse<SettingValue>("String must be a string");
    }
    if (kind == "Binding") {
        auto binding = binding_value_from_toml(*payload);
        if (!binding) return refuse<SettingValue>(binding.error);
        return accept(SettingValue::binding(std::move(*binding.value)));
    }
    return refuse<SettingValue>("unknown setting value kind '" + std::string(kind) + "'");
}

// The mirror of binding_value_from_toml. For example, a Left button becomes {Mouse = "Left"},
// while button 8 becomes {Mouse = {Other = 8}}.
toml::table binding_value_to_toml(const BindingValue& value) {
    return std::visit(
        Overloaded{
            [](const BindingValue::Key& key) {
                toml::table inner = std::visit(
                    Overloaded{
                        [](KeyCode code) { return one_entry("Code", std::string(key_code_name(code))); },
                        [](const NativeKeyCode& native) {
                            return std::visit(
                                Overloaded{
                                    [](const NativeKeyCode::Unidentified&) {
                                        return one_entry("Unidentified", std::string("Unidentified"));
                                    },
                                    [](const NativeKeyCode::Android& c) { return native_code_to_toml("Android", c.code); },
                                    [](const NativeKeyCode::MacOS& c) { return native_code_to_toml("MacOS", c.code); },
                                    [](const NativeKeyCode::Windows& c) { return native_code_to_toml("Windows", c.code); },
                                    [](const NativeKeyCode::Xkb& c) { return native_code_to_toml("Xkb", c.code); },
                                },
                                native.kind);
                        },
                    },
                    key.key);
                return one_entry("Key", std::move(inner));
            },
            [](const BindingValue::Mouse& mouse) {
                return std::visit(Overloaded{
                                      [](const MouseButton::Left&) { return one_entry("Mouse", std::string("Left")); },
                                      [](const MouseButton::Right&) { return one_entry("Mouse", std::string("Right")); },
                                      [](const MouseButton::Middle&) { return one_entry("Mouse", std::string("Middle")); },
                                      [](const MouseButton::Back&) { return one_entry("Mouse", std::string("Back")); },
                                      [](const MouseButton::Forward&) { return one_entry("Mouse", std::string("Forward")); },
                                      [](const MouseButton::Other& o) {
                                          // Widened to int64, the only integer type TOML holds.
                                          return one_entry("Mouse", one_entry("Other", static_cast<std::int64_t>(o.button)));
                                      },
                                  },
                                  mouse.button.kind);
            },
        },
        value.kind);
}

toml::table setting_value_to_toml(const SettingValue& value) {
    return std::visit(Overloaded{
                          [](const SettingValue::Toggle& v) { return one_entry("Toggle", v.value); },
                          [](const SettingValue::Integer& v) { return one_entry("Integer", v.value); },
                          [](const SettingValue::Float& v) { return one_entry("Float", v.value); },
                          [](const SettingValue::String& v) { return one_entry("String", v.value); },
                          [](const SettingValue::Binding& v) { return one_entry("Binding", binding_value_to_toml(v.value)); },
                      },
                      value.kind);
}

// --- TOML text forms -----------------------------------------------------------------------

namespace {

TomlRead<toml::table> parse_document(std::string_view text) {
    // parse_toml gives either the table or an error text; this converts that result into a
    // TomlRead.
    auto parsed = parse_toml(text);
    if (auto* error = std::get_if<std::string>(&parsed)) return refuse<toml::table>(std::move(*error));
    return accept(std::move(std::get<toml::table>(parsed)));
}

}  // namespace

// Wraps the text as the right-hand side of a key. For example, "{ Toggle = true }" parses as the
// document "value = { Toggle = true }" followed by a newline. A bare value such as "1" parses, but
// single_entry then refuses it because it is not a table.
TomlRead<SettingValue> parse_setting_value(std::string_view value_text) {
    std::string document = "value = ";
    document.append(value_text);
    document.push_back('\n');
    auto table = parse_document(document);
    if (!table) return refuse<SettingValue>(table.error);
    // The fixed prefix makes "value" the first key, so text that adds more keys, such as "1\nother
    // = 2", gives two entries and is refused.
    if (table.value->size() != 1) return refuse<SettingValue>("expected a single value");
    return setting_value_from_toml(*table.value->get("value"));
}

std::string format_setting_value(const SettingValue& value) { return to_text(setting_value_to_toml(value)); }

// Here the whole document is the binding's one-entry table, for example Mouse = "Left", which is
// also the form format_binding_value writes.
TomlRead<BindingValue> parse_binding_document(std::string_view document) {
    auto table = parse_document(document);
    if (!table) return refuse<BindingValue>(table.error);
    return binding_value_from_toml(*table.value);
}

std::string format_binding_value(const BindingValue& value) { return to_text(binding_value_to_toml(value)); }

// Only text that fails to parse refuses the whole document. Each top-level key is taken as a
// setting identifier, and a value that does not read is recorded with its error in skipped while
// the rest are still kept.
TomlRead<PreferencesDocument> parse_preferences_document(std::string_view document) {
    auto table = parse_document(document);
    if (!table) return refuse<PreferencesDocument>(table.error);
    PreferencesDocument result;
    for (const auto& [key, node] : *table.value) {
        auto value = setting_value_from_toml(node);
        if (value)
            result.entries.emplace_back(std::string(key.str()), std::move(*value.value));
        else
            result.skipped.emplace_back(std::string(key.str()), value.error);
    }
    return accept(std::move(result));
}

namespace {

// A plain TOML value as the preferences file writes it, or nothing for text TOML cannot hold.
std::optional<std::string> leaf_text(const toml::node& node) {
    // Integers are written in decimal, while floats and strings go through the TOML helpers; a
    // nested table or array gives nothing.
    if (const auto* b = node.as_boolean()) return std::string(b->get() ? "true" : "false");
    if (const auto* i = node.as_integer()) return std::to_string(i->get());
    if (const auto* f = node.as_floating_point()) return toml_float(f->get());
    if (const auto* t = node.as_string()) return toml_string(t->get());
    return std::nullopt;
}

// One entry as a table section: the header runs from the quoted identifier down the one-entry
// tables to the first that holds a plain value, which is the section's only line.
std::optional<std::string> preference_section(const std::string& key, const SettingValue& value, std::string& why) {
    // The identifier becomes the quoted first part of the section header; an identifier that
    // cannot be written as a key skips the entry.
    auto header = toml_key(key);
    if (!header) {
        why = "the identifier is not valid UTF-8";
        return std::nullopt;
    }
    const toml::table tree = setting_value_to_toml(value);
    const toml::table* node = &tree;
    // Each table here has exactly one entry, because every writer builds one-entry tables, so
    // following the first entry walks the whole chain. For example, a Binding with a key code
    // becomes the section [<id>.Binding.Key] holding Code = "<name>".
    for (;;) {
        const auto entry = node->begin();  // its proxy lives in the iterator
        const auto& [name, child] = *entry;
        const std::string name_text = *toml_key(name.str());  // kind names are plain ASCII
        if (const toml::table* inner = child.as_table()) {
            *header += "." + name_text;
            node = inner;
            continue;
        }
        // Reached at the first entry that is not a table. The parser rebuilds the same chain of
        // one-entry tables from the dotted header, so the document reads back.
        auto leaf = leaf_text(child);
        if (!leaf) {
            why = "the text is not valid UTF-8";
            return std::nullopt;
        }
        return "[" + *header + "]\n" + name_text + " = " + *leaf + "\n";
    }
}

}  // namespace

// Takes the entries by value, so sorting leaves the caller's vector untouched. Sorting makes the
// output independent of the input order.
PreferencesText format_preferences_document(std::vector<std::pair<std::string, SettingValue>> entries) {
    // Byte order of the identifiers: std::string compares as unsigned bytes.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    PreferencesText out;
    for (const auto& [key, value] : entries) {
        std::string why;
        auto section = preference_section(key, value, why);
        // An entry that cannot be written leaves no text and is listed in skipped with its reason.
        if (!section) {
            out.skipped.emplace_back(key, why);
            continue;
        }
        // Separates sections by one blank line, with none before the first section.
        if (!out.text.empty()) out.text += '\n';
        out.text += *section;
    }
    return out;
}

}  // namespace kest
