/*
 * Checks three layers of animation against hand-computed values. Track sampling covers linear,
 * step and cubic-spline keys, and times outside a track's keys. Rotation tracks must interpolate
 * along the shorter arc. AnimationBlender must fold weighted layers into one matrix per touched
 * node, built as translation × rotation × scale. ModelPoser must walk the object tree and multiply
 * each node's local transform, or the skeleton's replacement for it, into a world matrix for every
 * primitive. The blender and the poser are each reused across calls, as a frame loop would reuse
 * them.
 */
#include "assets/model_animation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>

#include "model_glb.hpp"

using namespace kest;
using namespace kest::test;

namespace {

using Interp = ModelAnimationInterpolation;

// Lets the cases name the interpolation first, while the aggregate takes it last. For CubicSpline
// the values hold three entries per key, and the key's own value is the middle one.
Vec3Track vec3_track(Interp interpolation, std::vector<float> times, std::vector<glm::vec3> values) {
    return {std::move(times), std::move(values), interpolation};
}

// Returns a unit quaternion as (x, y, z, w) with w last, provided the axis is unit length. For
// example, 90 degrees about x gives h = 45 degrees and (0.7071, 0, 0, 0.7071).
glm::vec4 axis_angle(const glm::vec3& axis, float degrees) {
    const float h = glm::radians(degrees) / 2;
    return {axis * std::sin(h), std::cos(h)};
}

// A time at or past a track's last key, or before its first, samples as the first key's value. So
// the linear track gives (0, 0, 0) at 1, 5 and -1, and the late track gives (1, 1, 1) at 0.2.
TEST(ModelAnimationTrack, InterpolationCases) {
    const auto linear = vec3_track(Interp::Linear, {0, 1}, {{0, 0, 0}, {2, 0, 0}});
    const auto step = vec3_track(Interp::Step, {0, 1}, {{0, 0, 0}, {2, 0, 0}});
    // Its keys start at 0.5, so t = 1.0 lies halfway to 1.5 and gives (2, 2, 2).
    const auto late = vec3_track(Interp::Linear, {0.5f, 1.5f}, {{1, 1, 1}, {3, 3, 3}});
    // Step holds a key until the next one: t = 1.0 lands on the middle key and t = 1.5 keeps it,
    // while t = 2.0 is the last key and wraps to the first value.
    const auto three = vec3_track(Interp::Step, {0, 1, 2}, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}});
    // Tangents of 0.5 per second over a two-second span: the Hermite spline is the straight line,
    // which it is only when tangents are scaled by the span.
    const auto spline =
        vec3_track(Interp::CubicSpline, {0, 2}, {{0, 0, 0}, {0, 0, 0}, {0.5f, 0, 0}, {0.5f, 0, 0}, {1, 0, 0}, {0, 0, 0}});
    // Spline trace for t = 0.5: the span fraction is s = 0.25. Both tangents scale to 0.5 × 2 = 1,
    // with p0 = 0 and p1 = 1, so the Hermite sum reduces to s itself, 0.25.
    struct Case {
        const Vec3Track* track;
        float t;
        glm::vec3 expected;
    } cases[] = {
        {&linear, 0.5f, {1, 0, 0}},  {&linear, 0.25f, {0.5f, 0, 0}},
        {&linear, 1.0f, {0, 0, 0}},  // at the last key: the first key's value
        {&linear, 5.0f, {0, 0, 0}},  {&linear, -1.0f, {0, 0, 0}},
        {&step, 0.5f, {0, 0, 0}},    {&step, 0.99f, {0, 0, 0}},
        {&late, 0.2f, {1, 1, 1}},    {&late, 1.0f, {2, 2, 2}},
        {&three, 1.0f, {1, 0, 0}},   {&three, 1.5f, {1, 0, 0}}, {&three, 2.0f, {0, 0, 0}},
        {&spline, 1.0f, {0.5f, 0, 0}}, {&spline, 0.5f, {0.25f, 0, 0}},
        {&spline, 2.0f, {0, 0, 0}},  // the first key's value is the middle of its triple
    };
    // The message prints t, so a failing case can be told apart from the others in the table.
    for (const Case& c : cases) EXPECT_TRUE(near(c.track->sample(c.t), c.expected)) << "t = " << c.t;
}

