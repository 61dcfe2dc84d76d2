#pragma once
// GL tests run on a headless OpenGL 4.5 core context (EGL surfaceless; Mesa's software rasteriser
// in CI). Without one, every test of the fixture is skipped with the reason printed.
//
//   class MyGlTest : public kest::test::GlTest {};
//   TEST_F(MyGlTest, Draws) { ... }   // the context is current; any GL error fails the test
//
// GL objects made in a test body are freed before the context goes. A test that provokes GL
// errors on purpose sets `expected_gl_errors`.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "gl/gl.hpp"
#include "gl/headless_context.hpp"
#include "gl/program.hpp"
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

}  // namespace kest::test
