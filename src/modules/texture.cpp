#include "modules/texture.hpp"

#include <optional>
#include <string>

#include "client_resources.hpp"
#include "modules/client_handles.hpp"

namespace kest::modules {

namespace {

TextureBuilder builder_new(std::string identifier, std::string texture_path) {
    return TextureBuilder::create(identifier, texture_path);
}
TextureIdentifier identifier_new(std::string text) { return TextureIdentifier(std::move(text)); }
std::optional<TextureHandle> get_by_identifier(ClientStateHandle client_state, TextureIdentifier identifier) {
    auto texture = client_state.read()->resources->get_texture(identifier);
    if (!texture) return std::nullopt;
    return texture;
}
std::optional<TextureHandle> get_by_text(ClientStateHandle client_state, std::string identifier) {
    return get_by_identifier(std::move(client_state), TextureIdentifier(identifier));
}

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
        m.fn<&get_by_text>("get_texture", {"client_state", "identifier"},
                           "/// The loaded texture with that identifier, or nil. Client only.\n/// # index:2");
        m.fn<&get_by_identifier>("get_texture", {"client_state", "identifier"},
                                 "/// The same lookup with a ready identifier.\n/// # index:3");
        m.fn<&identifier_new>("TextureIdentifier", {"identifier"},
                              "/// The identifier of a texture (for GUI icons and lookups); not checked.\n/// # index:4");
        return m.build();
    }();
    return table;
}

}  // namespace kest::modules
