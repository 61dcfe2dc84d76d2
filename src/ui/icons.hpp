#pragma once
// Textures drawn as GUI images: icons, the logo, link badges. An identifier without a GUI texture
// is drawn as "MissingIcon:Kestrunia", and as a magenta square when even that is absent.
#include <imgui.h>

#include <optional>
#include <string>

#include "assets/identifier.hpp"

namespace kest {
class ClientAssets;
}

namespace kest::ui {

// How an image answers the pointer: Hover only notices it; Click also takes presses and is tinted
// while hovered (220) and pressed (160).
enum class Sense { Hover, Click };

struct Response {
    bool hovered = false;
    bool held = false;     // a pointer button is held down on it
    bool clicked = false;  // released over it after a press on it
};

// The GUI texture of the identifier, else that of "MissingIcon:Kestrunia"; nothing when neither
// has one (or there are no client assets yet).
std::optional<ImTextureID> get_icon_or_missing(const TextureIdentifier& texture, const ClientAssets* assets);

// Reserves width x height points with the sense (Hover when none is given) and fills them with the
// texture, flipped vertically (textures are stored bottom row first). Only a Click sense tints.
// The item's GUI identifier is the texture's text: push an identifier to draw one twice.
Response draw_icon(const TextureIdentifier& texture, std::optional<Sense> sense, const ClientAssets* assets, float width,
                   float height);

// Fills the GUI's last item with the texture, untinted.
void paint_icon(const TextureIdentifier& texture, const ClientAssets* assets);

// A hint block: the tooltip icon with "Tip", and the text below it.
void tip(const std::string& text, const ClientAssets* assets);

}  // namespace kest::ui
