// The client's whole frame on a headless GL context: a small world drawn with the base mod's
// shaders through ClientState::on_frame.
#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

#include <set>
#include <thread>

#include "assets/model_glb.hpp"
#include "client_events.hpp"
#include "client_graphics.hpp"
#include "render/gbuffer.hpp"
#include "render/gl_client_sink.hpp"
#include "render/gpu_assets.hpp"
#include "support/client_fixture.hpp"
#include "support/gl_fixture.hpp"

namespace kest {
namespace {

// Side in pixels of the square G-buffer and window textures; pixel() and the preview test's at()
// both index rows that are kSize wide.
constexpr std::uint32_t kSize = 64;

// Unwraps a value-or-error result: an error string becomes a non-fatal test failure and a null
// pointer, so SetUp keeps going and later checks see the null; a value is moved into a shared_ptr.
template <typename T>
std::shared_ptr<T> made(std::variant<T, std::string> v) {
    if (auto* e = std::get_if<std::string>(&v)) {
        ADD_FAILURE() << *e;
        return nullptr;
    }
    return std::make_shared<T>(std::move(std::get<T>(v)));
}

// Builds everything a frame needs: content with a lamp voxel, a resource table of base shaders and
// textures, a client with graphics over a flat world, and a square G-buffer plus window
// framebuffer for on_frame to draw into.
class ClientFrameTest : public test::GlTest {
protected:
    void SetUp() override {
        GlTest::SetUp();
        // GlTest::SetUp can skip the test; returning here avoids making GL objects with no
        // context.
        if (IsSkipped()) return;
        test::add_client_settings(content.assets);
        content.set_render_distance(1);
        lamp = content.add_voxel(test::voxel_builder("Lamp:Test")
                                     .with_model(VoxelModel::solid_cube_all_sides("Lamp.png"))
                                     .with_render());
        auto table = std::make_shared<ClientResourceTable>(true);
        // Each id maps to its vertex, fragment and geometry shader files; an empty geometry name
        // is passed through for programs that have none.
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
        table->programs[ShaderIdentifier("Standard:Kestrunia")] = std::make_shared<const gl::Program>(
            test::base_program("Standard:Kestrunia", "standard.vert", "standard.frag"));
        table->light_program = std::make_shared<const gl::Program>(test::base_compute_program());
        auto blank = std::make_shared<GpuTexture>();
        // A 1x1 opaque white sRGB texture; if creation fails, made has already flagged it and the
        // texture is left default.
        if (auto white = made(create_srgb_texture(RgbaImage{1, 1, {255, 255, 255, 255}}))) blank->texture = std::move(*white);
        table->textures[TextureIdentifier("Blank:Kestrunia")] =
            std::make_shared<const Texture>(Texture{TextureIdentifier("Blank:Kestrunia"), blank, 1, 1});
        // One flat grey-brown layer per texture the content named.
        std::vector<RgbaImage> layers(content.textures.layers.size(), RgbaImage{4, 4, {}});
        for (RgbaImage& layer : layers)
            for (int i = 0; i < 16; ++i) layer.pixels.insert(layer.pixels.end(), {140, 110, 80, 255});
        auto array = made(VoxelTextureArray::create(layers, {}));
        // Aliasing shared_ptr: it points at the array's inner texture but keeps the whole array
        // alive.
        if (array) table->voxel_array = std::shared_ptr<const gl::Texture>(array, &array->texture());
        resources = table;

        auto graphics = ClientGraphics::create(1u << 20, 2);
        // An ASSERT in SetUp only returns from SetUp; the error string from create is printed with
        // the failure.
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<ClientGraphics>>(graphics)) << std::get<std::string>(graphics);
        ClientSetup setup;
        setup.assets = content.shared_assets();
        setup.resources = resources;
        setup.player_id = test::kClientPlayer;
        client = ClientState::create(std::move(setup), std::get<std::unique_ptr<ClientGraphics>>(std::move(graphics)));
        // Replaces the replica's world before any frame; the tests rely on its stone floor, whose
        // top is at y = 10.
        client.borrow()->game_state().borrow_mut()->world = test::flat_world(content);

        gbuffer = made(GBuffer::create({kSize, kSize}));
        window_color = made(gl::Texture::create({gl::TextureKind::Tex2D, gl::TextureFormat::Rgba8, kSize, kSize}));
        window_depth = made(gl::Texture::create({gl::TextureKind::Tex2D, gl::TextureFormat::Depth32f, kSize, kSize}));
        const gl::Texture* colors[] = {window_color.get()};
        // A single colour attachment plus depth, standing in for the window's default framebuffer.
        window = made(gl::Framebuffer::create(colors, window_depth.get()));
    }
    void TearDown() override {
        // The client goes first so that it is released before GlTest::TearDown runs.
        client = {};
        GlTest::TearDown();
    }

