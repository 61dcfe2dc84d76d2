/*
 * Checks that picture bytes from another machine are a decodable image of exactly the expected
 * width and height. It refuses empty or oversized input first, reads the dimensions from the
 * header, and only then decodes pixels.
 */
#include <stb/stb_image.h>

#include <climits>
#include <memory>

#include "networking/personalization.hpp"

namespace kest {

bool picture_decodes_at_size(std::span<const std::uint8_t> bytes, std::size_t max_bytes, PictureSize size) {
    // The INT_MAX bound is needed because stb_image takes the length as an int.
    if (bytes.empty() || bytes.size() > max_bytes || bytes.size() > INT_MAX) return false;
    int w = 0, h = 0, channels = 0;
    const int n = static_cast<int>(bytes.size());
    if (!stbi_info_from_memory(bytes.data(), n, &w, &h, &channels)) return false;
    if (w <= 0 || h <= 0 || PictureSize{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)} != size)
        return false;
    std::unique_ptr<stbi_uc, void (*)(void*)> pixels(stbi_load_from_memory(bytes.data(), n, &w, &h, &channels, 4),
                                                     stbi_image_free);
    return pixels != nullptr;
}

}  // namespace kest