TEST(ModelAnimationTrack, RotationsTakeTheShorterArc) {
    const glm::vec4 identity(0, 0, 0, 1);
    // Linear rotation from identity to 90 degrees about x gives 45 degrees at the midpoint.
    const RotationTrack quarter{{0, 1}, {identity, axis_angle({1, 0, 0}, 90)}, Interp::Linear};
    EXPECT_TRUE(near(quarter.sample(0.5f), axis_angle({1, 0, 0}, 45)));
    // -identity is the same rotation: halfway is still no rotation, not a half turn.
    const RotationTrack same{{0, 1}, {identity, -identity}, Interp::Linear};
    const glm::vec4 mid = same.sample(0.5f);
    // Only |w| is checked, since the sample may come back as either identity or -identity.
    EXPECT_NEAR(std::fabs(mid.w), 1.0f, 1e-6f);
    // 350 degrees the long way is 10 degrees the short way.
    const RotationTrack wrap{{0, 1}, {identity, axis_angle({0, 1, 0}, 340)}, Interp::Linear};
    // The 340-degree key is (0, 0.174, 0, -0.985). Its dot with identity is negative, so the short
    // path uses its negation, -20 degrees, and the midpoint is -10.
    const glm::vec4 r = wrap.sample(0.5f);
    // The result is flipped to w ≥ 0 before comparing, because the expected quaternion for -10
    // degrees has w = cos 5° > 0.
    EXPECT_TRUE(near(r.w < 0 ? -r : r, axis_angle({0, 1, 0}, -10), 1e-5f));
}

// A model of two node names with animations built in the test.
Model blend_model() {
    Model m;
    m.node_names = {"A", "B"};
    // Node 0 is named "A" and every other id "B", matching node_names.
    auto channel = [](std::uint32_t node, std::optional<Vec3Track> t, std::optional<RotationTrack> r,
                      std::optional<Vec3Track> s) {
        return ModelAnimationChannel{node == 0 ? "A" : "B", node, std::move(t), std::move(r), std::move(s)};
    };
    // A 90-degree turn about z. "TurnBack" holds its negation, the same rotation.
    const glm::vec4 q = axis_angle({0, 0, 1}, 90);
    // Layers refer to these animations by index, 0 for Move through 5 for Full. Move takes node A
    // from x = 0 to x = 8 over 2 s, so it is at 4 when t = 1. Grow takes node B's scale from 1 to
    // 5 over 1 s, so it is 3 when t = 0.5.
    m.animations = {
        {"Move", {channel(0, vec3_track(Interp::Linear, {0, 2}, {{0, 0, 0}, {8, 0, 0}}), {}, {})}},
        {"Turn", {channel(0, {}, RotationTrack{{0}, {q}, Interp::Step}, {})}},
        {"TurnBack", {channel(0, {}, RotationTrack{{0}, {-q}, Interp::Step}, {})}},
        {"Still", {channel(0, {}, RotationTrack{{0}, {{0, 0, 0, 1}}, Interp::Step}, {})}},
        {"Grow", {channel(1, {}, {}, vec3_track(Interp::Linear, {0, 1}, {{1, 1, 1}, {5, 5, 5}}))}},
        {"Full", {channel(0, vec3_track(Interp::Step, {0}, {{1, 2, 3}}), RotationTrack{{0}, {q}, Interp::Step},
                          vec3_track(Interp::Step, {0}, {{2, 2, 2}}))}},
    };
    return m;
}

// glm::quat's constructor takes w first, so the vec4 is reordered here.
glm::mat4 rotation(const glm::vec4& q) { return glm::mat4_cast(glm::quat(q.w, q.x, q.y, q.z)); }
glm::mat4 translation(const glm::vec3& t) { return glm::translate(glm::mat4(1.0f), t); }

