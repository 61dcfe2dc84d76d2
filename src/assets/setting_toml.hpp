#pragma once
// TOML node forms of setting and binding values, for code that already works with toml++ (the
// preferences file, script bindings). Kept apart from setting.hpp so that its users need not
// compile the TOML headers.
#include "util/tomlpp.hpp"

#include "assets/setting.hpp"

namespace kest {

// Each kind is a one-entry table whose key names the kind; readers accept inline tables and
// table headers alike.
TomlRead<SettingValue> setting_value_from_toml(const toml::node& node);
TomlRead<BindingValue> binding_value_from_toml(const toml::node& node);
toml::table setting_value_to_toml(const SettingValue& value);
toml::table binding_value_to_toml(const BindingValue& value);

}  // namespace kest
