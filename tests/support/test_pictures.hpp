/*
 * Builds small picture files in memory for tests. picture_bytes fills an RGBA buffer with a
 * pattern and passes it to the stb writer, whose callback appends the encoded bytes to a vector
 * that is then returned.
 */
#pragma once
// Small picture files made in memory, for tests of the player looks.
#include <cstdint>
#include <vector>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace kest::test {

enum class PictureFormat { Png, Jpeg };

// A w x h RGBA picture with a simple pattern, encoded in the format.
inline std::vector<std::uint8_t> picture_bytes(int w, int h, PictureFormat format = PictureFormat::Png) {
    // The size is computed in size_t rather than int; a 4 x 3 picture needs 48 bytes.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * w + x) * 4];
            // Channels wrap through the uint8 cast: x = 17 gives red 272 % 256 = 16.
            p[0] = static_cast<std::uint8_t>(x * 16);
            p[1] = static_cast<std::uint8_t>(y * 16);
            p[2] = static_cast<std::uint8_t>(x ^ y);
            p[3] = 255;
        }
    std::vector<std::uint8_t> out;
    // The writer may call this several times, and each call appends, so out ends up holding the
    // whole file.
    auto append = [](void* context, void* data, int size) {
        auto* bytes = static_cast<std::vector<std::uint8_t>*>(context);
        bytes->insert(bytes->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
    };
    // The PNG row stride is w * 4 bytes; for JPEG, 90 is the quality.
    if (format == PictureFormat::Png) stbi_write_png_to_func(append, &out, w, h, 4, pixels.data(), w * 4);
    else stbi_write_jpg_to_func(append, &out, w, h, 4, pixels.data(), 90);
    return out;
}

}  // namespace kest::test
