// Models drawn into the G-buffer: posed by their blended node animations, with their materials and
// the overrides of one draw.
#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

#include "assets/model.hpp"
#include "render/camera.hpp"
#include "render/gbuffer.hpp"
#include "render/gpu_assets.hpp"
#include "render/model_renderer.hpp"
#include "../assets/model_glb.hpp"
#include "support/gl_fixture.hpp"

using namespace kest;

namespace {

// Width and height of the G-buffer in pixels; `at` uses it as the row stride.
constexpr std::uint32_t kSize = 64;

class ModelRenderTest : public test::GlTest {
protected:
    void SetUp() override {
        GlTest::SetUp();
        // When the base fixture skips for lack of a GL context, the rest of the setup is not run,
        // because it would call GL.
        if (IsSkipped()) return;
        model = std::make_shared<const Model>(test::slide_model());
        standard = test::base_program("Standard:Kestrunia", "standard.vert", "standard.frag");
        // A 1 x 1 opaque white texture, handed to each draw as `in.blank`.
        blank = std::get<gl::Texture>(create_srgb_texture(RgbaImage{1, 1, {255, 255, 255, 255}}));
        gbuffer = std::move(std::get<GBuffer>(GBuffer::create({kSize, kSize})));
        renderer = std::move(std::get<ModelRenderer>(ModelRenderer::create()));
    }

    // From (0, 0.75, z) looking at the squares' plane: 3 away, a unit is about 15 pixels; the
    // squares' rows are about 13-28 (Body) and 36-51 (Tail), Body's own columns 24-40.
    std::vector<float> draw(std::vector<AnimationBlend> blends, std::vector<ModelMaterial> overrides = {},
                            double z = 3.0) {
        Camera camera;
        camera.position = {0.0, 0.75, z};
        camera.rotation = glm::quat_cast(glm::mat3(glm::lookAt(glm::vec3(camera.position), glm::vec3(0, 0.75f, 0),
                                                               glm::vec3(0, 1, 0))));
        ModelFrameInputs in;
        in.projection = camera.get_projection_matrix();
        in.view = camera.world_view();
        in.standard = &standard;
        in.blank = &blank;
        ModelDrawList list;
        // One command per call: the model at the identity transform, the blends and overrides of
        // this call, and a vec4 of ones.
        list.commands.push_back({model, glm::mat4(1.0f), std::move(blends), std::move(overrides), glm::vec4(1.0f)});
        // The geometry pass is begun before each draw, so every call renders into freshly begun
        // targets.
        gbuffer.begin_geometry();
        drawn = renderer.draw(list, in);
        // `draw` consumes the frame's list, so a command would not be drawn twice on a later
        // frame.
        EXPECT_TRUE(list.commands.empty()) << "the frame's list is emptied";
        // Attachment 0 holds colour, read back as RGB floats, three per pixel.
        return test::resolve_rgb(gbuffer.geometry, 0);
    }
    static glm::vec3 at(const std::vector<float>& rgb, std::uint32_t x, std::uint32_t y) {
        // Row-major with three floats per pixel: (27, 20) is (20 * 64 + 27) * 3 = 3921.
        const std::size_t i = (std::size_t{y} * kSize + x) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }

