#include <stb/stb_image.h>

#include <climits>
#include <memory>

#include "networking/personalization.hpp"

namespace kest {

std::optional<PictureSize> decoded_picture_size(std::span<const std::uint8_t> bytes, std::size_t max_bytes) {
    if (bytes.empty() || bytes.size() > max_bytes || bytes.size() > INT_MAX) return std::nullopt;
    int w = 0, h = 0, channels = 0;
    const int n = static_cast<int>(bytes.size());
    if (!stbi_info_from_memory(bytes.data(), n, &w, &h, &channels)) return std::nullopt;
    if (w <= 0 || h <= 0 || w > 4096 || h > 4096) return std::nullopt;
    std::unique_ptr<stbi_uc, void (*)(void*)> pixels(stbi_load_from_memory(bytes.data(), n, &w, &h, &channels, 4),
                                                     stbi_image_free);
    if (!pixels) return std::nullopt;
    return PictureSize{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

}  // namespace kest
