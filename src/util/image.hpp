#pragma once
// Bounded image decoding for every picture the game reads: voxel and mod textures (always PNG),
// icons, and players' pictures and skins, which arrive from other players and may be anything.
// Limits are given before decoding; the header is checked against them before any pixel memory
// exists, every PNG chunk length is checked against the bytes that follow it, and all memory the
// decoder takes comes out of a budget. A bad file gives an error text, never an abort.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kest {

// 8-bit RGBA pixels, width * height * 4 bytes, top row first unless a caller flipped them.
struct RgbaImage {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> pixels;
};

struct ImageSize {
    std::uint32_t width = 0, height = 0;
    friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

enum class ImageFormat { Png, Qoi, Jpeg };
std::string_view image_format_name(ImageFormat format);  // "PNG", "QOI", "JPEG"

struct ImageLimits {
    std::uint32_t max_width = 4096;
    std::uint32_t max_height = 4096;
    // Everything the decoder holds at once, the decoded pixels included.
    std::size_t max_bytes = std::size_t{80} << 20;
};

// What one decode took from its budget, for callers that watch memory.
struct ImageDecodeStats {
    std::size_t peak_bytes = 0;
};

// The format whose signature the bytes start with, or nothing.
std::optional<ImageFormat> sniff_image_format(std::span<const std::uint8_t> bytes);

// Width and height from the header alone; no pixel is decoded. Fails on a header that does not
// parse or a chunk that claims more bytes than the data holds.
std::variant<ImageSize, std::string> probe_image(std::span<const std::uint8_t> bytes, ImageFormat format);

// Decodes the bytes as the given format (whatever else they might be) to 8-bit RGBA, top row
// first. Fails with a text naming the reason when the data is not that format, is damaged, or
// exceeds a limit.
std::variant<RgbaImage, std::string> decode_image(std::span<const std::uint8_t> bytes, ImageFormat format,
                                                  const ImageLimits& limits, ImageDecodeStats* stats = nullptr);

// Decodes whichever of the three formats the content is (players' pictures are PNG by name only).
std::variant<RgbaImage, std::string> decode_any_image(std::span<const std::uint8_t> bytes, const ImageLimits& limits,
                                                      ImageDecodeStats* stats = nullptr);

// Reverses the order of the rows in place: GPU uploads want the bottom row first.
void flip_rows(RgbaImage& image);

}  // namespace kest
