#pragma once
// The CPU half of a mod texture: the file a `TextureBuilder` names, decoded as PNG whatever its
// name, to 8-bit RGBA, top row first. Making the GPU texture from it (rows reversed for GL's
// bottom-left origin) is the client sink's work.
#include <string>
#include <variant>

#include "assets/asset_builders.hpp"
#include "assets/voxel_texture.hpp"

namespace kest {

// Errors:
//   "Failed to load texture '<path>'. Error: <system error>"
//   "Failed to decode texture '<path>' as a PNG image. Error: <decoder's reason>"
//   "Texture '<path>' is <w> x <h> pixels; width and height must not exceed 4096."
std::variant<RgbaImage, std::string> read_texture_image(const TextureBuilder& builder,
                                                         const TextureSource& source = TextureSource());

}  // namespace kest
