/*
 * Tests the Lua functions of the setting module: constructors that turn Lua arguments into
 * SettingValue and SettingBehavior values, and get_setting, which looks up a setting by identifier
 * through a game state. The check_cases and value_of helpers run Lua code on the fixture's engine,
 * and ScopeVars puts a game_state handle into the scope of each run. The last part compiles a
 * small script and calls it with call_scoped to get the setting handle back, then changes the
 * setting's value.
 */
#include <gtest/gtest.h>

#include "modules/setting.hpp"
#include "support/lua_cases.hpp"

namespace kest::modules {
namespace {

using test::check_cases;
using test::ScopeVars;
using test::value_of;

// Each test gets its own execution engine built with default options.
class SettingModuleTest : public ::testing::Test {
protected:
    std::unique_ptr<Engine> engine = create_execution_engine();
};

TEST_F(SettingModuleTest, ValuesAndBehavioursTakeTheArgumentsKind) {
    struct Case {
        const char* code;
        SettingValue expect;
    };
    // The kind of the Lua argument chooses the variant: true gives a toggle, 3 an integer, 3.0 a
    // float and '3' a string.
    const Case values[] = {
        {"SettingValue(true)", SettingValue::toggle(true)},
        {"SettingValue(3)", SettingValue::integer(3)},
        {"SettingValue(3.0)", SettingValue::floating(3.0)},
        {"SettingValue('3')", SettingValue::string("3")},
        {"BindingSettingValue('Key = { Code = \"KeyW\" }')", SettingValue::binding(BindingValue::key_code(KeyCode::KeyW))},
        {"BindingSettingValue('# the forward key\\n[Key]\\nCode = \"KeyW\"\\n')",
         SettingValue::binding(BindingValue::key_code(KeyCode::KeyW))},
        {"BindingSettingValue('Mouse = \"Left\"')", SettingValue::binding(BindingValue::mouse({MouseButton::Left{}}))},
        {"BindingSettingValue('Mouse = { Other = 8 }')", SettingValue::binding(BindingValue::mouse({MouseButton::Other{8}}))},
    };
    for (const Case& c : values) EXPECT_EQ(value_of<SettingValue>(*engine, std::string("return ") + c.code), c.expect) << c.code;

    // All the malformed bindings give this same message: an unknown code, both Key and Mouse at
    // once, a wrongly named table, empty text and text that does not parse.
    const std::string bad = kBadBindingMessage;
    check_cases(*engine, {
        {"BindingSettingValue('Key = { Code = \"KeyWW\" }')", bad.c_str(), true},
        {"BindingSettingValue('Key = { Code = \"KeyW\" }\\nMouse = \"Left\"')", bad.c_str(), true},
        {"BindingSettingValue('Keys = { Code = \"KeyW\" }')", bad.c_str(), true},
        {"BindingSettingValue('')", bad.c_str(), true},
        {"BindingSettingValue('= = =')", bad.c_str(), true},
        {"BindingSettingValue('Key = { Code = \"KeyW\" }').name", "SettingValue has no property or method 'name'", true},
    });

    struct Behavior {
        const char* code;
        SettingBehavior expect;
    };
    // Float arguments give a float slider and integer ones an integer slider, with a minimum above
    // the maximum kept as it is. The number 3 among the select options is dropped.
    const Behavior behaviors[] = {
        {"ToggleSettingBehavior()", {SettingBehavior::Toggle{}}},
        {"BindingSettingBehavior()", {SettingBehavior::Binding{}}},
        {"SliderSettingBehavior(2.5, 1.0)", {SettingBehavior::FloatSliderSetting{2.5, 1.0}}},  // accepted as passed
        {"SliderSettingBehavior(10, -10)", {SettingBehavior::IntegerSliderSetting{10, -10}}},
        {"SelectSettingBehavior({SelectSettingOption('Low', 'low'), 3, SelectSettingOption('High', 'high')})",
         {SettingBehavior::Select{{{"Low", "low"}, {"High", "high"}}}}},
        {"SelectSettingBehavior({})", {SettingBehavior::Select{}}},
    };
    for (const Behavior& b : behaviors)
        EXPECT_EQ(value_of<SettingBehavior>(*engine, std::string("return ") + b.code), b.expect) << b.code;
}

TEST_F(SettingModuleTest, LookupAndCurrentValueOfEveryKind) {
    Assets assets;
    // Registers a setting in assets under its identifier and returns the shared object, so the
    // test can change its current value later.
    auto add = [&](const char* id, SettingBehavior behavior, SettingValue value) {
        auto setting = std::make_shared<Setting>(SettingBuilder(id, id, "Test", "Test", 0, std::move(behavior), std::move(value)).to_setting());
        assets.settings.emplace(setting->identifier, setting);
        return setting;
    };
    add("Toggle:Test", {SettingBehavior::Toggle{}}, SettingValue::toggle(true));
    add("Count:Test", {SettingBehavior::IntegerSliderSetting{0, 10}}, SettingValue::integer(7));
    add("Scale:Test", {SettingBehavior::FloatSliderSetting{0, 1}}, SettingValue::floating(0.25));
    add("Mode:Test", {SettingBehavior::Select{{{"A", "a"}}}}, SettingValue::string("a"));
    add("Forward:Test", {SettingBehavior::Binding{}}, SettingValue::binding(BindingValue::key_code(KeyCode::ShiftLeft)));
    auto cleared = add("Cleared:Test", {SettingBehavior::Toggle{}}, SettingValue::toggle(false));
    // A cleared current value reads as "()", the same as a setting that does not exist.
    cleared->set_current(std::nullopt);
    auto changing = add("Changing:Test", {SettingBehavior::IntegerSliderSetting{0, 10}}, SettingValue::integer(1));

    ScopeVars vars;
    // The game state wraps a test world and the assets, and is visible as game_state in every case
    // below.
    vars.set("game_state",
             game_state_handle(make_game_state(World("test", 1), std::make_shared<const Assets>(std::move(assets)))));
    // Lookup is case-sensitive, so 'toggle:test' does not find Toggle:Test. A key binding reads
    // back under its display name, Left Shift.
    check_cases(*engine, {
        {"get_setting(game_state, 'Toggle:Test').current", "true"},
        {"math.type(get_setting(game_state, 'Count:Test').current) .. ' ' .. get_setting(game_state, 'Count:Test').current",
         "integer 7"},
        {"math.type(get_setting(game_state, 'Scale:Test').current)", "float"},
        {"get_setting(game_state, 'Mode:Test').current", "a"},
        {"get_setting(game_state, 'Forward:Test').current.name", "Left Shift"},
        {"get_setting(game_state, 'Cleared:Test').current", "()"},
        {"get_setting(game_state, 'Missing:Test')", "()"},
        {"get_setting(game_state, 'toggle:test')", "()"},
    }, vars);
    // Each read sees the value of that moment.
    auto script = make_compiled_script("read.lua", "function read() return get_setting(game_state, 'Changing:Test') end");
    // Wraps vars in a lambda with the callback shape that call_scoped takes.
    auto scope = [&vars](lua_State* L, int env) { vars(L, env); };
    auto handle = engine->call_scoped<SettingHandle>(*script.value(), "read", scope);
    ASSERT_TRUE(handle) << handle.error();
    // The handle returned from the script compares equal to the setting that was registered.
    EXPECT_EQ(handle.value(), changing);
    changing->set_current(SettingValue::integer(9));
    // After set_current, a new read gives 9, so current is read at the moment of access.
    EXPECT_EQ(value_of<std::int64_t>(*engine, "return get_setting(game_state, 'Changing:Test').current", vars), 9);
}

}  // namespace
}  // namespace kest::modules
