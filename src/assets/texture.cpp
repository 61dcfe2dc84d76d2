/*
 * Turns the file a `TextureBuilder` names into an RGBA image through a `TextureSource`. It reads
 * the bytes, probes the PNG header for the size, refuses oversized edges, decodes, and checks that
 * the pixel buffer matches the size. Probing comes first so that an oversized image is refused
 * before decoding.
 */
#include "assets/texture.hpp"

namespace kest {

std::variant<RgbaImage, std::string> read_texture_image(const TextureBuilder& builder, const TextureSource& source) {
    const std::string& path = builder.path;
    auto file = source.read_file(path);
    if (auto* error = std::get_if<std::string>(&file))
        return "Failed to load texture '" + path + "'. Error: " + *error;
    const auto& bytes = std::get<std::vector<std::uint8_t>>(file);
    auto decode_error = [&](const std::string& reason) {
        return "Failed to decode texture '" + path + "' as a PNG image. Error: " + reason;
    };

    // The header's size is checked before any pixel memory exists.
    auto probed = source.probe_png(bytes);
    // Probe and decode failures share one message form, naming the path and the decoder's reason.
    if (auto* error = std::get_if<std::string>(&probed)) return decode_error(*error);
    const ImageSize size = std::get<ImageSize>(probed);
    // Each edge is checked on its own. Example: 4096 x 4096 passes, while 4097 x 1 fails.
    if (size.width > kMaxVoxelTextureEdge || size.height > kMaxVoxelTextureEdge)
        return "Texture '" + path + "' is " + std::to_string(size.width) + " x " + std::to_string(size.height) +
               " pixels; width and height must not exceed " + std::to_string(kMaxVoxelTextureEdge) + ".";

    auto decoded = source.decode_png(bytes);
    if (auto* error = std::get_if<std::string>(&decoded)) return decode_error(*error);
    RgbaImage image = std::move(std::get<RgbaImage>(decoded));
    // The buffer must hold 4 bytes per pixel; e.g. 16 x 16 needs 1024 bytes. The `size_t` cast
    // makes the product `size_t`. A mismatched buffer is reported with the same "no pixels" reason
    // as an empty image.
    if (image.width == 0 || image.height == 0 ||
        image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4)
        return decode_error("Image has no pixels");
    return image;
}

}  // namespace kest