TEST(AnimationBlender, BlendCases) {
    const Model m = blend_model();
    const glm::vec4 q = axis_angle({0, 0, 1}, 90);
    // Each layer is given as animation index, time and weight. With weights 1 and 3, Move at t = 0
    // and t = 1 gives (0 × 1 + 4 × 3) / 4 = 3. For the heavier rotation, 0.5 × atan2(3, 1) is
    // about 35.8 degrees, a turn of about 71.6 degrees rather than 67.5. Zero weights still list
    // each touched node, with an identity matrix. An out-of-range index adds nothing.
    struct Case {
        const char* what;
        std::vector<AnimationLayer> layers;
        std::vector<std::pair<std::uint32_t, glm::mat4>> expected;
    } cases[] = {
        {"weights 1 and 3 of one animation", {{0, 0.0f, 1.0f}, {0, 1.0f, 3.0f}}, {{0, translation({3, 0, 0})}}},
        {"q and -q are one rotation", {{1, 0.0f, 1.0f}, {2, 0.0f, 1.0f}}, {{0, rotation(q)}}},
        {"rotations average along the arc", {{1, 0.0f, 1.0f}, {3, 0.0f, 1.0f}}, {{0, rotation(axis_angle({0, 0, 1}, 45))}}},
        // The top eigenvector of 3 q qT + I' (I' the identity quaternion's outer product) lies at half the
        // weighted angle of the doubled half-angles: 0.5 * atan2(3 sin 90deg, 3 cos 90deg + 1).
        {"the heavier rotation dominates", {{1, 0.0f, 3.0f}, {3, 0.0f, 1.0f}},
         {{0, rotation({0, 0, std::sin(0.5f * std::atan2(3.0f, 1.0f)), std::cos(0.5f * std::atan2(3.0f, 1.0f))})}}},
        {"all weights 0", {{0, 1.0f, 0.0f}, {1, 0.0f, 0.0f}, {4, 0.5f, 0.0f}},
         {{0, glm::mat4(1.0f)}, {1, glm::mat4(1.0f)}}},
        {"rotation only: no translation, unit scale", {{1, 0.0f, 2.0f}}, {{0, rotation(q)}}},
        {"scale averages, other nodes apart", {{4, 0.0f, 1.0f}, {4, 0.5f, 1.0f}, {0, 1.0f, 1.0f}},
         {{1, glm::scale(glm::mat4(1.0f), {2, 2, 2})}, {0, translation({4, 0, 0})}}},
        {"translation x rotation x scale", {{5, 0.0f, 1.0f}},
         {{0, translation({1, 2, 3}) * rotation(q) * glm::scale(glm::mat4(1.0f), {2, 2, 2})}}},
        {"missing animations contribute nothing", {{99, 0.0f, 1.0f}, {0, 1.0f, 1.0f}}, {{0, translation({4, 0, 0})}}},
        {"no layers", {}, {}},
    };
    AnimationBlender blender;  // reused across cases, as a frame loop would
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // blend returns one SkeletonEntry per node touched by a layer. The test does not depend on
        // their order, so it searches by node_id.
        const auto skeleton = blender.blend(m, c.layers);
        // The size check also rules out entries for nodes that no layer touched.
        ASSERT_EQ(skeleton.size(), c.expected.size());
        for (const auto& [node, matrix] : c.expected) {
            const auto it = std::find_if(skeleton.begin(), skeleton.end(), [&](const SkeletonEntry& e) { return e.node_id == node; });
            ASSERT_NE(it, skeleton.end());
            EXPECT_TRUE(near(it->transform, matrix, 1e-5f));
        }
    }
    // The free function gives the same node count as the reusable blender for the first case.
    EXPECT_EQ(blend_animations(m, cases[0].layers).size(), 1u);
}

