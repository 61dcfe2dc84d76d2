/*
 * Builds the script module `sound`, exposing a sound builder made from an identifier, a display
 * name and a file path, plus a constructor for sound identifiers. Unlike other modules, it passes
 * ModuleBuilder only the module name.
 */
#include "modules/sound.hpp"

#include <string>

namespace kest::modules {

namespace {

SoundBuilder builder_new(std::string identifier, std::string name, std::string sound_path) {
    return SoundBuilder::create(identifier, name, sound_path);
}
// Wraps any text as an identifier, including an empty one. Whether a sound with that identifier
// exists is never checked.
SoundIdentifier identifier_new(std::string text) { return SoundIdentifier(std::move(text)); }

}  // namespace

const ModuleTable& sound_module() {
    static const ModuleTable table = [] {
        ModuleBuilder m("sound");
        m.type<SoundBuilder>();
        m.type<SoundIdentifier>();
        m.fn<&builder_new>("SoundBuilder", {"identifier", "name", "sound_path"},
                           "/// A new sound for `mod_data:add`; the name is shown as given. The path is stored as\n"
                           "/// \"./mods/\" followed by the text; the loader refuses a path that is absolute, contains\n"
                           "/// \"..\" or leads outside ./mods.\n/// # index:1");
        m.fn<&identifier_new>("SoundIdentifier", {"identifier"}, "/// The identifier of a sound; not checked.\n/// # index:2");
        return m.build();
    }();
    return table;
}

}  // namespace kest::modules
