// The world's voxels through the base mod's voxel programs into the G-buffer, then the whole frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <glm/gtc/matrix_transform.hpp>

#include "chunk_mesh.hpp"
#include "gl/draw.hpp"
#include "render/chunk_meshes.hpp"
#include "render/chunk_renderer.hpp"
#include "render/face_ring.hpp"
#include "render/gbuffer.hpp"
#include "render/gpu_assets.hpp"
#include "render/passes.hpp"
#include "render/voxel_pass.hpp"
#include "support/gl_fixture.hpp"
#include "support/test_world.hpp"
#include "world.hpp"

using namespace kest;
using kest::test::srgb_to_linear;

namespace {

constexpr std::uint32_t kSize = 64;
using Rgb = glm::vec3;
const Rgb kRed{1, 0, 0}, kGreen{0, 1, 0}, kBlue{0, 0, 1};

// Layer k: 2 x 2 texels, bottom row red | green, top row blue | grey (40 + 40k).
std::vector<RgbaImage> quadrant_layers(int count) {
    std::vector<RgbaImage> layers;
    for (int k = 0; k < count; ++k) {
        const auto g = static_cast<std::uint8_t>(40 + 40 * k);
        layers.push_back({2, 2, {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, g, g, g, 255}});
    }
    return layers;
}
Rgb grey(int layer) { return Rgb(srgb_to_linear(static_cast<std::uint8_t>(40 + 40 * layer))); }

// A camera at `eye` looking at `target`.
Camera looking(glm::dvec3 eye, glm::dvec3 target, glm::vec3 up) {
    Camera c;
    c.position = eye;
    c.rotation = glm::quat_cast(glm::mat3(glm::lookAt(glm::vec3(eye), glm::vec3(target), up)));
    return c;
}

class VoxelRenderTest : public kest::test::GlTest {
protected:
    void SetUp() override {
        GlTest::SetUp();
        if (IsSkipped()) return;
        content.add_voxel(kest::test::voxel_builder("Box:Test").with_model(
            VoxelModel::solid_cube({"s0.png", "s1.png", "s2.png", "s3.png", "s4.png", "s5.png"})));
        chunk_program = kest::test::base_program("ChunkVoxelStandard:Kestrunia", "chunk_voxel.vert", "voxel.frag",
                                                 "voxel_face.geom");
        auto array = VoxelTextureArray::create(quadrant_layers(6), {});
        ASSERT_TRUE(std::holds_alternative<VoxelTextureArray>(array)) << std::get<std::string>(array);
        textures = std::move(std::get<VoxelTextureArray>(array));
        renderer = std::move(std::get<ChunkRenderer>(ChunkRenderer::create(4096, 2)));
        auto g = GBuffer::create({kSize, kSize});
        ASSERT_TRUE(std::holds_alternative<GBuffer>(g)) << std::get<std::string>(g);
        gbuffer = std::move(std::get<GBuffer>(g));
        Chunk& chunk = kest::test::add_chunk(world, content, {0, 0, 0});
        chunk.generation_state = 2;
        chunk.set_voxel(1, 1, 1, content.variant("Box:Test"));
    }

