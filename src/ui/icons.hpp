#pragma once
// Textures drawn as GUI images: icons, the logo, link badges. An identifier without a GUI texture
// is drawn as "MissingIcon:Kestrunia", and as a magenta square when even that is absent.
#include <imgui.h>

#include <optional>
#include <string>

#include "assets/identifier.hpp"

namespace kest {
class ClientAssets;
class ClientResources;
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

// Where GUI textures are found: the loaded client assets (the menus) or the client's resources
// (what scripts reach through the client state). Empty: nothing is found.
class IconLookup {
public:
    IconLookup() = default;
    IconLookup(const ClientAssets* assets) : assets_(assets) {}           // NOLINT: implicit by design
    IconLookup(const ClientResources* resources) : resources_(resources) {}  // NOLINT
    // The GUI painter's id of the texture's GUI image; nothing when it has none.
    std::optional<ImTextureID> find(const TextureIdentifier& texture) const;

private:
    const ClientAssets* assets_ = nullptr;
    const ClientResources* resources_ = nullptr;
};

// The GUI texture of the identifier, else that of "MissingIcon:Kestrunia"; nothing when neither
// has one (or there are no client assets yet).
std::optional<ImTextureID> get_icon_or_missing(const TextureIdentifier& texture, IconLookup assets);

// Reserves width x height points with the sense (Hover when none is given) and fills them with the
// texture, flipped vertically (textures are stored bottom row first). Only a Click sense tints.
// The item's GUI identifier is the texture's text: push an identifier to draw one twice.
Response draw_icon(const TextureIdentifier& texture, std::optional<Sense> sense, IconLookup assets, float width,
                   float height);

// Paints the texture over min..max in `list`, flipped vertically and tinted (the missing icon, else
// a magenta square, when it has no GUI texture).
void paint_rect(ImDrawList* list, const TextureIdentifier& texture, IconLookup assets, ImVec2 min, ImVec2 max,
                ImU32 tint);

// Fills the GUI's last item with the texture, untinted.
void paint_icon(const TextureIdentifier& texture, IconLookup assets);

// A hint block: the tooltip icon with "Tip", and the text below it.
void tip(const std::string& text, IconLookup assets);

}  // namespace kest::ui
