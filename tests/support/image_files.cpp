/*
 * Builds picture files in memory for tests and writes them to disk. Every encoder first lays the
 * pixel function out as top-down RGBA rows. stb_image_write then encodes PNG and baseline JPEG,
 * libjpeg encodes the JPEG with one scan per component, and QOI is written by hand. png_chunks,
 * raw_png_chunk and png_from_chunks split a PNG and rebuild it, so a test can edit or forge chunks
 * in between.
 */
#include "support/image_files.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

#include <jpeglib.h>

namespace kest::test {
namespace {

// Packs the pixels row-major at four bytes each, so for width 4, pixel (2, 1) lands at byte (1 * 4
// + 2) * 4 = 24.
std::vector<std::uint8_t> rgba(int width, int height, const PixelFn& pixel) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            auto p = pixel(x, y);
            std::copy(p.begin(), p.end(), px.begin() + (static_cast<std::size_t>(y) * width + x) * 4);
        }
    return px;
}

// Write callback for stb_image_write: `context` is the ImageBytes being filled, and each call
// appends its piece at the end.
void append(void* context, void* data, int size) {
    auto* out = static_cast<ImageBytes*>(context);
    auto* bytes = static_cast<const std::uint8_t*>(data);
    out->insert(out->end(), bytes, bytes + size);
}

// Bitwise reflected CRC-32 with polynomial 0xEDB88320, the one PNG uses. The `0u - (crc & 1u)`
// mask is all ones only when the low bit is set, so that bit decides the XOR without a branch.
// Pass an earlier result as `crc` to go on over more bytes; the caller does the final inversion.
std::uint32_t crc32(const std::uint8_t* p, std::size_t n, std::uint32_t crc = 0xFFFFFFFFu) {
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc;
}

void put_be32(ImageBytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

}  // namespace

// The casts wrap, so in pictures wider or taller than 256 the pixels start to repeat.
std::array<std::uint8_t, 4> pattern_pixel(int x, int y) {
    return {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), static_cast<std::uint8_t>(x ^ y), 255};
}

ImageBytes png_bytes(int width, int height, const PixelFn& pixel) {
    ImageBytes out;
    const auto px = rgba(width, height, pixel);
    if (!stbi_write_png_to_func(append, &out, width, height, 4, px.data(), width * 4))
        throw std::runtime_error("cannot encode PNG");
    return out;
}

ImageBytes jpeg_bytes(int width, int height, const PixelFn& pixel) {
    ImageBytes out;
    const auto px = rgba(width, height, pixel);
    // Quality 95.
    if (!stbi_write_jpg_to_func(append, &out, width, height, 4, px.data(), 95)) throw std::runtime_error("cannot encode JPEG");
    return out;
}

ImageBytes jpeg_scan_per_component_bytes(int width, int height, const PixelFn& pixel) {
    const auto px = rgba(width, height, pixel);
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // libjpeg allocates `buffer` and grows it as it writes, which is why it is copied out and
    // freed below.
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = 4;
    info.in_color_space = JCS_EXT_RGBA;
    jpeg_set_defaults(&info);
    // Three single-component scans that each cover all coefficients, from 0 to 63, make a
    // sequential file that is not interleaved.
    jpeg_scan_info scans[3] = {};
    for (int c = 0; c < 3; ++c) {
        scans[c].comps_in_scan = 1;
        scans[c].component_index[0] = c;
        scans[c].Ss = 0;
        scans[c].Se = 63;
    }
    info.scan_info = scans;
    info.num_scans = 3;
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        // Rows are fed one at a time from the RGBA buffer at four bytes per pixel.
        auto* row = const_cast<JSAMPROW>(px.data() + std::size_t{info.next_scanline} * width * 4);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    ImageBytes out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

// A plain encoder of the format: every pixel as a full RGBA op, repeats as runs.
ImageBytes qoi_bytes(int width, int height, const PixelFn& pixel) {
    // Header: magic, big-endian width and height, four channels, and colour-space byte 0.
    ImageBytes out = {'q', 'o', 'i', 'f'};
    put_be32(out, static_cast<std::uint32_t>(width));
    put_be32(out, static_cast<std::uint32_t>(height));
    out.push_back(4);
    out.push_back(0);
    // The format's decoder starts from opaque black, so a first pixel of that colour already
    // counts toward a run.
    std::array<std::uint8_t, 4> previous = {0, 0, 0, 255};
    int run = 0;
    auto end_run = [&] {
        if (run > 0) out.push_back(static_cast<std::uint8_t>(0xC0 | (run - 1)));
        run = 0;
    };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const auto p = pixel(x, y);
            // A run op holds at most 62 pixels. For 63 equal pixels, the first 62 are flushed as
            // 0xC0 | 61, and the 63rd starts a new run.
            if (p == previous && run < 62) {
                ++run;
                continue;
            }
            end_run();
            if (p == previous) {
                run = 1;
                continue;
            }
            out.push_back(0xFF);
            out.insert(out.end(), p.begin(), p.end());
            previous = p;
        }
    end_run();
    // The format's end marker, seven zero bytes and a one.
    for (int i = 0; i < 7; ++i) out.push_back(0);
    out.push_back(1);
    return out;
}

std::vector<PngChunk> png_chunks(const ImageBytes& png) {
    static const std::string_view kTypes[] = {"IHDR", "PLTE", "IDAT", "IEND", "tRNS", "gAMA", "sRGB", "tEXt"};
    std::vector<PngChunk> out;
    // Skips the 8-byte signature. Each chunk takes 12 bytes of framing (length, type, CRC) plus
    // its data, and the CRC is dropped.
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::uint32_t length = (std::uint32_t(png[at]) << 24) | (std::uint32_t(png[at + 1]) << 16) |
                                     (std::uint32_t(png[at + 2]) << 8) | png[at + 3];
        const std::string_view type(reinterpret_cast<const char*>(&png[at + 4]), 4);
        std::string_view known;
        for (auto t : kTypes)
            if (t == type) known = t;
        // Chunk types outside the list are refused. The `type` views returned point into the
        // static list, not into `png`, so they outlive the input.
        if (known.empty()) throw std::runtime_error("unexpected PNG chunk");
        out.push_back({known, ImageBytes(png.begin() + static_cast<std::ptrdiff_t>(at + 8),
                                         png.begin() + static_cast<std::ptrdiff_t>(at + 8 + length))});
        at += 12 + length;
    }
    return out;
}

// `length` is written as given, even when it differs from data.size(), so a test can make a header
// that lies.
ImageBytes raw_png_chunk(std::uint32_t length, std::string_view type, const ImageBytes& data) {
    ImageBytes out;
    put_be32(out, length);
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    // The CRC covers the type and data but not the length field.
    std::uint32_t crc = crc32(reinterpret_cast<const std::uint8_t*>(type.data()), 4);
    crc = crc32(data.data(), data.size(), crc) ^ 0xFFFFFFFFu;
    put_be32(out, crc);
    return out;
}

ImageBytes png_from_chunks(const std::vector<PngChunk>& chunks) {
    ImageBytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    for (const auto& c : chunks) {
        auto chunk = raw_png_chunk(static_cast<std::uint32_t>(c.data.size()), c.type, c.data);
        out.insert(out.end(), chunk.begin(), chunk.end());
    }
    return out;
}

void write_bytes(const std::string& path, const ImageBytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed open or write leaves the stream bad, and both surface here.
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace kest::test
