/*
 * Builds the script module `setting`: natives that make setting builders, their editing behaviours
 * and typed default values, and that look up a registered setting and read its current value as a
 * plain script value. The natives below keep no state: each turns its arguments into asset types
 * and returns them. setting_module registers them with their script types under their script
 * names.
 */
#include "modules/setting.hpp"

#include <optional>
#include <string>
#include <variant>

#include "modules/script_values.hpp"

namespace kest::modules {

namespace {

// Forwards every argument to the SettingBuilder constructor as given, without checking identifier,
// priority, behaviour or default against each other.
SettingBuilder builder_new(std::string identifier, std::string name, std::string category, std::string section,
                           std::int64_t priority, SettingBehavior behavior, SettingValue default_value) {
    return SettingBuilder(identifier, std::move(name), std::move(category), std::move(section), priority,
                          std::move(behavior), std::move(default_value));
}
SettingBehavior toggle_behavior() { return {SettingBehavior::Toggle{}}; }
SettingBehavior float_slider(double min, double max) { return {SettingBehavior::FloatSliderSetting{min, max}}; }
// This shares the script name SliderSettingBehavior with float_slider. It keeps its bounds as
// 64-bit integers instead of doubles.
SettingBehavior integer_slider(std::int64_t min, std::int64_t max) {
    return {SettingBehavior::IntegerSliderSetting{min, max}};
}
// Elements that are not options are left out.
SettingBehavior select_behavior(ArrayArg options) {
    // For example, the array {a, 5, b}, holding two options and a number, yields a Select with the
    // options a and b, in that order.
    return {SettingBehavior::Select{options.values_of<SelectSettingOption>()}};
}
SelectSettingOption option_new(std::string name, std::string value) { return {std::move(name), std::move(value)}; }
SettingBehavior binding_behavior() { return {SettingBehavior::Binding{}}; }
SettingValue toggle_value(bool v) { return SettingValue::toggle(v); }
SettingValue integer_value(std::int64_t v) { return SettingValue::integer(v); }
SettingValue float_value(double v) { return SettingValue::floating(v); }
SettingValue string_value(std::string v) { return SettingValue::string(std::move(v)); }
SettingValue binding_value(std::string_view document) {
    // Text that does not parse fails the script call with a ScriptError carrying
    // kBadBindingMessage. On success the parsed binding is moved into the value.
    auto read = parse_binding_document(document);
    if (!read) throw ScriptError(kBadBindingMessage);
    return SettingValue::binding(std::move(*read.value));
}

std::optional<SettingHandle> get_setting(GameStateHandle game_state, std::string identifier) {
    // The game state is read only for this lookup. An identifier that names no registered setting
    // gives an empty optional, which scripts see as nil.
    auto setting = game_state.read()->assets->get_setting(SettingIdentifier(std::move(identifier)));
    if (!setting) return std::nullopt;
    return setting;
}

// The value of this moment, copied out under the setting's read lock.
using CurrentValue = std::variant<std::monostate, bool, std::int64_t, double, std::string, BindingValue>;
CurrentValue current(SettingHandle setting) {
    // deref raises a script error for an empty handle before any value is read.
    const std::optional<SettingValue> value = deref(setting).current_value();
    if (!value) return std::monostate{};
    // Each SettingValue alternative maps to the variant member of its kind: Toggle to bool,
    // Integer to int64, Float to double and String to string. Any other alternative falls to the
    // last branch, whose value goes into the BindingValue member.
    return std::visit(
        [](const auto& v) -> CurrentValue {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, SettingValue::Toggle>) return v.value;
            else if constexpr (std::is_same_v<V, SettingValue::Integer>) return v.value;
            else if constexpr (std::is_same_v<V, SettingValue::Float>) return v.value;
            else if constexpr (std::is_same_v<V, SettingValue::String>) return v.value;
            else return v.value;
        },
        value->kind);
}
std::string binding_name(BindingValue binding) { return binding.get_name(); }

}  // namespace

const ModuleTable& setting_module() {
    // A function-local static builds the table on the first call. Every later call returns that
    // same table.
    static const ModuleTable table = [] {
        ModuleBuilder m("setting", "/// Construct");
        m.type<SettingHandle>();
        m.type<SettingBuilder>();
        m.type<SettingBehavior>();
        m.type<SettingValue>();
        m.type<SelectSettingOption>();
        m.type<BindingValue>();

        // Several natives share a script name: SliderSettingBehavior twice and SettingValue four
        // times. Their parameter types are what tell them apart.
        m.fn<&builder_new>("SettingBuilder",
                           {"identifier", "name", "category", "section", "priority", "behavior", "default"},
                           "/// A new setting for `mod_data:add`: listed in the settings window under its category\n"
                           "/// and section, lower priorities first. Nothing is checked here.\n/// # index:1");
        m.fn<&toggle_behavior>("ToggleSettingBehavior", {}, "/// Edited with a check box.\n/// # index:2");
        m.fn<&float_slider>("SliderSettingBehavior", {"min", "max"}, "/// Edited with a float slider.\n/// # index:3");
        m.fn<&integer_slider>("SliderSettingBehavior", {"min", "max"},
                              "/// Edited with an integer slider.\n/// # index:4");
        m.fn<&select_behavior>("SelectSettingBehavior", {"options"},
                               "/// Edited by choosing one of the options; array elements that are not\n"
                               "/// `SelectSettingOption`s are left out.\n/// # index:5");
        m.fn<&option_new>("SelectSettingOption", {"name", "value"},
                          "/// One choice: the name is shown, the value stands for it.\n/// # index:6");
        m.fn<&binding_behavior>("BindingSettingBehavior", {}, "/// Edited by pressing a key or mouse button.\n/// # index:7");
        m.fn<&toggle_value>("SettingValue", {"value"}, "/// A toggle value.\n/// # index:8");
        m.fn<&integer_value>("SettingValue", {"value"}, "/// An integer value.\n/// # index:9");
        m.fn<&float_value>("SettingValue", {"value"}, "/// A float value.\n/// # index:10");
        m.fn<&string_value>("SettingValue", {"value"}, "/// A text value.\n/// # index:11");
        m.fn<&binding_value>("BindingSettingValue", {"value"},
                             "/// A key or mouse binding from its TOML form, as in preferences.toml:\n"
                             "/// `Key = { Code = \"KeyW\" }` or `Mouse = \"Left\"`.\n/// # index:12");
        m.fn<&get_setting>("get_setting", {"game_state_", "identifier"},
                           "/// The registered setting with that identifier, or nil.\n/// # index:13");
        m.fn<&current>("get$current", {"setting"},
                       "/// The current value: a bool, integer, float, text or BindingValue, or nil.\n/// # index:14");
        m.fn<&binding_name>("get$name", {"binding"}, "/// The binding's display name, such as \"W\".\n/// # index:15");
        return m.build();
    }();
    return table;
}

}  // namespace kest::modules
