#include <gtest/gtest.h>

#include <cmath>

#include "render/camera.hpp"
#include "render/gbuffer.hpp"

using namespace kest;

namespace {

TEST(CameraTest, ProjectionIsTheFrustumOfFovAndAspect) {
    Camera c;
    c.fov = 90.0f;
    c.aspect = 2.0f;
    const glm::mat4 p = c.get_projection_matrix();
    // top = near * tan(45 deg) = near, right = 2 near: (0,0) = near / right, (1,1) = near / top.
    EXPECT_NEAR(p[0][0], 0.5f, 1e-5f);
    EXPECT_NEAR(p[1][1], 1.0f, 1e-5f);
    EXPECT_NEAR(p[2][2], -(2000.0f + 0.01f) / (2000.0f - 0.01f), 1e-6f);
    EXPECT_FLOAT_EQ(p[2][3], -1.0f);
    EXPECT_NEAR(p[3][2], -2.0f * 2000.0f * 0.01f / (2000.0f - 0.01f), 1e-6f);
    EXPECT_EQ(p[3][3], 0.0f);
    EXPECT_EQ(p[2][0], 0.0f);
    EXPECT_EQ(p[2][1], 0.0f);

    // A window 1 pixel wide and 200 high: the aspect is raised to 0.01.
    c.aspect = 1.0f / 200.0f;
    Camera raised = c;
    raised.aspect = 0.01f;
    EXPECT_EQ(c.get_projection_matrix(), raised.get_projection_matrix());
    // Still invertible.
    const glm::mat4 id = glm::inverse(c.get_projection_matrix()) * c.get_projection_matrix();
    EXPECT_NEAR(id[0][0], 1.0f, 1e-3f);
}

TEST(CameraTest, RelativeViewKeepsOnlyTheFractionTruncatedTowardZero) {
    struct Case {
        glm::dvec3 position;
        glm::vec3 fraction;
    } cases[] = {
        {{1'000'000.7, 64.25, -3.5}, {0.7f, 0.25f, -0.5f}},
        {{-0.25, 0.0, 31.999}, {-0.25f, 0.0f, 0.999f}},
        {{-1e12 - 0.5, 5.0, -7.75}, {-0.5f, 0.0f, -0.75f}},
    };
    for (const Case& k : cases) {
        Camera c;
        c.position = k.position;
        const glm::vec3 f = c.fractional_position();
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(f[i], k.fraction[i], 1e-4f) << k.position[i];
        // No rotation: the relative view only translates by the fraction.
        const glm::mat4 v = c.relative_view();
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(v[3][i], -k.fraction[i], 1e-4f);
    }
}

TEST(CameraTest, RotationMatrixMatchesTheQuaternionFormulaAndToleratesBadQuaternions) {
    Camera c;
    // A quarter turn about y: (x, y, z, w) = (0, sin 45, 0, cos 45).
    const float s = std::sqrt(0.5f);
    c.rotation = glm::quat(s, 0.0f, s, 0.0f);
    const glm::mat4 r = c.rotation_matrix();
    // First column (1 - 2y^2 - 2z^2, 2xy + 2zw, 2xz - 2yw) = (0, 0, -1).
    EXPECT_NEAR(r[0][0], 0.0f, 1e-6f);
    EXPECT_NEAR(r[0][2], -1.0f, 1e-6f);
    // Third column (2xz + 2yw, 2yz - 2xw, 1 - 2x^2 - 2y^2) = (1, 0, 0).
    EXPECT_NEAR(r[2][0], 1.0f, 1e-6f);
    // Scaled quaternions give the same rotation; zero and NaN give none.
    c.rotation = glm::quat(3 * s, 0.0f, 3 * s, 0.0f);
    EXPECT_NEAR(c.rotation_matrix()[0][2], -1.0f, 1e-6f);
    c.rotation = glm::quat(0.0f, 0.0f, 0.0f, 0.0f);
    EXPECT_EQ(c.rotation_matrix(), glm::mat4(1.0f));
    c.rotation = glm::quat(NAN, 0.0f, 0.0f, 0.0f);
    EXPECT_EQ(c.rotation_matrix(), glm::mat4(1.0f));
}

TEST(GBufferTest, LightImagesAreThreeQuartersOfTheFrameInWholeQuarters) {
    EXPECT_EQ(GBuffer::lighting_size({1281, 721}), glm::uvec2(960, 540));
    EXPECT_EQ(GBuffer::lighting_size({1280, 720}), glm::uvec2(960, 540));
    EXPECT_EQ(GBuffer::lighting_size({7, 4}), glm::uvec2(3, 3));
    // A window a few pixels across still gets a light image.
    EXPECT_EQ(GBuffer::lighting_size({1, 3}), glm::uvec2(1, 1));
}

TEST(GBufferTest, ASoftwareDriverDrawsTheWorldAtHalfSizeNeverEmpty) {
    EXPECT_EQ(GBuffer::world_size({1280, 720}, false), glm::uvec2(1280, 720));
    EXPECT_EQ(GBuffer::world_size({1280, 720}, true), glm::uvec2(640, 360));
    EXPECT_EQ(GBuffer::world_size({1, 3}, true), glm::uvec2(1, 1));
    EXPECT_EQ(GBuffer::world_size({0, 0}, false), glm::uvec2(1, 1));
}

}  // namespace
