// Players' looks on the client: the pictures the host passed on, turned into textures.
#include <iostream>

#include "client_resources.hpp"
#include "client_state.hpp"
#include "networking/personalization.hpp"
#include "util/utf8.hpp"

namespace kest {

namespace {

// The picture as a texture under `id`, or null (with a line) when it is not a picture of exactly
// `size` x `size` pixels within the message's byte limit.
std::shared_ptr<const Texture> picture_texture(const std::vector<std::uint8_t>& bytes, std::uint32_t size,
                                               ClientResources& resources, const TextureIdentifier& id) {
    std::variant<RgbaImage, std::string> decoded = std::string("larger than the limit");
    if (bytes.size() <= PersonalizationMessage::kMaxPictureBytes)
        decoded = decode_any_image(bytes, ImageLimits{size, size, std::size_t{4} << 20});
    auto* image = std::get_if<RgbaImage>(&decoded);
    if (image && (image->width != size || image->height != size)) {
        decoded = "not " + std::to_string(size) + " x " + std::to_string(size) + " pixels";
        image = nullptr;
    }
    if (!image) {
        std::cout << "Failed to load personalization texture '" << id.identifier()
                  << "': " << std::get<std::string>(decoded) << "\n";
        return nullptr;
    }
    return resources.create_replace_runtime_texture(id, *image);
}

}  // namespace

Personalization load_personalization(const PersonalizationMessage& message, ClientResources& resources,
                                     const std::string& player) {
    Personalization out;
    out.name = message.name.substr(0, utf8_prefix_length(message.name, PersonalizationMessage::kMaxNameBytes));
    out.pfp = picture_texture(message.pfp, PersonalizationMessage::kProfileSize, resources,
                              TextureIdentifier("UGC_" + player + "_PROFILE"));
    out.skin = picture_texture(message.skin, PersonalizationMessage::kSkinSize, resources,
                               TextureIdentifier("UGC_" + player + "_SKIN"));
    return out;
}

}  // namespace kest