    // Frames until every chunk in view is meshed and drawn; the last frame's pixels.
    std::vector<std::uint8_t> settle() {
        // At most 200 frames with 5 ms sleeps; if nothing settles, the last frame's pixels are
        // returned anyway for the checks to judge.
        for (int i = 0; i < 200; ++i) {
            frame();
            const auto c = client.borrow();
            const auto& records = c->replica.chunk_render_records;
            // An empty record map does not count as meshed, so frames before any chunk is queued
            // keep looping.
            const bool meshed = !records.empty() && std::all_of(records.begin(), records.end(), [](const auto& r) {
                return r.second.faces && !r.second.meshing_pending;
            });
            // Meshing goes on while the light warms up: the world shows once both are done.
            if (meshed && c->graphics->lighting.settled && i > 3) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return window_color->read_rgba8();
    }
    static glm::ivec3 pixel(const std::vector<std::uint8_t>& rgba, std::uint32_t x, std::uint32_t y) {
        // Row-major, 4 bytes a pixel: (32, 4) gives (4 * 64 + 32) * 4 = 1152. The tests treat
        // large y as the top of the picture.
        const std::size_t i = (std::size_t{y} * kSize + x) * 4;
        return {rgba[i], rgba[i + 1], rgba[i + 2]};
    }

    // The local player's body in the replica, as the world download gives it.
    void spawn_player() {
        const GameStateCell replica = client.borrow()->game_state();
        auto g = replica.borrow_mut();
        Entity e;
        e.prefab = content.player;
        // Linking the player id to the spawned entity is what makes this the local player's body.
        const EntityId id = g->world.spawn_entity(std::move(e));
        g->world.players[test::kClientPlayer] = id;
    }
    void frame() {
        // Cleared to opaque black and far depth each frame, so nothing left from the last frame
        // shows through.
        window->clear_color(0, 0.0f, 0.0f, 0.0f, 1.0f);
        window->clear_depth(1.0f);
        ClientState::on_frame(client, window->target(), gbuffer.get(), nullptr);
    }
    static Camera looking(glm::dvec3 eye, glm::dvec3 at) {
        Camera camera;
        camera.position = eye;
        // The rotation is built from lookAt's matrix with an up vector of +y.
        camera.rotation = glm::quat_cast(glm::mat3(glm::lookAt(glm::vec3(eye), glm::vec3(at), {0, 1, 0})));
        return camera;
    }

    test::ServerContent content;
    std::shared_ptr<const VoxelPrefab> lamp;
    std::shared_ptr<ClientResources> resources;
    ClientStateCell client;
    std::shared_ptr<GBuffer> gbuffer;
    std::shared_ptr<const gl::Texture> window_color, window_depth;
    std::shared_ptr<const gl::Framebuffer> window;
};

TEST_F(ClientFrameTest, AFrameShowsSkyAboveAndTheLitGroundBelow) {
    // Above the stone floor (top at y = 10), looking along -z and down at it.
    client.borrow_mut()->camera = looking({16.5, 14.5, 28.5}, {16.5, 13.9, 27.5});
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

// Stands in for the scripts: the player's body places the camera and queues a preview while it
// observes, as a build menu does, and the previewed voxel's render handler draws a model.
struct PreviewScripts : ClientEventSink {
    ClientStateCell client;
    VoxelRenderCommand preview;
    Camera camera;
    std::shared_ptr<const Model> model;
    glm::mat4 model_matrix{1.0f};
    std::vector<std::optional<FakeRender>> renders;  // Render events of the previewed voxel
    // Counts Render events without a fake, which are the world's own voxels.
    std::size_t world_voxel_renders = 0;

    bool entity_client_event(const std::shared_ptr<const EntityPrefab>&, const EntityCell&,
                             const EntityClientEvent& event, const ClientStateCell&) override {
        // Only Observe moves the camera and queues the preview; every other entity event is
        // ignored.
        if (!std::holds_alternative<EntityClientEvent::Observe>(event.kind)) return false;
        auto c = client.borrow_mut();
        c->camera.position = camera.position;
        c->camera.rotation = camera.rotation;
        c->render_commands.push_back(preview);
        return false;
    }
    bool voxel_client_event(const VoxelVariantHandle&, const VoxelLocation& at, const VoxelClientEvent& event,
                            const ClientStateCell&) override {
        // std::get throws if the event is not a Render, so this sink expects only Render voxel
        // events.
        const auto& render = std::get<VoxelClientEvent::Render>(event.kind);
        if (!render.fake) {
            ++world_voxel_renders;
            return false;
        }
        EXPECT_EQ(at, preview.location);
        renders.push_back(render.fake);
        // The draw list may be absent; the model is queued only when one is given.
        if (render.frame.model_draws)
            render.frame.model_draws->commands.push_back({model, model_matrix, {}, {}, glm::vec4(1.0f)});
        return false;
    }
};

TEST_F(ClientFrameTest, APreviewQueuedWhileObservingIsDrawnWithTheModelItsHandlerDraws) {
    spawn_player();
    PreviewScripts scripts;
    scripts.client = client;
    // Straight ahead, 3.5 in front of the eye: a green-tinted lamp over the stone floor. The
    // model's red unit square faces the eye to its right.
    scripts.camera = looking({16.5, 11.5, 20.5}, {16.5, 11.5, 0.0});
    // The lamp at z 16..17 faces the eye at z = 20.5 with its near face at z = 17, which is 3.5
    // away. It is tinted green, 0.2/1.0/0.2.
    scripts.preview = {lamp->get_variant(VoxelRotation::East), {16, 11, 16}, {0.2f, 1.0f, 0.2f, 1.0f}, 1.0f};
    scripts.model = std::make_shared<const Model>(test::slide_model());
    // The model sits at x = 17.5, one unit right of the eye's line of sight, so it shows right of
    // centre, around column 50.
    scripts.model_matrix = glm::translate(glm::mat4(1.0f), glm::vec3(17.5f, 11.5f, 18.0f));
    ScopedClientEventSink installed(scripts);

    frame();
    // One frame means one Observe, so exactly one command is queued and it raises one Render.
    ASSERT_EQ(scripts.renders.size(), 1u) << "one Render for the one queued command";
    EXPECT_EQ(scripts.renders[0], (FakeRender{{0.2f, 1.0f, 0.2f, 1.0f}, VoxelRotation::East}));
    EXPECT_TRUE(client.borrow()->render_commands.empty()) << "drawn and cleared";
    const auto g = test::resolve_rgb(gbuffer->geometry, 0);
    auto at = [&](std::uint32_t x, std::uint32_t y) {
        // The resolved geometry buffer holds 3 floats per pixel, so its stride differs from
        // pixel()'s.
        const std::size_t i = (std::size_t{y} * kSize + x) * 3;
        return glm::vec3(g[i], g[i + 1], g[i + 2]);
    };
    const glm::vec3 preview = at(32, 32), model = at(50, 32);
    // The green tint of 1.0 against 0.2 makes green well over twice red on the preview's faces.
    EXPECT_GT(preview.g, 2.0f * preview.r) << "the preview's faces, tinted";
    EXPECT_GT(model.r, 0.9f) << "the model drawn from the preview's Render event";
    EXPECT_LT(model.g + model.b, 0.1f);

    // Queued every frame, it stays in the picture once the light has settled.
    const auto rgba = settle();
    const glm::ivec3 shown = pixel(rgba, 32, 32), shown_model = pixel(rgba, 50, 32);
    EXPECT_GT(shown.g, shown.r);
    EXPECT_GT(shown_model.r, shown_model.g + shown_model.b);
}

// A mod whose player never places the camera: the world is still lit, meshed and drawn round the
// default camera, and its voxels' render handlers run.
TEST_F(ClientFrameTest, WithoutAScriptPlacingTheCameraTheWorldIsDrawnAndItsVoxelsRendered) {
    // The lamp at (3, 10, 3) is a world voxel, so its Render events have no fake and only raise
    // the count.
    client.borrow()->game_state().borrow_mut()->world.set_voxel(3, 10, 3, lamp->get_variant());
    PreviewScripts scripts;
    scripts.client = client;
    ScopedClientEventSink installed(scripts);
    for (int i = 0; i < 60; ++i) frame();
    // Over 60 frames, at least half must have run the lamp's render handler.
    EXPECT_GE(scripts.world_voxel_renders, 30u);
    EXPECT_GT(client.borrow()->graphics->chunks.ring().position(), 0u);
    EXPECT_TRUE(client.borrow()->graphics->lighting.settled);
}

TEST_F(ClientFrameTest, MissingShadersLeaveTheFrameAloneAndArePrintedOnce) {
    // With the sky shader gone, on_frame must report it and draw nothing.
    std::static_pointer_cast<ClientResourceTable>(resources)->programs.erase(ShaderIdentifier("Skybox:Kestrunia"));
    testing::internal::CaptureStdout();
    for (int i = 0; i < 3; ++i) {
        // A 0.25 red clear stores as 64 in Rgba8, so a pixel that still reads (64, 0, 0) shows the
        // frame was left untouched.
        window->clear_color(0, 0.25f, 0.0f, 0.0f, 1.0f);
        ClientState::on_frame(client, window->target(), gbuffer.get(), nullptr);
    }
    // Three frames, yet the message appears only once.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Shader 'Skybox:Kestrunia' is missing: the world is not drawn.\n");
    EXPECT_EQ(pixel(window_color->read_rgba8(), 10, 10), glm::ivec3(64, 0, 0));
}

}  // namespace
}  // namespace kest
