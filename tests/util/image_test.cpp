/*
 * Tests decoding of PNG, QOI and JPEG into RGBA pixels stored top row first, through
 * sniff_image_format, probe_image, decode_image with a named format and decode_any_image, which
 * sniffs. Malformed files must come back as error texts. Size and byte limits are checked against
 * headers before any pixel memory is allocated and against the decoder's own allocations while it
 * runs. ImageDecodeStats reports the decoder's peak, and an AllocationMeter independently measures
 * what the process allocates. A seeded fuzz loop mutates valid files and requires every outcome to
 * be either a consistent picture or a non-empty error.
 */
#include "util/image.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "support/allocation_meter.hpp"
#include "support/image_files.hpp"

using namespace kest;
using test::ImageBytes;

namespace {

// Maps a result to its error text, or to a fixed marker when it holds a value, so that a failing
// ASSERT_EQ prints the actual error.
template <typename T>
const std::string& error_of(const std::variant<T, std::string>& r) {
    static const std::string none = "<no error>";
    const auto* e = std::get_if<std::string>(&r);
    return e ? *e : none;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Builds square limits: the same edge for width and height, plus a byte budget.
ImageLimits limits(std::uint32_t edge, std::size_t bytes) {
    ImageLimits l;
    l.max_width = l.max_height = edge;
    l.max_bytes = bytes;
    return l;
}

// The IHDR of a picture of the given size, 8-bit RGBA.
ImageBytes ihdr(std::uint32_t w, std::uint32_t h) {
    // Width and height are written big-endian, so 4096 gives 0, 0, 16, 0, followed by bit depth 8,
    // colour type 6 (RGBA) and zero compression, filter and interlace.
    return {std::uint8_t(w >> 24), std::uint8_t(w >> 16), std::uint8_t(w >> 8), std::uint8_t(w),
            std::uint8_t(h >> 24), std::uint8_t(h >> 16), std::uint8_t(h >> 8), std::uint8_t(h),
            8, 6, 0, 0, 0};
}

// What a decode may hold beyond its limit: the error text and the decoder's small bookkeeping.
constexpr std::size_t kBookkeeping = 16 << 10;

// Concatenates the parts in order, for hand-built files such as signature plus chunks.
ImageBytes cat(std::initializer_list<ImageBytes> parts) {
    ImageBytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

TEST(ImageDecode, EveryFormatDecodesToTopRowFirstRgba) {
    struct Case {
        ImageFormat format;
        ImageBytes bytes;
        bool exact;
    };
    // JPEG is lossy: a flat picture is compared with a tolerance.
    auto flat = [](int, int) { return std::array<std::uint8_t, 4>{200, 40, 90, 255}; };
    // Each format's helper writes a 13 x 7 picture, whose odd width catches row-stride mistakes.
    const Case cases[] = {
        {ImageFormat::Png, test::png_bytes(13, 7), true},
        {ImageFormat::Qoi, test::qoi_bytes(13, 7), true},
        {ImageFormat::Jpeg, test::jpeg_bytes(13, 7, flat), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(image_format_name(c.format)));
        EXPECT_EQ(sniff_image_format(c.bytes), c.format);
        EXPECT_EQ(std::get<ImageSize>(probe_image(c.bytes, c.format)), (ImageSize{13, 7}));
        // The same file is decoded twice, once with the named decoder and once with sniffing, and
        // both results must match the same expected pixels.
        for (auto decoded : {decode_image(c.bytes, c.format, ImageLimits{}), decode_any_image(c.bytes, ImageLimits{})}) {
            ASSERT_EQ(error_of(decoded), "<no error>");
            const RgbaImage& img = std::get<RgbaImage>(decoded);
            ASSERT_EQ(img.width, 13u);
            ASSERT_EQ(img.height, 7u);
            ASSERT_EQ(img.pixels.size(), 13u * 7u * 4u);
            for (int y = 0; y < 7; ++y)
                for (int x = 0; x < 13; ++x) {
                    // Lossless formats must reproduce test::pattern_pixel exactly, while JPEG may
                    // be off by up to 3 per channel from the flat colour.
                    const auto want = c.exact ? test::pattern_pixel(x, y) : flat(x, y);
                    for (int k = 0; k < 4; ++k)
                        ASSERT_NEAR(img.pixels[(y * 13 + x) * 4 + k], want[k], c.exact ? 0 : 3) << x << "," << y;
                }
        }
    }
}

// A named decoder never falls back to another format, even when the bytes are a valid file of a
// different one.
TEST(ImageDecode, TheNamedFormatIsTheOnlyOneTried) {
    const ImageBytes png = test::png_bytes(4, 4), qoi = test::qoi_bytes(4, 4), jpeg = test::jpeg_bytes(4, 4);
    EXPECT_EQ(error_of(decode_image(jpeg, ImageFormat::Png, ImageLimits{})), "not a PNG file");
    EXPECT_EQ(error_of(decode_image(qoi, ImageFormat::Png, ImageLimits{})), "not a PNG file");
    EXPECT_EQ(error_of(decode_image(png, ImageFormat::Qoi, ImageLimits{})), "not a QOI file");
    EXPECT_EQ(error_of(decode_image(png, ImageFormat::Jpeg, ImageLimits{})), "not a JPEG file");
    const ImageBytes text = {'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(error_of(decode_any_image(text, ImageLimits{})), "not a PNG, QOI or JPEG file");
    // Text and empty input both get the combined message from the sniffing decoder.
    EXPECT_EQ(error_of(decode_any_image({}, ImageLimits{})), "not a PNG, QOI or JPEG file");
}

TEST(ImageDecode, FlippedRowsPutTheBottomRowFirst) {
    // A 1 x 2 picture, red above blue: uploads want the blue row first.
    auto red_over_blue = [](int, int y) {
        return y == 0 ? std::array<std::uint8_t, 4>{255, 0, 0, 255} : std::array<std::uint8_t, 4>{0, 0, 255, 255};
    };
    auto decoded = decode_image(test::png_bytes(1, 2, red_over_blue), ImageFormat::Png, ImageLimits{});
    RgbaImage img = std::get<RgbaImage>(decoded);
    flip_rows(img);
    // After flipping, the blue pixel's four bytes come before the red pixel's.
    EXPECT_EQ(img.pixels, (std::vector<std::uint8_t>{0, 0, 255, 255, 255, 0, 0, 255}));

    // A row of the 2 x 3 picture is 2 * 4 = 8 bytes, so bytes 0-7 are the top row and bytes 8-15
    // the middle row.
    RgbaImage odd = std::get<RgbaImage>(decode_image(test::png_bytes(2, 3), ImageFormat::Png, ImageLimits{}));
    const auto before = odd.pixels;
    flip_rows(odd);
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + 8, odd.pixels.end() - 8));
    EXPECT_TRUE(std::equal(before.begin() + 8, before.begin() + 16, odd.pixels.begin() + 8));  // middle row stays
    flip_rows(odd);
    // Flipping twice restores the original bytes.
    EXPECT_EQ(odd.pixels, before);

    RgbaImage empty;  // nothing to do, nothing touched
    flip_rows(empty);
    EXPECT_TRUE(empty.pixels.empty());
}

// The IDAT declares 0x60000000 bytes, shown in decimal as 1610612736 in the expected text, while
// only 16 bytes of data follow it.
TEST(ImageDecode, ChunkThatClaimsMoreThanTheFileHoldsIsRefusedBeforeDecoding) {
    // About 60 bytes: a 4096 x 4096 header and an IDAT that declares 1.5 GiB.
    const ImageBytes bomb = cat({{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'},
                                 test::raw_png_chunk(13, "IHDR", ihdr(4096, 4096)),
                                 test::raw_png_chunk(0x60000000u, "IDAT", ImageBytes(16, 0x78))});
    ASSERT_LT(bomb.size(), 64u);
    ImageDecodeStats stats;
    // A value no decode would produce is preset, so its survival proves the stats were never
    // written.
    stats.peak_bytes = 12345;
    const std::string error = error_of(decode_image(bomb, ImageFormat::Png, ImageLimits{}, &stats));
    EXPECT_EQ(error, "PNG chunk 'IDAT' claims 1610612736 bytes, but only 16 follow it");
    EXPECT_EQ(stats.peak_bytes, 12345u);  // refused before a decoder existed
    // Probing reads the same chunk headers and reports the identical error.
    EXPECT_EQ(error_of(probe_image(bomb, ImageFormat::Png)), error);

    // A length beyond the format's 2^31 - 1 and a header cut short are refused the same way.
    const ImageBytes huge = cat({{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'},
                                 test::raw_png_chunk(0xFFFFFFF0u, "IHDR", ihdr(4, 4))});
    EXPECT_TRUE(contains(error_of(decode_image(huge, ImageFormat::Png, ImageLimits{})), "claims 4294967280 bytes"));
    ImageBytes cut = test::png_bytes(4, 4);
    // The file is cut to the 8-byte signature, the 25-byte IHDR chunk (4 length + 4 type + 13 data
    // + 4 CRC) and 5 bytes of the next chunk's 8-byte header.
    cut.resize(8 + 25 + 5);
    EXPECT_EQ(error_of(decode_image(cut, ImageFormat::Png, ImageLimits{})), "PNG data ends inside a chunk header");
}

TEST(ImageDecode, ZeroLengthDataChunkIsHarmless) {
    auto chunks = test::png_chunks(test::png_bytes(5, 3));
    std::vector<test::PngChunk> with_empty;
    for (auto& c : chunks) {
        // An empty IDAT is placed before every real one, and the decoded pixels must equal those
        // of the unmodified file.
        if (c.type == "IDAT") with_empty.push_back({"IDAT", {}});
        with_empty.push_back(c);
    }
    auto decoded = decode_image(test::png_from_chunks(with_empty), ImageFormat::Png, ImageLimits{});
    ASSERT_EQ(error_of(decoded), "<no error>");
    const RgbaImage& img = std::get<RgbaImage>(decoded);
    EXPECT_EQ(img.pixels, std::get<RgbaImage>(decode_image(test::png_bytes(5, 3), ImageFormat::Png, ImageLimits{})).pixels);

    // Only empty data chunks: no pixels, an error.
    std::vector<test::PngChunk> only_empty = {chunks.front(), {"IDAT", {}}, {"IEND", {}}};
    EXPECT_NE(error_of(decode_image(test::png_from_chunks(only_empty), ImageFormat::Png, ImageLimits{})), "<no error>");
}

TEST(ImageDecode, LimitsHoldBeforeAndDuringDecoding) {
    // Headers that claim more than the limits are refused before any pixel memory exists.
    const ImageBytes lying_qoi = {'q', 'o', 'i', 'f', 0, 0, 0xEA, 0x60, 0, 0, 0xEA, 0x60, 4, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    ImageBytes lying_jpeg = test::jpeg_bytes(8, 8);
    // Scans for the 0xFF 0xC0 frame marker and overwrites its height and width fields with the
    // same 60000.
    for (std::size_t i = 2; i + 8 < lying_jpeg.size(); ++i)
        if (lying_jpeg[i] == 0xFF && lying_jpeg[i + 1] == 0xC0) {  // frame header: height, width at +5, +7
            lying_jpeg[i + 5] = lying_jpeg[i + 7] = 0xEA;
            lying_jpeg[i + 6] = lying_jpeg[i + 8] = 0x60;
            break;
        }
    const ImageBytes wide_png = cat({{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'},
                                     test::raw_png_chunk(13, "IHDR", ihdr(60000, 60000)),
                                     test::raw_png_chunk(0, "IEND", {})});
    // Whichever of the three formats the sniffer finds, the header check gives the same message
    // and allocates nothing.
    for (const ImageBytes* bytes : std::initializer_list<const ImageBytes*>{&lying_qoi, &lying_jpeg, &wide_png}) {
        ImageDecodeStats stats;
        const std::string error = error_of(decode_any_image(*bytes, limits(64, 1 << 20), &stats));
        EXPECT_EQ(error, "image is 60000 x 60000 pixels, more than the 64 x 64 allowed");
        EXPECT_EQ(stats.peak_bytes, 0u);
    }

    // The decoded pixels count: a picture whose pixels alone exceed the budget.
    const ImageBytes png = test::png_bytes(64, 64);
    // 64 * 64 * 4 = 16384 bytes of pixels exceed the 10000-byte budget.
    EXPECT_EQ(error_of(decode_image(png, ImageFormat::Png, limits(4096, 10000))),
              "image needs 16384 bytes, more than the 10000 allowed");

    // So does the decoder's own memory: with room for the pixels alone, every decoder runs out
    // of budget cleanly, never over it.
    for (const auto& [format, bytes] : {std::pair{ImageFormat::Png, png}, std::pair{ImageFormat::Qoi, test::qoi_bytes(64, 64)},
                                        std::pair{ImageFormat::Jpeg, test::jpeg_bytes(64, 64)}}) {
        ImageDecodeStats stats;
        // The budget is 16384 pixel bytes plus 100, which is 16484. The pixels fit, so only
        // decoders needing working memory beyond them fail, and none may report a peak above the
        // budget.
        const std::string error = error_of(decode_image(bytes, format, limits(4096, 64 * 64 * 4 + 100), &stats));
        if (format != ImageFormat::Qoi) {  // QOI needs nothing but its pixels
            EXPECT_EQ(error, "decoding needs more memory than the 16484 bytes allowed") << image_format_name(format);
        }
        EXPECT_LE(stats.peak_bytes, 64u * 64u * 4u + 100u);
    }

    // A well-compressed picture far bigger than its file: bounded by the pixel budget.
    const ImageBytes flat = test::png_bytes(1024, 1024, [](int, int) { return std::array<std::uint8_t, 4>{1, 2, 3, 4}; });
    ASSERT_LT(flat.size(), 100000u);
    ImageDecodeStats stats;
    EXPECT_EQ(error_of(decode_image(flat, ImageFormat::Png, limits(4096, 1 << 20), &stats)),
              "image needs 4194304 bytes, more than the 1048576 allowed");
    ASSERT_EQ(error_of(decode_image(flat, ImageFormat::Png, limits(4096, 5 << 20), &stats)), "<no error>");
    EXPECT_LE(stats.peak_bytes, std::size_t{5} << 20);
    EXPECT_GE(stats.peak_bytes, std::size_t{4} << 20);
}

// Memory measured, not taken from the decoder's own account: a picture is held once, and libjpeg's
// whole-picture coefficient buffer (kept for any file with more than one scan, progressive or not)
// comes out of the same budget.
TEST(ImageDecode, MeasuredMemoryStaysWithinTheLimit) {
    // 512 * 512 * 4 bytes is exactly 1 MiB of pixels, and the limit leaves 1024 bytes beyond them.
    const ImageBytes qoi = test::qoi_bytes(512, 512);
    {
        test::AllocationMeter meter;
        ASSERT_EQ(error_of(decode_image(qoi, ImageFormat::Qoi, limits(4096, (1 << 20) + 1024))), "<no error>");
        EXPECT_LE(meter.peak(), (std::size_t{1} << 20) + kBookkeeping);
        EXPECT_GE(meter.peak(), std::size_t{1} << 20);  // the meter sees the picture it holds
    }

    const ImageBytes jpeg = test::jpeg_scan_per_component_bytes(1024, 1024);  // 4 MiB of pixels, 3 MiB of coefficients
    ASSERT_LT(jpeg.size(), std::size_t{1} << 20);
    struct Row {
        std::size_t limit;
        bool decodes;
    };
    // Pixels plus coefficients need at least 7 MiB, so a 6 MiB budget must fail and an 8 MiB
    // budget must succeed.
    for (const Row row : {Row{std::size_t{6} << 20, false}, Row{std::size_t{8} << 20, true}}) {
        ImageDecodeStats stats;
        test::AllocationMeter meter;
        auto result = decode_image(jpeg, ImageFormat::Jpeg, limits(4096, row.limit), &stats);
        if (row.decodes) {
            ASSERT_EQ(error_of(result), "<no error>");
            EXPECT_EQ(std::get<RgbaImage>(result).pixels.size(), std::size_t{4} << 20);
            EXPECT_GE(stats.peak_bytes, std::size_t{7} << 20);
            EXPECT_GE(meter.peak(), std::size_t{7} << 20);
        } else {
            EXPECT_EQ(error_of(result), "decoding needs more memory than the " + std::to_string(row.limit) + " bytes allowed");
        }
        // In both cases the measured peak may exceed the budget only by the error text and
        // bookkeeping allowance.
        EXPECT_LE(meter.peak(), row.limit + kBookkeeping) << row.limit;
        EXPECT_LE(stats.peak_bytes, row.limit);
    }
}

// Random and mutated files: every outcome is a picture of the stated size or an error text, and a
// picture that was read decodes the same again after encoding.
TEST(ImageDecode, RandomAndMutatedFilesNeverBreakTheDecoder) {
    // A fixed seed makes every run mutate and decode the same sequence of files.
    std::mt19937_64 rng(0x1E6A9E5);
    const ImageBytes seeds[] = {test::png_bytes(9, 6), test::qoi_bytes(9, 6), test::jpeg_bytes(9, 6),
                                test::png_bytes(1, 1), test::jpeg_scan_per_component_bytes(9, 6)};
    const ImageLimits lim = limits(256, 1 << 20);
    int decoded = 0;
    for (int round = 0; round < 1500; ++round) {
        ImageBytes bytes = seeds[round % std::size(seeds)];
        // The four mutations are: XOR a few bytes, truncate, insert one byte, or replace the whole
        // file with up to 63 random bytes. The last case sometimes gets the PNG signature from
        // seeds[0] so the PNG path gets past its magic check.
        switch (rng() % 4) {
            case 0:  // flip a few bytes
                // XOR with a value in 1..255 always changes the chosen byte, though the same index
                // may be picked twice.
                for (int k = 0, n = 1 + int(rng() % 4); k < n; ++k) bytes[rng() % bytes.size()] ^= std::uint8_t(1 + rng() % 255);
                break;
            case 1: bytes.resize(rng() % bytes.size()); break;
            case 2: bytes.insert(bytes.begin() + std::ptrdiff_t(rng() % bytes.size()), std::uint8_t(rng())); break;
            default:
                bytes.resize(rng() % 64);
                for (auto& b : bytes) b = std::uint8_t(rng());
                if (bytes.size() >= 8 && rng() % 2) std::copy_n(seeds[0].begin(), 8, bytes.begin());
        }
        // Picks one of the enum values 0 to 2 for the named-format path.
        const auto format = static_cast<ImageFormat>(rng() % 3);
        ImageDecodeStats stats;
        // The meter lives in an optional so it can be destroyed right after the decode, keeping
        // the re-encode below out of its measurement.
        std::optional<test::AllocationMeter> meter(std::in_place);
        auto result = rng() % 2 ? decode_image(bytes, format, lim, &stats) : decode_any_image(bytes, lim, &stats);
        EXPECT_LE(meter->peak(), lim.max_bytes + kBookkeeping);
        meter.reset();
        EXPECT_LE(stats.peak_bytes, lim.max_bytes);
        if (auto* img = std::get_if<RgbaImage>(&result)) {
            ++decoded;
            // Any decoded picture must be internally consistent and within the 256-pixel edge
            // limit.
            ASSERT_EQ(img->pixels.size(), std::size_t{img->width} * img->height * 4);
            ASSERT_LE(img->width, 256u);
            // The decoded pixels are re-encoded as PNG and decoded again, and must come back byte
            // for byte.
            const auto again = decode_image(
                test::png_bytes(int(img->width), int(img->height),
                                [&](int x, int y) {
                                    std::array<std::uint8_t, 4> p;
                                    std::copy_n(img->pixels.begin() + (std::size_t(y) * img->width + x) * 4, 4, p.begin());
                                    return p;
                                }),
                ImageFormat::Png, lim);
            ASSERT_EQ(std::get<RgbaImage>(again).pixels, img->pixels);
        } else {
            EXPECT_FALSE(std::get<std::string>(result).empty());
        }
    }
    // Guards against mutations so harsh that the round-trip branch never runs.
    EXPECT_GT(decoded, 0);
}