TEST(AnimationBlender, TestModelRotationAndCubicTranslationCombine) {
    const Model m = std::get<Model>(load_model(ModelIdentifier("T:Kestrunia"), kTestModelPath));
    // Samples the test model's "Wave" halfway through its first second, at full weight.
    const std::vector<AnimationLayer> layers = {{*m.find_animation("Wave"), 0.5f, 1.0f}};
    const auto skeleton = blend_animations(m, layers);
    // Three entries: Arm, Body and the unnamed node, as in the animation's channels.
    ASSERT_EQ(skeleton.size(), 3u);
    // The test expects the entries in channel order, with Arm first.
    const auto& arm = skeleton[0];
    EXPECT_EQ(m.node_names[arm.node_id], "Arm");
    // The arm has no scale channel, so its matrix is the cubic translation (0.5, 0, 0) times a
    // 45-degree turn about z.
    EXPECT_TRUE(near(arm.transform, translation({0.5f, 0, 0}) * rotation(axis_angle({0, 0, 1}, 45))));
}

// A ModelObject is given as name, name_id, children, mesh index and local transform. Mesh 0 has
// one primitive and mesh 1 has two.
TEST(ModelPoser, NodesFollowTheirAnimatedParents) {
    Model m;
    m.node_names = {"Root", "Arm", "Hand"};
    m.meshes.resize(2);
    m.meshes[0].resize(1);
    m.meshes[1].resize(2);
    ModelObject hand{"Hand", 2, {}, 0u, translation({0, 0, 1})};
    ModelObject arm{"Arm", 1, {hand}, 1u, translation({0, 1, 0})};
    ModelObject root{"Root", 0, {arm}, 0u, translation({1, 0, 0})};
    ModelObject second_arm{"Arm", 1, {hand}, std::nullopt, glm::mat4(1.0f)};  // same name, no mesh
    m.objects = {root, second_arm};

    const glm::mat4 model_matrix = glm::scale(glm::mat4(1.0f), {2, 2, 2});
    // The entry for node 7 matches no object and must be ignored. Node 1 replaces the local
    // transform of both objects with name_id 1.
    const std::vector<SkeletonEntry> skeleton = {{1, translation({0, 5, 0})}, {7, translation({9, 9, 9})}};
    ModelPoser poser;
    // The second frame must give identical results, showing that state left from the first pass
    // does not leak into the next.
    for (int frame = 0; frame < 2; ++frame) {  // the second pass reuses the scratch
        const auto posed = poser.pose(m, model_matrix, skeleton);
        const glm::mat4 root_world = model_matrix * translation({1, 0, 0});
        const glm::mat4 arm_world = root_world * translation({0, 5, 0});  // the skeleton replaces (0, 1, 0)
        // The second arm's identity transform is also replaced by the skeleton, so it sits at (0,
        // 5, 0) under the model matrix alone.
        const glm::mat4 second_arm_world = model_matrix * translation({0, 5, 0});
        // Order is depth-first from each root, with one entry per primitive of a node's mesh. The
        // mesh-less second arm contributes only its hand.
        const std::vector<std::pair<const ModelMesh*, glm::mat4>> expected = {
            {&m.meshes[0][0], root_world},
            {&m.meshes[1][0], arm_world},
            {&m.meshes[1][1], arm_world},
            {&m.meshes[0][0], arm_world * translation({0, 0, 1})},
            {&m.meshes[0][0], second_arm_world * translation({0, 0, 1})},
        };
        ASSERT_EQ(posed.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(posed[i].mesh, expected[i].first) << i;
            EXPECT_TRUE(near(posed[i].world, expected[i].second)) << i;
        }
    }
    // With no skeleton, each node keeps its local transform.
    const auto unanimated = poser.pose(m, glm::mat4(1.0f), {});
    // Entry 1 is the arm's first primitive: (1, 0, 0) + (0, 1, 0) = (1, 1, 0).
    EXPECT_TRUE(near(unanimated[1].world, translation({1, 1, 0})));
}

}  // namespace
