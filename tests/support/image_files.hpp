#pragma once
// Picture files built in memory for tests: PNG, JPEG and QOI encodings of a pixel function, and
// PNG chunk surgery for damaged files.
#include <array>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace kest::test {

using ImageBytes = std::vector<std::uint8_t>;
// RGBA of pixel (x, y), y counted from the top row.
using PixelFn = std::function<std::array<std::uint8_t, 4>(int x, int y)>;

// A pattern that tells every pixel of a picture up to 256 x 256 apart.
std::array<std::uint8_t, 4> pattern_pixel(int x, int y);

ImageBytes png_bytes(int width, int height, const PixelFn& pixel = pattern_pixel);
ImageBytes jpeg_bytes(int width, int height, const PixelFn& pixel = pattern_pixel);
ImageBytes qoi_bytes(int width, int height, const PixelFn& pixel = pattern_pixel);
// A sequential (not progressive) colour JPEG whose three components each come in a scan of their
// own, so a decoder must hold every coefficient of the picture before it can give a row.
ImageBytes jpeg_scan_per_component_bytes(int width, int height, const PixelFn& pixel = pattern_pixel);

struct PngChunk {
    std::string_view type;  // four letters
    ImageBytes data;
};
// The chunks of a well-formed PNG file, in file order.
std::vector<PngChunk> png_chunks(const ImageBytes& png);
// A PNG file of the given chunks, each with its length and a correct CRC.
ImageBytes png_from_chunks(const std::vector<PngChunk>& chunks);
// One chunk with a chosen length field and whatever data follows (for lying headers).
ImageBytes raw_png_chunk(std::uint32_t length, std::string_view type, const ImageBytes& data);

void write_bytes(const std::string& path, const ImageBytes& bytes);

}  // namespace kest::test
