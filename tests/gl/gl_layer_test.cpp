/*
 * Checks the OpenGL layer on a live context from the GlTest fixture. Programs are built from stage
 * sources, and their compile or link errors name the stage and the file. Uniforms are set by name
 * and checked for type. Textures, framebuffers and buffers are created as a variant holding either
 * the object or error text, and debug builds count and print GL errors for each wrapped call. Each
 * test creates its own objects.
 */
#include <gtest/gtest.h>

#include "gl/buffer.hpp"
#include "gl/draw.hpp"
#include "gl/framebuffer.hpp"
#include "gl/program.hpp"
#include "gl/sync.hpp"
#include "gl/texture.hpp"
#include "support/gl_fixture.hpp"

using namespace kest;
using kest::test::build_or_fail;

namespace {

// Empty subclass so these tests run on the GlTest fixture under their own suite name.
class GlLayerTest : public kest::test::GlTest {};

// A vertex stage with no inputs. Bits 0 and 1 of gl_VertexID choose the signs of x and y, so
// vertices 0 to 3 become (-1,-1), (1,-1), (-1,1) and (1,1), the corners of a clip-space quad.
const char* kQuadVertex = R"(#version 450 core
void main() {
    vec2 p = vec2((gl_VertexID & 1) != 0 ? 1.0 : -1.0, (gl_VertexID & 2) != 0 ? 1.0 : -1.0);
    gl_Position = vec4(p, 0.0, 1.0);
})";

