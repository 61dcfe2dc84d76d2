// The client's whole frame on a headless GL context: a small world drawn with the base mod's
// shaders through ClientState::on_frame.
#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

#include <set>
#include <thread>

#include "client_graphics.hpp"
#include "render/gbuffer.hpp"
#include "support/client_fixture.hpp"
#include "support/gl_fixture.hpp"

namespace kest {
namespace {

constexpr std::uint32_t kSize = 64;

template <typename T>
std::shared_ptr<T> made(std::variant<T, std::string> v) {
    if (auto* e = std::get_if<std::string>(&v)) {
        ADD_FAILURE() << *e;
        return nullptr;
    }
    return std::make_shared<T>(std::move(std::get<T>(v)));
}

class ClientFrameTest : public test::GlTest {
protected:
    void SetUp() override {
        GlTest::SetUp();
        if (IsSkipped()) return;
        test::add_client_settings(content.assets);
        content.set_render_distance(1);
        auto table = std::make_shared<ClientResourceTable>(true);
        const std::pair<const char*, std::array<const char*, 3>> programs[] = {
            {"Skybox:Kestrunia", {"sky.vert", "sky.frag", ""}},
            {"Lighting:Kestrunia", {"fullscreen.vert", "lighting.frag", ""}},
            {"Blur:Kestrunia", {"fullscreen.vert", "blur.frag", ""}},
            {"FinalBlit:Kestrunia", {"fullscreen.vert", "final_blit.frag", ""}},
            {"ChunkVoxelStandard:Kestrunia", {"chunk_voxel.vert", "voxel.frag", "voxel_face.geom"}},
            {"WorldVoxelStandard:Kestrunia", {"world_voxel.vert", "voxel.frag", "voxel_face.geom"}},
        };
        for (const auto& [id, files] : programs)
            table->programs[ShaderIdentifier(id)] =
                std::make_shared<const gl::Program>(test::base_program(id, files[0], files[1], files[2]));
        table->light_program = std::make_shared<const gl::Program>(test::base_compute_program());
        // One flat grey-brown layer per texture the content named.
        std::vector<RgbaImage> layers(content.textures.layers.size(), RgbaImage{4, 4, {}});
        for (RgbaImage& layer : layers)
            for (int i = 0; i < 16; ++i) layer.pixels.insert(layer.pixels.end(), {140, 110, 80, 255});
        auto array = made(VoxelTextureArray::create(layers, {}));
        if (array) table->voxel_array = std::shared_ptr<const gl::Texture>(array, &array->texture());
        resources = table;

        auto graphics = ClientGraphics::create(1u << 20, 2);
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<ClientGraphics>>(graphics)) << std::get<std::string>(graphics);
        ClientSetup setup;
        setup.assets = content.shared_assets();
        setup.resources = resources;
        setup.player_id = test::kClientPlayer;
        client = ClientState::create(std::move(setup), std::get<std::unique_ptr<ClientGraphics>>(std::move(graphics)));
        client.borrow()->game_state().borrow_mut()->world = test::flat_world(content);

        gbuffer = made(GBuffer::create({kSize, kSize}));
        window_color = made(gl::Texture::create({gl::TextureKind::Tex2D, gl::TextureFormat::Rgba8, kSize, kSize}));
        window_depth = made(gl::Texture::create({gl::TextureKind::Tex2D, gl::TextureFormat::Depth32f, kSize, kSize}));
        const gl::Texture* colors[] = {window_color.get()};
        window = made(gl::Framebuffer::create(colors, window_depth.get()));
    }
    void TearDown() override {
        client = {};
        GlTest::TearDown();
    }

    // Frames until every chunk in view is meshed and drawn; the last frame's pixels.
    std::vector<std::uint8_t> settle() {
        for (int i = 0; i < 200; ++i) {
            window->clear_color(0, 0.0f, 0.0f, 0.0f, 1.0f);
            window->clear_depth(1.0f);
            ClientState::on_frame(client, window->target(), gbuffer.get(), nullptr);
            const auto c = client.borrow();
            const auto& records = c->replica.chunk_render_records;
            const bool meshed = !records.empty() && std::all_of(records.begin(), records.end(), [](const auto& r) {
                return r.second.faces && !r.second.meshing_pending;
            });
            if (meshed && i > 3) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return window_color->read_rgba8();
    }
    static glm::ivec3 pixel(const std::vector<std::uint8_t>& rgba, std::uint32_t x, std::uint32_t y) {
        const std::size_t i = (std::size_t{y} * kSize + x) * 4;
        return {rgba[i], rgba[i + 1], rgba[i + 2]};
    }

    test::ServerContent content;
    std::shared_ptr<ClientResources> resources;
    ClientStateCell client;
    std::shared_ptr<GBuffer> gbuffer;
    std::shared_ptr<const gl::Texture> window_color, window_depth;
    std::shared_ptr<const gl::Framebuffer> window;
};

TEST_F(ClientFrameTest, AFrameShowsSkyAboveAndTheLitGroundBelow) {
    {
        auto c = client.borrow_mut();
        // Above the stone floor (top at y = 10), looking along -z and down at it.
        c->camera_placed = true;
        c->camera.position = {16.5, 14.5, 28.5};
        const glm::vec3 eye(c->camera.position);
        c->camera.rotation = glm::quat_cast(glm::mat3(glm::lookAt(eye, eye + glm::vec3(0.0f, -0.6f, -1.0f), {0, 1, 0})));
    }
    const auto rgba = settle();
    const glm::ivec3 sky = pixel(rgba, kSize / 2, kSize - 2), ground = pixel(rgba, kSize / 2, 4);
    // Sky: bluish, never black. Ground: the texture's warm colour, lit, unlike the sky.
    EXPECT_GT(sky.b, sky.r);
    EXPECT_GT(sky.b, 100);
    EXPECT_GT(ground.r + ground.g + ground.b, 60);
    EXPECT_GT(ground.r, ground.b);
    std::set<std::uint32_t> distinct;
    for (std::size_t i = 0; i < rgba.size(); i += 4)
        distinct.insert(std::uint32_t{rgba[i]} << 16 | std::uint32_t{rgba[i + 1]} << 8 | rgba[i + 2]);
    EXPECT_GT(distinct.size(), 20u);
    // The aspect followed the frame, and the meshes went through the ring.
    EXPECT_EQ(client.borrow()->camera.aspect, 1.0f);
    EXPECT_GT(client.borrow()->graphics->chunks.ring().position(), 0u);
}

TEST_F(ClientFrameTest, MissingShadersLeaveTheFrameAloneAndArePrintedOnce) {
    std::static_pointer_cast<ClientResourceTable>(resources)->programs.erase(ShaderIdentifier("Skybox:Kestrunia"));
    testing::internal::CaptureStdout();
    for (int i = 0; i < 3; ++i) {
        window->clear_color(0, 0.25f, 0.0f, 0.0f, 1.0f);
        ClientState::on_frame(client, window->target(), gbuffer.get(), nullptr);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Shader 'Skybox:Kestrunia' is missing: the world is not drawn.\n");
    EXPECT_EQ(pixel(window_color->read_rgba8(), 10, 10), glm::ivec3(64, 0, 0));
}

}  // namespace
}  // namespace kest
