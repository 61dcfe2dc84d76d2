#pragma once
// A mod's manifest, `mod.toml` in the mod's folder, and its reader.
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kest {

// A mod's manifest (`mod.toml`), field for field.
struct ModInfo {
    std::string identifier;  // mods are told apart, and dependencies named, by it
    std::string name;
    std::string description;
    std::vector<std::string> authors;
    std::vector<std::string> dependencies;  // identifiers of the mods this one needs
    std::string entry;                      // entry script, relative to `./mods/`
    std::string version;

    friend bool operator==(const ModInfo&, const ModInfo&) = default;

    // Reads a manifest. All seven keys are required (empty texts and lists included); other keys
    // are ignored. The error names the first missing or mistyped key, or is the TOML reader's
    // syntax error with its position.
    static std::variant<ModInfo, std::string> parse(std::string_view toml_text);
};

}  // namespace kest