    // Plans the frame round the camera, waits for the workers' meshes, and draws the chunk pass.
    void draw_chunks(const Camera& camera) {
        renderer.plan(world, records, camera, 1);
        const auto meshed = [&] {
            return std::all_of(records.begin(), records.end(),
                               [](const auto& r) { return r.second.faces && !r.second.meshing_pending; });
        };
        for (int i = 0; i < 2000 && !meshed(); ++i) {
            renderer.collect(records);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_TRUE(meshed());
        renderer.plan(world, records, camera, 1);
        gbuffer.begin_geometry();
        // Opaque layers first without alpha to coverage, then the cut-out ones, as the game draws.
        const VoxelPassInputs in{camera.get_projection_matrix(), camera.world_view(), &textures.texture(), nullptr,
                                 &textures.cutout_layers()};
        ASSERT_EQ(renderer.draw(chunk_program, in), std::nullopt);
    }

    static Rgb at(const std::vector<float>& rgb, std::uint32_t x, std::uint32_t y) {
        const std::size_t i = (std::size_t{y} * kSize + x) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
    static void expect_near(Rgb actual, Rgb expected, const std::string& what) {
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(actual[c], expected[c], 0.02f) << what << " channel " << c;
    }

    kest::test::TestContent content;
    World world{"test", 0};
    gl::Program chunk_program;
    VoxelTextureArray textures;
    ChunkRenderer renderer;
    GBuffer gbuffer;
    ChunkRenderRecords records;
};

TEST_F(VoxelRenderTest, GBufferIsCompleteWithTheSamplesTheDriverGives) {
    EXPECT_EQ(gbuffer.size, glm::uvec2(kSize, kSize));
    EXPECT_GE(gbuffer.color.samples(), GBuffer::kSamples);
    EXPECT_EQ(gbuffer.color.samples(), gbuffer.depth.samples());
    EXPECT_EQ(gbuffer.normals.samples(), gbuffer.depth.samples());
    EXPECT_EQ(gbuffer.lighting.width(), 48u);
    EXPECT_EQ(gbuffer.blur.height(), 48u);
    EXPECT_EQ(gbuffer.depth.format(), gl::TextureFormat::Depth32f);
    for (const gl::Texture* t : {&gbuffer.color, &gbuffer.normals, &gbuffer.lighting, &gbuffer.blur})
        EXPECT_EQ(t->format(), gl::TextureFormat::R11fG11fB10f) << t->id();
    EXPECT_EQ(chunk_program.output_location("color"), 0);
    EXPECT_EQ(chunk_program.output_location("normals"), 1);
}

// The voxel at (1, 1, 1) seen square-on from each side: the face shows its own layer upright
// (red bottom left, green bottom right, blue top left, the layer's grey top right), carries its
// normal, and nothing is drawn round it.
TEST_F(VoxelRenderTest, OneVoxelRendersEachSideUprightWithItsLayerAndNormal) {
    const glm::dvec3 centre(1.5, 1.5, 1.5);
    const CubeModel& cube = *content.prefab("Box:Test")->model->cube();
    struct View {
        const char* name;
        glm::dvec3 normal;
        glm::vec3 up;
        FaceId face;
    } views[] = {
        {"+x", {1, 0, 0}, {0, 1, 0}, FaceId::PosX},  {"-x", {-1, 0, 0}, {0, 1, 0}, FaceId::NegX},
        {"+z", {0, 0, 1}, {0, 1, 0}, FaceId::PosZ},  {"-z", {0, 0, -1}, {0, 1, 0}, FaceId::NegZ},
        {"+y", {0, 1, 0}, {0, 0, -1}, FaceId::PosY}, {"-y", {0, -1, 0}, {0, 0, 1}, FaceId::NegY},
    };
    for (const View& v : views) {
        SCOPED_TRACE(v.name);
        // 2.5 from the centre: the face is 2 away and spans about 23 of the 64 pixels.
        draw_chunks(looking(centre + v.normal * 2.5, centre, v.up));
        const auto color = kest::test::resolve_rgb(gbuffer.geometry, 0);
        const auto normals = kest::test::resolve_rgb(gbuffer.geometry, 1);
        const int layer = cube.get_rotated_cube_texture(cube_face_direction(v.face), VoxelRotation::Up);
        expect_near(at(color, 26, 26), kRed, "bottom left");
        expect_near(at(color, 38, 26), kGreen, "bottom right");
        expect_near(at(color, 26, 38), kBlue, "top left");
        expect_near(at(color, 38, 38), grey(layer), "top right");
        expect_near(at(color, 21, 32), kBlue, "just inside the left edge");
        expect_near(at(color, 19, 32), Rgb(0), "just outside the left edge");
        expect_near(at(color, 2, 2), Rgb(0), "corner");
        expect_near(at(normals, 30, 30), glm::vec3(v.normal) * 0.5f + 0.5f, "normal");
    }
}

// Texels below half alpha are cut out: they leave neither colour nor depth, so what lies behind
// shows through.
TEST_F(VoxelRenderTest, CutOutTexelsShowWhatLiesBehind) {
    // Layer 6: the quadrant texture with its top right clear (and magenta, should it leak).
    auto layers = quadrant_layers(7);
    layers[6].pixels = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 0, 255, 0};
    textures = std::move(std::get<VoxelTextureArray>(VoxelTextureArray::create(layers, {})));
    kest::test::FakeTextures& fake = content.textures;
    fake.layers["s6.png"] = 6;
    content.add_voxel(kest::test::voxel_builder("Leaves:Test").with_model(VoxelModel::transparent_cube_all_sides("s6.png")));
    world.set_voxel(1, 1, 2, content.variant("Leaves:Test"));

    EXPECT_EQ(textures.cutout_bits(), std::vector<std::uint32_t>{1u << 6}) << "only layer 6 has clear texels";
    draw_chunks(looking({1.5, 1.5, 5.0}, {1.5, 1.5, 2.5}, {0, 1, 0}));
    const auto color = kest::test::resolve_rgb(gbuffer.geometry, 0);
    const CubeModel& box = *content.prefab("Box:Test")->model->cube();
    expect_near(at(color, 26, 26), kRed, "the leaves' own texel");
    // Through the hole: the box's +z face (2.5 away, spanning about +-9 pixels), its top right.
    expect_near(at(color, 37, 37), grey(box.get_rotated_cube_texture(VoxelDirection::Front, VoxelRotation::Up)),
                "the box behind the hole");
}

TEST_F(VoxelRenderTest, SingleVoxelsDrawScaledAboutTheirCentreAtTheirWorldPosition) {
    auto world_program = kest::test::base_program("WorldVoxelStandard:Kestrunia", "world_voxel.vert", "voxel.frag",
                                                  "voxel_face.geom");
    const Camera camera = looking({-99.5, 7.5, 14.0}, {-99.5, 7.5, 0}, {0, 1, 0});
    gbuffer.begin_geometry();
    const VoxelPassInputs in{camera.get_projection_matrix(), camera.world_view(), &textures.texture()};
    SingleVoxelInputs voxel;
    voxel.world_position = {-100, 7, 10};
    voxel.scale = 0.5f;
    voxel.tint = {1.0f, 1.0f, 1.0f, 1.0f};
    ASSERT_EQ(renderer.draw_voxel(world_program, *content.variant("Box:Test"), in, voxel), std::nullopt);
    const auto color = kest::test::resolve_rgb(gbuffer.geometry, 0);
    // Half size, 3.25 away: the face spans about +-3.5 pixels round the centre.
    expect_near(at(color, 30, 30), kRed, "bottom left");
    expect_near(at(color, 33, 33), grey(2), "top right");
    expect_near(at(color, 27, 32), Rgb(0), "outside the shrunk face");
}

// The whole frame into an off-screen window: sky, G-buffer, light, blur, composition.
class FrameTest : public VoxelRenderTest {
protected:
    void SetUp() override {
        VoxelRenderTest::SetUp();
        if (IsSkipped()) return;
        sky = kest::test::base_program("Skybox:Kestrunia", "sky.vert", "sky.frag");
        lighting = kest::test::base_program("Lighting:Kestrunia", "fullscreen.vert", "lighting.frag");
        blur = kest::test::base_program("Blur:Kestrunia", "fullscreen.vert", "blur.frag");
        final_blit = kest::test::base_program("FinalBlit:Kestrunia", "fullscreen.vert", "final_blit.frag");
        resources = std::move(std::get<PassResources>(PassResources::create()));
        window_color = std::get<gl::Texture>(gl::Texture::create({gl::TextureKind::Tex2D, gl::TextureFormat::Rgba8, kSize, kSize}));
        window_depth = std::get<gl::Texture>(gl::Texture::create({gl::TextureKind::Tex2D, gl::TextureFormat::Depth32f, kSize, kSize}));
        const gl::Texture* colors[] = {&window_color};
        window = std::get<gl::Framebuffer>(gl::Framebuffer::create(colors, &window_depth));
        volume = std::get<gl::Texture>(
            gl::Texture::create({gl::TextureKind::Tex3D, gl::TextureFormat::R11fG11fB10f, 16, 16, 16, 1, 0}));
    }

