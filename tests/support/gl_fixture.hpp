#pragma once
// GL tests run on a headless OpenGL 4.5 core context (EGL surfaceless; Mesa's software rasteriser
// in CI). Without one, every test of the fixture is skipped with the reason printed.
//
//   class MyGlTest : public kest::test::GlTest {};
//   TEST_F(MyGlTest, Draws) { ... }   // the context is current; any GL error fails the test
//
// GL objects made in a test body are freed before the context goes. A test that provokes GL
// errors on purpose sets `expected_gl_errors`.
#include "support/source_dir.hpp"
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <vector>
#include <memory>
#include <string>

#include "gl/gl.hpp"
#include "gl/headless_context.hpp"
#include "gl/framebuffer.hpp"
#include "gl/program.hpp"
#include "gl/texture.hpp"
#include "render/gpu_assets.hpp"
#include "support/temp_dir.hpp"

namespace kest::test {

class GlTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = gl::HeadlessContext::create();
        if (auto* why = std::get_if<std::string>(&made)) GTEST_SKIP() << "No OpenGL 4.5 context: " << *why;
        context_ = std::move(std::get<std::unique_ptr<gl::HeadlessContext>>(made));
        errors_before_ = gl::errors_reported();
    }
    void TearDown() override {
        if (context_) {
            glFinish();
            EXPECT_EQ(gl::errors_reported() - errors_before_, expected_gl_errors) << "GL errors were reported";
        }
    }

    std::uint64_t expected_gl_errors = 0;

private:
    std::unique_ptr<gl::HeadlessContext> context_;
    std::uint64_t errors_before_ = 0;
};

// The base mod's shader folder in the source tree.
inline std::filesystem::path shader_dir() {
    return std::filesystem::path(KEST_SOURCE_DIR) / "mods" / "kestrunia" / "assets" / "shaders";
}

// A program from inline sources; fails the calling test (and gives an empty program) on errors.
inline gl::Program build_or_fail(std::initializer_list<gl::StageSource> stages, std::string label = "test") {
    auto built = gl::Program::build(std::span<const gl::StageSource>(stages.begin(), stages.size()), label);
    if (auto* error = std::get_if<std::string>(&built)) {
        ADD_FAILURE() << *error;
        return {};
    }
    return std::move(std::get<gl::Program>(built));
}

// A program of the base mod from its shader files ("chunk_voxel.vert", ...); fails the calling
// test (and gives an empty program) when it does not build.
inline gl::Program base_program(const std::string& identifier, const std::string& vertex, const std::string& fragment,
                                 const std::string& geometry = "") {
    const auto path = [](const std::string& name) { return (shader_dir() / name).string(); };
    auto built = load_shader_program(identifier, path(vertex), path(fragment),
                                     geometry.empty() ? std::nullopt : std::optional<std::string>(path(geometry)));
    if (auto* error = std::get_if<std::string>(&built)) {
        ADD_FAILURE() << *error;
        return {};
    }
    return std::move(std::get<gl::Program>(built));
}

inline gl::Program base_compute_program() {
    auto built = load_compute_program((shader_dir() / "lighting.comp").string());
    if (auto* error = std::get_if<std::string>(&built)) {
        ADD_FAILURE() << *error;
        return {};
    }
    return std::move(std::get<gl::Program>(built));
}

// Attachment `attachment` of a multisampled framebuffer resolved into a single-sampled
// R11F_G11F_B10F image: 3 floats per pixel, bottom row first.
inline std::vector<float> resolve_rgb(const gl::Framebuffer& source, std::uint32_t attachment) {
    auto target = std::get<gl::Texture>(gl::Texture::create(
        {gl::TextureKind::Tex2D, gl::TextureFormat::R11fG11fB10f, source.width(), source.height(), 1, 1, 0}));
    const gl::Texture* colors[] = {&target};
    auto resolved = std::get<gl::Framebuffer>(gl::Framebuffer::create(colors, nullptr));
    KEST_GL(glNamedFramebufferReadBuffer(source.id(), GL_COLOR_ATTACHMENT0 + attachment));
    const auto w = static_cast<GLint>(source.width()), h = static_cast<GLint>(source.height());
    KEST_GL(glBlitNamedFramebuffer(source.id(), resolved.id(), 0, 0, w, h, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_NEAREST));
    return target.read_rgb_float();
}

// sRGB byte to linear light, as the GPU decodes sRGB textures.
inline float srgb_to_linear(std::uint8_t v) {
    const float c = static_cast<float>(v) / 255.0f;
    return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

}  // namespace kest::test
