/*
 * Checks the GPU asset loaders on a real GL context, with every input file written into a per-test
 * temporary directory. Shader programs are read stage by stage, and each failure names its file or
 * shader. PNG textures are uploaded bottom row first, as sRGB with a full mip chain, and can be
 * given a GUI view. A `TextureSource` override shows that the size check runs between probing the
 * header and decoding. Voxel texture arrays must have layers of one size, and their animated
 * layers are rewritten to the frame chosen for each tick.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "render/gpu_assets.hpp"
#include "support/gl_fixture.hpp"

#include "support/image_files.hpp"

using namespace kest;

namespace {

class GpuAssetsTest : public kest::test::GlTest {
protected:
    // Writes `text` into the temporary directory under `name` and returns the full path; `path`
    // below only builds the path, so tests can name files that do not exist.
    std::string file(const std::string& name, const std::string& text) {
        const auto path = (dir.path / name).string();
        std::ofstream(path) << text;
        return path;
    }
    std::string path(const std::string& name) const { return (dir.path / name).string(); }

    kest::test::TempDir dir;
    // The smallest stages that compile and link, used wherever a case must get past one stage to
    // fail at the next.
    const std::string vertex = "#version 450 core\nvoid main() { gl_Position = vec4(0, 0, 0, 1); }\n";
    const std::string fragment = "#version 450 core\nout vec4 c;\nvoid main() { c = vec4(1); }\n";
};

// Vertex is read before fragment and fragment before geometry, so the first case, with both files
// missing, reports only the vertex file.
TEST_F(GpuAssetsTest, ShaderFilesAreReadInOrderAndTheFirstFailureIsReported) {
    const std::string missing = path("missing.vert");
    struct Case {
        std::string vertex, fragment;
        std::optional<std::string> geometry;
        std::string expected_prefix;
    } cases[] = {
        {missing, path("also_missing.frag"), std::nullopt,
         "Vertex file '" + missing + "' loading had error: 'No such file or directory'."},
        {file("a.vert", vertex), path("nope.frag"), std::nullopt,
         "Fragment file '" + path("nope.frag") + "' loading had error: 'No such file or directory'."},
        {file("b.vert", vertex), file("b.frag", fragment), dir.path.string(),
         "Geometry file '" + dir.path.string() + "' loading had error: 'Is a directory'."},
        {file("c.vert", vertex), file("bad.frag", std::string("#version 450 core\n\xff\xfe")), std::nullopt,
         "Fragment file '" + path("bad.frag") + "' loading had error: 'stream did not contain valid UTF-8'."},
        {file("d.vert", vertex), file("e.frag", "#version 450 core\nout vec4 c; void main() { c = nothing; }\n"),
         std::nullopt, "Shader 'Broken:Test' loading had error: 'fragment stage '" + path("e.frag") + "' failed to compile: "},
    };
    // Each case names a different step as the one that fails: a missing file, a directory given as
    // the geometry file, bytes that fail the UTF-8 check, and a fragment stage that does not
    // compile.
    for (const Case& k : cases) {
        auto built = load_shader_program("Broken:Test", k.vertex, k.fragment, k.geometry);
        ASSERT_TRUE(std::holds_alternative<std::string>(built)) << k.expected_prefix;
        const std::string& error = std::get<std::string>(built);
        // Only the prefix is compared, because the compile case continues with the compiler's log,
        // which the test does not fix.
        EXPECT_EQ(error.substr(0, k.expected_prefix.size()), k.expected_prefix) << error;
        // Every error message, whatever step produced it, ends with a full stop.
        EXPECT_EQ(error.back(), '.');
    }
    // A good pair, so the failures above come from their inputs and not from the loader.
    auto good = load_shader_program("Good:Test", file("g.vert", vertex), file("g.frag", fragment), std::nullopt);
    EXPECT_TRUE(std::holds_alternative<gl::Program>(good));

    // The compute loader follows the same message pattern as the other stages.
    auto compute = load_compute_program(path("none.comp"));
    ASSERT_TRUE(std::holds_alternative<std::string>(compute));
    EXPECT_EQ(std::get<std::string>(compute),
              "Compute file '" + path("none.comp") + "' loading had error: 'No such file or directory'.");
}

TEST_F(GpuAssetsTest, TexturesArePngsUploadedBottomRowFirstWithMipmaps) {
    // 1 x 2: red on top, blue below.
    const auto pixel = [](int, int y) -> std::array<std::uint8_t, 4> {
        return y == 0 ? std::array<std::uint8_t, 4>{255, 0, 0, 255} : std::array<std::uint8_t, 4>{0, 0, 255, 255};
    };
    // The file is named `.jpg` but holds PNG bytes, so the loader goes by the bytes and not the
    // extension.
    kest::test::write_bytes(path("column.jpg"), kest::test::png_bytes(1, 2, pixel));  // a PNG whatever its name
    auto loaded = load_texture_file(path("column.jpg"));
    ASSERT_TRUE(std::holds_alternative<gl::Texture>(loaded)) << std::get<std::string>(loaded);
    const auto& texture = std::get<gl::Texture>(loaded);
    EXPECT_EQ(texture.format(), gl::TextureFormat::Srgb8Alpha8);
    // A 1 x 2 image has two mip levels: 1 x 2, then 1 x 1.
    EXPECT_EQ(texture.levels(), 2u);
    const auto rgba = texture.read_rgba8();
    // Image row y = 1 (blue) is the bottom row, so it comes back first in bytes 0-3, and the red
    // top row follows in bytes 4-7.
    EXPECT_EQ(std::vector<std::uint8_t>(rgba.begin(), rgba.begin() + 4), (std::vector<std::uint8_t>{0, 0, 255, 255}));
    EXPECT_EQ(std::vector<std::uint8_t>(rgba.begin() + 4, rgba.end()), (std::vector<std::uint8_t>{255, 0, 0, 255}));

    // A JPEG named .png is refused, as is a missing file.
    kest::test::write_bytes(path("photo.png"), kest::test::jpeg_bytes(1, 2, pixel));
    // JPEG bytes behind a `.png` name fail in the PNG decoder, not while the file is being read.
    auto jpeg = load_texture_file(path("photo.png"));
    ASSERT_TRUE(std::holds_alternative<std::string>(jpeg));
    EXPECT_EQ(std::get<std::string>(jpeg).rfind("Failed to decode texture '" + path("photo.png") + "' as a PNG image. Error: ", 0), 0u);
    auto none = load_texture_file(path("none.png"));
    ASSERT_TRUE(std::holds_alternative<std::string>(none));
    // A read failure gets a different message from a decode failure, and carries the system's
    // error text in full.
    EXPECT_EQ(std::get<std::string>(none), "Failed to load texture '" + path("none.png") + "'. Error: No such file or directory");

    // The GUI's view shows the same texels.
    auto view = create_gui_view(texture);
    // The GUI view is a separate texture whose level-0 texels match the original byte for byte.
    ASSERT_TRUE(std::holds_alternative<gl::Texture>(view));
    EXPECT_EQ(std::get<gl::Texture>(view).read_rgba8(), rgba);
}

// The driver's limit is queried at run time, so the oversized edge is always one past what this
// context allows.
TEST_F(GpuAssetsTest, ImagesBeyondTheDriverLimitAreRefusedBeforeDecoding) {
    GLint max = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max);
    // Only the header says how large the image is; the decoder is never asked for its pixels.
    struct HugeSource : TextureSource {
        std::uint32_t edge = 0;
        // Mutable, because `decode_png` is const and still has to record that it was called.
        mutable bool decoded = false;
        std::variant<std::vector<std::uint8_t>, std::string> read_file(const std::string&) const override {
            // One byte is enough, since `probe_png` here ignores what it is given.
            return std::vector<std::uint8_t>{1};
        }
        std::variant<ImageSize, std::string> probe_png(std::span<const std::uint8_t>) const override {
            return ImageSize{edge, 1};
        }
        std::variant<RgbaImage, std::string> decode_png(std::span<const std::uint8_t>) const override {
            decoded = true;
            return std::string("not reached");
        }
    } source;
    source.edge = static_cast<std::uint32_t>(max) + 1;
    // Probing reports `max + 1` by 1, so the size check must refuse the image; `decoded` staying
    // false shows that it did so before decoding.
    auto huge = load_texture_file("huge.png", source);
    ASSERT_TRUE(std::holds_alternative<std::string>(huge));
    EXPECT_EQ(std::get<std::string>(huge).rfind("Failed to create texture 'huge.png': ", 0), 0u);
    EXPECT_FALSE(source.decoded);
}

// The six tick cases below fit 10 ticks per step of the 0 1 2 1 sequence, wrapping after four
// steps. Tick 9 is still step 0 (red), 25 is step 2 (blue), 30 is step 3 (frame 1, green) and 40
// wraps to step 0 (red).
TEST_F(GpuAssetsTest, AnimatedLayersShowTheFrameOfEachTick) {
    // Layer 0 still, layer 1 animated through frames red, green, blue with sequence 0 1 2 1.
    const auto solid = [](std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        return std::vector<std::uint8_t>{r, g, b, 255, r, g, b, 255, r, g, b, 255, r, g, b, 255};
    };
    std::vector<RgbaImage> layers = {{2, 2, solid(9, 9, 9)}, {2, 2, solid(255, 0, 0)}};
    VoxelAnimation animation{{0, 1, 2, 1}, 0, 10, {solid(255, 0, 0), solid(0, 255, 0), solid(0, 0, 255)}, 2, 2, 1};
    // `create` drops this animation rather than failing. It prints a line naming layer 0, and only
    // the good animation is counted.
    VoxelAnimation broken{{0, 7}, 0, 10, {solid(1, 1, 1)}, 2, 2, 0};  // names a frame the strip lacks
    testing::internal::CaptureStdout();
    auto made = VoxelTextureArray::create(layers, std::vector<VoxelAnimation>{animation, broken});
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(std::holds_alternative<VoxelTextureArray>(made)) << std::get<std::string>(made);
    const auto& array = std::get<VoxelTextureArray>(made);
    EXPECT_EQ(array.animation_count(), 1u);
    EXPECT_NE(printed.find("layer 0"), std::string::npos);
    // 2 x 2 layers give two mip levels, 2 x 2 and 1 x 1.
    EXPECT_EQ(array.texture().levels(), 2u);

    struct Case {
        std::uint64_t tick;
        std::uint8_t r, g, b;
    } cases[] = {{0, 255, 0, 0}, {9, 255, 0, 0}, {10, 0, 255, 0}, {25, 0, 0, 255}, {30, 0, 255, 0}, {40, 255, 0, 0}};
    for (const Case& k : cases) {
        array.update_animation(k.tick);
        const auto texels = array.texture().read_rgba8();
        // Each 2 x 2 RGBA layer takes 16 bytes at level 0, so bytes 16-18 are the first texel of
        // layer 1.
        EXPECT_EQ(texels[16], k.r) << k.tick;  // layer 1, first texel
        EXPECT_EQ(texels[17], k.g) << k.tick;
        EXPECT_EQ(texels[18], k.b) << k.tick;
        // Updating the animated layer must not touch layer 0, whose texels are all 9.
        EXPECT_EQ(texels[0], 9) << "the still layer stays";
    }
    // Layers of another size are refused.
    layers.push_back({4, 4, std::vector<std::uint8_t>(64, 0)});
    // A 4 x 4 layer among 2 x 2 ones makes `create` return an error string, and so does an empty
    // layer list.
    EXPECT_TRUE(std::holds_alternative<std::string>(VoxelTextureArray::create(layers, {})));
    EXPECT_TRUE(std::holds_alternative<std::string>(VoxelTextureArray::create({}, {})));
}

}  // namespace