    // Light 1.0 in the volume's voxel `at` (box coordinates), none elsewhere.
    void light_only(glm::ivec3 at) {
        const float zero[3] = {0, 0, 0}, one[3] = {1, 1, 1};
        KEST_GL(glClearTexImage(volume.id(), 0, GL_RGB, GL_FLOAT, zero));
        KEST_GL(glClearTexSubImage(volume.id(), 0, at.x, at.y, at.z, 1, 1, 1, GL_RGB, GL_FLOAT, one));
    }

    std::vector<std::uint8_t> frame(const Camera& camera, float fog_start, float fog_end) {
        window.clear_color(0, 0, 0, 0, 1);
        window.clear_depth(1.0f);
        const FrameMatrices m = FrameMatrices::of(camera);
        sky_pass(resources, sky, {m.projection, m.rotation, horizon, zenith}, window.target());
        draw_chunks(camera);
        lighting_pass(resources, lighting, {&volume, glm::vec3(1.0f), m.inverse_relative_view, m.inverse_projection}, gbuffer);
        blur_pass(resources, blur, gbuffer);
        final_pass(resources, final_blit, gbuffer,
                   {m.inverse_projection, m.inverse_relative_view, horizon, horizon, fog_start, fog_end}, window.target());
        return window_color.read_rgba8();
    }
    static glm::ivec3 pixel(const std::vector<std::uint8_t>& rgba, std::uint32_t x, std::uint32_t y) {
        const std::size_t i = (std::size_t{y} * kSize + x) * 4;
        return {rgba[i], rgba[i + 1], rgba[i + 2]};
    }

