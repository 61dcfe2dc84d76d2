/*
 * Tests the settings model and its TOML form: key codes and their names, the display names of
 * bindings, and Settings built from a SettingBuilder with a behavior and a default value. It also
 * tests the functions that read and write single values, binding documents and preferences
 * documents. Getters must return nothing for the wrong kind, and parsers must return either a
 * value or a non-empty error. Formatted text must parse back to an equal value. The last test
 * checks how a behavior fits an outside value by clamping numbers into range and refusing values
 * of the wrong kind or unknown options.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "assets/setting.hpp"
#include "assets/setting_toml.hpp"

using namespace kest;

namespace {

// Looks up a key code by name and fails the current test when the name is unknown. Backquote is
// substituted only so that a value can still be returned.
BindingValue code(std::string_view name) {
    auto c = key_code_from_name(name);
    EXPECT_TRUE(c.has_value()) << name;
    return BindingValue::key_code(c.value_or(KeyCode::Backquote));
}

// Fixes the identifier, name, category, section and a priority of 0, so tests vary only the
// behavior and the default value.
Setting make_setting(SettingBehavior behavior, SettingValue value) {
    return SettingBuilder("Test:Kestrunia", "Test", "General", "Misc", 0, std::move(behavior), std::move(value)).to_setting();
}

}  // namespace

// Walks every index below key_code_count, so each code must have a non-empty, distinct name that
// maps back to the same code. The fixed checks pin the first code to Backquote, the last to F35,
// and F1 to 35 places before the end.
TEST(KeyCode, NamesAreCompleteUniqueAndCaseSensitive) {
    std::set<std::string_view> seen;
    for (std::size_t i = 0; i < key_code_count; ++i) {
        auto code = static_cast<KeyCode>(i);
        std::string_view name = key_code_name(code);
        ASSERT_FALSE(name.empty()) << i;
        EXPECT_TRUE(seen.insert(name).second) << name;
        EXPECT_EQ(key_code_from_name(name), code) << name;
    }
    EXPECT_EQ(key_code_name(static_cast<KeyCode>(0)), "Backquote");
    EXPECT_EQ(key_code_name(static_cast<KeyCode>(key_code_count - 1)), "F35");
    EXPECT_EQ(key_code_name(KeyCode::Katakana), "Katakana");
    EXPECT_EQ(static_cast<std::size_t>(KeyCode::F1), key_code_count - 35);
    // Lookup is exact: the wrong case, an out-of-range F number, an inserted space, the empty
    // string and the native placeholder name all fail.
    for (std::string_view bad : {"keyw", "KEYW", "F36", "F0", "", "Key W", "Unidentified"})
        EXPECT_FALSE(key_code_from_name(bad).has_value()) << bad;
}

// Letters and digits drop their Key or Digit prefix, and Shift and Control move their side to the
// front; the other codes listed keep their names. A native key prints as Unknown with its platform
// and a hex code of at least four digits: Xkb{0x1A} gives Xkb(0x001A), while Android{0x12345}
// keeps all five digits. Other mouse buttons print as Mouse followed by the decimal number.
TEST(BindingValue, DisplayNames) {
    struct Case {
        BindingValue binding;
        std::string name;
    };
    const std::vector<Case> cases = {
        {code("KeyA"), "A"},
        {code("KeyW"), "W"},
        {code("Digit0"), "0"},
        {code("Digit7"), "7"},
        {code("ShiftRight"), "Right Shift"},
        {code("ShiftLeft"), "Left Shift"},
        {code("ControlLeft"), "Left Control"},
        {code("ControlRight"), "Right Control"},
        {code("AltRight"), "AltRight"},
        {code("SuperLeft"), "SuperLeft"},
        {code("Numpad5"), "Numpad5"},
        {code("Space"), "Space"},
        {code("F12"), "F12"},
        {code("Escape"), "Escape"},
        {code("Backquote"), "Backquote"},
        {BindingValue::native_key({NativeKeyCode::Unidentified{}}), "Unknown 'Unidentified'"},
        {BindingValue::native_key({NativeKeyCode::Xkb{0x1A}}), "Unknown 'Xkb(0x001A)'"},
        {BindingValue::native_key({NativeKeyCode::Android{0x12345}}), "Unknown 'Android(0x12345)'"},
        {BindingValue::native_key({NativeKeyCode::MacOS{0}}), "Unknown 'MacOS(0x0000)'"},
        {BindingValue::native_key({NativeKeyCode::Windows{0xABCD}}), "Unknown 'Windows(0xABCD)'"},
        {BindingValue::native_key({NativeKeyCode::Xkb{0xFFFFFFFF}}), "Unknown 'Xkb(0xFFFFFFFF)'"},
        {BindingValue::mouse({MouseButton::Left{}}), "Left Mouse"},
        {BindingValue::mouse({MouseButton::Right{}}), "Right Mouse"},
        {BindingValue::mouse({MouseButton::Middle{}}), "Middle Mouse"},
        {BindingValue::mouse({MouseButton::Back{}}), "Mouse Back"},
        {BindingValue::mouse({MouseButton::Forward{}}), "Mouse Forward"},
        {BindingValue::mouse({MouseButton::Other{8}}), "Mouse 8"},
        {BindingValue::mouse({MouseButton::Other{65535}}), "Mouse 65535"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.binding.get_name(), c.name);
}

// Each getter answers only for the kind the current value holds, so an integer is never given as a
// float and the toggle query is false for anything but a toggle.
TEST(Setting, FreshSettingReportsItsDefaultThroughTheMatchingGetterOnly) {
    auto toggle = make_setting({SettingBehavior::Toggle{}}, SettingValue::toggle(true));
    EXPECT_TRUE(toggle.is_current_toggled_on());
    EXPECT_FALSE(toggle.get_integer().has_value());

    auto integer = make_setting({SettingBehavior::IntegerSliderSetting{1, 32}}, SettingValue::integer(5));
    EXPECT_EQ(integer.get_integer(), 5);
    EXPECT_FALSE(integer.get_float().has_value());  // never converted
    EXPECT_FALSE(integer.is_current_toggled_on());

    auto floating = make_setting({SettingBehavior::FloatSliderSetting{0.0, 1.0}}, SettingValue::floating(5.0));
    EXPECT_EQ(floating.get_float(), 5.0);
    EXPECT_FALSE(floating.get_integer().has_value());

    // Select options are pairs of a display name and a value, and the current value holds the
    // option value normal, not its name.
    auto select = make_setting({SettingBehavior::Select{{{"Normal", "normal"}, {"Large", "large"}}}},
                               SettingValue::string("normal"));
    EXPECT_EQ(select.get_value(), "normal");
    EXPECT_FALSE(select.is_current_toggled_on());
    EXPECT_FALSE(select.get_binding().has_value());

    auto bind = make_setting({SettingBehavior::Binding{}}, SettingValue::binding(code("KeyT")));
    EXPECT_EQ(bind.get_binding(), code("KeyT"));
    EXPECT_FALSE(bind.get_value().has_value());
}

// set_current changes only the current value and leaves default_value alone. An absent current
// value makes every getter give nothing and the toggle query false, and reset_to_default brings
// the default back.
TEST(Setting, AbsentOrChangedCurrentValue) {
    auto toggle = make_setting({SettingBehavior::Toggle{}}, SettingValue::toggle(true));
    toggle.set_current(SettingValue::toggle(false));
    EXPECT_FALSE(toggle.is_current_toggled_on());
    EXPECT_EQ(toggle.default_value, SettingValue::toggle(true));

    toggle.set_current(std::nullopt);
    EXPECT_FALSE(toggle.is_current_toggled_on());
    EXPECT_FALSE(toggle.get_value().has_value());
    EXPECT_FALSE(toggle.get_integer().has_value());
    EXPECT_FALSE(toggle.get_float().has_value());
    EXPECT_FALSE(toggle.get_binding().has_value());

    toggle.reset_to_default();
    EXPECT_TRUE(toggle.is_current_toggled_on());
}

// Converting a builder and its copy gives two Settings whose current values change independently,
// while the builder's default stays at 0.5.
TEST(Setting, ConversionsOfOneBuilderDoNotShareTheirCurrentValue) {
    SettingBuilder builder("Volume:Kestrunia", "Volume", "Audio", "Master", -3, {SettingBehavior::FloatSliderSetting{0.0, 1.0}},
                           SettingValue::floating(0.5));
    SettingBuilder copy = builder;
    Setting a = copy.to_setting();
    Setting b = builder.to_setting();
    // The identifier compares equal to one built from the same string and gives that string back
    // unchanged.
    EXPECT_EQ(a.identifier, SettingIdentifier("Volume:Kestrunia"));
    EXPECT_EQ(a.identifier.identifier(), "Volume:Kestrunia");
    EXPECT_EQ(a.priority, -3);
    EXPECT_EQ(a.category, "Audio");
    EXPECT_EQ(a.section, "Master");
    a.set_current(SettingValue::floating(0.25));
    EXPECT_EQ(a.get_float(), 0.25);
    EXPECT_EQ(b.get_float(), 0.5);
    EXPECT_EQ(builder.default_value, SettingValue::floating(0.5));
}

TEST(SettingValue, UnwrapBindGivesNothingForOtherKinds) {
    EXPECT_EQ(SettingValue::binding(code("KeyW")).unwrap_bind(), code("KeyW"));
    EXPECT_FALSE(SettingValue::toggle(true).unwrap_bind().has_value());
    EXPECT_FALSE(SettingValue::string("KeyW").unwrap_bind().has_value());
}

// Behaviors and values are listed in matching order, so pairs_with must hold exactly where b == v.
// For example, Toggle with floating(1) is false.
TEST(SettingBehavior, PairsOnlyWithItsValueKind) {
    const std::vector<SettingBehavior> behaviors = {
        {SettingBehavior::Toggle{}}, {SettingBehavior::FloatSliderSetting{0, 1}}, {SettingBehavior::IntegerSliderSetting{0, 1}},
        {SettingBehavior::Select{}}, {SettingBehavior::Binding{}}};
    const std::vector<SettingValue> values = {SettingValue::toggle(true), SettingValue::floating(1), SettingValue::integer(1),
                                              SettingValue::string("x"), SettingValue::binding(code("KeyA"))};
    for (std::size_t b = 0; b < behaviors.size(); ++b)
        for (std::size_t v = 0; v < values.size(); ++v) EXPECT_EQ(behaviors[b].pairs_with(values[v]), b == v) << b << "," << v;
}

// Each value is an inline table with a single entry named after its kind. The Integer case reads
// the smallest 64-bit value without overflow, and Float accepts an integer literal, giving 1.0.
TEST(SettingValueToml, ReadsTheDocumentedForms) {
    struct Case {
        std::string text;
        SettingValue value;
    };
    const std::vector<Case> cases = {
        {R"({ Binding = { Key = { Code = "KeyW" } } })", SettingValue::binding(code("KeyW"))},
        {R"({ Binding = { Mouse = "Left" } })", SettingValue::binding(BindingValue::mouse({MouseButton::Left{}}))},
        {R"({ Binding = { Mouse = { Other = 8 } } })", SettingValue::binding(BindingValue::mouse({MouseButton::Other{8}}))},
        {R"({ Binding = { Key = { Unidentified = "Unidentified" } } })",
         SettingValue::binding(BindingValue::native_key({NativeKeyCode::Unidentified{}}))},
        {R"({ Binding = { Key = { Unidentified = { Xkb = 26 } } } })",
         SettingValue::binding(BindingValue::native_key({NativeKeyCode::Xkb{26}}))},
        {R"({ Toggle = true })", SettingValue::toggle(true)},
        {R"({ String = "normal" })", SettingValue::string("normal")},
        {R"({ Integer = -9223372036854775808 })", SettingValue::integer(INT64_MIN)},
        {R"({ Float = 1 })", SettingValue::floating(1.0)},
        {R"({ Float = -2.5e3 })", SettingValue::floating(-2500.0)},
    };
    for (const auto& c : cases) {
        // The result converts to true only on success, and its error text is streamed into the
        // failure message.
        auto read = parse_setting_value(c.text);
        ASSERT_TRUE(read) << c.text << ": " << read.error;
        EXPECT_EQ(*read.value, c.value) << c.text;
    }
}

TEST(SettingValueToml, ReadersAcceptTableHeaders) {
    const auto table = std::get<toml::table>(parse_toml(R"(
[a.Binding.Key.Unidentified]
Android = 4294967295
[b]
Integer = 7
)"));
    auto a = setting_value_from_toml(*table.get("a"));
    ASSERT_TRUE(a) << a.error;
    EXPECT_EQ(*a.value, SettingValue::binding(BindingValue::native_key({NativeKeyCode::Android{0xFFFFFFFF}})));
    auto b = setting_value_from_toml(*table.get("b"));
    ASSERT_TRUE(b) << b.error;
    EXPECT_EQ(*b.value, SettingValue::integer(7));
}

// Covers the limits and edges of every kind, then every key code. The text written for each one
// must read back as an equal value.
TEST(SettingValueToml, WriteThenReadGivesAnEqualValue) {
    std::vector<SettingValue> values = {
        SettingValue::toggle(true),
        SettingValue::toggle(false),
        SettingValue::integer(0),
        SettingValue::integer(INT64_MIN),
        SettingValue::integer(INT64_MAX),
        SettingValue::floating(0.1),
        SettingValue::floating(1.0),  // must stay a float, not become an integer
        SettingValue::floating(-0.0),
        SettingValue::floating(1e300),
        SettingValue::floating(5e-324),
        SettingValue::string(""),
        SettingValue::string("quote \" backslash \\ newline \n tab \t unicode \xC3\xA9"),
        SettingValue::binding(BindingValue::native_key({NativeKeyCode::Unidentified{}})),
        SettingValue::binding(BindingValue::native_key({NativeKeyCode::Android{0xFFFFFFFF}})),
        SettingValue::binding(BindingValue::native_key({NativeKeyCode::MacOS{0xFFFF}})),
        SettingValue::binding(BindingValue::native_key({NativeKeyCode::Windows{0}})),
        SettingValue::binding(BindingValue::native_key({NativeKeyCode::Xkb{0x1A}})),
        SettingValue::binding(BindingValue::mouse({MouseButton::Left{}})),
        SettingValue::binding(BindingValue::mouse({MouseButton::Right{}})),
        SettingValue::binding(BindingValue::mouse({MouseButton::Middle{}})),
        SettingValue::binding(BindingValue::mouse({MouseButton::Back{}})),
        SettingValue::binding(BindingValue::mouse({MouseButton::Forward{}})),
        SettingValue::binding(BindingValue::mouse({MouseButton::Other{65535}})),
    };
    // Every key code goes through the same round trip, so each needs a written form that reads
    // back.
    for (std::size_t i = 0; i < key_code_count; ++i)
        values.push_back(SettingValue::binding(BindingValue::key_code(static_cast<KeyCode>(i))));
    for (const auto& value : values) {
        std::string text = format_setting_value(value);
        auto read = parse_setting_value(text);
        ASSERT_TRUE(read) << text << ": " << read.error;
        EXPECT_EQ(*read.value, value) << text;
        // Equality alone cannot tell -0.0 from 0.0, so the sign bit of floats is compared
        // separately.
        if (auto* f = std::get_if<SettingValue::Float>(&value.kind)) {
            EXPECT_EQ(std::signbit(std::get<SettingValue::Float>(read.value->kind).value), std::signbit(f->value)) << text;
        }
    }
    // Pins the exact written form of one key binding, so the layout of the output cannot drift.
    EXPECT_EQ(format_setting_value(SettingValue::binding(code("KeyW"))), R"({ Binding = { Key = { Code = "KeyW" } } })");
}

TEST(SettingValueToml, RefusesBrokenForms) {
    // Every text must fail with a non-empty error. Besides wrong kinds and wrong payload types,
    // the cases test limits: Android above 32 bits, MacOS above 16 bits, and negative Xkb numbers
    // all fail. Other mouse buttons above 16 bits or below zero, a float where an integer code is
    // expected, and a unit mouse button given a payload fail too.
    const std::vector<std::string> refused = {
        R"("Toggle")",                                              // a bare kind name carries no payload
        R"({ Toggle = true, Integer = 1 })",                        // two entries
        R"({})",                                                    // no entry
        R"({ Bool = true })",                                       // names no kind
        R"({ toggle = true })",                                     // names are case-sensitive
        R"({ Integer = 1.5 })",                                     // no float for an integer
        R"({ Toggle = 1 })",
        R"({ String = 3 })",
        R"({ Float = "1.0" })",
        R"(true)",
        R"({ Binding = "Key" })",
        R"({ Binding = { Key = { Code = "KeyW" }, Mouse = "Left" } })",
        R"({ Binding = { Keyboard = { Code = "KeyW" } } })",
        R"({ Binding = { Key = { Code = "keyw" } } })",
        R"({ Binding = { Key = { Code = 87 } } })",
        R"({ Binding = { Key = "Code" } })",
        R"({ Binding = { Key = { Unidentified = "Xkb" } } })",
        R"({ Binding = { Key = { Unidentified = {} } } })",
        R"({ Binding = { Key = { Unidentified = { Linux = 1 } } } })",
        R"({ Binding = { Key = { Unidentified = { Xkb = -1 } } } })",
        R"({ Binding = { Key = { Unidentified = { Android = 4294967296 } } } })",
        R"({ Binding = { Key = { Unidentified = { MacOS = 65536 } } } })",
        R"({ Binding = { Key = { Unidentified = { Windows = 1.0 } } } })",
        R"({ Binding = { Mouse = "Other" } })",
        R"({ Binding = { Mouse = "left" } })",
        R"({ Binding = { Mouse = { Other = 65536 } } })",
        R"({ Binding = { Mouse = { Other = -1 } } })",
        R"({ Binding = { Mouse = { Left = 1 } } })",
        R"({ Toggle = true)",  // not TOML at all
        "{ Toggle = true }\nextra = 1",
    };
    for (const auto& text : refused) {
        auto read = parse_setting_value(text);
        EXPECT_FALSE(read) << text;
        EXPECT_FALSE(read.error.empty()) << text;
    }
}

// A binding document is a whole TOML document with a single top-level Key or Mouse entry, and the
// header form works too. Empty text, two entries, invalid TOML and a Binding wrapper are refused.
TEST(BindingDocument, ReadsScriptDocumentsAndRefusesOthers) {
    auto key = parse_binding_document(R"(Key = { Code = "KeyW" })");
    ASSERT_TRUE(key) << key.error;
    EXPECT_EQ(*key.value, code("KeyW"));
    auto mouse = parse_binding_document("Mouse = \"Left\"\n");
    ASSERT_TRUE(mouse) << mouse.error;
    EXPECT_EQ(*mouse.value, BindingValue::mouse({MouseButton::Left{}}));
    auto header = parse_binding_document("[Mouse]\nOther = 4\n");
    ASSERT_TRUE(header) << header.error;
    EXPECT_EQ(*header.value, BindingValue::mouse({MouseButton::Other{4}}));

    for (std::string_view bad : {"", "Mouse = \"Left\"\nKey = { Code = \"KeyW\" }", "Key = = 1", "Binding = { Mouse = \"Left\" }"})
        EXPECT_FALSE(parse_binding_document(bad)) << bad;

    // substr(1) drops the first character of the written binding, and the rest must still be
    // refused.
    auto round = parse_binding_document(format_binding_value(BindingValue::native_key({NativeKeyCode::Windows{7}})).substr(1));
    EXPECT_FALSE(round);  // an inline table is not a document; scripts pass the document form
}

// A bad value skips only its own entry, and the skipped entry is recorded under its key. The
// entries before and after it keep their order, and Float = 2 reads as 2.0. Only text that is not
// TOML fails the whole document.
TEST(PreferencesDocument, SkipsOnlyTheMalformedEntry) {
    auto doc = parse_preferences_document(R"(
"A:Kestrunia" = { Toggle = true }
"B:Kestrunia" = { Integer = 1.5 }
"C:Kestrunia" = { Float = 2 }
)");
    ASSERT_TRUE(doc) << doc.error;
    ASSERT_EQ(doc.value->entries.size(), 2u);
    EXPECT_EQ(doc.value->entries[0].first, "A:Kestrunia");
    EXPECT_EQ(doc.value->entries[1].second, SettingValue::floating(2.0));
    ASSERT_EQ(doc.value->skipped.size(), 1u);
    EXPECT_EQ(doc.value->skipped[0].first, "B:Kestrunia");

    EXPECT_FALSE(parse_preferences_document("\"A:Kestrunia\" = { Toggle = true"));

}

// Keys are written in byte order, so uppercase comes before lowercase: FOV precedes Forward, and
// b:Kestrunia comes after every uppercase key. Each value becomes a section header nested down to
// its deepest table, with unit variants written as a final string entry. Keys that need quoting
// are quoted and escaped, the bare key plain is not, and 90 is written as 90.0 so it stays a
// float.
TEST(PreferencesDocument, WritesSortedTableSectionsThatReadBack) {
    const std::vector<std::pair<std::string, SettingValue>> entries = {
        {"b:Kestrunia", SettingValue::integer(-2)},
        {"FOV:Kestrunia", SettingValue::floating(90)},
        {"Forward:Kestrunia", SettingValue::binding(code("KeyW"))},
        {"PrimaryAction:Kestrunia", SettingValue::binding(BindingValue::mouse({MouseButton::Left{}}))},
        {"Back:Kestrunia", SettingValue::binding(BindingValue::mouse({MouseButton::Other{9}}))},
        {"Odd:Kestrunia", SettingValue::binding(BindingValue::native_key({NativeKeyCode::Xkb{38}}))},
        {"None:Kestrunia", SettingValue::binding(BindingValue::native_key({NativeKeyCode::Unidentified{}}))},
        {"A:Kestrunia", SettingValue::toggle(false)},
        {"Tab\tand 'quote':Mod", SettingValue::string("it's \"x\"\t\xC2\xA7")},
        {"plain", SettingValue::floating(0.1)},
    };
    const PreferencesText written = format_preferences_document(entries);
    // No key or string here is one TOML cannot hold, so nothing is skipped.
    EXPECT_TRUE(written.skipped.empty());
    EXPECT_EQ(written.text,
              "[\"A:Kestrunia\"]\nToggle = false\n"
              "\n[\"Back:Kestrunia\".Binding.Mouse]\nOther = 9\n"
              "\n[\"FOV:Kestrunia\"]\nFloat = 90.0\n"
              "\n[\"Forward:Kestrunia\".Binding.Key]\nCode = \"KeyW\"\n"
              "\n[\"None:Kestrunia\".Binding.Key]\nUnidentified = \"Unidentified\"\n"
              "\n[\"Odd:Kestrunia\".Binding.Key.Unidentified]\nXkb = 38\n"
              "\n[\"PrimaryAction:Kestrunia\".Binding]\nMouse = \"Left\"\n"
              "\n[\"Tab\\tand 'quote':Mod\"]\nString = \"it's \\\"x\\\"\\t\xC2\xA7\"\n"
              "\n[\"b:Kestrunia\"]\nInteger = -2\n"
              "\n[plain]\nFloat = 0.1\n");
    EXPECT_EQ(format_preferences_document(entries).text, written.text);  // stable: saving twice changes nothing

    auto back = parse_preferences_document(written.text);
    ASSERT_TRUE(back) << back.error;
    EXPECT_TRUE(back.value->skipped.empty());
    auto sorted = entries;
    // Reading back gives the entries in written order, so a copy is sorted the same way for the
    // comparison.
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    EXPECT_EQ(back.value->entries, sorted);

    // Text that TOML cannot hold is left out and named, never written half-readable.
    const PreferencesText bad = format_preferences_document(
        {{"Ok:Mod", SettingValue::toggle(true)}, {"Bad\xFF:Mod", SettingValue::toggle(true)}, {"Text:Mod", SettingValue::string("\xC0")}});
    EXPECT_EQ(bad.text, "[\"Ok:Mod\"]\nToggle = true\n");
    ASSERT_EQ(bad.skipped.size(), 2u);
    EXPECT_EQ(bad.skipped[0].first, "Bad\xFF:Mod");
    EXPECT_EQ(bad.skipped[1].first, "Text:Mod");
    EXPECT_EQ(format_preferences_document({}).text, "");
}

// Broken or truncated syntax, a repeated table, an incomplete date and strings with disallowed
// bytes must all come back as failed results from both document readers instead of stopping the
// program.
TEST(SettingValueToml, MalformedDocumentsAreErrorsNotAborts) {
    // The last literal is built with an explicit length of 7 so its embedded null byte is kept.
    for (std::string_view text : std::initializer_list<std::string_view>{"[[[", "[", "[a", "[[a]", "a.", "a = {", "= 1", "a = [1,", "\"\\u", "a = 1979-05-27T",
                                  "[a]\n[a]", "a = \"\xff\"", std::string_view("a = \"\0\"", 7)}) {
        EXPECT_FALSE(parse_preferences_document(text)) << text;
        EXPECT_FALSE(parse_binding_document(text)) << text;
    }
}

// fit clamps integer and float sliders into their range: 1000000000 in 2..32 gives 32, and
// infinity in 0..1 gives 1. It refuses NaN and values of another kind, and a backwards range
// leaves the value as it is. Select takes only an exact option value, and Binding refuses a
// string.
TEST(SettingBehavior, FitsOutsideValuesToTheEditor) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        SettingBehavior behavior;
        SettingValue value;
        std::optional<SettingValue> fitted;  // nothing: refused
    };
    const std::vector<Case> cases = {
        {{SettingBehavior::IntegerSliderSetting{2, 32}}, SettingValue::integer(1000000000), SettingValue::integer(32)},
        {{SettingBehavior::IntegerSliderSetting{2, 32}}, SettingValue::integer(INT64_MIN), SettingValue::integer(2)},
        {{SettingBehavior::IntegerSliderSetting{2, 32}}, SettingValue::integer(7), SettingValue::integer(7)},
        {{SettingBehavior::IntegerSliderSetting{2, 32}}, SettingValue::floating(7), std::nullopt},
        {{SettingBehavior::FloatSliderSetting{0, 1}}, SettingValue::floating(inf), SettingValue::floating(1)},
        {{SettingBehavior::FloatSliderSetting{0, 1}}, SettingValue::floating(-0.5), SettingValue::floating(0)},
        {{SettingBehavior::FloatSliderSetting{0, 1}}, SettingValue::floating(std::nan("")), std::nullopt},
        {{SettingBehavior::FloatSliderSetting{0, 1}}, SettingValue::integer(1), std::nullopt},
        // A range the mod gave backwards is no range to clamp to.
        {{SettingBehavior::IntegerSliderSetting{10, 0}}, SettingValue::integer(50), SettingValue::integer(50)},
        {{SettingBehavior::Toggle{}}, SettingValue::floating(1), std::nullopt},
        {{SettingBehavior::Select{{{"Small", "small"}, {"Large", "large"}}}}, SettingValue::string("large"), SettingValue::string("large")},
        // Only the options' values, exactly: not their names, nor another case.
        {{SettingBehavior::Select{{{"Small", "small"}, {"Large", "large"}}}}, SettingValue::string("Large"), std::nullopt},
        {{SettingBehavior::Select{{{"Small", "small"}}}}, SettingValue::string("anything"), std::nullopt},
        {{SettingBehavior::Select{}}, SettingValue::string(""), std::nullopt},
        {{SettingBehavior::Binding{}}, SettingValue::string("KeyW"), std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The error must be empty exactly when a fitted value comes back, so a refusal always
        // explains itself.
        auto fitted = cases[i].behavior.fit(cases[i].value);
        EXPECT_EQ(fitted.value, cases[i].fitted) << i;
        EXPECT_EQ(fitted.error.empty(), cases[i].fitted.has_value()) << i;
    }
}
