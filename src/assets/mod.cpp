/*
 * Reads, applies and saves the player's preferences against the settings registry.
 * load_preferences checks the file's size, reads it and passes the text to apply_preferences.
 * apply_preferences sets every setting back to its default before parsing, then applies only the
 * entries whose keys name a registered setting, each value first fitted to that setting. Each
 * failure path of a load resets to defaults, so no setting keeps a value from before the call.
 * preferences_document gathers the current values, and save_preferences prints the entries the
 * formatter skipped before writing.
 */
#include "assets/mod.hpp"

#include <fstream>
#include <iostream>
#include <iterator>
#include <system_error>

#include "assets/setting.hpp"
#include "util/safe_write.hpp"

namespace kest {

namespace {

// Far beyond any real preferences file; refusing larger ones keeps a stray file from being read
// into memory whole.
constexpr std::uintmax_t kMaxPreferencesBytes = 16u << 20;

void print_preferences_failure() { std::cout << "Failed to load 'preferences.toml', defaulting." << std::endl; }

}  // namespace

void Assets::reset_settings_to_default() const {
    // Null registry entries are passed over here and in preferences_document.
    for (const auto& [id, setting] : settings)
        if (setting) setting->reset_to_default();
}

PreferencesStatus Assets::apply_preferences(std::string_view document) const {
    // The reset comes before parsing, so a document that fails to parse, or an entry that is
    // rejected, leaves that setting at its default rather than its earlier value.
    reset_settings_to_default();
    auto parsed = parse_preferences_document(document);
    if (!parsed) {
        print_preferences_failure();
        return PreferencesStatus::Malformed;
    }
    // A skipped entry is reported only when its key names a registered setting; unknown keys stay
    // silent.
    for (const auto& [key, reason] : parsed.value->skipped) {
        if (get_setting(SettingIdentifier(key)))
            std::cout << "Ignoring preference '" << key << "': " << reason << std::endl;
    }
    for (auto& [key, value] : parsed.value->entries) {
        auto setting = get_setting(SettingIdentifier(key));
        if (!setting) continue;
        // The settings window's editors, the chat prompt and the readers of slider values rely
        // on the value suiting the setting; a hand-edited file gets no say in that.
        auto fitted = setting->behavior.fit(std::move(value));
        if (!fitted) {
            std::cout << "Ignoring preference '" << key << "': " << fitted.error << std::endl;
            continue;
        }
        setting->set_current(std::move(*fitted.value));
    }
    return PreferencesStatus::Applied;
}

PreferencesStatus Assets::load_preferences(const std::filesystem::path& path) const {
    std::error_code ec;
    // An error here, such as a missing path, is reported as Missing without printing anything.
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) {
        reset_settings_to_default();
        return PreferencesStatus::Missing;
    }
    // The bound is 16 << 20, which is 16777216 bytes.
    if (size > kMaxPreferencesBytes) {
        reset_settings_to_default();
        print_preferences_failure();
        return PreferencesStatus::Malformed;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        reset_settings_to_default();
        return PreferencesStatus::Missing;
    }
    std::string text;
    char buf[4096];
    // The size is checked again while reading because the file can grow after file_size was taken.
    // The loop also keeps the last short read: read() fails on it but gcount is above zero.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        text.append(buf, static_cast<std::size_t>(in.gcount()));
        if (text.size() > kMaxPreferencesBytes) {
            reset_settings_to_default();
            print_preferences_failure();
            return PreferencesStatus::Malformed;
        }
    }
    // Reaching end of file sets failbit, which is expected here; only badbit marks a read error.
    if (in.bad()) {
        reset_settings_to_default();
        return PreferencesStatus::Missing;
    }
    return apply_preferences(text);
}

PreferencesText Assets::preferences_document() const {
    std::vector<std::pair<std::string, SettingValue>> entries;
    for (const auto& [id, setting] : settings) {
        if (!setting) continue;
        // An absent current value has nothing to store.
        if (auto value = setting->current_value()) entries.emplace_back(setting->identifier.identifier(), std::move(*value));
    }
    // Values the formatter cannot store come back in its skipped list, which save_preferences
    // prints.
    return format_preferences_document(std::move(entries));
}

std::optional<std::string> Assets::save_preferences(const std::filesystem::path& path) const {
    const PreferencesText document = preferences_document();
    for (const auto& [key, reason] : document.skipped)
        std::cout << "Not saving preference '" << key << "': " << reason << std::endl;
    // safe_write gives error text or nothing; the path is put in front so the message names the
    // file.
    if (auto error = safe_write(path, document.text)) return "Failed to write '" + path.string() + "': " + *error;
    return std::nullopt;
}

}  // namespace kest