    const glm::vec3 horizon{0.515f, 0.61f, 0.7f}, zenith{0.376f, 0.644f, 0.831f};
    gl::Program sky, lighting, blur, final_blit;
    PassResources resources;
    gl::Texture window_color, window_depth, volume;
    gl::Framebuffer window;
};

TEST_F(FrameTest, TheSkyFillsTheBackgroundFromNadirToZenith) {
    light_only({0, 0, 0});
    // Looking level, away from the voxel: nothing but sky.
    const auto rgba = frame(looking({1.5, 1.5, 4.0}, {1.5, 1.5, 10.0}, {0, 1, 0}), 100, 200);
    const glm::ivec3 level = pixel(rgba, 32, 32), top = pixel(rgba, 32, 63), bottom = pixel(rgba, 32, 0);
    const glm::ivec3 h = glm::ivec3(glm::round(horizon * 255.0f));
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(level[c], h[c], 14) << c;
    EXPECT_LT(top.r, level.r);  // toward the zenith: less red, more blue
    EXPECT_GT(top.b, level.b);
    EXPECT_LT(bottom.b, level.b - 20);  // toward the nadir: darker
}

TEST_F(FrameTest, VoxelsAreLitFromTheVoxelInFrontOfTheirFace) {
    const Camera camera = looking({1.5, 1.5, 4.0}, {1.5, 1.5, 1.5}, {0, 1, 0});
    // Camera's whole voxel (1, 1, 4), box centred there: the air voxel (1, 1, 2) in front of the
    // +z face is box voxel (8, 8, 6); the voxel itself is (8, 8, 5).
    light_only({8, 8, 6});
    const auto lit = frame(camera, 100, 200);
    light_only({8, 8, 5});
    const auto dark = frame(camera, 100, 200);
    const glm::ivec3 lit_red = pixel(lit, 29, 29), dark_red = pixel(dark, 29, 29);
    EXPECT_GT(lit_red.r, 150);
    EXPECT_LT(lit_red.g, 40);
    EXPECT_LT(dark_red.r, 80);
    // Sky round the voxel is untouched by the composition.
    EXPECT_EQ(pixel(lit, 2, 40), pixel(dark, 2, 40));
    EXPECT_GT(pixel(lit, 2, 40).b, 100);
}

TEST_F(FrameTest, FogTurnsDistantVoxelsIntoTheFogColour) {
    const Camera camera = looking({1.5, 1.5, 4.0}, {1.5, 1.5, 1.5}, {0, 1, 0});
    light_only({8, 8, 6});
    const glm::ivec3 h = glm::ivec3(glm::round(horizon * 255.0f));
    struct Case {
        float start, end;
        bool fogged;
    } cases[] = {{0, 1, true}, {100, 200, false}, {0, 0, true}, {2.1f, 2.1f, false}};
    for (const Case& k : cases) {
        const glm::ivec3 p = pixel(frame(camera, k.start, k.end), 30, 30);  // 2.0 away
        if (k.fogged) {
            for (int c = 0; c < 3; ++c) EXPECT_NEAR(p[c], h[c], 2) << k.start << ".." << k.end;
        } else {
            EXPECT_GT(p.r, 150) << k.start << ".." << k.end;
        }
    }
}

// A render distance that needs more faces than the ring holds gets a larger ring: nothing is drawn
// from where the old ring's ranges would fall in the new one, and every chunk is meshed into it.
TEST_F(VoxelRenderTest, ALargerRenderDistanceGrowsTheRingAndMeshesEveryChunkAgain) {
    const Camera camera = looking({1.5, 1.5, 4.0}, {1.5, 1.5, 1.5}, {0, 1, 0});
    draw_chunks(camera);
    ASSERT_EQ(renderer.ring().capacity(), face_ring_capacity(1));
    ASSERT_EQ(renderer.list().commands.size(), 1u);
    const ChunkLocation at{0, 0, 0};

    renderer.plan(world, records, camera, 4);
    ASSERT_GT(face_ring_capacity(4), face_ring_capacity(1));
    EXPECT_EQ(renderer.ring().capacity(), face_ring_capacity(4));
    EXPECT_TRUE(renderer.list().commands.empty());
    EXPECT_TRUE(records.at(at).meshing_pending);
    for (int i = 0; i < 2000 && records.at(at).meshing_pending; ++i) {
        renderer.collect(records);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_FALSE(records.at(at).meshing_pending);
    renderer.plan(world, records, camera, 4);
    ASSERT_EQ(renderer.list().commands.size(), 1u);
    EXPECT_EQ(renderer.list().commands[0].first, records.at(at).faces->start % renderer.ring().capacity());
    EXPECT_EQ(renderer.list().commands[0].count, 6u);
    // A smaller distance keeps the ring it has.
    renderer.plan(world, records, camera, 1);
    EXPECT_EQ(renderer.ring().capacity(), face_ring_capacity(4));
    EXPECT_EQ(renderer.list().commands.size(), 1u);
}

TEST_F(VoxelRenderTest, ProgramsWithAnotherRenderDataLayoutAreRefused) {
    const auto vertex = [](const char* block) {
        return std::string("#version 450 core\n#extension GL_ARB_shader_draw_parameters : require\n"
                           "layout(location = 0) in uint data;\n") +
               block +
               "void main() { gl_PointSize = 1.0; gl_Position = vec4(chunk_x[gl_DrawIDARB] + chunk_y[1] + chunk_z[2] + int(data)); }\n";
    };
    const char* fragment = "#version 450 core\nout vec4 color; void main() { color = vec4(1); }\n";
    auto program = [&](const std::string& v) {
        const gl::StageSource stages[] = {{gl::Stage::Vertex, "rd.vert", v}, {gl::Stage::Fragment, "rd.frag", fragment}};
        return gl::Program::build(stages, "RenderData:Test");
    };
    // The base program's block matches.
    EXPECT_EQ(chunk_program.check_block_layout(chunk_render_data_layout()), std::nullopt);

    // Members in another order move the offsets.
    auto swapped = program(vertex("layout(shared) uniform RenderData { int chunk_y[2048]; int chunk_x[2048]; int chunk_z[2048]; };\n"));
    ASSERT_TRUE(std::holds_alternative<gl::Program>(swapped)) << std::get<std::string>(swapped);
    const auto error = std::get<gl::Program>(swapped).check_block_layout(chunk_render_data_layout());
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("member 'chunk_x' is int[2048] at offset 8192"), std::string::npos) << *error;
    gbuffer.begin_geometry();
    EXPECT_EQ(renderer.draw(std::get<gl::Program>(swapped), {}), error);

    // Shorter arrays change the size.
    auto shorter = program(vertex("layout(shared) uniform RenderData { int chunk_x[1024]; int chunk_y[1024]; int chunk_z[1024]; };\n"));
    ASSERT_TRUE(std::holds_alternative<gl::Program>(shorter));
    EXPECT_TRUE(std::get<gl::Program>(shorter).check_block_layout(chunk_render_data_layout()));

    // std140 pads every int to 16 bytes: 98,304 bytes is over the driver's block limit.
    auto padded = program(vertex("layout(std140) uniform RenderData { int chunk_x[2048]; int chunk_y[2048]; int chunk_z[2048]; };\n"));
    if (auto* p = std::get_if<gl::Program>(&padded)) EXPECT_TRUE(p->check_block_layout(chunk_render_data_layout()));
}

}  // namespace
