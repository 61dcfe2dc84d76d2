/*
 * Builds the script module `texture`, with a builder that pairs an identifier with an image path
 * and a constructor for texture identifiers. It also registers the Texture handle type that loaded
 * textures reach scripts as.
 */
#include "modules/texture.hpp"

#include <string>

namespace kest::modules {

namespace {

TextureBuilder builder_new(std::string identifier, std::string texture_path) {
    return TextureBuilder::create(identifier, texture_path);
}
TextureIdentifier identifier_new(std::string text) { return TextureIdentifier(std::move(text)); }

}  // namespace

const ModuleTable& texture_module() {
    static const ModuleTable table = [] {
        ModuleBuilder m("texture");
        m.type<TextureHandle>();
        m.type<TextureBuilder>();
        m.type<TextureIdentifier>();
        m.fn<&builder_new>("TextureBuilder", {"identifier", "texture_path"},
                           "/// A new texture (a PNG image) for `mod_data:add`. The path is stored as \"./mods/\"\n"
                           "/// followed by the text; the loader refuses a path that is absolute, contains \"..\" or\n"
                           "/// leads outside ./mods.\n/// # index:1");
        // This is the only native in the table registered without a doc string.
        m.fn<&identifier_new>("TextureIdentifier", {"identifier"});
        return m.build();
    }();
    return table;
}

}  // namespace kest::modules
