#pragma once
// `setting`: the setting builder with its behaviours and values, the lookup of a registered
// setting with its current value, and the display name of a key or mouse binding.
#include <memory>

#include "assets/setting.hpp"
#include "modules/binding.hpp"
#include "modules/handles.hpp"

namespace kest::modules {

using SettingHandle = std::shared_ptr<const Setting>;

// What the script function `BindingSettingValue` says of a text that describes no binding.
inline constexpr const char* kBadBindingMessage = "Binding value must be valid. Ensure it is correct.";

const ModuleTable& setting_module();

}  // namespace kest::modules

KEST_SCRIPT_TYPE(kest::modules::SettingHandle, "Setting")
KEST_SCRIPT_TYPE(kest::SettingBuilder, "SettingBuilder")
KEST_SCRIPT_TYPE(kest::SettingBehavior, "SettingBehavior")
KEST_SCRIPT_TYPE(kest::SettingValue, "SettingValue")
KEST_SCRIPT_TYPE(kest::SelectSettingOption, "SelectSettingOption")
KEST_SCRIPT_TYPE(kest::BindingValue, "BindingValue")