    std::shared_ptr<const Model> model;
    gl::Program standard;
    gl::Texture blank;
    GBuffer gbuffer;
    ModelRenderer renderer;
    std::size_t drawn = 0;
};

const glm::vec3 kRed{1, 0, 0}, kNone{0, 0, 0};

TEST_F(ModelRenderTest, AnimationMovesTheNodeAndItsChildren) {
    struct Case {
        const char* name;
        std::vector<AnimationBlend> blends;
        bool moved;  // Body at x = 0.5 instead of its own x = 0
    } cases[] = {
        {"own pose", {}, false},
        {"Slide at 0.75 s", {{"Slide", 0.75f, 1.0f}}, true},
        {"an unknown animation contributes nothing", {{"Nope", 0.75f, 1.0f}}, false},
        {"weights 1 and 3 of 0 s and 1 s blend to x = 0.5", {{"Slide", 0.0f, 1.0f}, {"Slide", 0.99999f, 3.0f}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto color = draw(c.blends);
        // Body and Tail are two nodes with one mesh each, so every case issues two draws whatever
        // the pose.
        EXPECT_EQ(drawn, 2u) << "one draw per mesh of each node";
        // At about 15 pixels a unit, moving 0.5 shifts Body's columns 24-40 to about 31-48. Column
        // 27 is then left empty and column 44 becomes red, and Tail, Body's child, moves the same
        // way.
        for (const std::uint32_t row : {20u, 43u}) {  // Body, Tail
            EXPECT_EQ(at(color, 27, row), c.moved ? kNone : kRed) << "row " << row;
            EXPECT_EQ(at(color, 44, row), c.moved ? kRed : kNone) << "row " << row;
        }
        // Row 31 lies between Body (rows 13-28) and Tail (rows 36-51), so it stays empty in every
        // pose.
        EXPECT_EQ(at(color, 36, 31), kNone) << "between the squares";
    }
    const auto normals = test::resolve_rgb(gbuffer.geometry, 1);
    // Normals are stored as n * 0.5 + 0.5, so +z becomes (0.5, 0.5, 1).
    EXPECT_EQ(at(normals, 44, 20), glm::vec3(0.5f, 0.5f, 1.0f)) << "the face normal +z";
}

// Seen from behind, the single-sided material shows nothing; an override of the same name that is
// double-sided and green shows the back. A second override of that name is ignored.
TEST_F(ModelRenderTest, OverridesReplaceMaterialsOfTheirNameForOneDraw) {
    auto behind = draw({}, {}, -3.0);
    EXPECT_EQ(at(behind, 32, 20), kNone);
    ModelMaterial green{"Skin", {0, 1, 0, 1}, nullptr, nullptr, true};
    ModelMaterial blue{"Skin", {0, 0, 1, 1}, nullptr, nullptr, true};
    ModelMaterial other{"Other", {0, 0, 1, 1}, nullptr, nullptr, false};
    // "Other" matches no material, and of the two "Skin" overrides only the first, green, is used.
    behind = draw({}, {other, green, blue}, -3.0);
    EXPECT_EQ(at(behind, 32, 20), glm::vec3(0, 1, 0));
    EXPECT_EQ(at(draw({}), 32, 20), kRed) << "the model's own material is unchanged";

    // `release_unused` returns how many GPU models it dropped; one is released only after the
    // test's own reference is reset.
    EXPECT_EQ(renderer.release_unused(), 0u) << "the test still holds the model";
    model.reset();
    EXPECT_EQ(renderer.release_unused(), 1u);
}

TEST(ModelMaterials, FirstOverrideOfANameWinsAndOwnMaterialsKeepTheirFields) {
    Model m;
    m.materials = {{"A", {1, 0, 0, 1}, std::nullopt, false}, {"B", {0, 1, 0, 1}, std::nullopt, true}};
    // No GL is needed here: resolving materials reads only the model, an empty `GpuModel` and the
    // overrides.
    const GpuModel gpu;
    const std::vector<ModelMaterial> overrides = {{"B", {0, 0, 1, 1}, nullptr, nullptr, false},
                                                  {"B", {1, 1, 1, 1}, nullptr, nullptr, true},
                                                  {"C", {1, 1, 0, 1}, nullptr, nullptr, true}};
    std::vector<ModelDrawMaterial> out;
    resolve_model_materials(m, gpu, overrides, {}, out);
    // One resolved entry per model material, in the model's order. "C" matches none of them and
    // adds nothing.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].tint, glm::vec4(1, 0, 0, 1));
    EXPECT_FALSE(out[0].double_sided);
    EXPECT_EQ(out[1].tint, glm::vec4(0, 0, 1, 1));
    // Override "B" replaces every field, so the model's own double-sided flag does not survive,
    // and its null program and albedo carry over as they are.
    EXPECT_FALSE(out[1].double_sided) << "the first override of the name, all of its fields";
    EXPECT_EQ(out[1].program, nullptr);
    EXPECT_EQ(out[1].albedo, nullptr);
}

}  // namespace