TEST_F(GlLayerTest, UniformsAreSetByNameAndCheckedForType) {
    // The fragment stage folds every uniform into its output so each one stays active in the
    // linked program and can be looked up by name.
    gl::Program p = build_or_fail({{gl::Stage::Vertex, "quad.vert", kQuadVertex},
                                   {gl::Stage::Fragment, "u.frag", R"(#version 450 core
uniform vec3 tint;
uniform mat4 m;
uniform int count;
uniform sampler2D albedo;
uniform sampler2DMS depth;
out vec4 color;
void main() {
    color = vec4(tint, 1.0) * m[0][0] * float(count) + texture(albedo, vec2(0.5)) + texelFetch(depth, ivec2(0), 0);
})"}});
    ASSERT_TRUE(p);
    // Each set must match the C++ type to the GLSL declaration: vec3 for tint, mat4 for m, and a
    // signed 32-bit integer for int count.
    EXPECT_TRUE(p.set("tint", glm::vec3(1, 0, 0)));
    EXPECT_TRUE(p.set("m", glm::mat4(1.0f)));
    EXPECT_TRUE(p.set("count", std::int32_t{3}));
    // Unused or unknown names are ignored quietly.
    EXPECT_FALSE(p.set("not_there", 1.0f));
    // Wrong types are refused, also for textures of another kind.
    EXPECT_FALSE(p.set("tint", glm::vec4(1.0f)));
    // The int uniform takes neither float nor unsigned, so the check is on the exact type, not on
    // a type that merely converts.
    EXPECT_FALSE(p.set("count", 1.0f));
    EXPECT_FALSE(p.set("count", std::uint32_t{1}));
    // create returns a variant. std::get throws if creation failed, which ends the test there.
    auto tex2d = std::get<gl::Texture>(gl::Texture::create({gl::TextureKind::Tex2D, gl::TextureFormat::Rgba8, 4, 4}));
    auto ms = std::get<gl::Texture>(
        gl::Texture::create({gl::TextureKind::Tex2DMultisample, gl::TextureFormat::Depth32f, 4, 4, 1, 1, 2}));
    EXPECT_TRUE(p.set_texture("albedo", tex2d));
    EXPECT_TRUE(p.set_texture("depth", ms));
    // A texture is refused by a sampler of another kind in both directions: multisample to
    // sampler2D and 2D to sampler2DMS.
    EXPECT_FALSE(p.set_texture("albedo", ms));
    EXPECT_FALSE(p.set_texture("depth", tex2d));
    // Samplers have units of their own.
    EXPECT_NE(p.uniform("albedo")->unit, p.uniform("depth")->unit);
    // The refused vec4 set on tint is expected to leave a flag on that uniform's record showing
    // that a mismatch was already reported.
    EXPECT_TRUE(p.uniform("tint")->mismatch_reported);
}

TEST_F(GlLayerTest, BuildFailuresNameTheStageTheFileAndTheDriverLog) {
    const gl::StageSource bad_fragment{gl::Stage::Fragment, "./mods/x/broken.frag",
                                       "#version 450 core\nout vec4 c; void main() { c = undefined_thing; }"};
    const gl::StageSource stages[] = {{gl::Stage::Vertex, "quad.vert", kQuadVertex}, bad_fragment};
    // The second argument labels the program. The error is expected to name the stage kind and its
    // path, followed by the driver log, which mentions the undefined identifier.
    auto built = gl::Program::build(stages, "Broken:Test");
    ASSERT_TRUE(std::holds_alternative<std::string>(built));
    const auto& error = std::get<std::string>(built);
    EXPECT_NE(error.find("fragment stage './mods/x/broken.frag' failed to compile: "), std::string::npos) << error;
    EXPECT_NE(error.find("undefined_thing"), std::string::npos) << error;

    // Stages that compile but do not link (the fragment stage reads an output nobody writes).
    const gl::StageSource unlinked[] = {
        {gl::Stage::Vertex, "a.vert", kQuadVertex},
        {gl::Stage::Fragment, "b.frag", "#version 450 core\nin vec3 never_written; out vec4 c; void main() { c = vec4(never_written, 1); }"}};
    auto link = gl::Program::build(unlinked, "Unlinked:Test");
    ASSERT_TRUE(std::holds_alternative<std::string>(link));
    // rfind at position 0 checks that the message starts with this prefix, so a link failure lists
    // every stage file in order before the driver's text.
    EXPECT_EQ(std::get<std::string>(link).rfind("linking 'a.vert', 'b.frag' failed: ", 0), 0u) << std::get<std::string>(link);
}

TEST_F(GlLayerTest, TexturesRefuseImpossibleSizesWithAText) {
    GLint max = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max);
    // The limit is queried first so that the width is twice the driver's maximum on any GPU. The
    // refusal is expected to carry the name of the GL error.
    auto huge = gl::Texture::create({gl::TextureKind::Tex2D, gl::TextureFormat::Rgba8, static_cast<std::uint32_t>(max) * 2, 4});
    ASSERT_TRUE(std::holds_alternative<std::string>(huge));
    EXPECT_NE(std::get<std::string>(huge).find("GL_INVALID_VALUE"), std::string::npos) << std::get<std::string>(huge);
    // A zero width is refused as well.
    EXPECT_TRUE(std::holds_alternative<std::string>(gl::Texture::create({gl::TextureKind::Tex2D, gl::TextureFormat::Rgba8, 0, 4})));
    // By these cases the count is floor(log2(max(w, h))) + 1: 1x1 gives 1, 16x4 gives 4 + 1 = 5,
    // and 17x1 gives floor(log2 17) + 1 = 5.
    EXPECT_EQ(gl::full_mip_levels(1, 1), 1u);
    EXPECT_EQ(gl::full_mip_levels(16, 4), 5u);
    EXPECT_EQ(gl::full_mip_levels(17, 1), 5u);
}

TEST_F(GlLayerTest, FramebufferCompletenessIsChecked) {
    auto color = std::get<gl::Texture>(gl::Texture::create({gl::TextureKind::Tex2D, gl::TextureFormat::Rgba8, 8, 8}));
    auto ms = std::get<gl::Texture>(
        gl::Texture::create({gl::TextureKind::Tex2DMultisample, gl::TextureFormat::Depth32f, 8, 8, 1, 1, 2}));
    // A single-sampled colour with a multisampled depth cannot be complete.
    const gl::Texture* colors[] = {&color};
    // A 2D colour attachment with a multisampled depth attachment has mismatched sample counts,
    // and the error is expected to carry the GL status name.
    auto mixed = gl::Framebuffer::create(colors, &ms);
    ASSERT_TRUE(std::holds_alternative<std::string>(mixed));
    EXPECT_NE(std::get<std::string>(mixed).find("GL_FRAMEBUFFER_INCOMPLETE_MULTISAMPLE"), std::string::npos);
    // nullptr means no depth attachment, and the colour texture alone makes a complete
    // framebuffer.
    auto fine = gl::Framebuffer::create(colors, nullptr);
    ASSERT_TRUE(std::holds_alternative<gl::Framebuffer>(fine));
}

TEST_F(GlLayerTest, DebugBuildsReportErrorsWithTheCall) {
#ifdef NDEBUG
    GTEST_SKIP() << "errors are only checked in debug builds";
#else
    // Only stderr around the single call is captured. errors_reported is a running total, so its
    // difference from before counts just this call's error.
    testing::internal::CaptureStderr();
    const auto before = gl::errors_reported();
    // The message is expected to quote the wrapped call as written, including the hex literal,
    // followed by where it was made.
    KEST_GL(glBindTexture(GL_TEXTURE_2D, 0xFFFFFF));  // a name that was never made
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(gl::errors_reported() - before, 1u);
    EXPECT_NE(printed.find("GL error GL_INVALID_OPERATION in glBindTexture(GL_TEXTURE_2D, 0xFFFFFF) at "), std::string::npos)
        << printed;
    // Sets the fixture's count of intended errors to the one just caused.
    expected_gl_errors = 1;
#endif
}

TEST_F(GlLayerTest, PersistentBufferWritesReachTheGpuAfterAFence) {
    // 64 bytes hold 16 uint32 words, which are written through the persistent mapping.
    auto made = gl::Buffer::create(64, gl::Buffer::kPersistentWrite);
    ASSERT_TRUE(std::holds_alternative<gl::Buffer>(made));
    auto& buffer = std::get<gl::Buffer>(made);
    auto* words = static_cast<std::uint32_t*>(buffer.map_persistent());
    ASSERT_NE(words, nullptr);
    // i * 7 puts 105 in word 15, which is the value checked after the copy.
    for (std::uint32_t i = 0; i < 16; ++i) words[i] = i * 7;
    // Flags 0 make a plain buffer that only receives the GPU-side copy.
    auto copy = std::get<gl::Buffer>(gl::Buffer::create(64, 0));
    KEST_GL(glCopyNamedBufferSubData(buffer.id(), copy.id(), 0, 0, 64));
    auto fence = gl::Fence::insert();
    // The fence is inserted after the copy, so true means the GPU passed the copy within the
    // timeout, before the read-back.
    EXPECT_TRUE(fence.wait(5'000'000'000ull));
    std::uint32_t back[16] = {};
    KEST_GL(glGetNamedBufferSubData(copy.id(), 0, 64, back));
    EXPECT_EQ(back[15], 105u);
    EXPECT_FALSE(copy.write(0, back, 4));  // no dynamic storage
}

}  // namespace
