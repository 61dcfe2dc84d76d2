/*
 * Exercises VoxelTextureStore, which reads PNG files below a root directory into layers that must
 * all share one square size. A horizontal strip with a neighbouring ".toml" settings file becomes
 * one layer plus a VoxelAnimation. Each load returns a variant holding either the layer number or
 * an error text, and error_of folds both into one string so one comparison covers either outcome.
 * TextureDir gives each test a fresh temporary directory of real files, while FakeSource replaces
 * file reading and PNG decoding so sizes and decode counts can be set without files.
 * VoxelAnimation::frame_at and VoxelAnimationSettings::parse are also tested on their own.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "assets/voxel_texture.hpp"
#include "support/image_files.hpp"

using namespace kest;
namespace fs = std::filesystem;

namespace {

// Pixel (x, y) of a written picture, y counted from the top row.
std::array<std::uint8_t, 4> test_pixel(int x, int y) { return test::pattern_pixel(x, y); }

class TextureDir : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place and creates the directory, so the buffer
        // must be writable and end in those six characters; a null result stops the test before
        // any file is written.
        std::string tmpl = (fs::temp_directory_path() / "kest-voxtex-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        // The trailing slash matters: the expected messages below show the store joining root and
        // path by plain concatenation, as in root_ + "a.png".
        root_ = dir_.string() + "/";
    }
    // Removes the directory and everything written into it, including the folder that one test
    // creates.
    void TearDown() override { fs::remove_all(dir_); }

    void write_png(const std::string& name, int w, int h) { test::write_bytes(root_ + name, test::png_bytes(w, h)); }
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next load reads it.
    void write_text(const std::string& name, const std::string& text) { std::ofstream(root_ + name) << text; }

    // Loads with standard output captured; returns the result and what was printed.
    std::pair<std::variant<std::uint16_t, std::string>, std::string> load(VoxelTextureStore& store,
                                                                           const std::string& path) {
        ::testing::internal::CaptureStdout();
        auto r = store.load_texture(path);
        return {r, ::testing::internal::GetCapturedStdout()};
    }

    fs::path dir_;
    std::string root_;
};

std::string error_of(const std::variant<std::uint16_t, std::string>& r) {
    auto* e = std::get_if<std::string>(&r);
    // A success shows as "<layer N>", so a layer number can be checked with the same EXPECT_EQ as
    // an error text.
    return e ? *e : "<layer " + std::to_string(std::get<std::uint16_t>(r)) + ">";
}

}  // namespace

TEST_F(TextureDir, StillTextureIsLoadedOnceAndStoredBottomRowFirst) {
    write_png("a.png", 16, 16);
    write_png("b.png", 16, 16);
    VoxelTextureStore store(root_);

    // The first load of a path reads the file and prints one line naming the full path.
    auto [first, printed] = load(store, "a.png");
    EXPECT_EQ(first, (std::variant<std::uint16_t, std::string>{std::uint16_t{0}}));
    EXPECT_EQ(printed, "Asset Loader | Loading texture '" + root_ + "a.png'\n");
    auto [again, printed_again] = load(store, "a.png");
    EXPECT_EQ(again, first);
    EXPECT_EQ(printed_again, "");  // shared by path: nothing read, nothing printed
    // Paths are not normalised: the same file under another spelling is another layer.
    EXPECT_EQ(load(store, "./a.png").first, (std::variant<std::uint16_t, std::string>{std::uint16_t{1}}));
    // "./a.png" took layer 1, so b.png gets the next number, 2.
    EXPECT_EQ(load(store, "b.png").first, (std::variant<std::uint16_t, std::string>{std::uint16_t{2}}));

    ASSERT_EQ(store.layer_images().size(), 3u);
    EXPECT_EQ(store.layer_edge(), 16u);
    EXPECT_TRUE(store.animations().empty());
    // The lookup key is the root joined with the path as given, not the bare path.
    EXPECT_EQ(store.layers_by_path().at(root_ + "./a.png"), 1);
    const RgbaImage& img = store.layer_images()[0];
    ASSERT_EQ(img.pixels.size(), 16u * 16u * 4u);
    for (int row = 0; row < 16; ++row)
        for (int x = 0; x < 16; ++x) {
            // Layers are stored bottom row first, so stored row 0 is picture row 15; for row 0, x
            // 3 the four bytes at offset (0 * 16 + 3) * 4 = 12 must equal test_pixel(3, 15).
            auto want = test_pixel(x, 15 - row);
            ASSERT_TRUE(std::equal(want.begin(), want.end(), img.pixels.begin() + (row * 16 + x) * 4))
                << "row " << row << " x " << x;
        }
}

TEST_F(TextureDir, AnimationStripBecomesOneLayerWithItsFrames) {
    write_png("lava.png", 64, 16);
    // The settings file is the picture's path with ".toml" appended; the unknown key "note" does
    // not make the load fail.
    write_text("lava.png.toml", "offset = 5\nframe_rate = 10\nframes = [0, 1, 2, 1]\nnote = 'ignored'\n");
    write_png("still.png", 16, 16);
    VoxelTextureStore store(root_);
    // still.png takes layer 0 first, so the strip must get layer 1: still and animated textures
    // draw on one layer count.
    ASSERT_EQ(load(store, "still.png").first.index(), 0u);
    auto [r, printed] = load(store, "lava.png");
    ASSERT_EQ(error_of(r), "<layer 1>");

    ASSERT_EQ(store.animations().size(), 1u);
    const VoxelAnimation& a = store.animations()[0];
    EXPECT_EQ(a.frames, (std::vector<std::uint64_t>{0, 1, 2, 1}));
    EXPECT_EQ(a.offset, 5u);
    EXPECT_EQ(a.frame_rate, 10u);
    // A 64 x 16 strip is cut into 64 / 16 = 4 square frames of 16 x 16.
    EXPECT_EQ(a.width, 16u);
    EXPECT_EQ(a.height, 16u);
    EXPECT_EQ(a.layer, 1);
    ASSERT_EQ(a.frame_images.size(), 4u);
    for (int f = 0; f < 4; ++f) {
        ASSERT_EQ(a.frame_images[f].size(), 16u * 16u * 4u);
        for (int row = 0; row < 16; ++row)
            for (int x = 0; x < 16; ++x) {
                // Frame f starts at picture column f * 16, and each frame keeps the
                // bottom-row-first order.
                auto want = test_pixel(f * 16 + x, 15 - row);
                ASSERT_TRUE(std::equal(want.begin(), want.end(), a.frame_images[f].begin() + (row * 16 + x) * 4))
                    << "frame " << f << " row " << row << " x " << x;
            }
    }
    // The layer shows the leftmost frame until the client first animates it.
    ASSERT_EQ(store.layer_images().size(), 2u);
    EXPECT_EQ(store.layer_images()[1].width, 16u);
    EXPECT_EQ(store.layer_images()[1].pixels, a.frame_images[0]);
}

TEST(VoxelAnimation, FrameFollowsTheClock) {
    VoxelAnimation a;
    a.frames = {0, 1, 2, 1};
    a.frame_rate = 10;
    // The pairs fit frame index = (tick + offset) / frame_rate, wrapped by the four entries, and
    // the result is the entry itself: tick 30 gives index 3 and frames[3] = 1; tick 40 gives 4,
    // which wraps to frames[0] = 0.
    const std::pair<std::uint64_t, std::uint64_t> ticks[] = {{0, 0},  {9, 0},  {10, 1}, {19, 1}, {20, 2},
                                                             {29, 2}, {30, 1}, {39, 1}, {40, 0}, {49, 0}};
    for (auto [t, frame] : ticks) EXPECT_EQ(a.frame_at(t), frame) << "tick " << t;
    a.offset = 15;
    // With offset 15, tick 0 becomes 15 / 10 = 1 and returns frames[1] = 1; tick 5 becomes 20 / 10
    // = 2 and returns frames[2] = 2.
    EXPECT_EQ(a.frame_at(0), 1u);
    EXPECT_EQ(a.frame_at(5), 2u);
    // Wrapping arithmetic, no trap.
    EXPECT_NO_FATAL_FAILURE(a.frame_at(UINT64_MAX));
    // A frame rate of 0 is a still picture of the first entry, never a division by zero.
    a.frame_rate = 0;
    for (std::uint64_t t : {std::uint64_t{0}, std::uint64_t{12345}, UINT64_MAX}) EXPECT_EQ(a.frame_at(t), 0u);
}

TEST(VoxelAnimationSettings, ParsesRequiredKeysAndRefusesBadValues) {
    // Unknown keys are ignored, and a frame rate of 0 parses because frame_at handles it.
    auto ok = VoxelAnimationSettings::parse("offset = 0\nframe_rate = 0\nframes = [3]\nextra = 'x'");
    ASSERT_EQ(ok.index(), 0u) << std::get<1>(ok);
    EXPECT_EQ(std::get<0>(ok).frames, (std::vector<std::uint64_t>{3}));
    // An empty frames list passes the parse; only loading a strip refuses it, as the "empty.png"
    // case shows. The largest signed 64-bit value is accepted as offset.
    auto big = VoxelAnimationSettings::parse("offset = 9223372036854775807\nframe_rate = 1\nframes = []");
    ASSERT_EQ(big.index(), 0u);
    EXPECT_EQ(std::get<0>(big).offset, 9223372036854775807u);

    struct Case {
        const char* text;
        // An empty part matches any text, for cases where only the failure is checked and not its
        // wording.
        const char* error_part;
    };
    // Each of the three keys is required, must be a non-negative integer (frames an array of them)
    // and may appear only once; a key with no value fails too.
    const Case bad[] = {
        {"frame_rate = 1\nframes = [0]", "offset"},
        {"offset = 1\nframes = [0]", "frame_rate"},
        {"offset = 1\nframe_rate = 1", "frames"},
        {"offset = -1\nframe_rate = 1\nframes = [0]", "offset"},
        {"offset = 1\nframe_rate = 1.5\nframes = [0]", "frame_rate"},
        {"offset = 1\nframe_rate = 1\nframes = 0", "frames"},
        {"offset = 1\nframe_rate = 1\nframes = [0, -1]", "frames"},
        {"offset = 1\nframe_rate = 1\nframes = [0, 'a']", ""},
        {"offset = 1\noffset = 2\nframe_rate = 1\nframes = [0]", ""},
        {"offset = \nframe_rate = 1\nframes = [0]", ""},
        // Once undefined behaviour inside the TOML reader; now a plain parse error.
        {"offset = \xC2\xA7\nframe_rate = 1\nframes = [0]", "character U+00A7 is not allowed here (line 1, column 10)"},
    };
    for (const Case& c : bad) {
        auto r = VoxelAnimationSettings::parse(c.text);
        ASSERT_EQ(r.index(), 1u) << c.text;
        EXPECT_NE(std::get<1>(r).find(c.error_part), std::string::npos) << std::get<1>(r);
    }
}

TEST_F(TextureDir, LoadingErrorsNameTheFileAndLeaveNoLayer) {
    write_png("base.png", 16, 16);
    write_png("wide.png", 48, 32);
    write_png("tall.png", 16, 64);
    write_png("strip.png", 64, 16);  // no settings
    write_png("nofr.png", 64, 16);
    write_text("nofr.png.toml", "offset = 0\nframe_rate = 10\n");
    write_png("empty.png", 64, 16);
    write_text("empty.png.toml", "offset = 0\nframe_rate = 10\nframes = []\n");
    write_png("range.png", 64, 16);
    write_text("range.png.toml", "offset = 0\nframe_rate = 10\nframes = [0, 3, 4]\n");
    write_png("huge.png", 4097, 1);
    write_png("big.png", 32, 32);
    write_png("bigstrip.png", 64, 32);
    write_text("bigstrip.png.toml", "offset = 0\nframe_rate = 10\nframes = [0]\n");
    write_text("text.png", "not a picture");
    fs::create_directory(dir_ / "folder.png");

    VoxelTextureStore store(root_);
    // base.png fixes the layer size at 16 x 16 for the size checks below.
    ASSERT_EQ(error_of(store.load_texture("base.png")), "<layer 0>");

    // A strip is wider than tall by a whole number of squares, as 64 x 16; 48 x 32 is not a whole
    // number of squares and 16 x 64 runs the wrong way, so both get this message.
    const std::string not_strip = "Can't handle a voxel texture that isn't either square or an animation strip. File: '";
    struct Case {
        const char* path;
        std::string expected;  // whole text, or its beginning when `prefix`
        bool prefix;
    };
    // strip.png needs a settings file because 64 x 16 is a strip; range.png fails at entry 4
    // because a 4-frame strip has entries 0 to 3; huge.png is refused for its width although it is
    // 1 pixel tall; bigstrip.png's 32 x 32 frames clash with the 16 x 16 base. A prefix match is
    // used where decoder text or more of the message follows.
    const Case cases[] = {
        {"missing.png", "Resource '" + root_ + "missing.png' was not available. Error: No such file or directory", false},
        {"folder.png", "Resource '" + root_ + "folder.png' was not available. Error: Is a directory", false},
        {"text.png", "Failed to decode voxel texture '" + root_ + "text.png' as a PNG image. Error: ", true},
        {"wide.png", not_strip + root_ + "wide.png'", false},
        {"tall.png", not_strip + root_ + "tall.png'", false},
        {"strip.png",
         "Failed to load animated texture toml at '" + root_ + "strip.png.toml'.\n  - Error: 'No such file or directory'",
         false},
        {"nofr.png", "Failed to read animated texture toml at '" + root_ + "nofr.png.toml'.\n  - Error: 'missing key `frames`'",
         false},
        {"empty.png",
         "Failed to read animated texture toml at '" + root_ +
             "empty.png.toml'.\n  - Error: '`frames` must list at least one frame'",
         false},
        {"range.png",
         "Failed to read animated texture toml at '" + root_ +
             "range.png.toml'.\n  - Error: '`frames` entry 4 is out of range: the strip has 4 frames'",
         false},
        {"huge.png", "Voxel texture '" + root_ + "huge.png' is 4097 x 1 pixels; width and height must not exceed 4096.",
         false},
        {"big.png",
         "Voxel texture '" + root_ +
             "big.png' has layers of 32 x 32 pixels, but the voxel textures loaded before it have 16 x 16. All voxel "
             "textures must have one size.",
         false},
        {"bigstrip.png", "Voxel texture '" + root_ + "bigstrip.png' has layers of 32 x 32", true},
    };
    for (const Case& c : cases) {
        const std::string err = error_of(load(store, c.path).first);
        if (c.prefix)
            EXPECT_EQ(err.substr(0, c.expected.size()), c.expected) << c.path;
        else
            EXPECT_EQ(err, c.expected) << c.path;
    }
    // Every failure leaves the store as base.png left it: one layer, one path, no animation.
    EXPECT_EQ(store.layer_images().size(), 1u);
    EXPECT_EQ(store.layers_by_path().size(), 1u);
    EXPECT_TRUE(store.animations().empty());
}

TEST_F(TextureDir, FailedPathIsTriedAgainAndEarlierLayersStay) {
    write_png("a.png", 16, 16);
    VoxelTextureStore store(root_);
    ASSERT_EQ(error_of(store.load_texture("a.png")), "<layer 0>");
    // A path that fails is not remembered, so it is read again and prints the loading line.
    auto [failed, printed] = load(store, "late.png");
    EXPECT_EQ(failed.index(), 1u);
    EXPECT_EQ(printed, "Asset Loader | Loading texture '" + root_ + "late.png'\n");

    // Written only after the failure; the same path now loads into the next free layer, 1, and
    // prints the same line again.
    write_png("late.png", 16, 16);
    auto [loaded, printed_again] = load(store, "late.png");
    EXPECT_EQ(error_of(loaded), "<layer 1>");
    EXPECT_EQ(printed_again, printed);
    EXPECT_EQ(store.layer_images().size(), 2u);
}

namespace {

// Serves every path as a picture of the configured sizes, without files.
struct FakeSource : TextureSource {
    // What probe_png reports before any decoding.
    ImageSize header{1, 1};
    // What decode_png returns: a 1 x 1 image of four bytes.
    RgbaImage image{1, 1, std::vector<std::uint8_t>(4, 7)};
    // Counts decode_png calls so a test can show a size was refused from the header alone; mutable
    // because the source methods are const.
    mutable int decodes = 0;

    std::string settings = "offset = 0\nframe_rate = 1\nframes = [0]";

    std::variant<std::vector<std::uint8_t>, std::string> read_file(const std::string& path) const override {
        // Any path ending in ".toml" gets the settings text, so a picture of strip shape can be
        // read as an animation.
        if (path.ends_with(".toml")) return std::vector<std::uint8_t>(settings.begin(), settings.end());
        // Other paths get one byte; the content never matters, since probe and decode here ignore
        // it.
        return std::vector<std::uint8_t>{1};
    }
    std::variant<ImageSize, std::string> probe_png(std::span<const std::uint8_t>) const override { return header; }
    std::variant<RgbaImage, std::string> decode_png(std::span<const std::uint8_t>) const override {
        ++decodes;
        return image;
    }
};

}  // namespace

TEST(VoxelTextureStore, LayersStopWhereThePackedFaceWordEnds) {
    auto source = std::make_shared<FakeSource>();
    // The store uses the shared source instead of the file system; the root "./mods/" only shows
    // up in messages.
    VoxelTextureStore store("./mods/", source);
    ::testing::internal::CaptureStdout();
    // All the 1 x 1 pictures share one size, so only the layer limit can stop them; the message
    // below gives that limit as 8192.
    for (std::uint32_t i = 0; i < kMaxVoxelTextureLayers; ++i) {
        auto r = store.load_texture("t" + std::to_string(i) + ".png");
        ASSERT_EQ(error_of(r), "<layer " + std::to_string(i) + ">");
    }
    auto full = store.load_texture("one_more.png");
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(error_of(full),
              "Can't load voxel texture './mods/one_more.png': the voxel texture array is full (8192 layers).");
    // The refused texture added no layer.
    EXPECT_EQ(store.layer_images().size(), kMaxVoxelTextureLayers);
    // Known paths still answer.
    EXPECT_EQ(error_of(store.load_texture("t8191.png")), "<layer 8191>");
}

TEST(VoxelTextureStore, RefusesBadSizesBeforeDecodingOrDividing) {
    // Builds an image whose byte count can disagree with its width and height.
    auto image = [](std::uint32_t w, std::uint32_t h, std::size_t bytes) {
        RgbaImage out;
        out.width = w;
        out.height = h;
        out.pixels.resize(bytes);
        return out;
    };
    struct Case {
        ImageSize header;
        RgbaImage image;
        std::string expected;
        int decodes;
    };
    const std::string decode_error = "Failed to decode voxel texture './mods/x.png' as a PNG image. Error: Image has no pixels";
    // Expected decodes are 0 when the header is refused and 1 when only the decoded image is. The
    // last case holds 10 bytes where 16 * 16 * 4 = 1024 are needed.
    const Case cases[] = {
        // Huge headers are refused before any pixel memory is allocated.
        {{5000, 5000}, image(0, 0, 0), "Voxel texture './mods/x.png' is 5000 x 5000 pixels; width and height must not exceed 4096.", 0},
        {{16, 8192}, image(0, 0, 0), "Voxel texture './mods/x.png' is 16 x 8192 pixels; width and height must not exceed 4096.", 0},
        // A decoder that disagrees with its header is checked again.
        {{16, 16},
         image(4097, 1, 4097 * 4),
         "Voxel texture './mods/x.png' is 4097 x 1 pixels; width and height must not exceed 4096.",
         1},
        {{16, 16}, image(0, 0, 0), decode_error, 1},
        {{16, 16}, image(16, 0, 0), decode_error, 1},
        {{16, 16}, image(16, 16, 10), decode_error, 1},
    };
    for (const Case& c : cases) {
        // A fresh source and store per case, so decodes and layers count only this case.
        auto source = std::make_shared<FakeSource>();
        source->header = c.header;
        source->image = c.image;
        VoxelTextureStore store("./mods/", source);
        ::testing::internal::CaptureStdout();
        auto r = store.load_texture("x.png");
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(error_of(r), c.expected);
        EXPECT_EQ(source->decodes, c.decodes) << c.expected;
        EXPECT_TRUE(store.layer_images().empty());
    }
    // The largest edge is accepted: a strip of 4096 frames of one pixel.
    auto source = std::make_shared<FakeSource>();
    source->header = {4096, 1};
    source->image = image(4096, 1, 4096 * 4);
    // 4096 / 1 = 4096 frames, so entry 4095 is the last valid one.
    source->settings = "offset = 0\nframe_rate = 1\nframes = [4095, 0]";
    VoxelTextureStore store("./mods/", source);
    ::testing::internal::CaptureStdout();
    auto r = store.load_texture("x.png");
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(error_of(r), "<layer 0>");
    ASSERT_EQ(store.animations().size(), 1u);
    EXPECT_EQ(store.animations()[0].frame_images.size(), 4096u);
    // The layer edge is the frame edge, 1, not the strip width.
    EXPECT_EQ(store.layer_edge(), 1u);
}
